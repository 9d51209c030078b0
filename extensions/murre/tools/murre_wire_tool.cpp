// The Murre wire codecs from the command line (qm-harness murre-wire), so that their bytes and
// texts can be checked against independent tools.
#include "extensions/murre/tools/murre_wire_tool.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/types/hugeint.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_message_kinds.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace {

using duckdb::hugeint_t;
using duckdb::idx_t;
using duckdb::LogicalType;
using duckdb::optional_idx;
using duckdb::unique_ptr;
using Args = std::map<std::string, std::string>;

// Turns one murre-wire command into codec calls and prints what they return. MurreWireTool picks a
// handler by the first argument, and the handler parses the rest; a UsageError thrown on the way
// ends as status 2, other exceptions as 1. One walk over the fields, by
// MurreVisitMessageProperties or EntryFields, serves both directions: given a FieldSetter it fills
// them from key=value arguments, given a FieldPrinter it prints them. The setter erases each
// argument it uses from the handler's map, so RequireNoneLeft has to run after the walk, where it
// catches misspelled names.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Malformed hex is turned into a UsageError, so it exits with 2, while well-formed hex that a
// codec refuses by an exception exits with 1.
std::string FromHex(const std::string& hex) {
    auto bytes = qm::hex::decode_spaced(hex);
    if (!bytes) throw UsageError("not a hex text: " + hex);
    return *bytes;
}

