/*
 * Converts replicated entries between a plain struct and sealed protobuf bytes, and judges bytes
 * that arrive. The seal, field 11, is the 64-bit FNV-1a hash of the deterministic serialisation
 * without that field, stored least significant byte first. Encoding checks the fields and then
 * writes the bytes directly; decoding parses into an arena message, checks fields and seal, and
 * moves the strings out. Classification tests the seal first, so that an intact entry this build
 * cannot accept is told apart from bytes that are no entry. The direct writer and the protobuf
 * path must produce identical bytes, or seals would stop matching.
 */
#include "extensions/murre/wire/murre_replicated_entry.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format.h>

#include <cstring>
#include <limits>

#include "common/fnv1a.hpp"
#include "common/hex.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"
#include "extensions/murre/wire/murre_replicated_entry_message.hpp"

namespace duckdb {
namespace {

constexpr size_t kChecksumBytes = 8;

void RequireUtf8(const std::string& value, const char* field) {
    if (!google::protobuf::internal::IsStructurallyValidUTF8(value.data(), static_cast<int>(value.size()))) {
        throw InvalidInputException("ReplicatedEntry %s must be valid UTF-8", field);
    }
}

// The entry's fields under the accessor names of the generated message, so that one set of rules
// judges both.
struct EntryFields {
    // A reference, so this view must not outlive the entry; it is built for the length of one
    // call.
    const MurreReplicatedEntry& e;
    uint32_t envelope_version() const { return e.envelope_version; }
    uint32_t required_cluster_abi_version() const { return e.required_cluster_abi_version; }
    uint32_t payload_type() const { return e.payload_type; }
    uint32_t payload_version() const { return e.payload_version; }
    const std::string& group_id() const { return e.group_id; }
    const std::string& catalog_id() const { return e.catalog_id; }
    const std::string& tenant_id() const { return e.tenant_id; }
    const std::string& request_id() const { return e.request_id; }
    const std::string& request_epoch() const { return e.request_epoch; }
    uint64_t request_sequence() const { return e.request_sequence; }
};

// Rules 1-10: everything but the seal.
template <class M>
void ValidateFields(const M& m) {
    // The first rule that fails supplies the text, and classification returns that text as the
    // reason, so the order of the rules shows in the result.
    if (m.envelope_version() != 1 && m.envelope_version() != 2) {
        throw InvalidInputException("unsupported ReplicatedEntry envelope_version: %d", m.envelope_version());
    }
    // An entry that demands a newer cluster ABI than this build has is refused, even if its other
    // fields are understood.
    if (m.required_cluster_abi_version() < 1 || m.required_cluster_abi_version() > MURRE_CLUSTER_ABI_VERSION) {
        throw InvalidInputException("unsupported ReplicatedEntry required_cluster_abi_version: %d",
                                    m.required_cluster_abi_version());
    }
    auto type = m.payload_type();
    // Accepts 1 to 23 except 17; a new payload type must be let in here before it can be encoded
    // or decoded.
    if (type < 1 || type > 23 || type == 17) {
        throw InvalidInputException("unsupported ReplicatedEntry payload_type: %d", type);
    }
    if (m.payload_version() != 1) {
        throw InvalidInputException("unsupported ReplicatedEntry payload_version: %d", m.payload_version());
    }
    if (m.group_id().empty()) throw InvalidInputException("ReplicatedEntry group_id must not be empty");
    if (m.catalog_id().empty()) throw InvalidInputException("ReplicatedEntry catalog_id must not be empty");
    if (m.tenant_id().empty()) throw InvalidInputException("ReplicatedEntry tenant_id must not be empty");
    if (m.request_id().empty()) throw InvalidInputException("ReplicatedEntry request_id must not be empty");
    // Version 2 needs both an epoch and a non-zero sequence, unless the request id starts with the
    // automatic batch prefix. That exemption does not extend to the minimum ABI below.
    if (m.envelope_version() == 2) {
        if ((m.request_epoch().empty() || m.request_sequence() == 0) &&
            !StringUtil::StartsWith(m.request_id(), MURRE_AUTO_TXN_BATCH_PREFIX)) {
            throw InvalidInputException("ReplicatedEntry v2 requires request_epoch and request_sequence");
        }
        if (m.required_cluster_abi_version() < MURRE_ENVELOPE_V2_MIN_CLUSTER_ABI) {
            throw InvalidInputException("ReplicatedEntry v2 requires cluster ABI %d",
                                        MURRE_ENVELOPE_V2_MIN_CLUSTER_ABI);
        }
    }
}

// Field numbers 1-14 with their wire types: 0 for the integers, 2 for texts and bytes.
bool IsVarintField(uint32_t field) {
    return field == 1 || field == 2 || field == 7 || field == 8 || field == 13;
}

// Reads a varint written in its shortest form; false on anything else.
bool ReadShortestVarint(const unsigned char* data, size_t size, size_t& at, uint64_t& value) {
    // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    value = 0;
    for (int shift = 0; shift < 64 && at < size; shift += 7) {
        unsigned char byte = data[at++];
        // The tenth byte has room for one bit only; anything above 1 would overflow 64 bits or ask
        // for an eleventh byte.
        if (shift == 63 && byte > 1) return false;
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        // A last byte of 0 after others adds nothing, so 80 00 is a longer spelling of 0 and is
        // refused; a lone 00 is accepted.
        if (!(byte & 0x80)) return shift == 0 || byte != 0;
    }
    // The input ended before a final byte was seen.
    return false;
}

// When `bytes` are exactly what the deterministic serialisation of the message they parse into
// writes (fields in order, each once, no defaults, no unknown fields, shortest varints), finds the
// span of field 11 in them: hashing around it then equals hashing a serialisation without it.
bool FindSealInCanonicalBytes(const std::string& bytes, size_t& seal_begin, size_t& seal_end) {
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size(), at = 0;
    uint32_t last = 0;
    bool sealed = false;
    while (at < size) {
        size_t begin = at;
        unsigned char tag = data[at++];
        uint32_t field = tag >> 3, wire = tag & 7;
        // Numbers up to 14 fit in a one-byte tag, so a continuation bit is refused. Starting last
        // at 0 also refuses field number 0, and requiring a rise refuses repeated fields and
        // fields out of order.
        if (tag & 0x80 || field <= last || field > 14) return false;
        last = field;
        uint64_t value;
        // A zero is either a default number or an empty text, and the serialiser writes neither.
        if (!ReadShortestVarint(data, size, at, value) || value == 0) return false;
        if (IsVarintField(field)) {
            // Apart from field 13 these are 32-bit numbers; a larger value would be shortened by
            // parsing, and the message would no longer serialise to these bytes.
            if (wire != 0 || (field != 13 && value > 0xFFFFFFFFULL)) return false;
            continue;
        }
        // Compares with the bytes left instead of adding to the position, which a huge length
        // could overflow.
        if (wire != 2 || value > size - at) return false;
        at += value;
        if (field == 11) {
            seal_begin = begin;
            seal_end = at;
            sealed = true;
        }
    }
    // False without a field 11, since there is then no span to hash around.
    return sealed;
}

// The seal the message's bytes should carry, hashed from `bytes` where they allow it.
std::string ExpectedSeal(const std::string& bytes, MurreReplicatedEntryMessage& m) {
    // The second argument of the hash is the state to start from, and FNV-1a works byte by byte,
    // so hashing the front and then the back equals hashing both joined. When the bytes are not
    // canonical the message is serialised again. The bytes must be those the message was parsed
    // from.
    size_t begin = 0, end = 0;
    if (!FindSealInCanonicalBytes(bytes, begin, end)) return MurreEntryChecksum(m);
    std::string_view view(bytes);
    std::string seal;
    MurreAppendLittleEndian<uint64_t>(seal, qm::fnv1a64(view.substr(end), qm::fnv1a64(view.substr(0, begin))));
    return seal;
}

// Rules 11-12.
void ValidateSeal(const std::string& bytes, MurreReplicatedEntryMessage& m) {
    if (m.checksum().size() != kChecksumBytes) {
        throw InvalidInputException("invalid ReplicatedEntry checksum length: %d", m.checksum().size());
    }
    if (ExpectedSeal(bytes, m) != m.checksum()) throw InvalidInputException("ReplicatedEntry checksum mismatch");
}

// Classification steps 1-4: whether the bytes are an intact, sealed entry at all.
bool IsIntactEntry(const std::string& bytes, MurreReplicatedEntryMessage& m) {
    // Unrelated bytes can happen to parse as protobuf, hence the further tests; the hash, the
    // costliest of them, comes last.
    return MurreParseEntryMessage(bytes, m) && !m.group_id().empty() && m.checksum().size() == kChecksumBytes &&
           ExpectedSeal(bytes, m) == m.checksum();
}

// The deterministic serialisation of `e`, written straight from its fields: fields 1-10, the
// seal (field 11), fields 12-14, each left out when it holds its default.
class EntryWriter {
   public:
    static std::string Write(const MurreReplicatedEntry& e) {
        // The first of two passes over the fields: it adds up the size, starting from the 10 bytes
        // of the seal, so that the output is allocated once.
        size_t size = kSealBytes;
        Fields(
            e, [&](uint32_t, uint64_t value) { size += 1 + VarintSize(value); },
            [&](uint32_t, const std::string& text) { size += 1 + VarintSize(text.size()) + text.size(); });
        if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw InvalidInputException("ReplicatedEntry protobuf is too large to serialize");
        }
        std::string out(size, '\0');
        char* at = out.data();
        char* seal = nullptr;
        // Leaves a gap of 10 bytes before the first written field above 11. Empty fields are
        // skipped, so that may be 12, 13 or 14; the test on seal makes it happen once.
        auto place_seal = [&](uint32_t field) {
            if (field > 11 && !seal) {
                seal = at;
                at += kSealBytes;
            }
        };
        // The inverse of ReadShortestVarint: 300 is written as AC 02.
        auto varint = [&](uint64_t value) {
            while (value >= 0x80) {
                *at++ = static_cast<char>(value | 0x80);
                value >>= 7;
            }
            *at++ = static_cast<char>(value);
        };
        Fields(
            e,
            [&](uint32_t field, uint64_t value) {
                place_seal(field);
                *at++ = static_cast<char>(field << 3);
                varint(value);
            },
            [&](uint32_t field, const std::string& text) {
                place_seal(field);
                *at++ = static_cast<char>(field << 3 | 2);
                varint(text.size());
                std::memcpy(at, text.data(), text.size());
                at += text.size();
            });
        // If none of the fields 12 to 14 was written, the seal goes at the end; otherwise this
        // does nothing.
        place_seal(12);
        // The two passes must agree to the byte, since the second writes through a bare pointer.
        if (at != out.data() + size) throw IOException("failed to deterministically serialize ReplicatedEntry");
        // The seal hashes every other byte, which is what hashing a serialisation without it gives.
        std::string_view view(out);
        size_t begin = seal - out.data(), end = begin + kSealBytes;
        auto hash = qm::fnv1a64(view.substr(end), qm::fnv1a64(view.substr(0, begin)));
        // The tag is 11 << 3 | 2 = 0x5A, then comes the length 8, then the hash from its lowest
        // byte up: 0x0102030405060708 is stored as 08 07 and so on to 01.
        seal[0] = static_cast<char>(11 << 3 | 2);
        seal[1] = static_cast<char>(kChecksumBytes);
        for (size_t i = 0; i < kChecksumBytes; i++) seal[2 + i] = static_cast<char>((hash >> (8 * i)) & 0xFF);
        return out;
    }

