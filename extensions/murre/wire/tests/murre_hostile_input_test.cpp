// Peer bytes that DuckDB's own readers would trust: each is refused with a serialization error,
// none crashes, none becomes an INTERNAL error (which would invalidate the database).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"

using namespace duckdb;
using murre_test::ExpectReads;
using murre_test::Frame;
using murre_test::Raw;
using murre_test::ReadFailure;

namespace {

// Writes a type object that holds its id and nothing else. Ids that need extra type information,
// such as DECIMAL, are built with it on purpose to show that the reader refuses them bare.
std::string TypeOf(uint8_t id) {
    return Raw().Field(100).U(id).End().bytes;
}

// Two objects are open at once here. Byte(1) marks the optional info object as present, and that
// object reuses field number 100 for its own kind, because field numbers are scoped to an object.
// The first End closes the info and the second closes the type, so info_properties must not bring
// an End of its own.
std::string TypeWithInfo(uint8_t id, uint8_t info_kind, const std::string& info_properties) {
    return Raw().Field(100).U(id).Field(101).Byte(1).Field(100).U(info_kind).Bytes(info_properties).End().End().bytes;
}

// The child goes into field 200 as a complete type object with its own End, which is what lets
// Nested wrap the result again and again.
std::string ListOf(const std::string& child) {
    return TypeWithInfo(101, 4, Raw().Field(200).Bytes(child).bytes);
}

// Children are named f0, f1 and so on, and each is written as a small object of name (field 0) and
// type (field 1). The id is a parameter because a UNION has the same layout: the Types test passes
// 107 and puts the tag type first.
std::string StructOf(const std::vector<std::string>& children, uint8_t id = 100) {
    Raw r;
    r.Field(200).U(children.size());
    for (size_t i = 0; i < children.size(); i++)
        r.Field(0).S("f" + std::to_string(i)).Field(1).Bytes(children[i]).End();
    return TypeWithInfo(id, 5, r.bytes);
}

// Width and scale are 64-bit and unchecked, so impossible pairs such as DECIMAL(10,11) reach the
// reader unchanged.
std::string DecimalOf(uint64_t width, uint64_t scale) {
    return TypeWithInfo(21, 2, Raw().Field(200).U(width).Field(201).U(scale).bytes);
}

// The claimed count in field 200 is separate from the length of the list in field 201, so the two
// can disagree. EnumOf(2, {"a", "b", "c"}) claims 2 values and lists 3.
std::string EnumOf(uint64_t claimed, const std::vector<std::string>& values) {
    Raw r;
    r.Field(200).U(claimed).Field(201).U(values.size());
    for (auto& v : values) r.S(v);
    return TypeWithInfo(104, 6, r.bytes);
}

// The element count belongs to the type here, while an array vector repeats it in its own field
// 103. ChunkShapes makes them differ, with 3 in the type and 4 in the vector.
std::string ArrayOf(const std::string& child, uint64_t size) {
    return TypeWithInfo(108, 9, Raw().Field(200).Bytes(child).Field(201).U(size).bytes);
}

// Numeric values of DuckDB's LogicalTypeId, written out because the tests put raw ids on the wire
// and not enum members.
constexpr uint8_t kBigint = 14, kVarchar = 25, kUtinyint = 28, kTinyint = 11, kAny = 3;

// Flat vector properties followed by the end of the vector object.
std::string FlatFixed(size_t width, size_t rows, uint8_t fill = 0) {
    // Byte(0) says that no validity mask follows, so field 102 comes next with one blob of width *
    // rows bytes. FlatFixed(8, 2) carries 16 bytes. The End closes the vector object, so callers
    // that put properties in front of this must not add another.
    return Raw().Field(100).Byte(0).Field(102).S(std::string(width * rows, static_cast<char>(fill))).End().bytes;
}

// Strings travel as a counted list and not as one blob, so the count can be wrong by itself:
// FlatStrings(3) inside a chunk of 2 rows is one of the refused shapes.
std::string FlatStrings(size_t count) {
    Raw r;
    r.Field(100).Byte(0).Field(102).U(count);
    for (size_t i = 0; i < count; i++) r.S("s" + std::to_string(i));
    return r.End().bytes;
}

// The row count, the type count and the vector count are written independently, and nothing here
// compares them. That is how a test gets 2 columns for 1 type, or 2049 rows. The type and vector
// strings are copied in as they are, so they must be complete objects unless the case is meant to
// break off early.
std::string Chunk(uint64_t rows, const std::vector<std::string>& types, const std::vector<std::string>& vectors) {
    Raw r;
    r.Field(100).U(rows).Field(101).U(types.size());
    for (auto& t : types) r.Bytes(t);
    r.Field(102).U(vectors.size());
    for (auto& v : vectors) r.Bytes(v);
    return r.End().bytes;
}

// A PREPARE_RESPONSE whose only result chunk is these chunk object bytes.
std::string Prepare(const std::string& chunk) {
    // Byte(1) marks the single list element as present, the first End closes that element and the
    // last one closes the message. The fields after the chunk matter for the accepted cases, which
    // have to read through to the end of the message.
    return murre_test::Header(4).Field(4).U(1).Byte(1).Field(300).Bytes(chunk).End().Field(5).I(0).U(1).End().bytes;
}

// Expected wherever a reader runs out of bytes. The same text also stands for the object limit in
// the case of a type nested 33 deep.
const char* kShort = "not enough data in buffer to fulfill read request";

// Adds one LIST level per step, so the result is depth + 1 types deep: Nested(32, bigint) is 32
// lists around a BIGINT, which makes 33.
std::string Nested(int depth, std::string leaf) {
    for (int i = 0; i < depth; i++) leaf = ListOf(leaf);
    return leaf;
}

}  // namespace