// Printable ASCII as it is, every other byte as \xHH.
std::string Escaped(const std::string& s) {
    std::string out;
    // The bytes are taken as unsigned because a signed char above 0x7F would be negative and print
    // as \xffffff80 instead of \x80.
    for (unsigned char c : s) {
        // The backslash is escaped too, as \x5c, so that a literal \x41 in the data cannot be
        // mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Splits each argument from index first on at its first '=', so a value may hold more of them:
// payload=a=b gives the key payload and the value a=b. A repeated key keeps its last value.
Args ParseArgs(const std::vector<std::string>& args, size_t first) {
    Args out;
    for (size_t i = first; i < args.size(); i++) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) throw UsageError("expected key=value, got " + args[i]);
        out[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return out;
}

uint64_t ParseUnsigned(const std::string& key, const std::string& text, uint64_t max) {
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // After an exception used is 0, which differs from the size of any text but the empty one,
    // hence the separate check for that. Comparing used with the size refuses trailing characters
    // such as 12x. The leading minus needs its own test because stoull wraps -1 to the largest
    // value instead of failing.
    if (used != text.size() || text.empty() || text[0] == '-' || v > max) throw UsageError("bad number for " + key);
    return v;
}

// Sets the fields named in the arguments, from their text.
class FieldSetter {
   public:
    explicit FieldSetter(Args& args) : args(args) {}

    // Required does not insist on an argument here: like Field it leaves the value as it was when
    // the tag is not named, so a frame can be built with that field at its initial value.
    template <class T>
    void Required(duckdb::field_id_t id, const char* tag, T& value) {
        Field(id, tag, value);
    }
    template <class T>
    void AlwaysWritten(duckdb::field_id_t id, const char* tag, T& value) {
        Field(id, tag, value);
    }
    // Drops the callable without running it, so conditions passed by the walk are not enforced
    // while fields are being set.
    template <class F>
    void Check(F&&) {}

    template <class T>
    void Field(duckdb::field_id_t, const char* tag, T& value) {
        auto it = args.find(tag);
        if (it == args.end()) return;
        Set(tag, it->second, value);
        // Erasing marks the argument as used; whatever is still in the map after the walk named no
        // field.
        args.erase(it);
    }

   private:
    // The handler's own map, not a copy: it must outlive the setter, and the handler reads the
    // leftovers from it.
    Args& args;

    // Takes the text byte for byte. The escapes that FieldPrinter writes are not undone, so \x41
    // given here stays four characters.
    void Set(const std::string&, const std::string& text, std::string& v) { v = text; }
    void Set(const std::string& key, const std::string& text, bool& v) {
        if (text != "true" && text != "false") throw UsageError("bad bool for " + key);
        v = text == "true";
    }
    // The bound passed to ParseUnsigned is what keeps the narrowing assignment lossless; 256 is
    // refused rather than stored as 0. The uint32_t overload relies on the same.
    void Set(const std::string& key, const std::string& text, uint8_t& v) { v = ParseUnsigned(key, text, 255); }
    void Set(const std::string& key, const std::string& text, uint32_t& v) { v = ParseUnsigned(key, text, UINT32_MAX); }
    void Set(const std::string& key, const std::string& text, uint64_t& v) { v = ParseUnsigned(key, text, UINT64_MAX); }
    void Set(const std::string& key, const std::string& text, optional_idx& v) {
        // The word absent gives an empty value. The range stops one short of UINT64_MAX because
        // optional_idx keeps that number as its invalid mark.
        v = text == "absent" ? optional_idx() : optional_idx(ParseUnsigned(key, text, UINT64_MAX - 1));
    }
    // upper:lower, or a plain unsigned number
    void Set(const std::string& key, const std::string& text, hugeint_t& v) {
        auto colon = text.find(':');
        if (colon == std::string::npos) {
            v = hugeint_t(0, ParseUnsigned(key, text, UINT64_MAX));
            return;
        }
        auto upper = text.substr(0, colon);
        bool negative = !upper.empty() && upper[0] == '-';
        // The sign belongs to the upper half alone, and the value is upper * 2^64 + lower: 1:5 is
        // 2^64 + 5, and -1:18446744073709551615 is -1. Limiting the magnitude to INT64_MAX keeps
        // the cast and the negation below within int64_t.
        auto magnitude = ParseUnsigned(key, negative ? upper.substr(1) : upper, INT64_MAX);
        v = hugeint_t(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude),
                      ParseUnsigned(key, text.substr(colon + 1), UINT64_MAX));
    }
    // Frames of a batch, as hex, comma-separated.
    void Set(const std::string&, const std::string& text, duckdb::vector<std::string>& v) {
        for (auto& part : duckdb::StringUtil::Split(text, ',')) v.push_back(FromHex(part));
    }
    void Set(const std::string&, const std::string& text, duckdb::vector<LogicalType>& v) {
        for (auto& part : duckdb::StringUtil::Split(text, ',')) v.push_back(duckdb::TransformStringToLogicalType(part));
    }
    // A chunk of that many rows: one BIGINT column counting from 0.
    static unique_ptr<duckdb::DataChunkWrapper> CountingChunk(const std::string& key, const std::string& text) {
        // At most 1048576 rows, which bounds the memory that one argument can ask for.
        auto rows = ParseUnsigned(key, text, 1u << 20);
        auto wrapper = duckdb::make_uniq<duckdb::DataChunkWrapper>();
        // The loop below writes straight into the vector's memory, so the capacity must cover all
        // rows: 3 rows get STANDARD_VECTOR_SIZE, 100000 rows get 100000.
        wrapper->chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {LogicalType::BIGINT},
                                  std::max<idx_t>(rows, STANDARD_VECTOR_SIZE));
        auto data = duckdb::FlatVector::GetData<int64_t>(wrapper->chunk.data[0]);
        for (idx_t i = 0; i < rows; i++) data[i] = static_cast<int64_t>(i);
        // Filling the data does not change the chunk's row count; without this call the chunk
        // would still count as empty.
        wrapper->chunk.SetCardinality(rows);
        return wrapper;
    }
    void Set(const std::string& key, const std::string& text, unique_ptr<duckdb::DataChunkWrapper>& v) {
        v = CountingChunk(key, text);
    }
    void Set(const std::string& key, const std::string& text, duckdb::MurreChunkList& v) {
        // Each chunk counts from 0 again: 2,3 gives one chunk with 0,1 and another with 0,1,2.
        for (auto& part : duckdb::StringUtil::Split(text, ',')) v.push_back(CountingChunk(key, part));
    }
};

// One line per field: name=value.
class FieldPrinter {
   public:
    template <class T>
    void Required(duckdb::field_id_t id, const char* tag, const T& value) {
        Field(id, tag, value);
    }
    template <class T>
    void AlwaysWritten(duckdb::field_id_t id, const char* tag, const T& value) {
        Field(id, tag, value);
    }
    template <class F>
    void Check(F&&) {}
    template <class T>
    void Field(duckdb::field_id_t, const char* tag, const T& value) {
        // Prints without looking at the value, so fields at their default appear as well. The
        // overload of Text is chosen by the field's type.
        std::printf("%s=%s\n", tag, Text(value).c_str());
    }