   private:
    static constexpr size_t kSealBytes = 2 + kChecksumBytes;

    // 127 takes one byte, 128 takes two.
    static size_t VarintSize(uint64_t value) {
        size_t n = 1;
        for (; value >= 0x80; value >>= 7) ++n;
        return n;
    }
    // Calls `number` or `text` for every field that holds more than its default, in field order.
    template <class N, class T>
    static void Fields(const MurreReplicatedEntry& e, N&& number, T&& text) {
        auto n = [&](uint32_t field, uint64_t value) {
            if (value) number(field, value);
        };
        auto t = [&](uint32_t field, const std::string& value) {
            if (!value.empty()) text(field, value);
        };
        // The numbers must rise, since the placing of the seal depends on it. A new field also
        // needs the limit in FindSealInCanonicalBytes, the count in BytesAfterSeal and both
        // message converters brought along; from number 16 on a tag takes two bytes, which the
        // single tag byte written above cannot hold.
        n(1, e.envelope_version);
        n(2, e.required_cluster_abi_version);
        t(3, e.group_id);
        t(4, e.catalog_id);
        t(5, e.tenant_id);
        t(6, e.session_id);
        n(7, e.payload_type);
        n(8, e.payload_version);
        t(9, e.request_id);
        t(10, e.payload);
        t(12, e.request_epoch);
        n(13, e.request_sequence);
        t(14, e.catalog_group);
    }
};

}  // namespace