TEST(MurreHostileInput, ClaimedLengthsBeyondTheBytes) {
    // The counts are huge but the bytes behind them few, so the refusal has to come before memory
    // is reserved for the claim. Two BIGINT rows need 2 * 8 = 16 bytes, so a blob of 15 is one
    // short. Ten 0x80 bytes all say that more follows, which pushes the varint to an eleventh
    // byte, while 64 bits fit in ten groups of seven. The ENUM case claims 2^31 values twice and
    // then supplies one.
    ExpectReads({
        {"a string of 2^32-1 bytes with 3 left", murre_test::Header(10).Field(1).U(UINT32_MAX).Bytes("abc").bytes,
         kShort},
        {"a string longer than 2^32", murre_test::Header(10).Field(1).U(uint64_t(1) << 33).Bytes("abc").bytes,
         "malformed"},
        {"a list of 2^40", murre_test::Header(21).Field(1).U(uint64_t(1) << 40).bytes, kShort},
        {"a blob of the wrong length",
         Prepare(
             Chunk(2, {TypeOf(kBigint)}, {Raw().Field(100).Byte(0).Field(102).S(std::string(15, 'x')).End().bytes})),
         "Tried to read blob of 16 size"},
        {"a varint of eleven bytes", murre_test::Header(17).Field(1).Bytes(std::string(10, '\x80')).Byte(1).bytes,
         "malformed"},
        {"result types with an ENUM of 2^31 values",
         murre_test::Header(4)
             .Field(1)
             .U(1)
             .Bytes(Raw()
                        .Field(100)
                        .U(104)
                        .Field(101)
                        .Byte(1)
                        .Field(100)
                        .U(6)
                        .Field(200)
                        .U(uint64_t(1) << 31)
                        .Field(201)
                        .U(uint64_t(1) << 31)
                        .S("a")
                        .bytes)
             .bytes,
         kShort},
    });
}

