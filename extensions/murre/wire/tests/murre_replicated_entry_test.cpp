/*
 * Checks the replicated-entry codec against bytes built without it. Pb writes protobuf fields by
 * hand and Sealed adds the checksum in field 11; the tests then compare these bytes, and the
 * expected refusals, with what the encoder, decoder, classifier and extractor do. FailureOf turns
 * a throw into a value that a case table can hold. A moved field, a changed default or a reworded
 * message therefore shows up as a failed comparison. One test also runs python3 and protoc through
 * the shell, so both must be installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/fnv1a.hpp"
#include "common/testing/scoped.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"

using namespace duckdb;
using murre_test::FailureOf;
using murre_test::Hex;

namespace {

// Protobuf wire bytes written by hand, independent of the library: fields are added in the
// order given, so a test can also write what a deterministic serialiser never would.
class Pb {
   public:
    // Writes the value even when it is 0, so a caller that wants defaults omitted has to skip the
    // call, as the random test does.
    Pb& Varint(int field, uint64_t v) {
        Key(field, 0);
        Raw(v);
        return *this;
    }
    // Wire type 2 is length-delimited: key, byte count, raw bytes. The count comes from s.size(),
    // so zero bytes inside s survive. Field 3 with "g" gives 1a 01 67.
    Pb& Bytes(int field, const std::string& s) {
        Key(field, 2);
        Raw(s.size());
        out += s;
        return *this;
    }
    Pb& Append(const std::string& s) {
        out += s;
        return *this;
    }
    // The bytes with field 11 set to the FNV-1a 64 of the bytes without it, inserted before the
    // first field above 10 (where a deterministic serialiser puts it).
    std::string Sealed(size_t insert_at) const {
        // The hash runs over out before field 11 exists, so a reader must leave that field out to
        // reach the same number. insert_at has to be a field boundary: inside a field the seal
        // would split it, and past the end substr throws.
        auto hash = qm::fnv1a64(out);
        std::string checksum;
        // Lowest byte first: the golden hash 0xe1ae6aace3a2b755 is stored as 55 b7 a2 e3 ac 6a ae
        // e1.
        for (int i = 0; i < 8; i++) checksum += static_cast<char>((hash >> (8 * i)) & 0xFF);
        Pb seal;
        seal.Bytes(11, checksum);
        return out.substr(0, insert_at) + seal.out + out.substr(insert_at);
    }
    // Public because the tests read its size to learn where the seal goes, and also use the bytes
    // unsealed.
    std::string out;

   private:
    // The shift binds tighter than the |, so the field number lands above the three wire-type
    // bits: field 11 with wire type 2 is 11 * 8 + 2 = 90, the byte 0x5a. From field 16 on a key
    // takes two bytes.
    void Key(int field, int wire) { Raw(static_cast<uint64_t>(field) << 3 | wire); }
    // Protobuf varints are unsigned LEB128, as in DuckDB's encoding.
    void Raw(uint64_t v) { out += murre_test::Raw().U(v).bytes; }
};

// Leaves the ABI version, payload type and payload version at the struct's defaults. The
// handwritten bytes carry 12, 3 and 1 for them, so comparing the two pins these defaults as well.
MurreReplicatedEntry Golden() {
    MurreReplicatedEntry e;
    e.envelope_version = 2;
    e.group_id = "group-a";
    e.catalog_group = "catalog-group-a";
    e.catalog_id = "catalog-main";
    e.tenant_id = "tenant-7";
    e.session_id = "session-42";
    e.request_id = "jseq:abi-golden:1:session-42";
    e.request_epoch = "jseq:abi-golden";
    e.request_sequence = 1;
    // The length 26 counts 18 characters, the zero byte and 7 more. Without it the string would
    // end at the zero byte.
    e.payload = std::string("murre-append-chunk\0payload", 26);
    return e;
}

// Fields 1-10 of the golden entry, then 12-14; the seal goes between them.
Pb GoldenFieldsBeforeSeal() {
    // Must repeat the values of Golden() in ascending field order, because the encoder's output is
    // compared byte for byte.
    Pb pb;
    pb.Varint(1, 2).Varint(2, 12).Bytes(3, "group-a").Bytes(4, "catalog-main").Bytes(5, "tenant-7");
    pb.Bytes(6, "session-42").Varint(7, 3).Varint(8, 1).Bytes(9, "jseq:abi-golden:1:session-42");
    pb.Bytes(10, std::string("murre-append-chunk\0payload", 26));
    return pb;
}

std::string GoldenBytes() {
    auto pb = GoldenFieldsBeforeSeal();
    // Marks the seal position before fields 12 to 14 are added; the hash still covers them, as
    // Sealed runs over all of out. The result is 111 bytes for fields 1 to 10, 10 for the seal and
    // 36 for the rest: 157 bytes, or 314 hex digits.
    auto cut = pb.out.size();
    pb.Bytes(12, "jseq:abi-golden").Varint(13, 1).Bytes(14, "catalog-group-a");
    return pb.Sealed(cut);
}

// Gives an empty string when encoding succeeds, so a case that expects a message also fails if
// nothing is thrown.
std::string EncodeFailure(const MurreReplicatedEntry& e) {
    return FailureOf([&] { MurreEncodeReplicatedEntry(e); }).message;
}

// Input travels through a temporary file because popen in mode "r" only opens the reading
// direction. The exit status is not looked at: a tool that cannot run yields no usable output, and
// the caller's comparison reports that.
std::string RunTool(const std::string& command, const std::string& input) {
    qm::testing::TempDir dir("murre-entry");
    auto path = (dir / "in.bin").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command opens it.
    std::ofstream(path, std::ios::binary) << input;
    std::string out;
    FILE* p = popen((command + " < " + path).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(MurreReplicatedEntry, TheGoldenEntryIsThePinnedBytes) {
    auto hex = MurreReplicatedEntryGoldenHex();
    EXPECT_EQ(hex.size(), 314u);
    // 5a is the key of field 11, 08 its length, and the other eight bytes are the checksum.
    EXPECT_NE(hex.find("5a0855b7a2e3ac6aaee1"), std::string::npos);
    EXPECT_EQ(hex, Hex(GoldenBytes()));
    // Asked a second time, so a result that varied between calls would show.
    EXPECT_EQ(hex, MurreReplicatedEntryGoldenHex());
    EXPECT_EQ(MurreEncodeReplicatedEntry(Golden()), GoldenBytes());
    EXPECT_TRUE(MurreReplicatedEntryAbiSelfTest());
}

TEST(MurreReplicatedEntry, IndependentToolsAgreeWithTheGoldenBytes) {
    auto bytes = GoldenBytes();
    // Finds the seal by its key and length. This relies on no earlier field holding the letter Z
    // (0x5a) followed by the byte 08, which is worth checking when golden values change.
    auto seal = bytes.find(std::string("\x5a\x08", 2));
    ASSERT_NE(seal, std::string::npos);
    // Drops key, length and eight checksum bytes, 10 in all, which leaves exactly the input of the
    // hash.
    auto unsealed = bytes.substr(0, seal) + bytes.substr(seal + 10);
    // The same FNV-1a 64 in Python: xor, then multiply, cut to 64 bits. The \n escapes are real
    // newlines when the shell sees them, and the single quotes carry them into the script. print
    // adds the newline expected after the digits.
    auto fnv = RunTool(
        "python3 -c 'import sys\nh=0xcbf29ce484222325\nfor b in sys.stdin.buffer.read():\n"
        "    h=((h^b)*0x100000001b3)%(1<<64)\nprint(h.to_bytes(8,\"little\").hex())'",
        unsealed);
    EXPECT_EQ(fnv, "55b7a2e3ac6aaee1\n");
    auto raw = RunTool("protoc --decode_raw", bytes);
    std::vector<int> numbers;
    size_t start = 0;
    // Takes the number before the colon of each output line, which gives the fields in wire order.
    // If protoc could read a golden string as a nested message, it would print inner lines too and
    // upset the list.
    while (start < raw.size()) {
        auto end = raw.find('\n', start);
        numbers.push_back(std::stoi(raw.substr(start, raw.find(':', start) - start)));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})) << raw;
}

// Breaks a valid v1 entry in one way per case and compares the whole message. The bad strings
// differ in kind: ff and fe never occur in UTF-8, c3 alone is cut short, ed a0 80 encodes a
// surrogate, 80 is a stray continuation byte, c0 af an overlong slash, and f5 80 80 80 lies above
// U+10FFFF.
TEST(MurreReplicatedEntry, ValidationRulesInOrder) {
    // These four ids are all that a v1 entry needs beyond its defaults; session, epoch, sequence,
    // catalog group and payload may stay unset.
    MurreReplicatedEntry v1;
    v1.group_id = "g";
    v1.catalog_id = "c";
    v1.tenant_id = "t";
    v1.request_id = "r";
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain pointer, so a change cannot use the
        // test's local variables.
        void (*change)(MurreReplicatedEntry&);
        const char* failure;  // nullptr: encodes and decodes
    };
    // The first case leaves all four ids empty, yet the message names group_id, so that one is
    // checked before the other three. Payload type 17 is refused between the accepted 16 and 18,
    // so the valid types are not one unbroken range.
    Case cases[] = {
        {"every default", [](auto& e) { e = MurreReplicatedEntry(); }, "ReplicatedEntry group_id must not be empty"},
        {"envelope 3", [](auto& e) { e.envelope_version = 3; }, "unsupported ReplicatedEntry envelope_version: 3"},
        {"envelope 0", [](auto& e) { e.envelope_version = 0; }, "unsupported ReplicatedEntry envelope_version: 0"},
        {"ABI 13", [](auto& e) { e.required_cluster_abi_version = 13; },
         "unsupported ReplicatedEntry required_cluster_abi_version: 13"},
        {"ABI 0", [](auto& e) { e.required_cluster_abi_version = 0; },
         "unsupported ReplicatedEntry required_cluster_abi_version: 0"},
        {"payload type 17", [](auto& e) { e.payload_type = 17; }, "unsupported ReplicatedEntry payload_type: 17"},
        {"payload type 24", [](auto& e) { e.payload_type = 24; }, "unsupported ReplicatedEntry payload_type: 24"},
        {"payload type 0", [](auto& e) { e.payload_type = 0; }, "unsupported ReplicatedEntry payload_type: 0"},
        {"payload type 16", [](auto& e) { e.payload_type = 16; }, nullptr},
        {"payload type 18", [](auto& e) { e.payload_type = 18; }, nullptr},
        {"payload version 2", [](auto& e) { e.payload_version = 2; }, "unsupported ReplicatedEntry payload_version: 2"},
        {"no catalog", [](auto& e) { e.catalog_id.clear(); }, "ReplicatedEntry catalog_id must not be empty"},
        {"no tenant", [](auto& e) { e.tenant_id.clear(); }, "ReplicatedEntry tenant_id must not be empty"},
        {"no request id", [](auto& e) { e.request_id.clear(); }, "ReplicatedEntry request_id must not be empty"},
        {"v2 with a sequence but no epoch",
         [](auto& e) {
             e.envelope_version = 2;
             e.request_sequence = 4;
         },
         "ReplicatedEntry v2 requires request_epoch and request_sequence"},
        {"v2 with an epoch but sequence 0",
         [](auto& e) {
             e.envelope_version = 2;
             e.request_epoch = "lane";
         },
         "ReplicatedEntry v2 requires request_epoch and request_sequence"},
        {"v2 automatic batch without identity",
         [](auto& e) {
             // This request_id passes with an empty epoch and sequence 0, the very state that the
             // two cases above are refused for coming near.
             e.envelope_version = 2;
             e.request_id = "__murre_auto_txn_batch:abc";
         },
         nullptr},
        {"v2 with ABI 4",
         [](auto& e) {
             // Epoch and sequence are filled in so that the ABI version is the only rule broken.
             // The same ABI 4 is accepted for v1 in the next case.
             e.envelope_version = 2;
             e.request_epoch = "lane";
             e.request_sequence = 1;
             e.required_cluster_abi_version = 4;
         },
         "ReplicatedEntry v2 requires cluster ABI 5"},
        {"v1 with ABI 4", [](auto& e) { e.required_cluster_abi_version = 4; }, nullptr},
        {"v1 with epoch and sequence",
         [](auto& e) {
             e.request_epoch = "lane";
             e.request_sequence = 9;
         },
         nullptr},
        {"zero bytes in the payload", [](auto& e) { e.payload = std::string("\0\0x\0", 4); }, nullptr},
        // A string protobuf would serialise (logging only) but never parse again.
        {"group id not UTF-8", [](auto& e) { e.group_id = "g\xff"; }, "ReplicatedEntry group_id must be valid UTF-8"},
        {"catalog id not UTF-8", [](auto& e) { e.catalog_id = "\xc3"; },
         "ReplicatedEntry catalog_id must be valid UTF-8"},
        {"tenant id not UTF-8", [](auto& e) { e.tenant_id = "\xed\xa0\x80"; },
         "ReplicatedEntry tenant_id must be valid UTF-8"},
        {"session id not UTF-8", [](auto& e) { e.session_id = "\x80"; },
         "ReplicatedEntry session_id must be valid UTF-8"},
        {"request id not UTF-8", [](auto& e) { e.request_id = "\xc0\xaf"; },
         "ReplicatedEntry request_id must be valid UTF-8"},
        {"epoch not UTF-8", [](auto& e) { e.request_epoch = "\xf5\x80\x80\x80"; },
         "ReplicatedEntry request_epoch must be valid UTF-8"},
        {"catalog group not UTF-8", [](auto& e) { e.catalog_group = "a\xfe"; },
         "ReplicatedEntry catalog_group must be valid UTF-8"},
        {"payload bytes are not text", [](auto& e) { e.payload = "\xff\xfe"; }, nullptr},
        {"UTF-8 text",
         [](auto& e) {
             // The literal is split because a hex escape takes every hex digit that follows: in
             // one piece, the "a" of "ance" would become part of \xa9.
             e.session_id =
                 "s\xc3\xa9"
                 "ance \xf0\x9f\xa6\x86";
         },
         nullptr},
    };
    for (auto& c : cases) {
        auto entry = v1;
        c.change(entry);
        if (c.failure) {
            EXPECT_EQ(EncodeFailure(entry), c.failure) << c.name;
            continue;
        }
        // Equal bytes after a second encoding would not reveal a field that the encoder drops both
        // times, so payload and session_id are also compared with the original.
        auto bytes = MurreEncodeReplicatedEntry(entry);
        auto back = MurreDecodeReplicatedEntry(bytes);
        EXPECT_EQ(MurreEncodeReplicatedEntry(back), bytes) << c.name;
        EXPECT_EQ(back.payload, entry.payload) << c.name;
        EXPECT_EQ(back.session_id, entry.session_id) << c.name;
    }
}

// Runs decoder, classifier and extractor over the same bytes and expects them to agree. In these
// cases bytes that do not parse, or whose checksum is absent or wrong, are NotAnEntry; an intact
// seal around content that breaks a rule gives RejectedDeterministic.
TEST(MurreReplicatedEntry, DecodingFromTheWire) {
    auto golden = GoldenBytes();
    Pb no_catalog;
    no_catalog.Varint(1, 1).Varint(2, 12).Bytes(3, "g").Bytes(5, "t").Varint(7, 3).Varint(8, 1).Bytes(9, "r");
    Pb no_checksum = GoldenFieldsBeforeSeal();
    no_checksum.Bytes(12, "jseq:abi-golden").Varint(13, 1);
    auto base = GoldenFieldsBeforeSeal();
    struct Case {
        const char* name;
        std::string bytes;
        const char* failure;
        MurreReplicatedEntryClass cls;
    };
    auto tampered = golden;
    // Turns the final "a" (0x61) into 0x60, still valid UTF-8, so the parse succeeds and the
    // checksum is what fails.
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    // Seals over the altered field, so a refusal cannot be put down to a wrong checksum.
    auto resealed_with = [&](int field, const std::string& value) {
        Pb pb = base;
        auto cut = pb.out.size();
        pb.Bytes(12, "jseq:abi-golden").Varint(13, 1).Bytes(field, value);
        return pb.Sealed(cut);
    };
    // Places field 11 by hand with n filler bytes. The expected messages for 7 and 9 name the
    // length, so it is checked before the content.
    auto checksum_of_length = [&](size_t n) {
        Pb pb = base;
        pb.Bytes(11, std::string(n, 'c')).Bytes(12, "jseq:abi-golden").Varint(13, 1);
        return pb.out;
    };
    Pb duplicated;
    duplicated.Varint(1, 1)
        .Varint(2, 12)
        .Bytes(3, "first")
        .Bytes(3, "g")
        .Bytes(4, "c")
        .Bytes(5, "t")
        .Varint(7, 3)
        .Varint(8, 1);
    duplicated.Bytes(9, "r");
    // The seal covers the canonical form, in which the last of the duplicates remains.
    Pb canonical;
    canonical.Varint(1, 1).Varint(2, 12).Bytes(3, "g").Bytes(4, "c").Bytes(5, "t").Varint(7, 3).Varint(8, 1).Bytes(9,
                                                                                                                   "r");
    // Sealing canonical at its end and cutting at the same place leaves just the 10 seal bytes,
    // which then follow the duplicated fields. A hash of the received bytes would include "first"
    // and not match.
    auto duplicate_bytes = duplicated.out + canonical.Sealed(canonical.out.size()).substr(canonical.out.size());
    // 08 81 00 is field 1 with the value 1 stretched over two varint bytes, and substr(2) removes
    // the normal 08 01 that it replaces. The seal still belongs to the short form.
    auto padded = std::string("\x08\x81\x00", 3) + canonical.Sealed(canonical.out.size()).substr(2);
    Pb unknown = canonical;
    unknown.Varint(15, 77);
    // Field 15 is part of the hash here and stands behind the seal. Appending 78 01, which is
    // field 15 with value 1, to the finished golden bytes adds content the seal does not cover,
    // hence the mismatch in that case.
    auto unknown_sealed = unknown.Sealed(canonical.out.size());
    // Empty input parses as a message of protobuf defaults, and envelope version 0 is reported
    // ahead of the absent checksum. In the 2^31 case 1a opens field 3 and 80 80 80 80 08 is 8 <<
    // 28 = 2147483648, with a single byte following.
    Case cases[] = {
        {"golden", golden, nullptr, MurreReplicatedEntryClass::Decodable},
        {"a flipped bit in the last catalog_group byte", tampered, "ReplicatedEntry checksum mismatch",
         MurreReplicatedEntryClass::NotAnEntry},
        {"not protobuf", "not-a-replicated-entry", "failed to parse ReplicatedEntry protobuf",
         MurreReplicatedEntryClass::NotAnEntry},
        {"empty", "", "unsupported ReplicatedEntry envelope_version: 0", MurreReplicatedEntryClass::NotAnEntry},
        {"invalid UTF-8 in a string field", resealed_with(14, "\xff"), "failed to parse ReplicatedEntry protobuf",
         MurreReplicatedEntryClass::NotAnEntry},
        {"a checksum of 7 bytes", checksum_of_length(7), "invalid ReplicatedEntry checksum length: 7",
         MurreReplicatedEntryClass::NotAnEntry},
        {"a checksum of 9 bytes", checksum_of_length(9), "invalid ReplicatedEntry checksum length: 9",
         MurreReplicatedEntryClass::NotAnEntry},
        {"no checksum", no_checksum.out, "invalid ReplicatedEntry checksum length: 0",
         MurreReplicatedEntryClass::NotAnEntry},
        {"a sealed entry of a newer cluster", MurreBuildUnsupportedEntryForTest("g", "c", "t", "r"),
         "unsupported ReplicatedEntry required_cluster_abi_version: 13",
         MurreReplicatedEntryClass::RejectedDeterministic},
        {"a sealed entry without a catalog", no_catalog.Sealed(no_catalog.out.size()),
         "ReplicatedEntry catalog_id must not be empty", MurreReplicatedEntryClass::RejectedDeterministic},
        {"duplicate fields: the last counts", duplicate_bytes, nullptr, MurreReplicatedEntryClass::Decodable},
        {"a padded varint", padded, nullptr, MurreReplicatedEntryClass::Decodable},
        {"an unknown field 15 inside the seal", unknown_sealed, nullptr, MurreReplicatedEntryClass::Decodable},
        {"an unknown field 15 outside the seal", golden + std::string("\x78\x01", 2),
         "ReplicatedEntry checksum mismatch", MurreReplicatedEntryClass::NotAnEntry},
        {"2^31 bytes claimed", std::string("\x1a\x80\x80\x80\x80\x08g", 7), "failed to parse ReplicatedEntry protobuf",
         MurreReplicatedEntryClass::NotAnEntry},
    };
    for (auto& c : cases) {
        auto failure = FailureOf([&] { MurreDecodeReplicatedEntry(c.bytes); });
        if (c.failure) {
            EXPECT_EQ(failure.type, ExceptionType::INVALID_INPUT) << c.name;
            EXPECT_EQ(failure.message, c.failure) << c.name;
        } else {
            EXPECT_EQ(failure.type, ExceptionType::INVALID) << c.name << ": " << failure.message;
        }
        // Starts non-empty to show that the classifier clears it when it has no refusal to report.
        std::string reason = "stale";
        EXPECT_EQ(MurreClassifyReplicatedEntry(c.bytes, reason), c.cls) << c.name;
        if (c.cls == MurreReplicatedEntryClass::RejectedDeterministic) {
            // Searched rather than compared, because the reason wraps the message together with
            // the exception type. A RejectedDeterministic case needs a non-null failure, as find
            // reads it.
            EXPECT_NE(reason.find(c.failure), std::string::npos) << c.name << ": " << reason;
            EXPECT_NE(reason.find("\"exception_type\":\"Invalid Input\""), std::string::npos) << reason;
        } else {
            EXPECT_EQ(reason, "") << c.name;
        }
        MurreReplicatedEntry extracted;
        extracted.group_id = "untouched";
        EXPECT_EQ(MurreTryExtractDeterministicRejectedReplicatedEntry(c.bytes, extracted, reason),
                  c.cls == MurreReplicatedEntryClass::RejectedDeterministic)
            << c.name;
    }
    // Acceptance alone does not tell which duplicate won or how the padded varint was read.
    EXPECT_EQ(MurreDecodeReplicatedEntry(duplicate_bytes).group_id, "g");
    EXPECT_EQ(MurreDecodeReplicatedEntry(padded).envelope_version, 1u);
}

// Entries written straight from their fields, and seals checked on the received bytes, give what
// a deterministic protobuf writer and a hash of the serialisation without field 11 give.
TEST(MurreReplicatedEntry, RandomEntriesMatchAnIndependentWriter) {
    // A fixed seed gives the same rounds on every run. It must not be 0, because the shifts and
    // xors below would then return 0 forever.
    uint64_t seed = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    // Joins whole pieces, so no multi-byte character is cut and the text stays valid UTF-8. It
    // draws 0 to 5 pieces, or 1 to 5 for a field that must not be empty.
    auto text = [&](bool may_be_empty) {
        static const std::string pieces[] = {"a", "group", "\u00e9", "\xf0\x9f\xa6\x86", " ", "'", "\\", "x"};
        std::string out;
        for (auto n = next() % (may_be_empty ? 6 : 5) + (may_be_empty ? 0 : 1); n > 0; --n) out += pieces[next() % 8];
        return out;
    };
    for (int round = 0; round < 500; ++round) {
        MurreReplicatedEntry e;
        e.envelope_version = 1 + next() % 2;
        // Adds 0 to 7. From the minimum of 5 that the v2 refusal names, this ends at 12, just
        // below the refused 13.
        e.required_cluster_abi_version = MURRE_ENVELOPE_V2_MIN_CLUSTER_ABI + next() % 8;
        e.group_id = text(false);
        e.catalog_id = text(false);
        e.tenant_id = text(false);
        e.session_id = text(true);
        // Gives 1 to 16 and so stops short of the refused 17.
        e.payload_type = 1 + next() % 16;
        e.request_id = text(false);
        e.request_epoch = text(e.envelope_version == 1);
        // The condition groups as "v2, or a coin toss": v2 needs a sequence, v1 gets one about
        // half the time. The random shift varies the varint's length; a shift of 63 leaves 0 or 1,
        // which the added 1 makes 1 or 2.
        e.request_sequence = e.envelope_version == 2 || next() % 2 ? 1 + (next() >> (next() % 64)) : 0;
        e.catalog_group = text(true);
        // About one round in four draws from sizes up to 199999, where the length can need three
        // varint bytes. The others stay below 300, on both sides of the step to two bytes at 128.
        auto payload_size = next() % 4 ? next() % 300 : next() % 200000;
        for (size_t i = 0; i < payload_size; ++i) e.payload += static_cast<char>(next());
        Pb pb;
        // A number that is 0 or a string that is empty gets no field at all, as in proto3, so a v1
        // entry without a sequence has no field 13.
        auto varint = [&](int field, uint64_t v) {
            if (v) pb.Varint(field, v);
        };
        auto bytes = [&](int field, const std::string& v) {
            if (!v.empty()) pb.Bytes(field, v);
        };
        varint(1, e.envelope_version), varint(2, e.required_cluster_abi_version), bytes(3, e.group_id);
        bytes(4, e.catalog_id), bytes(5, e.tenant_id), bytes(6, e.session_id), varint(7, e.payload_type);
        varint(8, e.payload_version), bytes(9, e.request_id), bytes(10, e.payload);
        auto cut = pb.out.size();
        bytes(12, e.request_epoch), varint(13, e.request_sequence), bytes(14, e.catalog_group);
        auto expected = pb.Sealed(cut);
        auto encoded = MurreEncodeReplicatedEntry(e);
        ASSERT_EQ(Hex(encoded), Hex(expected)) << "round " << round;
        auto decoded = MurreDecodeReplicatedEntry(encoded);
        EXPECT_EQ(MurreEncodeReplicatedEntry(decoded), encoded) << "round " << round;
        // One changed byte anywhere is refused, wherever it lands.
        auto damaged = encoded;
        // The mask runs from 1 to 255, so the byte really changes. A mask of 0 would leave the
        // entry intact and decodable.
        damaged[next() % damaged.size()] ^= static_cast<char>(1 + next() % 255);
        std::string reason;
        EXPECT_NE(MurreClassifyReplicatedEntry(damaged, reason), MurreReplicatedEntryClass::Decodable)
            << "round " << round;
    }
}

// A refused entry is still filled in field by field, including the session id and the ABI version
// it asked for.
TEST(MurreReplicatedEntry, ExtractionNamesWhoSentTheRefusedEntry) {
    auto bytes = MurreBuildUnsupportedEntryForTest("group-x", "catalog-x", "tenant-x", "request-x");
    MurreReplicatedEntry entry;
    std::string reason;
    ASSERT_TRUE(MurreTryExtractDeterministicRejectedReplicatedEntry(bytes, entry, reason));
    EXPECT_EQ(entry.group_id, "group-x");
    EXPECT_EQ(entry.catalog_id, "catalog-x");
    EXPECT_EQ(entry.tenant_id, "tenant-x");
    EXPECT_EQ(entry.request_id, "request-x");
    EXPECT_EQ(entry.session_id, "unsupported-probe");
    EXPECT_EQ(entry.required_cluster_abi_version, 13u);
    EXPECT_NE(reason.find("required_cluster_abi_version: 13"), std::string::npos);
    // A decodable entry is not a refusal, and leaves the output alone.
    entry.group_id = "kept";
    // entry and reason still hold the earlier refusal here, so the checks below show that reason
    // is cleared while entry is not written.
    EXPECT_FALSE(MurreTryExtractDeterministicRejectedReplicatedEntry(GoldenBytes(), entry, reason));
    EXPECT_EQ(entry.group_id, "kept");
    EXPECT_EQ(reason, "");
    // The unsupported entry asks for 13, one more than this. Raising the version means revisiting
    // the cases above that expect 13 to be refused.
    EXPECT_EQ(MurreReplicatedEntryClusterAbiVersion(), 12u);
}