namespace {

// The arena uses the given block first and allocates only beyond it, so the block must live as
// long as the arena.
google::protobuf::ArenaOptions StackArena(char* block, size_t size) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = size;
    return options;
}

}  // namespace

// The message is created in the arena and released with it, so a reference to it must not outlive
// the scratch.
MurreEntryScratch::MurreEntryScratch()
    : arena_(StackArena(block_, sizeof(block_))),
      message_(google::protobuf::Arena::CreateMessage<MurreReplicatedEntryMessage>(&arena_)) {}

// Does not touch the checksum: one already in the message stays there until MurreSealEntryMessage
// replaces it.
void MurreEntryToMessage(const MurreReplicatedEntry& e, MurreReplicatedEntryMessage& m) {
    m.set_envelope_version(e.envelope_version);
    m.set_required_cluster_abi_version(e.required_cluster_abi_version);
    m.set_group_id(e.group_id);
    m.set_catalog_id(e.catalog_id);
    m.set_tenant_id(e.tenant_id);
    m.set_session_id(e.session_id);
    m.set_payload_type(e.payload_type);
    m.set_payload_version(e.payload_version);
    m.set_request_id(e.request_id);
    m.set_payload(e.payload);
    m.set_request_epoch(e.request_epoch);
    m.set_request_sequence(e.request_sequence);
    m.set_catalog_group(e.catalog_group);
}