// Chunks whose parts contradict each other or the row count. The accepted cases sit beside the
// refused ones to fix the limits: 0 and 2048 rows are read, 2049 is not.
TEST(MurreHostileInput, ChunkShapes) {
    auto bigint = TypeOf(kBigint);
    // Some numbers behind the cases: a mask for 100 rows takes two 64-bit words, 16 bytes, so one
    // of 8 bytes is refused. A list entry with offset 1 and length 2 ends at 3, past a list size
    // of 2. The nested ARRAY type asks for 100000 * 100000 = 10^10 values per row. Its chunk also
    // has no vectors for its one type, yet the size message is expected, so that check has to come
    // before the column count is compared.
    ExpectReads({
        {"0 rows", Prepare(Chunk(0, {bigint}, {FlatFixed(8, 0)})), nullptr},
        {"2048 rows", Prepare(Chunk(2048, {bigint}, {FlatFixed(8, 2048)})), nullptr},
        {"2049 rows", Prepare(Chunk(2049, {bigint}, {FlatFixed(8, 2049)})), "it claims 2049 rows, above 2048"},
        {"no columns", Prepare(Chunk(1, {}, {})), "it has no columns"},
        {"more columns than types", Prepare(Chunk(1, {bigint}, {FlatFixed(8, 1), FlatFixed(8, 1)})),
         "it has 2 columns for 1 types"},
        {"a VARCHAR list one longer than the rows", Prepare(Chunk(2, {TypeOf(kVarchar)}, {FlatStrings(3)})),
         "a vector of 2 rows holds 3 strings"},
        {"a validity mask of the wrong size",
         Prepare(Chunk(100, {bigint},
                       {Raw()
                            .Field(100)
                            .Byte(1)
                            .Field(101)
                            .S(std::string(8, '\xff'))
                            .Field(102)
                            .S(std::string(800, 0))
                            .End()
                            .bytes})),
         "Tried to read blob of 16 size"},
        {"struct children fewer than the type's",
         Prepare(Chunk(1, {StructOf({bigint, bigint})},
                       {Raw().Field(100).Byte(0).Field(103).U(1).Bytes(FlatFixed(8, 1)).End().bytes})),
         "a struct of 2 fields holds 1 children"},
        {"list entries beyond the list size",
         Prepare(Chunk(1, {ListOf(bigint)},
                       {Raw()
                            .Field(100)
                            .Byte(0)
                            .Field(104)
                            .U(2)
                            .Field(105)
                            .U(1)
                            .Field(100)
                            .U(1)
                            .Field(101)
                            .U(2)
                            .End()
                            .Field(106)
                            .Bytes(FlatFixed(8, 2))
                            .End()
                            .bytes})),
         "list entry 1+2 exceeds the list size 2"},
        {"list entries for more rows than the chunk",
         Prepare(Chunk(1, {ListOf(bigint)},
                       {Raw()
                            .Field(100)
                            .Byte(0)
                            .Field(104)
                            .U(0)
                            .Field(105)
                            .U(2)
                            .Bytes(Raw().Field(100).U(0).Field(101).U(0).End().bytes)
                            .Bytes(Raw().Field(100).U(0).Field(101).U(0).End().bytes)
                            .Field(106)
                            .Bytes(FlatFixed(8, 0))
                            .End()
                            .bytes})),
         "a list vector of 1 rows holds 2 entries"},
        {"a list size beyond the bytes",
         Prepare(Chunk(1, {ListOf(bigint)}, {Raw().Field(100).Byte(0).Field(104).U(uint64_t(1) << 40).bytes})), kShort},
        {"an array vector of another size than its type",
         Prepare(Chunk(1, {ArrayOf(bigint, 3)},
                       {Raw().Field(100).Byte(0).Field(103).U(4).Field(104).Bytes(FlatFixed(8, 4)).End().bytes})),
         "an array vector claims 4 elements for ARRAY[3]"},
        {"a type whose allocation dwarfs the message",
         Prepare(Chunk(1, {ArrayOf(ArrayOf(bigint, 100000), 100000)}, {})),
         "it would make the reader hold more values than the message can carry"},
    });
}

