/*
 * Checks the two formatters and the JSON text on fixed inputs, then runs the collector over
 * segments written to a RAM directory. The last test goes the whole way: columns are written as
 * segments, read back, collected, turned into JSON and parsed again. Its expectations are texts,
 * since the JSON holds the bounds as strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tantivy-client/fts/ram_directory.hpp"
#include "tantivy-client/fts/segment_writer.hpp"
#include "tantivy-client/fts/tests/columns.hpp"
#include "tantivy-client/src/stats/column_stats.hpp"

using namespace tantivy_client;
using namespace tantivy_client::stats;
using namespace fts_test;

// The cases cover digits below a microsecond being cut, instants before 1970 and both int64
// limits. -1500000000 splits into day -1 and 86,398.5 seconds, hence 23:59:58.500000.
TEST(ColumnStats, Dates) {
    struct Case {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {1700000000250000999, "2023-11-14 22:13:20.250000"},
        {0, "1970-01-01 00:00:00.000000"},
        {-1, "1969-12-31 23:59:59.999999"},
        {-1500000000, "1969-12-31 23:59:58.500000"},
        {std::numeric_limits<std::int64_t>::max(), "2262-04-11 23:47:16.854775"},
        {std::numeric_limits<std::int64_t>::min(), "1677-09-21 00:12:43.145224"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_date(c.nanos), c.text) << c.nanos;
}

// 1e-7 and 1e20 are written out in full, without an exponent, and -0 keeps its sign.
TEST(ColumnStats, Floats) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {3.0, "3"},   {1.5, "1.5"},          {-0.0, "-0"},      {1e-7, "0.0000001"}, {1e20, "100000000000000000000"},
        {0.1, "0.1"}, {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text);
}

TEST(ColumnStats, JsonText) {
    // One column carries a backslash, a quote, a newline and a control character; the other has no
    // bounds.
    std::vector<ColumnStat> s = {{"a\\b", "x\"y", "line\nbreak\x01"}, {"empty", std::nullopt, std::nullopt}};
    EXPECT_EQ(column_stats_json(s, 7),
              R"({"row_count":7,"columns":[{"column":"a\\b","min":"x\"y","max":"line\u000abreak\u0001"},)"
              R"({"column":"empty","min":null,"max":null}]})");
    EXPECT_EQ(column_stats_json({}, 3), R"({"row_count":3,"columns":[]})");
    // The text is JSON a strict reader accepts.
    EXPECT_TRUE(nlohmann::json::accept(column_stats_json(s, 7)));
}

namespace {

// fast must be set, or the collector skips the field.
fts::FieldEntry fast_field(std::string name, fts::FieldType t) {
    fts::FieldEntry f;
    f.name = std::move(name);
    f.type = t;
    f.fast = true;
    f.stored = false;
    return f;
}

// Each add writes its columns as one segment and opens a reader for it. The schema has to be
// filled before the first add, since the writer is created from it. A failed ASSERT leaves add
// only, and the calling test goes on.
struct Segments {
    std::shared_ptr<fts::Schema> schema = std::make_shared<fts::Schema>();
    fts::RamDirectory dir;
    std::vector<std::shared_ptr<fts::SegmentReader>> readers;
    void add(const std::vector<Column>& cols, const std::vector<fts::ColumnMapping>& map) {
        static fts::TokenizerRegistry reg;
        auto w = fts::ColumnarSegmentWriter::create(50'000'000, schema, reg, reg);
        ASSERT_TRUE(w);
        fts::RecordBatchView v;
        for (const auto& c : cols) v.columns.push_back(c.view);
        // The first column sets the row count, so the columns of one call need the same length.
        v.num_rows = cols[0].view.length;
        ASSERT_TRUE((*w)->write_batch(v, map));
        // 31 zeros and the segment's number make a 32-character id, which holds for up to ten
        // segments.
        std::string id = std::string(31, '0') + std::to_string(readers.size());
        ASSERT_TRUE((*w)->finish(dir, id));
        readers.push_back(*fts::SegmentReader::open(dir, id));
    }
};

}  // namespace

TEST(ColumnStats, OverSegments) {
    Segments s;
    // The position in this list is the field number used in map, in the edits below and in mm.
    s.schema->fields = {fast_field("u", fts::FieldType::U64),   fast_field("i", fts::FieldType::I64),
                        fast_field("f", fts::FieldType::F64),   fast_field("b", fts::FieldType::Bool),
                        fast_field("t", fts::FieldType::Text),  fast_field("d", fts::FieldType::Date),
                        fast_field("sec", fts::FieldType::Date)};
    s.schema->fields[4].text_indexing = fts::TextIndexing{"raw", fts::IndexRecord::Basic, true};
    s.schema->fields[6].date_precision = fts::DatePrecision::Seconds;
    const std::vector<fts::ColumnMapping> map = {
        {0, 0, fts::ColumnKind::U64},      {1, 1, fts::ColumnKind::I64},           {2, 2, fts::ColumnKind::F64},
        {3, 3, fts::ColumnKind::Bool},     {4, 4, fts::ColumnKind::StringIndexed}, {5, 5, fts::ColumnKind::DateNanos},
        {6, 6, fts::ColumnKind::DateNanos}};
    auto stats_of = [&] {
        return nlohmann::json::parse(column_stats_json(collect_column_stats(s.readers, *s.schema), 0))["columns"];
    };
    // No segments: every value null.
    for (const auto& c : stats_of()) EXPECT_TRUE(c["min"].is_null());
    s.add({u64s({1, UINT64_MAX}), i64s({-5, 3}),
           primitive<double>(fts::ArrowType::Float64, "Float64", {1.5, std::nan("")}), booleans({true, true}),
           utf8({"b", "a\"q"}), timestamps(fts::ArrowType::TimestampNanosecond, {0, 1'500'000'001}),
           timestamps(fts::ArrowType::TimestampNanosecond, {0, 1'500'000'001})},
          map);
    // The nulls here must leave the bounds of i and b alone, while -2 and -1 ns must lower those
    // of f and the dates.
    s.add({u64s({7}), i64s({std::nullopt}), primitive<double>(fts::ArrowType::Float64, "Float64", {-2.0}),
           booleans({std::nullopt}), utf8({"ab"}), timestamps(fts::ArrowType::TimestampNanosecond, {-1}),
           timestamps(fts::ArrowType::TimestampNanosecond, {-1})},
          map);
    auto c = stats_of();
    // get<std::string> throws on a null, so this is for columns that have bounds.
    auto mm = [&](int i) { return std::pair{c[i]["min"].get<std::string>(), c[i]["max"].get<std::string>()}; };
    EXPECT_EQ(mm(0), std::pair(std::string("1"), std::string("18446744073709551615")));
    EXPECT_EQ(mm(1), std::pair(std::string("-5"), std::string("3")));
    EXPECT_EQ(mm(2), std::pair(std::string("-2"), std::string("1.5")));  // NaN never wins
    EXPECT_EQ(mm(3), std::pair(std::string("true"), std::string("true")));
    // The quote character sorts before b, so a"q is below ab, and it comes back whole through
    // escaping and parsing.
    EXPECT_EQ(mm(4), std::pair(std::string("a\"q"), std::string("b")));
    EXPECT_EQ(mm(5), std::pair(std::string("1969-12-31 23:59:59.999999"), std::string("1970-01-01 00:00:01.500000")));
    // A column kept to seconds (cut toward zero) widens by a second less a nanosecond, so that
    // the stored -1 ns and 1.5 s lie inside.
    EXPECT_EQ(mm(6), std::pair(std::string("1969-12-31 23:59:59.000000"), std::string("1970-01-01 00:00:01.999999")));
}
