// Hand-built Arrow arrays for the layouts the engine does not export by default (offsets,
// unions, run ends, views, durations...) and for malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "duckdb-ffi/arrow_reader.hpp"

namespace {

using duckdb_ffi::import_record_batch;

// The release callbacks are plain C function pointers and cannot capture a test's state, so they
// count in a global. Tests compare it with a value taken just before the import.
int g_array_releases = 0;

// Owns every buffer, array and schema of a test; release callbacks only mark the release.
struct Arena {
    // Deques keep the addresses of their elements when more are added at the end. The Arrow
    // structs point into these containers and at each other, so a vector that grew would leave
    // those pointers dangling.
    std::deque<std::vector<uint8_t>> bytes;
    std::deque<std::vector<const void*>> buffer_lists;
    std::deque<ArrowArray> arrays;
    std::deque<std::vector<ArrowArray*>> array_lists;
    std::deque<ArrowSchema> schemas;
    std::deque<std::vector<ArrowSchema*>> schema_lists;
    std::deque<std::string> strings;

    template <class T>
    const void* buf(std::vector<T> values) {
        // The 8 extra zero bytes give even an empty list a real, non-null buffer. memcpy is
        // skipped in that case because the source pointer may be null.
        auto& b = bytes.emplace_back(values.size() * sizeof(T) + 8);
        if (!values.empty()) std::memcpy(b.data(), values.data(), values.size() * sizeof(T));
        return b.data();
    }
    // Builds an Arrow bitmap, lowest bit first: {1, 0, 1, 1} becomes 0b1101. The buffer has 8
    // bytes, so `set` may hold at most 64 entries.
    const void* bits(std::vector<int> set) {
        auto& b = bytes.emplace_back(8);
        for (size_t i = 0; i < set.size(); i++) {
            if (set[i]) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
        return b.data();
    }
    const void* text(const std::string& s) {
        auto& b = bytes.emplace_back(s.begin(), s.end());
        // Keeps the buffer non-null for an empty text. Readers take lengths from the offsets or
        // views, so the extra byte is not part of a value.
        b.push_back(0);
        return b.data();
    }

    // Nothing is checked or derived here: `null_count` and `offset` go in as given, which lets
    // tests build arrays that contradict themselves. A count of -1 means "not computed" in Arrow.
    ArrowArray* array(int64_t length, std::vector<const void*> buffers, std::vector<ArrowArray*> children = {},
                      int64_t null_count = 0, int64_t offset = 0, ArrowArray* dictionary = nullptr) {
        auto& a = arrays.emplace_back();
        auto& bl = buffer_lists.emplace_back(std::move(buffers));
        auto& cl = array_lists.emplace_back(std::move(children));
        a.length = length;
        a.null_count = null_count;
        a.offset = offset;
        a.n_buffers = static_cast<int64_t>(bl.size());
        a.buffers = bl.data();
        a.n_children = static_cast<int64_t>(cl.size());
        a.children = cl.data();
        a.dictionary = dictionary;
        // Setting release to null is how the Arrow C interface marks a struct as released. The
        // memory stays with the arena, and children are not released from here, so the counter
        // rises by one for each array whose own callback runs.
        a.release = [](ArrowArray* self) {
            g_array_releases++;
            self->release = nullptr;
        };
        a.private_data = nullptr;
        return &a;
    }

    ArrowSchema* schema(const std::string& format, const std::string& name = "",
                        std::vector<ArrowSchema*> children = {}, ArrowSchema* dictionary = nullptr,
                        const char* metadata = nullptr) {
        auto& s = schemas.emplace_back();
        auto& cl = schema_lists.emplace_back(std::move(children));
        // The pointer stays valid because the string lives in the deque. The `format` argument may
        // be a temporary that ends with the call.
        s.format = strings.emplace_back(format).c_str();
        s.name = strings.emplace_back(name).c_str();
        s.metadata = metadata;
        s.flags = ARROW_FLAG_NULLABLE;
        s.n_children = static_cast<int64_t>(cl.size());
        s.children = cl.data();
        s.dictionary = dictionary;
        s.release = [](ArrowSchema* self) { self->release = nullptr; };
        s.private_data = nullptr;
        return &s;
    }

    // Encodes one pair in Arrow's metadata layout: an int32 pair count, then each text after its
    // int32 length, in native byte order and without a terminator. "duckdb_type" with "UUID" takes
    // 4 + 4 + 11 + 4 + 4 = 27 bytes. The block contains zero bytes, so it must not be handled as a
    // C string.
    const char* metadata(const std::string& key, const std::string& value) {
        std::string block;
        auto put = [&block](int32_t v) { block.append(reinterpret_cast<const char*>(&v), 4); };
        put(1);
        put(static_cast<int32_t>(key.size()));
        block += key;
        put(static_cast<int32_t>(value.size()));
        block += value;
        return strings.emplace_back(block).data();
    }

    // Every row of one column, wrapped as the only column of a batch.
    std::vector<std::string> read(ArrowSchema* field, ArrowArray* column) {
        // `top` is a shallow copy. The import takes over this copy and clears its release, while
        // the arena's struct and the column below it stay in place for the loop over
        // column->length.
        ArrowArray top = *array(column->length, {nullptr}, {column});
        ArrowSchema top_schema = *schema("+s", "", {field});
        auto batch = import_record_batch(top, top_schema);
        // A failed import comes back as a single row with its message, so the comparison in the
        // test fails and shows the reason.
        if (!batch) return {"import failed: " + batch.error().message};
        std::vector<std::string> out;
        for (int64_t row = 0; row < column->length; row++) {
            out.push_back(duckdb_ffi::arrow_column_to_json(batch->column(0), batch->field(0), row).dump());
        }
        return out;
    }

    // Gives the import's message, or an empty string when the batch was accepted. Rows are not
    // read, so a defect must be found by the import itself.
    std::string import_error(ArrowSchema* field, ArrowArray* column) {
        ArrowArray top = *array(column ? column->length : 0, {nullptr}, {column});
        ArrowSchema top_schema = *schema("+s", "", {field});
        auto batch = import_record_batch(top, top_schema);
        return batch ? "" : batch.error().message;
    }
};

using Rows = std::vector<std::string>;

TEST(ArrowReader, SlicedColumnWithNulls) {
    Arena a;
    // Offset 1 shifts bitmap and values alike. Rows 0 to 2 read slots 1 to 3: slot 1 has a clear
    // bit, giving null, then come 30 and 40. The 10 must not appear.
    auto* col = a.array(3, {a.bits({1, 0, 1, 1}), a.buf<int32_t>({10, 20, 30, 40})}, {}, 1, 1);
    EXPECT_EQ(a.read(a.schema("i"), col), (Rows{"null", "30", "40"}));
    // With offset 1 the first string runs from offsets[1] = 1 to offsets[2] = 3, "bb", and the
    // second from 3 to 6, "ccc".
    auto* strings = a.array(2, {nullptr, a.buf<int32_t>({0, 1, 3, 6}), a.text("abbccc")}, {}, 0, 1);
    EXPECT_EQ(a.read(a.schema("u"), strings), (Rows{R"("bb")", R"("ccc")"}));
    auto* large = a.array(1, {nullptr, a.buf<int64_t>({0, 2}), a.text("hi")});
    EXPECT_EQ(a.read(a.schema("U"), large), (Rows{R"("hi")"}));
    auto* nulls = a.array(2, {});
    EXPECT_EQ(a.read(a.schema("n"), nulls), (Rows{"null", "null"}));
}

// Dates and timestamps round differently below zero. In "tdm", -1 ms is still 1970-01-01 and
// -86400001 ms is 1969-12-31, so days are cut toward zero. In "tsm:", -1 ms is 1969-12-31
// 23:59:59, so seconds round down, and the 678 ms of the last value are dropped.
TEST(ArrowReader, ScalarsOfEveryWidth) {
    Arena a;
    // Some rows use several numbers. "tiD" takes pairs of days and milliseconds, so {2, 1500} is 2
    // days and 1.5 seconds. "d:5,-2" takes two 64-bit halves, low one first: {-1, -1} is -1, and
    // the scale of -2 multiplies by 100 to give "-100". The half floats of "e" include 0x7C00,
    // infinity, which JSON cannot hold and which becomes null, and 0x0001, the smallest positive
    // value, 2 to the power -24.
    struct Case {
        const char* format;
        const void* data;
        Rows expected;
    } cases[] = {
        {"e", a.buf<uint16_t>({0x3C00, 0xC000, 0x7C00, 0x0001}), {"1.0", "-2.0", "null", "5.960464477539063e-08"}},
        {"tdm",
         a.buf<int64_t>({2 * 86400000LL, -1, -86400001LL}),
         {R"("1970-01-03")", R"("1970-01-01")", R"("1969-12-31")"}},
        {"tts", a.buf<int32_t>({3661, 0, 86399}), {R"("01:01:01")", R"("00:00:00")", R"("23:59:59")"}},
        {"ttm", a.buf<int32_t>({3661001, 1, 500}), {R"("01:01:01.001")", R"("00:00:00.001")", R"("00:00:00.5")"}},
        {"ttn", a.buf<int64_t>({1, 0, 3600000000000LL}), {R"("00:00:00.000000001")", R"("00:00:00")", R"("01:00:00")"}},
        {"tDs", a.buf<int64_t>({90061, -60, 0}), {R"("1 day 01:01:01")", R"("-00:01:00")", R"("00:00:00")"}},
        {"tDm", a.buf<int64_t>({172800000LL, 1500, -1}), {R"("2 days")", R"("00:00:01.5")", R"("-00:00:00.001")"}},
        {"tiM", a.buf<int32_t>({14, 1, -13}), {R"("1 year 2 months")", R"("1 month")", R"("-1 year -1 month")"}},
        {"tiD", a.buf<int32_t>({2, 1500, 1, 0, 0, 0}), {R"("2 days 00:00:01.5")", R"("1 day")", R"("00:00:00")"}},
        {"tss:UTC",
         a.buf<int64_t>({1704164645, -1, 0}),
         {R"("2024-01-02 03:04:05Z")", R"("1969-12-31 23:59:59Z")", R"("1970-01-01 00:00:00Z")"}},
        {"tsm:",
         a.buf<int64_t>({-1, 1000, 1704164645678}),
         {R"("1969-12-31 23:59:59")", R"("1970-01-01 00:00:01")", R"("2024-01-02 03:04:05")"}},
        {"d:5,-2",
         a.buf<int64_t>({123, 0, -1, -1, 0x7fffffffffffffff, 0}),
         {"12300", "-100", R"("922337203685477580700")"}},
        {"d:9,2,32", a.buf<int32_t>({125, -5, 0}), {R"("1.25")", R"("-0.05")", R"("0.00")"}},
        {"d:18,3,64", a.buf<int64_t>({1234, -1, 5}), {R"("1.234")", R"("-0.001")", R"("0.005")"}},
        {"w:3",
         a.buf<uint8_t>({0xde, 0xad, 0x01, 0, 0, 0, 0xff, 0xfe, 0xfd}),
         {R"("dead01")", R"("000000")", R"("fffefd")"}},
    };
    for (const auto& c : cases) {
        // The half float case has four values and the others three, so the comparison adds 1 to
        // the length for the format that starts with 'e'.
        EXPECT_EQ(a.read(a.schema(c.format), a.array(3 + (c.format[0] == 'e'), {nullptr, c.data})), c.expected)
            << c.format;
    }
}

TEST(ArrowReader, Decimal256) {
    Arena a;
    // Each value is four 64-bit limbs, lowest first, in two's complement. The negative one needs
    // ones in its upper three limbs. 2^128 has only its third limb set, so it comes out right only
    // if limbs above the lower 128 bits are read. The scale of 2 then puts the point before the
    // last two digits.
    std::vector<uint64_t> limbs = {
        static_cast<uint64_t>(-12345LL),
        ~0ull,
        ~0ull,
        ~0ull,  // -12345
        0,
        0,
        1,
        0,  // 2^128
        0,
        0,
        0,
        0,
    };
    auto* col = a.array(3, {nullptr, a.buf<uint64_t>(limbs)});
    EXPECT_EQ(a.read(a.schema("d:76,2,256"), col),
              (Rows{R"("-123.45")", R"("3402823669209384634633746074317682114.56")", R"("0.00")"}));
}

TEST(ArrowReader, MetadataRules) {
    Arena a;
    // Each value is a whole byte here, not a bit, and any nonzero byte is true: 0 gives false and
    // 7 gives true. The third is null through the bitmap although its byte is 1.
    auto* bool8 = a.array(3, {a.bits({1, 1, 0}), a.buf<int8_t>({0, 7, 1})}, {}, 1);
    EXPECT_EQ(a.read(a.schema("c", "", {}, nullptr, a.metadata("ARROW:extension:name", "arrow.bool8")), bool8),
              (Rows{"false", "true", "null"}));

    // -2 as a 16-byte little-endian integer: 0xfe in the lowest byte and 0xff in the rest.
    std::vector<uint8_t> sixteen(16, 0);
    sixteen[0] = 0xfe;
    for (int i = 1; i < 16; i++) sixteen[i] = 0xff;  // -2
    // Offsets 0, 16, 19 give one value of 16 bytes and one of 3. Only the first has the width of a
    // HUGEINT and reads as -2; the second falls back to hex text.
    auto* hugeint = a.array(2, {nullptr, a.buf<int64_t>({0, 16, 19}), a.buf<uint8_t>([&] {
                                    auto v = sixteen;
                                    v.insert(v.end(), {1, 2, 3});
                                    return v;
                                }())});
    EXPECT_EQ(a.read(a.schema("Z", "", {}, nullptr, a.metadata("duckdb_type", "HUGEINT")), hugeint),
              (Rows{"-2", R"("010203")"}));
    // Metadata on a type it does not apply to leaves the Arrow type in charge.
    auto* ints = a.array(1, {nullptr, a.buf<int32_t>({5})});
    EXPECT_EQ(a.read(a.schema("i", "", {}, nullptr, a.metadata("duckdb_type", "UUID")), ints), (Rows{"5"}));
}

// Both lists hold the same 16 bytes under the same child schema. With 32-bit list offsets the
// element prints as a UUID with dashes, with 64-bit offsets as plain hex, so the list's format
// alone decides whether the child's metadata counts.
TEST(ArrowReader, LargeListElementsLoseTheirMetadata) {
    Arena a;
    std::vector<uint8_t> id(16);
    for (int i = 0; i < 16; i++) id[i] = static_cast<uint8_t>(i);
    // Makes a new child schema per call, so the two imports do not share one.
    auto uuid_child = [&] { return a.schema("w:16", "item", {}, nullptr, a.metadata("duckdb_type", "UUID")); };
    auto* values = a.array(1, {nullptr, a.buf<uint8_t>(id)});
    auto* list = a.array(1, {nullptr, a.buf<int32_t>({0, 1})}, {values});
    EXPECT_EQ(a.read(a.schema("+l", "", {uuid_child()}), list), (Rows{R"(["00010203-0405-0607-0809-0a0b0c0d0e0f"])"}));
    auto* values2 = a.array(1, {nullptr, a.buf<uint8_t>(id)});
    auto* large = a.array(1, {nullptr, a.buf<int64_t>({0, 1})}, {values2});
    EXPECT_EQ(a.read(a.schema("+L", "", {uuid_child()}), large), (Rows{R"(["000102030405060708090a0b0c0d0e0f"])"}));
}

TEST(ArrowReader, NestedDisplayForms) {
    Arena a;
    // Run ends [2, 5] over values "a", "b", read from logical offset 1.
    auto* ends = a.array(2, {nullptr, a.buf<int32_t>({2, 5})});
    auto* run_values = a.array(2, {nullptr, a.buf<int32_t>({0, 1, 2}), a.text("ab")});
    // Rows 0 to 3 are logical positions 1 to 4. Position 1 is below the first run end, 2, and
    // gives "a"; positions 2 to 4 are below 5 and give "b". The offset applies to logical
    // positions, not to the entries of the two children.
    auto* ree = a.array(4, {}, {ends, run_values}, 0, 1);
    EXPECT_EQ(a.read(a.schema("+r", "", {a.schema("i", "run_ends"), a.schema("u", "values")}), ree),
              (Rows{R"("a")", R"("b")", R"("b")", R"("b")"}));

    auto* dense_ints = a.array(2, {nullptr, a.buf<int32_t>({5, 7})});
    auto* dense_text = a.array(1, {nullptr, a.buf<int32_t>({0, 1}), a.text("x")});
    // A dense union has an offset per row. Types {0, 1, 0} with offsets {0, 0, 1} pick
    // dense_ints[0] = 5, dense_text[0] = "x" and dense_ints[1] = 7. Numbers from a union are
    // expected as JSON strings.
    auto* dense = a.array(3, {a.buf<int8_t>({0, 1, 0}), a.buf<int32_t>({0, 0, 1})}, {dense_ints, dense_text});
    EXPECT_EQ(a.read(a.schema("+ud:0,1", "", {a.schema("i", "n"), a.schema("u", "s")}), dense),
              (Rows{R"("5")", R"("x")", R"("7")"}));

    auto* sparse_ints = a.array(2, {a.bits({1, 0}), a.buf<int32_t>({9, 0})}, {}, 1);
    auto* sparse_bools = a.array(2, {nullptr, a.bits({0, 1})});
    // The type ids 3 and 7 are not child indexes; the format "+us:3,7" maps them to the first and
    // second child. A sparse union has no offsets, so row i reads slot i of its child: 9 from
    // sparse_ints[0] and true from sparse_bools[1].
    auto* sparse = a.array(2, {a.buf<int8_t>({3, 7})}, {sparse_ints, sparse_bools});
    EXPECT_EQ(a.read(a.schema("+us:3,7", "", {a.schema("i", "n"), a.schema("b", "flag")}), sparse),
              (Rows{R"("9")", R"("true")"}));

    auto* dictionary = a.array(2, {nullptr, a.buf<int32_t>({0, 1, 3}), a.text("abc")});
    // The schema's format "c" describes the indices, and its dictionary schema the values. The
    // entries are "a" and "bc", so index 1 gives "bc" and index 0 gives "a". The middle row is
    // null in the index bitmap, whatever its index says.
    auto* indices = a.array(3, {a.bits({1, 0, 1}), a.buf<int8_t>({1, 0, 0})}, {}, 1, 0, dictionary);
    EXPECT_EQ(a.read(a.schema("c", "", {}, a.schema("u")), indices), (Rows{R"("bc")", "null", R"("a")"}));

    auto* keys = a.array(3, {nullptr, a.buf<int32_t>({0, 1, 2, 3}), a.text("xyz")});
    auto* vals = a.array(3, {a.bits({1, 0, 1}), a.buf<double>({1.5, 0, 2})}, {}, 1);
    auto* entries = a.array(3, {nullptr}, {keys, vals});
    // Offsets 0, 2, 3 give the first map entries 0 and 1 and the second entry 2. Inside the
    // display text the double 2 prints as 2, whereas a double at the top level of a column keeps
    // its ".0".
    auto* map = a.array(2, {nullptr, a.buf<int32_t>({0, 2, 3})}, {entries});
    auto* map_schema = a.schema("+m", "", {a.schema("+s", "entries", {a.schema("u", "key"), a.schema("g", "value")})});
    EXPECT_EQ(a.read(map_schema, map), (Rows{R"("{x: 1.5, y: null}")", R"("{z: 2}")"}));

    auto* fixed_values = a.array(6, {nullptr, a.buf<int16_t>({1, 2, 3, 4, 5, 6})});
    // A list of fixed size has no offsets, so the parent's offset is multiplied by the size:
    // offset 1 with size 2 starts at child slot 2, giving [3, 4] and then [5, 6].
    auto* fixed = a.array(2, {nullptr}, {fixed_values}, 0, 1);
    EXPECT_EQ(a.read(a.schema("+w:2", "", {a.schema("s")}), fixed), (Rows{R"("[3, 4]")", R"("[5, 6]")"}));

    auto* view_values = a.array(4, {nullptr, a.buf<int64_t>({10, 20, 30, 40})});
    // A list view stores an offset and a size per row, and the offsets need not ascend. Row 0
    // takes 2 elements from slot 2, row 1 takes 1 from slot 0, and the 20 in slot 1 belongs to no
    // row.
    auto* list_view = a.array(2, {nullptr, a.buf<int32_t>({2, 0}), a.buf<int32_t>({2, 1})}, {view_values});
    EXPECT_EQ(a.read(a.schema("+vl", "", {a.schema("l")}), list_view), (Rows{R"("[30, 40]")", R"("[10]")"}));

    auto* struct_values = a.array(1, {nullptr, a.buf<int32_t>({1})});
    auto* struct_text = a.array(1, {nullptr, a.buf<int32_t>({0, 1}), a.text("q")});
    auto* struct_time = a.array(1, {nullptr, a.buf<int64_t>({0})});
    // A struct inside a list view becomes part of one display string, so its text and timestamp
    // appear without quotes.
    auto* in_list = a.array(1, {nullptr}, {struct_values, struct_text, struct_time});
    auto* outer = a.array(1, {nullptr, a.buf<int32_t>({0}), a.buf<int32_t>({1})}, {in_list});
    auto* nested =
        a.schema("+vl", "", {a.schema("+s", "", {a.schema("i", "n"), a.schema("u", "t"), a.schema("tsu:UTC", "ts")})});
    EXPECT_EQ(a.read(nested, outer), (Rows{R"("[{n: 1, t: q, ts: 1970-01-01 00:00:00Z}]")"}));
}

TEST(ArrowReader, ViewTypes) {
    Arena a;
    std::string long_text = "more than twelve bytes here";
    // Each view takes 16 bytes and starts with an int32 length. Up to 12 bytes of text follow
    // inline, as for "abc". A longer text keeps its first 4 bytes there, then the index of a data
    // buffer and the offset in it.
    std::vector<uint8_t> views(32, 0);
    int32_t short_len = 3, long_len = static_cast<int32_t>(long_text.size()), index = 0, offset = 2;
    std::memcpy(views.data(), &short_len, 4);
    std::memcpy(views.data() + 4, "abc", 3);
    std::memcpy(views.data() + 16, &long_len, 4);
    std::memcpy(views.data() + 16 + 4, long_text.data(), 4);
    std::memcpy(views.data() + 16 + 8, &index, 4);
    std::memcpy(views.data() + 16 + 12, &offset, 4);
    // The text starts after "xx", matching the view's offset of 2, so a reader that ignored the
    // offset would return the wrong bytes.
    const void* data = a.text("xx" + long_text);
    // The last buffer of a view array lists the byte sizes of its data buffers, here 27 + 2 = 29.
    // The terminator added by text() is not counted.
    auto sizes = a.buf<int64_t>({static_cast<int64_t>(long_text.size() + 2)});
    auto* utf8_view = a.array(2, {nullptr, a.buf<uint8_t>(views), data, sizes});
    EXPECT_EQ(a.read(a.schema("vu"), utf8_view), (Rows{R"("abc")", "\"" + long_text + "\""}));
    auto* binary_view = a.array(1, {nullptr, a.buf<uint8_t>(views), data, sizes});
    EXPECT_EQ(a.read(a.schema("vz"), binary_view), (Rows{R"("616263")"}));
}

// A later member with a repeated name replaces the earlier one; keys come out sorted.
TEST(ArrowReader, StructMembersAndDuplicates) {
    Arena a;
    auto* first = a.array(2, {nullptr, a.buf<int32_t>({1, 2})});
    auto* second = a.array(2, {nullptr, a.buf<int32_t>({3, 4})});
    auto* alpha = a.array(2, {a.bits({0, 1}), a.buf<int32_t>({0, 5})}, {}, 1);
    // The struct's offset 1 also applies to its children, so row 0 reads slot 1 of each: 2, 4 and
    // 5. Bit 1 of the bitmap is set, so the row is valid, and the null count of -1 is accepted as
    // unknown.
    auto* st = a.array(1, {a.bits({0, 1})}, {first, second, alpha}, -1, 1);
    EXPECT_EQ(a.read(a.schema("+s", "", {a.schema("i", "z"), a.schema("i", "z"), a.schema("i", "a")}), st),
              (Rows{R"({"a":5,"z":4})"}));
}

TEST(ArrowReader, MalformedInputIsRefusedAndReleased) {
    Arena a;
    // Each case is meant to break one rule, and `what` names it when an expectation fails. For
    // example, the list's offsets reach element 5 of a child that has 2, and the last run end is 2
    // for an array of length 4.
    struct Case {
        const char* what;
        ArrowSchema* schema;
        ArrowArray* array;
    } cases[] = {
        {"missing data buffer", a.schema("i"), a.array(1, {nullptr})},
        {"null data", a.schema("i"), a.array(1, {nullptr, nullptr})},
        {"unknown format", a.schema("xyz"), a.array(1, {nullptr, a.buf<int32_t>({1})})},
        {"absurd decimal scale", a.schema("d:5,-2000000000"), a.array(1, {nullptr, a.buf<int64_t>({1, 0})})},
        {"descending offsets", a.schema("u"), a.array(2, {nullptr, a.buf<int32_t>({0, 3, 1}), a.text("abc")})},
        {"list beyond child", a.schema("+l", "", {a.schema("i")}),
         a.array(1, {nullptr, a.buf<int32_t>({0, 5})}, {a.array(2, {nullptr, a.buf<int32_t>({1, 2})})})},
        {"child count", a.schema("+s", "", {a.schema("i"), a.schema("i")}),
         a.array(1, {nullptr}, {a.array(1, {nullptr, a.buf<int32_t>({1})})})},
        {"short struct child", a.schema("+s", "", {a.schema("i")}),
         a.array(3, {nullptr}, {a.array(1, {nullptr, a.buf<int32_t>({1})})})},
        {"unknown union id", a.schema("+us:0", "", {a.schema("i")}),
         a.array(1, {a.buf<int8_t>({4})}, {a.array(1, {nullptr, a.buf<int32_t>({1})})})},
        {"dense offset out of range", a.schema("+ud:0", "", {a.schema("i")}),
         a.array(1, {a.buf<int8_t>({0}), a.buf<int32_t>({3})}, {a.array(1, {nullptr, a.buf<int32_t>({1})})})},
        {"missing dictionary", a.schema("c", "", {}, a.schema("u")), a.array(1, {nullptr, a.buf<int8_t>({0})})},
        {"nulls without bitmap", a.schema("i"), a.array(1, {nullptr, a.buf<int32_t>({1})}, {}, 1)},
        {"run ends too short", a.schema("+r", "", {a.schema("i"), a.schema("i")}),
         a.array(4, {}, {a.array(1, {nullptr, a.buf<int32_t>({2})}), a.array(1, {nullptr, a.buf<int32_t>({1})})})},
        {"view beyond data", a.schema("vu"), [&] {
             std::vector<uint8_t> view(16, 0);
             // A length of 20 is above the 12 bytes that fit inline, so the view refers to data
             // buffer 0, which has only 5 bytes.
             int32_t len = 20, idx = 0, off = 0;
             std::memcpy(view.data(), &len, 4);
             std::memcpy(view.data() + 8, &idx, 4);
             std::memcpy(view.data() + 12, &off, 4);
             return a.array(1, {nullptr, a.buf<uint8_t>(view), a.text("short"), a.buf<int64_t>({5})});
         }()},
        {"negative length", a.schema("i"), a.array(-1, {nullptr, a.buf<int32_t>({1})})},
    };
    for (const auto& c : cases) {
        int before = g_array_releases;
        EXPECT_NE(a.import_error(c.schema, c.array), "") << c.what;
        // The import owns the array even when it refuses it. A count of 0 would be a leak, and a
        // higher one would mean that children were released apart from their parent, which owns
        // them in the Arrow C interface.
        EXPECT_EQ(g_array_releases, before + 1) << c.what;  // the top-level array, once
    }

    // The format "i" is refused for the top level, since a record batch has to be a struct with
    // the columns as its children. The local copies show whether the import released both structs
    // on this path.
    ArrowArray top = *a.array(1, {nullptr, a.buf<int32_t>({1})});
    ArrowSchema not_struct = *a.schema("i");
    auto batch = import_record_batch(top, not_struct);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message, "top-level field is not a struct");
    EXPECT_EQ(top.release, nullptr);
    EXPECT_EQ(not_struct.release, nullptr);
}

}  // namespace