// Field 90 names the vector encoding ahead of the usual properties: 2 is a constant, 3 a
// dictionary and 4 a sequence. These encodings let a few bytes stand for many rows, so indexes and
// computed values need checks that a flat vector does not.
TEST(MurreHostileInput, CompressedVectors) {
    auto bigint = TypeOf(kBigint);
    // Builds a dictionary vector of 8-byte values: a selection of one index per row, the
    // dictionary size, then the values as flat properties. Rows and dictionary size are separate,
    // so the dictionary can be made larger than the vector.
    auto dictionary = [](uint32_t rows, uint32_t dict_count, uint32_t bad_index) {
        std::string sel;
        for (uint32_t i = 0; i < rows; i++) {
            // Earlier rows cycle through valid indexes and just the last row takes bad_index. With
            // 4 rows, 2 values and bad_index 2 the selection is 0, 1, 0, 2, so a check that
            // stopped before the final row would miss it.
            uint32_t index = i == rows - 1 ? bad_index : i % dict_count;
            // Indexes are appended as four raw bytes in host order, since the selection is a blob
            // and not a list of varints.
            sel.append(reinterpret_cast<const char*>(&index), 4);
        }
        return Raw()
            .Field(90)
            .U(3)
            .Field(91)
            .S(sel)
            .Field(92)
            .U(dict_count)
            .Field(100)
            .Byte(0)
            .Field(102)
            .S(std::string(8 * dict_count, 1))
            .End()
            .bytes;
    };
    // A sequence stores just a start and an increment, so no count or length in it can give away a
    // bad value. Row i stands for start + i * increment.
    auto sequence = [](int64_t start, int64_t increment) {
        return Raw().Field(90).U(4).Field(91).I(start).Field(92).I(increment).End().bytes;
    };
    // The sequence limits depend on the last row. Start 100 with step 1 over 100 rows ends at 199,
    // above the TINYINT maximum of 127, and INT64_MAX with step 1 overflows on the second row.
    // Start -5 with step 3 over 2048 rows ends at 6136 and is read. The constant cases have no End
    // of their own because FlatFixed supplies it.
    ExpectReads({
        {"a dictionary", Prepare(Chunk(4, {bigint}, {dictionary(4, 2, 1)})), nullptr},
        {"a dictionary index equal to its count", Prepare(Chunk(4, {bigint}, {dictionary(4, 2, 2)})),
         "dictionary index 2 is not below 2"},
        {"a dictionary larger than its vector", Prepare(Chunk(2, {bigint}, {dictionary(2, 3, 0)})),
         "a dictionary is larger than its vector"},
        {"a constant", Prepare(Chunk(5, {bigint}, {Raw().Field(90).U(2).Bytes(FlatFixed(8, 1)).bytes})), nullptr},
        {"a constant inside a constant",
         Prepare(Chunk(5, {bigint}, {Raw().Field(90).U(2).Field(90).U(2).Bytes(FlatFixed(8, 1)).bytes})),
         "a compressed vector is nested in another"},
        {"a sequence", Prepare(Chunk(2048, {bigint}, {sequence(-5, 3)})), nullptr},
        {"a sequence leaving TINYINT", Prepare(Chunk(100, {TypeOf(kTinyint)}, {sequence(100, 1)})),
         "a sequence leaves the range of its type"},
        {"a sequence overflowing BIGINT", Prepare(Chunk(2, {bigint}, {sequence(INT64_MAX, 1)})),
         "a sequence leaves the range of its type"},
        {"a sequence of VARCHAR", Prepare(Chunk(2, {TypeOf(kVarchar)}, {sequence(0, 1)})),
         "a sequence of VARCHAR is not accepted"},
        {"an unknown vector type", Prepare(Chunk(2, {bigint}, {Raw().Field(90).U(1).bytes})),
         "vector type 1 is not accepted"},
    });
}