// Moves the strings out and leaves the message without dependable contents, so whatever has to
// serialise or hash it must come first.
MurreReplicatedEntry MurreEntryFromMessage(MurreReplicatedEntryMessage& m) {
    MurreReplicatedEntry e;
    e.envelope_version = m.envelope_version();
    e.required_cluster_abi_version = m.required_cluster_abi_version();
    e.group_id = std::move(*m.mutable_group_id());
    e.catalog_group = std::move(*m.mutable_catalog_group());
    e.catalog_id = std::move(*m.mutable_catalog_id());
    e.tenant_id = std::move(*m.mutable_tenant_id());
    e.session_id = std::move(*m.mutable_session_id());
    e.payload_type = m.payload_type();
    e.payload_version = m.payload_version();
    e.request_id = std::move(*m.mutable_request_id());
    e.request_epoch = std::move(*m.mutable_request_epoch());
    e.request_sequence = m.request_sequence();
    e.payload = std::move(*m.mutable_payload());
    return e;
}

std::string MurreSerializeEntryMessage(const MurreReplicatedEntryMessage& message) {
    // Also caches the sizes that SerializeWithCachedSizes uses below, so the message must not
    // change between the two calls.
    auto size = message.ByteSizeLong();
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw InvalidInputException("ReplicatedEntry protobuf is too large to serialize");
    }
    std::string out(size, '\0');
    if (size == 0) return out;
    google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&array);
    // Seals are hashed over these bytes, so equal messages must not come out in different forms.
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
    if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
        // A library failure, not a broken invariant of ours: it must not invalidate the database.
        throw IOException("failed to deterministically serialize ReplicatedEntry");
    }
    return out;
}

// The message is not const because it changes for a moment, so no other thread may use it
// meanwhile.
std::string MurreEntryChecksum(MurreReplicatedEntryMessage& message) {
    // The message without field 11, without copying it: the stored checksum steps aside.
    std::string stored;
    // Leaves the checksum empty, and the serialiser skips empty fields, so field 11 disappears
    // from the bytes.
    stored.swap(*message.mutable_checksum());
    std::string bytes;
    try {
        bytes = MurreSerializeEntryMessage(message);
    } catch (...) {
        // Puts the checksum back before the exception goes on, so a failure leaves the message as
        // it was.
        stored.swap(*message.mutable_checksum());
        throw;
    }
    stored.swap(*message.mutable_checksum());
    std::string checksum;
    MurreAppendLittleEndian<uint64_t>(checksum, qm::fnv1a64(bytes));
    return checksum;
}