    static std::string Text(const std::string& v) { return Escaped(v); }
    static std::string Text(bool v) { return v ? "true" : "false"; }
    static std::string Text(uint8_t v) { return std::to_string(v); }
    static std::string Text(uint32_t v) { return std::to_string(v); }
    static std::string Text(uint64_t v) { return std::to_string(v); }
    static std::string Text(const optional_idx& v) { return v.IsValid() ? std::to_string(v.GetIndex()) : "absent"; }
    // The same upper:lower form that FieldSetter reads; -1 comes out as -1:18446744073709551615.
    static std::string Text(const hugeint_t& v) { return std::to_string(v.upper) + ":" + std::to_string(v.lower); }
    static std::string Text(const duckdb::vector<std::string>& v) {
        std::string out;
        for (auto& s : v) out += (out.empty() ? "" : ",") + qm::hex::encode(s);
        return out;
    }
    static std::string Text(const duckdb::vector<LogicalType>& v) {
        std::string out;
        for (auto& t : v) out += (out.empty() ? "" : ",") + t.ToString();
        return out;
    }
    static std::string Text(const unique_ptr<duckdb::DataChunkWrapper>& v) {
        if (!v) return "null";
        std::string types;
        for (auto& t : v->chunk.GetTypes()) types += (types.empty() ? "" : ",") + t.ToString();
        return "[" + std::to_string(v->chunk.size()) + " rows " + types + "]";
    }
    static std::string Text(const duckdb::MurreChunkList& v) {
        std::string out;
        // No separator is needed because each chunk brings its own brackets: [2 rows BIGINT][3
        // rows BIGINT].
        for (auto& c : v) out += Text(c);
        return out;
    }
};

// E and V are template parameters so that one list serves encode and decode, and a field added
// here reaches both. Both visitors ignore the ids, so the printed order is the order of these
// calls, with the payload last.
template <class E, class V>
void EntryFields(E& e, V& v) {
    v.Field(1, "envelope_version", e.envelope_version);
    v.Field(2, "required_cluster_abi_version", e.required_cluster_abi_version);
    v.Field(3, "group_id", e.group_id);
    v.Field(14, "catalog_group", e.catalog_group);
    v.Field(4, "catalog_id", e.catalog_id);
    v.Field(5, "tenant_id", e.tenant_id);
    v.Field(6, "session_id", e.session_id);
    v.Field(7, "payload_type", e.payload_type);
    v.Field(8, "payload_version", e.payload_version);
    v.Field(9, "request_id", e.request_id);
    v.Field(12, "request_epoch", e.request_epoch);
    v.Field(13, "request_sequence", e.request_sequence);
    v.Field(10, "payload", e.payload);
}

// Names the first leftover in key order, since the map is sorted; further ones show up after that
// one is corrected.
void RequireNoneLeft(const Args& args) {
    if (!args.empty()) throw UsageError("unknown field " + args.begin()->first);
}

int Frame(const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError("frame KIND k=v...");
    auto fields = ParseArgs(args, 2);
    auto message = duckdb::MurreMakeEmptyMessage(duckdb::EnumUtil::FromString<duckdb::MessageType>(args[1]));
    // The two header ids are set by hand, outside the property walk, and erased so that
    // RequireNoneLeft does not report them as unknown.
    if (auto it = fields.find("connection_id"); it != fields.end()) {
        message->header.connection_id = it->second;
        fields.erase(it);
    }
    if (auto it = fields.find("client_query_id"); it != fields.end()) {
        message->header.client_query_id = ParseUnsigned("client_query_id", it->second, UINT64_MAX - 1);
        fields.erase(it);
    }
    FieldSetter setter(fields);
    duckdb::MurreVisitMessageProperties(*message, setter);
    RequireNoneLeft(fields);
    duckdb::MemoryStream stream;
    message->ToMemoryStream(stream);
    // The stream position after writing is the number of bytes written. Passing it as the length
    // keeps zero bytes inside the frame, at which a plain C string would end.
    std::printf(
        "%s\n",
        qm::hex::encode(std::string(duckdb::const_char_ptr_cast(stream.GetData()), stream.GetPosition())).c_str());
    return 0;
}

int Read(const std::vector<std::string>& args) {
    // The count must match exactly, so hex with spaces has to arrive as one quoted argument.
    if (args.size() != 2) throw UsageError("read HEX");
    auto bytes = FromHex(args[1]);
    auto message = duckdb::MurreMessage::FromBytes(duckdb::const_data_ptr_cast(bytes.data()), bytes.size());
    std::printf("kind=%s\n", duckdb::MessageTypeToString(message->header.type).c_str());
    std::printf("connection_id=%s\n", Escaped(message->header.connection_id).c_str());
    std::printf("client_query_id=%s\n", FieldPrinter::Text(message->header.client_query_id).c_str());
    FieldPrinter printer;
    duckdb::MurreVisitMessageProperties(*message, printer);
    return 0;
}

const char* ClassName(duckdb::MurreReplicatedEntryClass c) {
    switch (c) {
        case duckdb::MurreReplicatedEntryClass::Decodable:
            return "Decodable";
        case duckdb::MurreReplicatedEntryClass::NotAnEntry:
            return "NotAnEntry";
        // Any value without a case of its own prints as RejectedDeterministic, so a new class
        // needs a case here to be told apart.
        default:
            return "RejectedDeterministic";
    }
}