// Types whose parameters, information or values do not fit together. Accepted neighbours such as
// DECIMAL(18,3) show that the refusal comes from the changed part and not from the frame around
// it.
TEST(MurreHostileInput, Types) {
    auto bigint = TypeOf(kBigint);
    // Wraps a type and its vector in a one-row chunk. Many of the vectors are plain 8-byte filler,
    // because those cases expect the type itself to be refused.
    auto one_row = [](const std::string& type, const std::string& vector) {
        return Prepare(Chunk(1, {type}, {vector}));
    };
    // An ENUM of 2 values stores its index in one byte, and the fill byte of FlatFixed becomes
    // that index.
    auto enum_vector = [](uint8_t value) { return FlatFixed(1, 1, value); };
    // A UNION is laid out as a struct whose first child is the UTINYINT tag, so these three
    // children make two members, BIGINT and VARCHAR.
    auto union_type = StructOf({TypeOf(kUtinyint), bigint, TypeOf(kVarchar)}, 107);
    // Writes the tag and then one value for both members, whichever the tag selects. Tags 0 and 1
    // are in range. Tag 2 is refused although there are three children, since the tag column is
    // not a member.
    auto union_vector = [](uint8_t tag) {
        return Raw()
            .Field(100)
            .Byte(0)
            .Field(103)
            .U(3)
            .Bytes(FlatFixed(1, 1, tag))
            .Bytes(FlatFixed(8, 1))
            .Bytes(FlatStrings(1))
            .End()
            .bytes;
    };
    // The DECIMAL cases sit on both sides of DuckDB's range, a width of 1 to 38 and a scale no
    // larger than the width. The MAP case has valid list information, but its child is a BIGINT
    // where a struct of key and value belongs. The two-value ENUM reads index 1 and refuses index
    // 2, the first one past its end.
    ExpectReads({
        {"DECIMAL(18,3)", one_row(DecimalOf(18, 3), FlatFixed(8, 1)), nullptr},
        {"DECIMAL(0,0)", one_row(DecimalOf(0, 0), FlatFixed(8, 1)), "DECIMAL(0,0) is out of range"},
        {"DECIMAL(39,1)", one_row(DecimalOf(39, 1), FlatFixed(16, 1)), "DECIMAL(39,1) is out of range"},
        {"DECIMAL(10,11)", one_row(DecimalOf(10, 11), FlatFixed(8, 1)), "DECIMAL(10,11) is out of range"},
        {"DECIMAL without its information", one_row(TypeOf(21), FlatFixed(8, 1)), "DECIMAL comes without its type"},
        {"ANY", one_row(TypeOf(kAny), FlatFixed(8, 1)), "type ANY is not accepted"},
        {"UNKNOWN", one_row(TypeOf(2), FlatFixed(8, 1)), "type UNKNOWN is not accepted"},
        {"INVALID", one_row(TypeOf(0), FlatFixed(8, 1)), "type INVALID is not accepted"},
        {"a user type", one_row(TypeWithInfo(4, 7, Raw().Field(200).S("mood").bytes), FlatFixed(8, 1)),
         "type information of kind 7 is not accepted"},
        {"an id DuckDB does not know", one_row(TypeOf(250), FlatFixed(8, 1)), "type id 250 is not accepted"},
        {"BIGINT with list information",
         one_row(TypeWithInfo(kBigint, 4, Raw().Field(200).Bytes(bigint).bytes), FlatFixed(8, 1)),
         "BIGINT carries foreign type information"},
        // Each level is two objects, so the 64-object limit refuses it before the type depth does.
        {"a type nested 33 deep", Prepare(Chunk(0, {Nested(32, bigint)}, {})), kShort},
        {"an ENUM", one_row(EnumOf(2, {"a", "b"}), enum_vector(1)), nullptr},
        {"an ENUM index equal to its count", one_row(EnumOf(2, {"a", "b"}), enum_vector(2)),
         "value 2 of ENUM is not below 2"},
        {"an ENUM listing more values than it claims", one_row(EnumOf(2, {"a", "b", "c"}), enum_vector(0)),
         "an ENUM claims 2 values but lists 3"},
        {"a UNION", one_row(union_type, union_vector(1)), nullptr},
        {"a UNION tag beyond its members", one_row(union_type, union_vector(2)), "value 2 of UTINYINT is not below 2"},
        {"a MAP that is not of pairs",
         one_row(TypeWithInfo(102, 4, Raw().Field(200).Bytes(bigint).bytes), FlatFixed(8, 1)),
         "a MAP is not a list of key/value pairs"},
        {"type modifiers", one_row(TypeWithInfo(kBigint, 1, Raw().Field(102).U(0).bytes), FlatFixed(8, 1)),
         "type modifiers are not accepted"},
        {"an ARRAY of 0", one_row(ArrayOf(bigint, 0), FlatFixed(8, 1)), "an ARRAY of 0 elements is out of range"},
    });
}

// The same row limit as in ChunkShapes, checked on stored bytes, so a mistake shared by the
// builders above and the reader cannot hide it.
TEST(MurreHostileInput, TheChunkFixtureOf2049Rows) {
    std::ifstream in(std::string(MURRE_WIRE_FIXTURES) + "/chunk_2049_rows.hex");
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives an empty string. Stopping here reports the missing
    // fixture and not a misleading read error.
    ASSERT_FALSE(hex.empty());
    auto failure = ReadFailure(murre_test::Unhex(hex));
    EXPECT_EQ(failure.type, ExceptionType::SERIALIZATION);
    // Compares the whole text, prefix included, so a change of wording shows up here.
    EXPECT_EQ(failure.message, "Murre message holds an invalid data chunk: it claims 2049 rows, above 2048");
}

