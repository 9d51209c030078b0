/*
 * Pins the stored-document format byte by byte, then checks the writer and reader built on it. The
 * first tests compare varints, typed values and JSON objects with fixed hex, so a change of
 * encoding shows up even if reading and writing still agree with each other. The later ones send
 * records through DocStoreWriter, where each begin_record is paired with an end_record, and cover
 * block limits, blocks compressed later and damaged input.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "tantivy-client/fts/doc_store.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;

namespace {
std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (auto c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    if (!s.empty()) s.pop_back();
    return s;
}
// Builds a record as the store lays it out: the number of values, then what the callback appends.
// The count is not checked against the callback, so the two must agree.
template <class F>
std::string record(std::uint64_t count, F values) {
    Bytes b;
    put_varint(b, count);
    values(b);
    return hex(b);
}
}  // namespace

// Seven bits a byte, lowest first, with the high bit set on the last byte only: 300 is 2 * 128 +
// 44, so 2C and then 82.
TEST(StoredRecords, VarintBytes) {
    struct Case {
        std::uint64_t v;
        std::string want;
    } cases[] = {{0, "80"}, {3, "83"}, {127, "FF"}, {128, "00 81"}, {300, "2C 82"}, {16384, "00 00 81"}};
    for (const auto& c : cases) {
        Bytes b;
        put_varint(b, c.v);
        EXPECT_EQ(hex(b), c.want) << c.v;
        std::size_t pos = 0;
        EXPECT_EQ(get_varint(b.data(), b.size(), pos), c.v);
        EXPECT_EQ(pos, b.size());
    }
    // Neither byte has the high bit, so the number never ends and must be refused.
    Bytes cut{0x00, 0x00};
    std::size_t pos = 0;
    EXPECT_FALSE(get_varint(cut.data(), cut.size(), pos));
}

// After the count, each value is its field number in four little-endian bytes, its type code and
// its payload. Doubles are stored as remapped bits: a positive one has its sign bit flipped,
// 3FF0... becoming BFF0..., and a negative one has all bits inverted, BFF0... becoming 400F
// FFFF..., so that unsigned order follows numeric order.
TEST(StoredRecords, ValueBytes) {
    struct Case {
        std::string name, got, want;
    } cases[] = {
        {"empty", record(0, [](Bytes&) {}), "80"},
        {"u64 7 in field 3", record(1, [](Bytes& b) { stored::u64(b, 3, 7); }),
         "81 03 00 00 00 01 07 00 00 00 00 00 00 00"},
        {"f64 1.0", record(1, [](Bytes& b) { stored::f64(b, 0, 1.0); }), "81 00 00 00 00 06 00 00 00 00 00 00 F0 BF"},
        {"f64 -1.0", record(1, [](Bytes& b) { stored::f64(b, 0, -1.0); }), "81 00 00 00 00 06 FF FF FF FF FF FF 0F 40"},
        {"f64 0.0", record(1, [](Bytes& b) { stored::f64(b, 0, 0.0); }), "81 00 00 00 00 06 00 00 00 00 00 00 00 80"},
        {"text e-acute", record(1, [](Bytes& b) { stored::text(b, 1, "é"); }), "81 01 00 00 00 00 82 C3 A9"},
        {"i64 -2", record(1, [](Bytes& b) { stored::i64(b, 2, -2); }), "81 02 00 00 00 02 FE FF FF FF FF FF FF FF"},
        {"date 1 s", record(1, [](Bytes& b) { stored::date_nanos(b, 0, 1'000'000'000); }),
         "81 00 00 00 00 05 00 CA 9A 3B 00 00 00 00"},
        {"bool", record(2, [](Bytes& b) { stored::boolean(b, 0, true), stored::boolean(b, 1, false); }),
         "82 00 00 00 00 09 01 01 00 00 00 09 00"},
        {"json without value", record(1, [](Bytes& b) { stored::json(b, 4, nullptr); }), "81 04 00 00 00 0B"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Exactly "{}" counts as no value, while the same object with spaces is stored as an empty one.
// Keys come out sorted and the last duplicate wins. An object's count takes keys and values
// separately, so two members give 84, and each key is written as a text value. Integers from zero
// up take the unsigned code, negative ones the signed code.
TEST(StoredRecords, JsonCellsAndTheirEncoding) {
    struct Case {
        std::string text, want;  // "-" for no value
    } cases[] = {
        {"", "-"},
        {"{}", "-"},
        {" {} ", "0D 80"},
        {"{ }", "0D 80"},
        {"[1]", "-"},
        {"{\"a\":1} x", "-"},
        {"\"text\"", "-"},
        {"{\"a\":", "-"},
        {"{\"b\":1,\"a\":2}", "0D 84 00 81 61 01 02 00 00 00 00 00 00 00 00 81 62 01 01 00 00 00 00 00 00 00"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "0D 84 00 81 61 01 02 00 00 00 00 00 00 00 00 81 62 01 03 00 00 00 00 00 00 00"},
        {"{\"n\":null,\"t\":true,\"i\":-1,\"l\":[\"x\"]}",
         "0D 88 00 81 69 02 FF FF FF FF FF FF FF FF 00 81 6C 0C 81 00 81 78 00 81 6E 0B 00 81 74 09 01"},
    };
    for (const auto& c : cases) {
        auto o = parse_json_cell(c.text);
        std::string got = "-";
        if (o) {
            Bytes b;
            encode_json_object(b, *o);
            got = hex(b);
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
    // The outer object is a level too: with 127 arrays inside, the depth is 128 and accepted; one
    // more array makes 129 and is refused.
    std::string deep128 = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_json_cell("{\"a\":" + deep128 + "}"));
    EXPECT_FALSE(parse_json_cell("{\"a\":[" + deep128 + "]}"));
}

TEST(DocStore, BlocksFlushAtTheLimitAndRecordsReadBack) {
    DocStoreWriter w(64);
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) {
        texts.push_back(std::string(static_cast<std::size_t>(i % 7), 'x') + std::to_string(i));
        Bytes& b = w.begin_record();
        // Every fifth document has no values, and must still take its number so that the documents
        // after it read back in place.
        if (i % 5 == 0) {
            put_varint(b, 0);
        } else {
            put_varint(b, 2);
            stored::text(b, 0, texts.back());
            stored::u64(b, 1, static_cast<std::uint64_t>(i));
        }
        w.end_record();
    }
    Bytes file = w.finish();
    auto r = DocStoreReader::open(OwnedBytes(file));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ((*r)->num_docs(), 50u);
    for (std::uint32_t i = 0; i < 50; ++i) {
        auto doc = (*r)->get(i);
        ASSERT_TRUE(doc) << doc.error().to_string();
        if (i % 5 == 0) {
            EXPECT_TRUE(doc->empty());
            continue;
        }
        ASSERT_EQ(doc->size(), 2u);
        EXPECT_EQ(std::get<std::string>((*doc)[0].value.v), texts[i]);
        EXPECT_EQ(std::get<std::uint64_t>((*doc)[1].value.v), i);
    }
    EXPECT_FALSE((*r)->get(50));

    // Flush rule: a block is handed on after the record that takes it past the size.
    DocStoreWriter one(16384);
    for (int i = 0; i < 3; ++i) {
        Bytes& b = one.begin_record();
        put_varint(b, 1);
        // A record here is 1 byte of count, 4 of field number, 1 of type, 2 of text length and
        // 8,180 of text: 8,188 in all.
        stored::text(b, 0, std::string(8180, 'a'));
        one.end_record();
    }
    Bytes f = one.finish();
    // Two records of 8,188 bytes plus 16 bytes of offsets pass 16,384: blocks of 2 and 1.
    auto t = f.data() + f.size() - 20;
    EXPECT_EQ(get_u32_le(t + 8), 2u);
}

// Blocks held back and compressed later, out of order, give the file of blocks compressed at
// once, whether the store is finished while some are still held or after they were appended.
TEST(DocStore, HeldBlocksGiveTheSameFile) {
    // The text depends on i alone, so both writers get the same records however the range is
    // split.
    auto fill = [](DocStoreWriter& w, int from, int to) {
        for (int i = from; i < to; ++i) {
            Bytes& b = w.begin_record();
            put_varint(b, 1);
            stored::text(b, 0, std::string(static_cast<std::size_t>(i % 13) * 9, 'q') + std::to_string(i));
            w.end_record();
        }
    };
    DocStoreWriter direct(256);
    fill(direct, 0, 300);
    const Bytes expected = direct.finish();
    DocStoreWriter held(256);
    held.hold_blocks(true);
    fill(held, 0, 150);
    ASSERT_GT(held.held_blocks(), 2u);
    // Last block first: the file's order must come from the order of holding, not of compressing.
    for (std::size_t i = held.held_blocks(); i-- > 0;) held.compress_held(i);
    held.append_held();
    EXPECT_EQ(held.held_blocks(), 0u);
    fill(held, 150, 300);  // still held, and never compressed by the caller
    // The blocks held since append_held are still uncompressed, so finish has to compress and
    // append them itself.
    EXPECT_EQ(held.finish(), expected);
}

TEST(DocStore, DamagedFilesAreDataErrors) {
    DocStoreWriter w;
    Bytes& b = w.begin_record();
    put_varint(b, 1);
    stored::u64(b, 0, 1);
    w.end_record();
    Bytes good = w.finish();
    std::vector<Bytes> bad = {Bytes{}, Bytes(good.begin() + 1, good.end()), good, good};
    bad[2][0] ^= 0xFF;              // corrupt compressed block
    bad[3][bad[3].size() - 8] = 9;  // wrong document count
    for (std::size_t i = 0; i < bad.size(); ++i) {
        auto r = DocStoreReader::open(OwnedBytes(bad[i]));
        // Damage may show on opening or only when a block is read, and either counts; the get runs
        // only if the open succeeded.
        bool failed = !r || !(*r)->get(0);
        EXPECT_TRUE(failed) << i;
    }
    // One complete u64 value of zero in field 0, then a stray byte: a record must use up its bytes
    // exactly.
    Bytes trailing{0x81, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x55};
    EXPECT_FALSE(decode_record(trailing.data(), trailing.size()));
}