int Entry(const std::vector<std::string>& args) {
    // The conditional yields a std::string, as args[1] is one, so the comparisons below compare
    // text and not pointers.
    auto action = args.size() > 1 ? args[1] : "";
    if (action == "encode") {
        auto fields = ParseArgs(args, 2);
        // Fields that no argument names keep the values the entry was constructed with.
        duckdb::MurreReplicatedEntry entry;
        FieldSetter setter(fields);
        EntryFields(entry, setter);
        RequireNoneLeft(fields);
        std::printf("%s\n", qm::hex::encode(duckdb::MurreEncodeReplicatedEntry(entry)).c_str());
    } else if (action == "decode" && args.size() == 3) {
        auto entry = duckdb::MurreDecodeReplicatedEntry(FromHex(args[2]));
        FieldPrinter printer;
        EntryFields(entry, printer);
    } else if (action == "classify" && args.size() == 3) {
        std::string reason;
        // Unlike decode, which prints fields, this reports the class and the reason, and the exit
        // status is 0 whichever class comes back.
        auto c = duckdb::MurreClassifyReplicatedEntry(FromHex(args[2]), reason);
        std::printf("class=%s\nreason=%s\n", ClassName(c), reason.c_str());
    } else if (action == "golden") {
        std::printf("%s\n", duckdb::MurreReplicatedEntryGoldenHex().c_str());
    } else if (action == "selftest") {
        // A failed self-test prints false and still returns 0, so a caller has to read the text.
        std::printf("%s\n", duckdb::MurreReplicatedEntryAbiSelfTest() ? "true" : "false");
    } else {
        throw UsageError("entry encode k=v... | decode HEX | classify HEX | golden | selftest");
    }
    return 0;
}

int Rejection(const std::vector<std::string>& args) {
    auto action = args.size() > 1 ? args[1] : "";
    if (action == "format" && args.size() >= 3) {
        // A list rather than the map of ParseArgs, so that details keep their order and repeated
        // keys.
        std::vector<duckdb::MurreRejectionDetail> details;
        for (size_t i = 3; i < args.size(); i++) {
            auto eq = args[i].find('=');
            if (eq == std::string::npos) throw UsageError("expected key=value, got " + args[i]);
            details.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
        }
        // The limit of 255 makes the cast to uint8_t below lossless.
        auto code = ParseUnsigned("CLASS", args[2], 255);
        std::printf("%s\n", duckdb::MurreFormatRejection(static_cast<uint8_t>(code), details).c_str());
    } else if (action == "extract" && args.size() == 3) {
        // Text without a rejection is not an error here: present=false tells it, with status 0.
        auto r = duckdb::MurreExtractRejection(args[2]);
        std::printf("present=%s\nclass=%d\nretry_later=%s\n", r.present ? "true" : "false", r.rejection_class,
                    r.retry_later ? "true" : "false");
        for (auto& [key, value] : r.details) std::printf("detail.%s=%s\n", key.c_str(), Escaped(value).c_str());
        std::printf("text=%s\n", r.text.c_str());
    } else {
        throw UsageError("rejection format CLASS k=v... | extract TEXT");
    }
    return 0;
}

int Peers(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) throw UsageError("peers TEXT [NODE]");
    duckdb::MurreClusterOptions options;
    options.node_id = args.size() == 3 ? args[2] : "";
    options.peers = duckdb::ParseMurreClusterPeers(args[1]);
    // Works on the options filled above, so the peers have to be parsed and the node id set before
    // this call.
    duckdb::AssignDeterministicMurreRaftIds(options);
    std::printf("%s\n", duckdb::MurreClusterGroupId(options).c_str());
    // The cast makes the argument match %llu whatever integer type raft_id has.
    if (args.size() == 3) std::printf("raft_id=%llu\n", static_cast<unsigned long long>(options.raft_id));
    return 0;
}

}  // namespace

int duckdb::MurreWireTool(const std::vector<std::string>& args) {
    try {
        auto what = args.empty() ? "" : args[0];
        if (what == "frame") return Frame(args);
        if (what == "read") return Read(args);
        if (what == "entry") return Entry(args);
        if (what == "rejection") return Rejection(args);
        if (what == "peers") return Peers(args);
        throw UsageError("murre-wire frame|read|entry|rejection|peers ...");
    } catch (const UsageError& e) {
        // UsageError derives from std::runtime_error, so its handler has to stand before the one
        // for std::exception, which would otherwise take it and return 1.
        std::fprintf(stderr, "usage: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).Message().c_str());
        return 1;
    }
}