// Valid messages of every kind, the protocol's own byte examples among them.
std::vector<std::string> ValidMessages() {
    std::vector<std::string> out{murre_test::Unhex("01000b0300ffffffffffffffffff01ffffffff"),
                                 murre_test::Unhex("0100070200026331030007ffff01000005ffff")};
    // Takes its kinds from kAllKinds, so a kind added to that list is also cut short and mutated
    // by the tests below.
    for (auto kind : murre_test::kAllKinds) out.push_back(Frame(*murre_test::Filled(kind)));
    for (auto& chunk : murre_test::EngineChunkMessages()) out.push_back(chunk.bytes);
    return out;
}

TEST(MurreHostileInput, EveryValidMessageCutShortFails) {
    for (auto& bytes : ValidMessages()) {
        // The whole message has to read first, with INVALID standing for no failure. Otherwise the
        // refusals of its cut copies would prove nothing about the cutting.
        ASSERT_EQ(ReadFailure(bytes).type, ExceptionType::INVALID);
        // Every offset of small messages; of the engine's large chunks a spread of them.
        size_t stride = std::max<size_t>(1, bytes.size() / 1500);
        // Offset 0, the empty input, is included. Below 3000 bytes the stride is 1 and all offsets
        // are tried. A message of 15,000 bytes gets a stride of 10, used between the first 64
        // offsets, which go one by one, and the last 64.
        for (size_t cut = 0; cut < bytes.size(); cut += (cut < 64 || cut + 64 > bytes.size()) ? 1 : stride) {
            auto failure = ReadFailure(bytes.substr(0, cut));
            ASSERT_EQ(failure.type, ExceptionType::SERIALIZATION)
                << murre_test::Hex(bytes.substr(0, 4)) << " cut at " << cut << ": " << failure.message;
        }
        // The opposite of a cut: one byte too many must be refused as well, so a message has to
        // fill its buffer exactly.
        EXPECT_EQ(ReadFailure(bytes + "x").type, ExceptionType::SERIALIZATION);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Random damage to valid messages: whatever the reader makes of it, it is a refusal that leaves
// the database usable, or a message.
TEST(MurreHostileInput, RandomMutationsUnderAddressSanitizer) {
    auto seeds = ValidMessages();
    // A fixed seed makes the run repeatable. The generator is shared by all iterations, so
    // repeating mutation i means running the loop from the start, and changing the seed messages
    // changes what i refers to.
    std::mt19937_64 rng(20240527);
    for (int i = 0; i < 10000; i++) {
        auto bytes = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        // Deletions can empty the string between edits. The check in the loop condition keeps the
        // modulo on the next line from dividing by zero.
        for (int e = 0; e < edits && !bytes.empty(); e++) {
            size_t at = rng() % bytes.size();
            switch (rng() % 4) {
                case 0:
                    bytes[at] = static_cast<char>(rng());
                    break;
                case 1:
                    // Flips a single bit, the smallest damage, which tends to turn a count or an
                    // id into a close neighbour.
                    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
                    break;
                case 2:
                    bytes.insert(at, 1, static_cast<char>(rng()));
                    break;
                default:
                    // Removes 1 to 8 bytes. std::string::erase stops at the end of the string, so
                    // a count that reaches past it is harmless.
                    bytes.erase(at, 1 + rng() % 8);
                    break;
            }
        }
        auto failure = ReadFailure(bytes);
        // INVALID is allowed because damaged bytes can still form a readable message, for instance
        // when just a stored value changed. An INTERNAL error is not in the list and fails the
        // test along with the mutation number.
        ASSERT_TRUE(failure.type == ExceptionType::INVALID || failure.type == ExceptionType::SERIALIZATION ||
                    failure.type == ExceptionType::INVALID_INPUT)
            << "mutation " << i << ": " << failure.message;
    }
}
#else
// Keeps the test name present in other builds, where it reports a skip and does not silently
// vanish.
TEST(MurreHostileInput, RandomMutationsUnderAddressSanitizer) {
    GTEST_SKIP() << "runs in the AddressSanitizer build";
}
#endif
