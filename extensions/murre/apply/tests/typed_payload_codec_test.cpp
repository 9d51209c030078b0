// The typed-mutation payload codecs: bytes as the serializer's rules give them, round trips, every
// cut, permuted magic and claimed lengths far beyond the bytes at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace {

using namespace duckdb;

// Checks the typed payload codecs against hand-written bytes, by round trips, and with input that
// is cut, reordered, damaged or oversized. Expected and malformed payloads are spelled as hex
// text, joined from Magic() and field pieces, and turned into bytes by Unhex(). EveryKind()
// supplies one valid payload with its decoder for each format, so the tests that cut and damage
// bytes can treat the formats alike. Refusal() reduces a decoder call to the message it throws,
// with "" standing for success.
std::string Hex(const std::string& bytes) {
    return qm::hex::encode(bytes);
}
// value() takes the decoding as successful, so hex typed into a test has to be well formed.
std::string Unhex(const std::string& hex) {
    return qm::hex::decode_spaced(hex).value();
}

// The message of what `f` throws, "" when it returns.
std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        // RawMessage leaves out what the engine adds around the message, so the tests can compare
        // the exact text.
        return ErrorData(e).RawMessage();
    }
    return "";
}

// Reads exactly four characters and returns them as hex, so that it can be joined with field text:
// "MCT1" becomes 4d435431.
std::string Magic(const char* m) {
    return Hex(std::string(m, 4));
}

// A create-table payload of table s.t with columns a and b of type 13, then `tail`.
std::string TwoColumnTable(const char* tail) {
    // Field 6400 is the text s, 6500 the text t, 6600 a list of 2 names, and 6700 a list of 2
    // types, each a nested object 6400 0d ffff. The outer object is still open, so the tail has to
    // bring any further fields and the closing ffff.
    return Magic("MCT1") + "64000173650001746600020161016267000264000dffff64000dffff" + tail;
}

// decode throws its result away, because the tests that use these cases care only whether it
// throws.
struct DecoderCase {
    const char* kind;
    std::string payload;
    std::function<void(const std::string&)> decode;
};

// Each payload is encoded here into its own string, so the cases do not need the chunk afterwards.
// All kinds but "rows" start with the four letters in their name; the rows payload is a serialized
// message without such a magic.
std::vector<DecoderCase> EveryKind(DataChunk& rows) {
    return {
        {"MCS1", MurreEncodeCreateSchemaPayload("s"), [](auto& p) { MurreDecodeCreateSchemaPayload(p); }},
        {"MCT1",
         MurreEncodeCreateTablePayload("s", "t", {"a", "b"}, {LogicalType::INTEGER, LogicalType::VARCHAR}, {"1", ""},
                                       {1, 0}, {"PRIMARY KEY (a)"}),
         [](auto& p) { MurreDecodeCreateTablePayload(p); }},
        {"MDT1", MurreEncodeDropTablePayload("s", "t"), [](auto& p) { MurreDecodeDropTablePayload(p); }},
        {"MDS1", MurreEncodeDropSchemaPayload("s", true), [](auto& p) { MurreDecodeDropSchemaPayload(p); }},
        {"MAC1", MurreEncodeAddColumnPayload("s", "t", "c", LogicalType::BIGINT, true, "7"),
         [](auto& p) { MurreDecodeAddColumnPayload(p); }},
        {"MRC1", MurreEncodeRemoveColumnPayload("s", "t", "c", true),
         [](auto& p) { MurreDecodeRemoveColumnPayload(p); }},
        {"MNC1", MurreEncodeRenameColumnPayload("s", "t", "a", "b"),
         [](auto& p) { MurreDecodeRenameColumnPayload(p); }},
        {"MRT1", MurreEncodeRenameTablePayload("s", "a", "b"), [](auto& p) { MurreDecodeRenameTablePayload(p); }},
        {"MSD1", MurreEncodeSetDefaultPayload("s", "t", "c", true, "1"),
         [](auto& p) { MurreDecodeSetDefaultPayload(p); }},
        {"MRW1", MurreEncodeReplaceRowsPayload("s", "t", rows, rows),
         [](auto& p) { MurreDecodeReplaceRowsPayload(p); }},
        {"MTX1", MurreEncodeTransactionBatchPayload({"one", "two"}),
         [](auto& p) { MurreDecodeTransactionBatchPayload(p); }},
        {"rows", MurreEncodeAppendChunkPayload("s", "t", rows), [](auto& p) { MurreDecodeAppendChunkPayload(p); }},
    };
}