namespace {

// Bytes of the fields that a deterministic serialisation writes after field 11.
size_t BytesAfterSeal(const MurreReplicatedEntryMessage& m) {
    using google::protobuf::io::CodedOutputStream;
    size_t n = 0;
    auto text = [&](const std::string& s) {
        // One byte of tag, the length, then the text. With an epoch of 2 bytes and sequence 5 the
        // total is 4 + 2 = 6.
        if (!s.empty()) n += 1 + CodedOutputStream::VarintSize64(s.size()) + s.size();
    };
    text(m.request_epoch());
    if (m.request_sequence() != 0) n += 1 + CodedOutputStream::VarintSize64(m.request_sequence());
    text(m.catalog_group());
    // Unknown fields from a parsed message are written after the known ones, so they count as
    // well.
    return n + google::protobuf::internal::WireFormat::ComputeUnknownFieldsSize(m.GetReflection()->GetUnknownFields(m));
}

}  // namespace

std::string MurreSealEntryMessage(MurreReplicatedEntryMessage& message) {
    // One serialisation: the seal is written as a placeholder and filled in place with the hash
    // of every other byte, which is what hashing a copy without field 11 would give.
    message.set_checksum(std::string(kChecksumBytes, '\0'));
    auto bytes = MurreSerializeEntryMessage(message);
    // Finds the seal by counting from the end: with 100 bytes in all and 6 after the seal, it ends
    // at 94 and its tag stands at 84.
    size_t seal_end = bytes.size() - BytesAfterSeal(message);
    size_t seal = seal_end - kChecksumBytes - 2;
    // Confirms that the tag of field 11 and the length 8 really stand there. If not, the seal is
    // computed the slower way, with one serialisation to hash and another to return.
    if (static_cast<uint8_t>(bytes[seal]) != 0x5A || bytes[seal + 1] != kChecksumBytes) {
        message.clear_checksum();
        message.set_checksum(MurreEntryChecksum(message));
        return MurreSerializeEntryMessage(message);
    }
    std::string_view view(bytes);
    auto hash = qm::fnv1a64(view.substr(seal_end), qm::fnv1a64(view.substr(0, seal)));
    for (size_t i = 0; i < kChecksumBytes; i++) bytes[seal + 2 + i] = static_cast<char>((hash >> (8 * i)) & 0xFF);
    // Gives the message the same seal as the bytes, so that MurreValidateEntryMessage accepts it
    // afterwards.
    message.mutable_checksum()->assign(bytes, seal + 2, kChecksumBytes);
    return bytes;
}

// Replaces whatever the message held before. After a false result its contents must not be relied
// on.
bool MurreParseEntryMessage(const std::string& bytes, MurreReplicatedEntryMessage& message) {
    return message.ParseFromString(bytes);
}

// There are no original bytes to hash here, so the seal is checked by serialising the message
// again.
void MurreValidateEntryMessage(MurreReplicatedEntryMessage& message) {
    ValidateFields(message);
    if (message.checksum().size() != kChecksumBytes) {
        throw InvalidInputException("invalid ReplicatedEntry checksum length: %d", message.checksum().size());
    }
    if (MurreEntryChecksum(message) != message.checksum()) {
        throw InvalidInputException("ReplicatedEntry checksum mismatch");
    }
}

std::string MurreEncodeReplicatedEntry(const MurreReplicatedEntry& entry) {
    // Protobuf would serialise invalid UTF-8 (and only log it) but no replica could parse the
    // result: refuse it here, so a leader never appends a poison entry.
    RequireUtf8(entry.group_id, "group_id");
    RequireUtf8(entry.catalog_id, "catalog_id");
    RequireUtf8(entry.tenant_id, "tenant_id");
    RequireUtf8(entry.session_id, "session_id");
    RequireUtf8(entry.request_id, "request_id");
    RequireUtf8(entry.request_epoch, "request_epoch");
    RequireUtf8(entry.catalog_group, "catalog_group");
    // The view lets the shared rules run on the struct, so no protobuf message has to be built for
    // encoding.
    ValidateFields(EntryFields{entry});
    return EntryWriter::Write(entry);
}