// Three rows: (-1, r0), (0, NULL) and (1, r2), so a negative number and a NULL pass through the
// codecs as well.
struct Rows {
    DataChunk chunk;
    Rows() {
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER, LogicalType::VARCHAR});
        for (idx_t i = 0; i < 3; i++) {
            // The index is unsigned, so it is cast before the subtraction; the first row is then
            // -1 and not a huge wrapped value.
            chunk.SetValue(0, i, Value::INTEGER(int32_t(i) - 1));
            chunk.SetValue(1, i, i == 1 ? Value() : Value("r" + std::to_string(i)));
        }
        chunk.SetCardinality(3);
    }
};

// The expected bytes are written out by hand. Had encoder and decoder changed in step, the round
// trips would still pass, but entries encoded earlier would no longer read; this test catches
// that.
TEST(TypedPayloadCodec, GoldenBytesFollowTheSerializerRules) {
    // Field ids little-endian, texts and lists LEB128-counted, booleans one byte, 0xFFFF closes.
    // A logical type is a nested object: id 100 holds the type id (INTEGER 13, BIGINT 14).
    struct Case {
        // In the first case 6400 is field id 100, 0173 is length 1 and the letter s, and ffff
        // closes the object. Ids start again at 100 inside a nested type, as in MAC1, where 6700
        // is followed by 6400 0d ffff. False flags and empty texts are written out and not left
        // off: "MSD1 drop" ends in 6700 00, 6800 00 and ffff.
        const char* kind;
        std::string bytes;
        std::string hex;
    } cases[] = {
        {"MCS1", MurreEncodeCreateSchemaPayload("s"),
         Magic("MCS1") + "6400"
                         "0173"
                         "ffff"},
        {"MDS1", MurreEncodeDropSchemaPayload("s", true),
         Magic("MDS1") + "6400"
                         "0173"
                         "6500"
                         "01"
                         "ffff"},
        {"MDT1", MurreEncodeDropTablePayload("s", "t"),
         Magic("MDT1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "ffff"},
        {"MRC1", MurreEncodeRemoveColumnPayload("s", "t", "c", false),
         Magic("MRC1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "6600"
                         "0163"
                         "6700"
                         "00"
                         "ffff"},
        {"MNC1", MurreEncodeRenameColumnPayload("s", "t", "a", "b"),
         Magic("MNC1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "6600"
                         "0161"
                         "6700"
                         "0162"
                         "ffff"},
        {"MRT1", MurreEncodeRenameTablePayload("s", "a", "b"),
         Magic("MRT1") + "6400"
                         "0173"
                         "6500"
                         "0161"
                         "6600"
                         "0162"
                         "ffff"},
        {"MSD1", MurreEncodeSetDefaultPayload("s", "t", "c", true, "1"),
         Magic("MSD1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "6600"
                         "0163"
                         "6700"
                         "01"
                         "6800"
                         "0131"
                         "ffff"},
        {"MSD1 drop", MurreEncodeSetDefaultPayload("s", "t", "c", false, ""),
         Magic("MSD1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "6600"
                         "0163"
                         "6700"
                         "00"
                         "6800"
                         "00"
                         "ffff"},
        {"MAC1", MurreEncodeAddColumnPayload("s", "t", "c", LogicalType::INTEGER, false, ""),
         Magic("MAC1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "6600"
                         "0163"
                         "6700"
                         "6400"
                         "0d"
                         "ffff"
                         "6800"
                         "00"
                         "6900"
                         "00"
                         "ffff"},
        // Empty default and not-null lists are written as one empty text and one 0 per column.
        {"MCT1", MurreEncodeCreateTablePayload("s", "t", {"a"}, {LogicalType::INTEGER}, {}, {}, {}),
         Magic("MCT1") + "6400"
                         "0173"
                         "6500"
                         "0174"
                         "6600"
                         "01"
                         "0161"
                         "6700"
                         "01"
                         "6400"
                         "0d"
                         "ffff"
                         "6800"
                         "01"
                         "00"
                         "6900"
                         "01"
                         "00"
                         "6a00"
                         "00"
                         "ffff"},
        {"MTX1", MurreEncodeTransactionBatchPayload({"ab", ""}),
         Magic("MTX1") + "6400"
                         "02"
                         "026162"
                         "00"
                         "ffff"},
    };
    for (auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.kind;
}

// Every field that goes in must come back the same, including parameterized and nested types and
// the letter case of names.
TEST(TypedPayloadCodec, DdlPayloadsRoundTrip) {
    auto table = MurreDecodeCreateTablePayload(MurreEncodeCreateTablePayload(
        "Sch_1", "t9", {"a", "B"}, {LogicalType::DECIMAL(18, 3), LogicalType::LIST(LogicalType::VARCHAR)}, {"1.5", ""},
        {1, 0}, {"PRIMARY KEY (a)", "UNIQUE (B)"}));
    EXPECT_EQ(table.schema, "Sch_1");
    EXPECT_EQ(table.table, "t9");
    EXPECT_EQ(table.column_names, (std::vector<std::string>{"a", "B"}));
    ASSERT_EQ(table.column_types.size(), 2u);
    EXPECT_EQ(table.column_types[0], LogicalType::DECIMAL(18, 3));
    EXPECT_EQ(table.column_types[1], LogicalType::LIST(LogicalType::VARCHAR));
    // The empty text keeps its place, so defaults, types and not-null flags still line up with the
    // columns by index.
    EXPECT_EQ(table.column_default_sql, (std::vector<std::string>{"1.5", ""}));
    EXPECT_EQ(table.column_not_null, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(table.table_constraint_sql, (std::vector<std::string>{"PRIMARY KEY (a)", "UNIQUE (B)"}));

    auto add = MurreDecodeAddColumnPayload(MurreEncodeAddColumnPayload("s", "t", "c", LogicalType::BIGINT, true, "7"));
    EXPECT_EQ(add.column_name, "c");
    EXPECT_EQ(add.column_type, LogicalType::BIGINT);
    EXPECT_TRUE(add.if_column_not_exists);
    EXPECT_EQ(add.default_sql, "7");

    EXPECT_EQ(MurreDecodeCreateSchemaPayload(MurreEncodeCreateSchemaPayload("s")).schema, "s");
    auto drop_schema = MurreDecodeDropSchemaPayload(MurreEncodeDropSchemaPayload("s", true));
    EXPECT_TRUE(drop_schema.cascade);
    auto drop_table = MurreDecodeDropTablePayload(MurreEncodeDropTablePayload("s", "t"));
    // The two names are joined so that one check catches a wrong name as well as a swapped pair;
    // the renames below do the same.
    EXPECT_EQ(drop_table.schema + "." + drop_table.table, "s.t");
    auto remove = MurreDecodeRemoveColumnPayload(MurreEncodeRemoveColumnPayload("s", "t", "c", true));
    EXPECT_EQ(remove.column_name, "c");
    EXPECT_TRUE(remove.if_column_exists);
    auto rename_column = MurreDecodeRenameColumnPayload(MurreEncodeRenameColumnPayload("s", "t", "a", "b"));
    EXPECT_EQ(rename_column.old_column_name + ">" + rename_column.new_column_name, "a>b");
    auto rename_table = MurreDecodeRenameTablePayload(MurreEncodeRenameTablePayload("s", "a", "b"));
    EXPECT_EQ(rename_table.old_table_name + ">" + rename_table.new_table_name, "a>b");
    auto set_default = MurreDecodeSetDefaultPayload(MurreEncodeSetDefaultPayload("s", "t", "c", true, "now"));
    EXPECT_TRUE(set_default.has_default);
    EXPECT_EQ(set_default.default_sql, "now");
    // Children are raw bytes and not text: one starts with a NUL, which is why its length is
    // given, and one is empty. Both must survive.
    std::vector<std::string> children{"x", std::string("\0y", 2), ""};
    EXPECT_EQ(MurreDecodeTransactionBatchPayload(MurreEncodeTransactionBatchPayload(children)), children);
}

TEST(TypedPayloadCodec, RowsPayloadsRoundTrip) {
    Rows rows;
    auto message = MurreDecodeAppendChunkPayload(MurreEncodeAppendChunkPayload("s", "t", rows.chunk));
    EXPECT_EQ(message->schema_name, "s");
    EXPECT_EQ(message->table_name, "t");
    // The append payload names just schema and table. The message's group fields are not filled
    // from it and stay empty.
    EXPECT_TRUE(message->raft_group_id.empty());
    EXPECT_TRUE(message->catalog_group.empty());
    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_TRUE(message->append_chunk);
    EXPECT_EQ(message->append_chunk->chunk.ToString(), rows.chunk.ToString());

    auto replace = MurreDecodeReplaceRowsPayload(MurreEncodeReplaceRowsPayload("s", "t", rows.chunk, rows.chunk));
    // Each half of a replace payload is a complete append payload, byte for byte, so the two
    // formats must change together.
    EXPECT_EQ(replace.old_rows_payload, MurreEncodeAppendChunkPayload("s", "t", rows.chunk));
    EXPECT_EQ(replace.new_rows_payload, replace.old_rows_payload);

    // An empty chunk is a valid rows payload.
    DataChunk empty;
    // The cardinality is never set and stays 0, so the chunk has a column but no rows. That
    // differs from a message with no chunk at all, which DecoderChecks expects to be refused.
    empty.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER});
    EXPECT_EQ(MurreDecodeAppendChunkPayload(MurreEncodeAppendChunkPayload("s", "t", empty))->append_chunk->chunk.size(),
              0u);
}

// Shortens each payload to every possible length and then scrambles its first four bytes. No
// decoder may accept a prefix as complete.
TEST(TypedPayloadCodec, EveryCutAndEveryPermutedMagicIsRefused) {
    Rows rows;
    for (auto& c : EveryKind(rows.chunk)) {
        // The whole payload has to decode first; otherwise the refusals below would say nothing
        // about the cuts.
        ASSERT_EQ(Refusal([&] { c.decode(c.payload); }), "") << c.kind;
        // The loop stops one short of the full size, so the longest cut lacks just the last byte
        // of the closing ffff.
        for (size_t cut = 0; cut < c.payload.size(); cut++) {
            EXPECT_NE(Refusal([&] { c.decode(c.payload.substr(0, cut)); }), "") << c.kind << " cut at " << cut;
        }
        // The rows payload has no magic of its own, so the magic checks below do not apply to it.
        if (std::string(c.kind) == "rows") continue;
        auto reversed = c.payload;
        // Reversing keeps the same four bytes in another order, as MCS1 becomes 1SCM, so the check
        // must compare positions and not just the bytes present.
        std::reverse(reversed.begin(), reversed.begin() + 4);
        auto message = Refusal([&] { c.decode(reversed); });
        EXPECT_NE(message.find("is missing " + std::string(c.kind, 4) + " magic"), std::string::npos) << message;
        // The magic alone: refused by the reader, not by the magic check.
        EXPECT_EQ(Refusal([&] { c.decode(c.payload.substr(0, 4)); }), "typed mutation payload is truncated") << c.kind;
    }
}

// The lengths are far larger than the input, so a decoder has to compare them with the bytes that
// are left before it reserves memory.
TEST(TypedPayloadCodec, ClaimedLengthsBeyondTheBytesAreRefusedBeforeAllocating) {
    // LEB128 of 2^40 is 80 80 80 80 80 20.
    const std::string huge = "808080808020";
    // The false length sits in a different place each time: a text, a list of texts, a list of
    // objects, the batch children and one half of a replace. The fields before it are valid, so
    // decoding does reach it.
    struct Case {
        const char* what;
        std::string bytes;
        std::function<void(const std::string&)> decode;
    } cases[] = {
        {"schema name", Unhex(Magic("MCT1") + "6400" + huge + "7373737373"),
         [](auto& p) { MurreDecodeCreateTablePayload(p); }},
        {"column name list",
         Unhex(Magic("MCT1") +
               "6400"
               "0173"
               "6500"
               "0174"
               "6600" +
               huge + "0161"),
         [](auto& p) { MurreDecodeCreateTablePayload(p); }},
        {"type list",
         Unhex(Magic("MCT1") +
               "6400"
               "0173"
               "6500"
               "0174"
               "6600"
               "010161"
               "6700" +
               huge),
         [](auto& p) { MurreDecodeCreateTablePayload(p); }},
        {"batch children", Unhex(Magic("MTX1") + "6400" + huge + "0178"),
         [](auto& p) { MurreDecodeTransactionBatchPayload(p); }},
        {"rows half", Unhex(Magic("MRW1") + "6400" + huge + "00"), [](auto& p) { MurreDecodeReplaceRowsPayload(p); }},
    };
    for (auto& c : cases) {
        // The message is the one for a plain cut. A decoder that tried to allocate first would
        // fail with another text and be caught here.
        EXPECT_EQ(Refusal([&] { c.decode(c.bytes); }), "typed mutation payload is truncated") << c.what;
    }
}

// Payloads whose bytes can be read but whose contents break a rule, along with a few odd ones that
// must be accepted.
TEST(TypedPayloadCodec, DecoderChecks) {
    // An empty message means that the payload must decode. In the short not-null case the tail
    // reads as 6800 with two empty defaults and then 6900 with a single flag 01, so two columns
    // meet one flag.
    struct Case {
        const char* what;
        std::function<void()> decode;
        std::string message;
    } cases[] = {
        // MCT1 without 104..106 reads one empty default and a 0 flag per column.
        {"optional lists absent",
         [] {
             // The tail is just the closing marker, so all three optional lists are absent. The
             // lambda throws a text of its own when a filled-in list is wrong, and this then
             // differs from the expected "".
             auto r = MurreDecodeCreateTablePayload(Unhex(TwoColumnTable("ffff")));
             if (r.column_default_sql != std::vector<std::string>{"", ""}) throw std::runtime_error("defaults");
             if (r.column_not_null != std::vector<uint8_t>{0, 0}) throw std::runtime_error("not null");
             if (!r.table_constraint_sql.empty()) throw std::runtime_error("constraints");
         },
         ""},
        {"not-null list one short",
         [] { MurreDecodeCreateTablePayload(Unhex(TwoColumnTable("680002000069000101ffff"))); },
         "CreateTable binary payload column not-null count mismatch"},
        {"no columns",
         [] {
             // Both lists are empty and so their counts agree, 0 and 0. The refusal therefore has
             // to come from the rule that a table needs a column.
             MurreDecodeCreateTablePayload(Unhex(Magic("MCT1") + "6400"
                                                                 "0173"
                                                                 "6500"
                                                                 "0174"
                                                                 "6600"
                                                                 "00"
                                                                 "6700"
                                                                 "00"
                                                                 "ffff"));
         },
         "CreateTable binary payload must include at least one column"},
        {"type count",
         [] {
             // One name, a, against an empty type list: 1 and 0.
             MurreDecodeCreateTablePayload(Unhex(Magic("MCT1") + "6400"
                                                                 "0173"
                                                                 "6500"
                                                                 "0174"
                                                                 "6600"
                                                                 "01"
                                                                 "0161"
                                                                 "6700"
                                                                 "00"
                                                                 "ffff"));
         },
         "CreateTable binary payload column name/type count mismatch"},
        {"column name of a hyphen",
         [] {
             // 03612d62 is length 3 and the text a-b. The single INTEGER type keeps the counts
             // equal, so the name is all that is wrong. Decoders check identifiers too, since
             // bytes need not come from the matching encoder.
             MurreDecodeCreateTablePayload(Unhex(Magic("MCT1") + "6400"
                                                                 "0173"
                                                                 "6500"
                                                                 "0174"
                                                                 "6600"
                                                                 "01"
                                                                 "03612d62"
                                                                 "6700"
                                                                 "01"
                                                                 "6400"
                                                                 "0d"
                                                                 "ffff"
                                                                 "ffff"));
         },
         "typed mutation identifier contains unsupported character: a-b"},
        {"drop default with a text",
         [] {
             // The flag is 00 but the text is 0131, that is "1". The two fields must agree, or it
             // would be unclear whether the default is dropped or set.
             MurreDecodeSetDefaultPayload(Unhex(Magic("MSD1") + "6400"
                                                                "0173"
                                                                "6500"
                                                                "0174"
                                                                "6600"
                                                                "0163"
                                                                "6700"
                                                                "00"
                                                                "6800"
                                                                "0131"
                                                                "ffff"));
         },
         "SetDefault payload default_sql must be empty when has_default is false"},
        {"set default without a text",
         [] {
             // The reverse of the case before: the flag is 01 but the text has length 0.
             MurreDecodeSetDefaultPayload(Unhex(Magic("MSD1") + "6400"
                                                                "0173"
                                                                "6500"
                                                                "0174"
                                                                "6600"
                                                                "0163"
                                                                "6700"
                                                                "01"
                                                                "6800"
                                                                "00"
                                                                "ffff"));
         },
         "SetDefault payload default_sql must not be empty when has_default is true"},
        {"schema with a quote",
         [] {
             // 022722 is length 2 with a single and a double quote. Both are refused, and the
             // message repeats the name as it came.
             MurreDecodeCreateSchemaPayload(Unhex(Magic("MCS1") + "6400"
                                                                  "022722"
                                                                  "ffff"));
         },
         "typed mutation identifier contains unsupported character: '\""},
        {"empty batch",
         [] {
             // A child count of 0 can be read without trouble but is refused, so a batch always
             // has something to apply.
             MurreDecodeTransactionBatchPayload(Unhex(Magic("MTX1") + "6400"
                                                                      "00"
                                                                      "ffff"));
         },
         "TransactionBatch payload must contain at least one child entry"},
        {"wrong field id",
         [] {
             // The second field carries id 6600, 102, where 6500, 101, is due. Fields are read in
             // a fixed order, and one that is out of place is not skipped.
             MurreDecodeDropTablePayload(Unhex(Magic("MDT1") + "6400"
                                                               "0173"
                                                               "6600"
                                                               "0174"
                                                               "ffff"));
         },
         "Failed to deserialize: field id mismatch, expected: 101, got: 102"},
        {"bytes after the object are ignored",
         [] {
             // Reading ends at the closing ffff, so the extra bytes 01 02 go unnoticed. A
             // successful decode does not mean that the whole input was used.
             MurreDecodeCreateSchemaPayload(Unhex(Magic("MCS1") + "6400"
                                                                  "0173"
                                                                  "ffff"
                                                                  "0102"));
         },
         ""},
        {"rows payload of another message kind",
         [] {
             // A valid message of a different class. It can be deserialized, so the decoder has to
             // look at the kind of message before treating it as rows.
             TypedMutationRequestMessage other("", 3, "r", "p", "", "", "", "");
             MemoryStream stream(512);
             other.ToMemoryStream(stream);
             // Only the first GetPosition() bytes were written. The buffer behind GetData() may be
             // larger, so its capacity must not be used as the length.
             MurreDecodeAppendChunkPayload(
                 std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition()));
         },
         "AppendChunk payload must contain a Murre AppendRequestMessage"},
        {"rows payload without a chunk",
         [] {
             // The right kind of message but with a null chunk, so the decoder has to check the
             // pointer before handing the message on.
             AppendRequestMessage bare("", "s", "t", nullptr, "");
             MemoryStream stream(512);
             bare.ToMemoryStream(stream);
             MurreDecodeAppendChunkPayload(
                 std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition()));
         },
         "AppendChunk payload carries no rows"},
        {"register empty", [] { MurreDecodeDynamicGroupRegisterPayload(""); },
         "DYNAMIC_GROUP_REGISTER payload must carry a non-empty catalog_group"},
        {"register 512", [] { MurreDecodeDynamicGroupRegisterPayload(std::string(512, 'g')); }, ""},
        {"register 513", [] { MurreDecodeDynamicGroupRegisterPayload(std::string(513, 'g')); },
         "DYNAMIC_GROUP_REGISTER catalog_group is too long"},
    };
    // Names of 512 and 513 characters bracket the length limit of a catalog group, with 512 the
    // last one accepted.
    for (auto& c : cases) EXPECT_EQ(Refusal(c.decode), c.message) << c.what;
}

TEST(TypedPayloadCodec, DamagedBytesAreDecodedOrRefusedNeverTrusted) {
    // Flipped, dropped and inserted bytes at seeded positions: each decoder either returns or
    // throws; under the sanitizers nothing reads past the payload.
    Rows rows;
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes back on the next run.
    std::mt19937 random(7);
    for (auto& c : EveryKind(rows.chunk)) {
        // round % 3 picks the kind of damage, so 600 rounds give 200 each of flips, removals and
        // insertions for every payload kind.
        for (int round = 0; round < 600; round++) {
            auto bytes = c.payload;
            // The remainder is always a valid index, because no payload in EveryKind is empty.
            auto at = random() % bytes.size();
            switch (round % 3) {
                case 0:
                    // The mask lies between 1 and 255 and is never 0, so the byte really changes
                    // in every round.
                    bytes[at] = static_cast<char>(bytes[at] ^ (1 + random() % 255));
                    break;
                case 1:
                    // erase stops at the end of the string, so a count that reaches past it near
                    // the last byte is fine.
                    bytes.erase(at, 1 + random() % 3);
                    break;
                default:
                    bytes.insert(at, 1, static_cast<char>(random()));
                    break;
            }
            // The message is ignored on purpose. Damage can leave a valid payload, for example
            // when one letter of a name turns into another, so neither outcome is an error in
            // itself.
            Refusal([&] { c.decode(bytes); });
        }
    }
    // Nested types decode up to the reader's nesting limit and are refused beyond it.
    auto nested = [](int depth) {
        // Wraps INTEGER in depth lists: depth 2 gives a list of lists of INTEGER.
        LogicalType type = LogicalType::INTEGER;
        for (int i = 0; i < depth; i++) type = LogicalType::LIST(type);
        return type;
    };
    auto shallow = nested(8);
    EXPECT_EQ(MurreDecodeAddColumnPayload(MurreEncodeAddColumnPayload("s", "t", "c", shallow, false, "")).column_type,
              shallow);
    // Encoding runs outside Refusal() and has to succeed, so the nesting limit is tested on the
    // reading side alone. Too much depth is reported with the same text as a cut payload.
    auto deep = MurreEncodeAddColumnPayload("s", "t", "c", nested(200), false, "");
    EXPECT_EQ(Refusal([&] { MurreDecodeAddColumnPayload(deep); }), "typed mutation payload is truncated");
}

TEST(TypedPayloadCodec, BatchChildLimitHoldsOnBothSides) {
    // 1024 is the largest count that both encoder and decoder accept; one more child makes each of
    // them refuse with a message of its own.
    std::vector<std::string> children(1024, "x");
    EXPECT_EQ(MurreDecodeTransactionBatchPayload(MurreEncodeTransactionBatchPayload(children)).size(), 1024u);
    children.push_back("x");
    EXPECT_EQ(Refusal([&] { MurreEncodeTransactionBatchPayload(children); }),
              "Clustered Murre transaction batch contains too many child entries: 1025");
    // The encoder will not write 1025 children, so the payload is put together by hand. In 8108
    // the first byte gives 1 and the second gives 8 shifted left by 7, which is 1024, together
    // 1025.
    std::string bytes = Unhex(Magic("MTX1") +
                              "6400"
                              "8108");  // 1025
    // All 1025 children are really there, each one byte long holding x, so the refusal is about
    // the count and not about missing bytes.
    for (int i = 0; i < 1025; i++) bytes += Unhex("0178");
    bytes += Unhex("ffff");
    EXPECT_EQ(Refusal([&] { MurreDecodeTransactionBatchPayload(bytes); }),
              "TransactionBatch payload contains too many child entries: 1025");
}

TEST(TypedPayloadCodec, IdentifierRule) {
    // Letters of either case, digits and underscores pass, and a digit may come first.
    for (const char* ok : {"Ab_9", "9a", "_x", "ALLCAPS"}) {
        EXPECT_EQ(Refusal([&] { MurreValidateTypedMutationIdentifier(ok); }), "") << ok;
    }
    EXPECT_EQ(Refusal([] { MurreValidateTypedMutationIdentifier(""); }), "typed mutation identifier must not be empty");
    // Covers the hyphen, blank, dot, both quotes, a NUL and bytes above 127, so accented letters
    // in UTF-8 are refused too. The list holds std::string and not C strings, so that the NUL in
    // the middle of a name is kept.
    for (const std::string& bad :
         std::vector<std::string>{"a-b", "a b", "a.b", "caf\xc3\xa9", "a\"b", "a'b", std::string("a\0b", 3), "\x80"}) {
        // The engine renders a NUL in its messages as the two characters \0.
        auto shown = bad.find('\0') == std::string::npos ? bad : std::string("a\\0b");
        // The message repeats the whole identifier and not just the character at fault. Hex(bad)
        // makes a failure readable when the name holds unprintable bytes.
        EXPECT_EQ(Refusal([&] { MurreValidateTypedMutationIdentifier(bad); }),
                  "typed mutation identifier contains unsupported character: " + shown)
            << Hex(bad);
    }
}

}  // namespace