MurreReplicatedEntry MurreDecodeReplicatedEntry(const std::string& bytes) {
    MurreEntryScratch scratch;
    auto& message = scratch.message();
    if (!MurreParseEntryMessage(bytes, message))
        throw InvalidInputException("failed to parse ReplicatedEntry protobuf");
    // The fields are judged before the seal, so an entry that breaks a rule is reported for that
    // rule even if its seal is wrong too. Moving the strings out comes last, because checking the
    // seal may need the whole message.
    ValidateFields(message);
    ValidateSeal(bytes, message);
    return MurreEntryFromMessage(message);
}

uint32_t MurreReplicatedEntryClusterAbiVersion() {
    return MURRE_CLUSTER_ABI_VERSION;
}

// The reason stays empty unless the result is RejectedDeterministic. Damaged bytes count as
// NotAnEntry even if their fields break a rule as well, because the seal is tested first.
MurreReplicatedEntryClass MurreClassifyReplicatedEntry(const std::string& bytes, std::string& reason) {
    reason.clear();
    MurreEntryScratch scratch;
    auto& message = scratch.message();
    if (!IsIntactEntry(bytes, message)) return MurreReplicatedEntryClass::NotAnEntry;
    try {
        ValidateFields(message);
    } catch (const Exception& e) {
        reason = e.what();
        return MurreReplicatedEntryClass::RejectedDeterministic;
    }
    return MurreReplicatedEntryClass::Decodable;
}

// True in exactly the case that classification calls RejectedDeterministic; otherwise the caller's
// entry is left alone. The entry handed back has failed the field rules, so encoding it again
// would throw.
bool MurreTryExtractDeterministicRejectedReplicatedEntry(const std::string& bytes, MurreReplicatedEntry& entry,
                                                         std::string& reason) {
    reason.clear();
    MurreEntryScratch scratch;
    auto& message = scratch.message();
    if (!IsIntactEntry(bytes, message)) return false;
    try {
        ValidateFields(message);
    } catch (const Exception& e) {
        reason = e.what();
        entry = MurreEntryFromMessage(message);
        return true;
    }
    return false;
}

// A fixed sample in which no field holds its default, so each of them shows up in the bytes and a
// change to the format changes the hex text.
MurreReplicatedEntry MurreGoldenReplicatedEntry() {
    MurreReplicatedEntry golden;
    golden.envelope_version = 2;
    // A literal instead of the build's ABI constant, so raising that constant leaves the sample
    // bytes alone.
    golden.required_cluster_abi_version = 12;
    golden.group_id = "group-a";
    golden.catalog_group = "catalog-group-a";
    golden.catalog_id = "catalog-main";
    golden.tenant_id = "tenant-7";
    golden.session_id = "session-42";
    golden.payload_type = 3;
    golden.payload_version = 1;
    golden.request_id = "jseq:abi-golden:1:session-42";
    golden.request_epoch = "jseq:abi-golden";
    golden.request_sequence = 1;
    // The length is given because the text holds a zero byte: 18 + 1 + 7 = 26. Without it the
    // string would stop after 18.
    golden.payload = std::string("murre-append-chunk\0payload", 26);
    return golden;
}

std::string MurreReplicatedEntryGoldenHex() {
    return qm::hex::encode(MurreEncodeReplicatedEntry(MurreGoldenReplicatedEntry()));
}

// Built through the message because MurreEncodeReplicatedEntry would refuse it. The seal is valid
// and the ABI is one above this build's, so with a non-empty, valid group id it classifies as
// RejectedDeterministic. The ABI rule comes before the one on epoch and sequence, so leaving those
// unset does not change the reason.
std::string MurreBuildUnsupportedEntryForTest(const std::string& group_id, const std::string& catalog_id,
                                              const std::string& tenant_id, const std::string& request_id) {
    MurreReplicatedEntryMessage message;
    message.set_envelope_version(2);
    message.set_required_cluster_abi_version(MURRE_CLUSTER_ABI_VERSION + 1);
    message.set_group_id(group_id);
    message.set_catalog_id(catalog_id);
    message.set_tenant_id(tenant_id);
    message.set_session_id("unsupported-probe");
    message.set_payload_type(3);
    message.set_payload_version(1);
    message.set_request_id(request_id);
    message.set_payload("unsupported");
    return MurreSealEntryMessage(message);
}

}  // namespace duckdb
