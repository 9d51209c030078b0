/*
 * Checks how Arrow column lists become an index schema and how columns are then matched to one.
 * Schemas built by schema_from_arrow feed the other two calls: column_field_mapping pairs each
 * column with a schema field and a write kind, and check_existing_index compares columns with a
 * schema that already exists. Everything runs on in-memory values, and refusals are compared by
 * their exact text.
 */
#include <gtest/gtest.h>

#include "tantivy-client/src/hot_writer/schema_mapping.hpp"
#include "tantivy-client/src/hot_writer/tests/arrow_fields.hpp"

using namespace tantivy_client;
using namespace tantivy_client::hot_writer;
using fts::ColumnKind;
using fts::FieldType;

using hot_writer_test::field;

TEST(HotWriterSchema, NewIndexFields) {
    auto bool8 = field("b8", "c");
    // The format "c" is the same as for i8 above; this metadata entry alone turns the expected
    // type from I64 into Bool.
    bool8.metadata["ARROW:extension:name"] = "arrow.bool8";
    std::vector<ArrowField> fields = {
        field("i8", "c"),
        field("u16", "S"),
        field("f32", "f"),
        bool8,
        field("ts_ms", "tsm:UTC"),
        field("ts_ns", "tsn:"),
        field("body", "u"),
        field("Body2", "U"),
        field("tag", "u"),
        field("attrs", "+s", {field("a", "l")}),
        field("m", "+m", {field("entries", "+s", {field("key", "u"), field("value", "l")})})};
    // Only "body" takes effect here. "Body2x" matches no column and is ignored without an error,
    // so Body2 stays raw, and "i8" names an integer column, which stays I64.
    auto s = schema_from_arrow(fields, {"body", "Body2x", "i8"});
    ASSERT_TRUE(s) << s.error().to_string();
    const auto& f = (*s)->fields;
    ASSERT_EQ(f.size(), fields.size());
    // Rows run parallel to the fields list, as do those of the kinds table below. The loops index
    // by position, so a column added to fields needs a row at the same place in both tables.
    struct Expect {
        FieldType type;
        const char* tokenizer;  // null: no indexing record (numbers)
        bool fast;
    } expect[] = {
        {FieldType::I64, nullptr, true},     {FieldType::U64, nullptr, true},    {FieldType::F64, nullptr, true},
        {FieldType::Bool, nullptr, true},    {FieldType::Date, nullptr, true},   {FieldType::Date, nullptr, true},
        {FieldType::Text, "default", false}, {FieldType::Text, "raw", true},     {FieldType::Text, "raw", true},
        {FieldType::Json, "default", true},  {FieldType::Json, "default", true},
    };
    for (std::size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].name, fields[i].name);
        EXPECT_EQ(f[i].type, expect[i].type) << f[i].name;
        EXPECT_EQ(f[i].fast, expect[i].fast) << f[i].name;
        EXPECT_TRUE(f[i].stored) << f[i].name;
        EXPECT_TRUE(f[i].is_indexed()) << f[i].name;
        if (expect[i].tokenizer) {
            EXPECT_EQ(f[i].text_indexing->tokenizer, expect[i].tokenizer) << f[i].name;
        }
    }
    // New indexes keep dates to the nanosecond, as the store does.
    EXPECT_EQ(f[4].date_precision, fts::DatePrecision::Nanoseconds);
    // Index 6 is body, tokenized and kept with positions; index 8 is tag, a raw string that
    // records only which documents hold it.
    EXPECT_EQ(f[6].text_indexing->record, fts::IndexRecord::WithFreqsAndPositions);
    EXPECT_EQ(f[8].text_indexing->record, fts::IndexRecord::Basic);
    EXPECT_TRUE(f[9].expand_dots);

    auto m = column_field_mapping(fields, **s);
    ASSERT_TRUE(m);
    // Both timestamp columns expect DateNanos, although ts_ms arrives in milliseconds. The struct
    // and the map share the Json kind.
    ColumnKind kinds[] = {ColumnKind::I64,           ColumnKind::U64,           ColumnKind::F64,
                          ColumnKind::Bool,          ColumnKind::DateNanos,     ColumnKind::DateNanos,
                          ColumnKind::TextTokenized, ColumnKind::StringIndexed, ColumnKind::StringIndexed,
                          ColumnKind::Json,          ColumnKind::Json};
    // Column and field numbers coincide because the schema was built from this same list in the
    // same order.
    for (std::size_t i = 0; i < m->size(); ++i) {
        EXPECT_EQ((*m)[i].column_index, i);
        EXPECT_EQ((*m)[i].field, i);
        EXPECT_EQ((*m)[i].kind, kinds[i]) << i;
    }
    // No columns is a valid input: it gives an empty schema and an empty mapping, not an error.
    auto empty = schema_from_arrow({}, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)->fields.empty());
    EXPECT_TRUE(column_field_mapping({}, **empty)->empty());
}

TEST(HotWriterSchema, Refusals) {
    // Unsupported types are reported as invalid arguments, while bad or repeated names come back
    // as internal errors. In the dictionary case the format "i" is the key type and the child
    // holds the value type, hence Dictionary(Int32, Utf8).
    struct Case {
        std::vector<ArrowField> fields;
        std::string error;
    } cases[] = {
        {{field("d", "d:18,3")},
         "An invalid argument was passed: 'unsupported Arrow type for tantivy hot writer: Decimal128(18, 3) (field "
         "'d')'"},
        {{field("h", "e")},
         "An invalid argument was passed: 'unsupported Arrow type for tantivy hot writer: Float16 (field 'h')'"},
        {{field("v", "vu")},
         "An invalid argument was passed: 'unsupported Arrow type for tantivy hot writer: Utf8View (field 'v')'"},
        {{field("day", "tdD")},
         "An invalid argument was passed: 'unsupported Arrow type for tantivy hot writer: Date32 (field 'day')'"},
        {{field("k", "i", {field("\x01dictionary", "u")})},
         "An invalid argument was passed: 'unsupported Arrow type for tantivy hot writer: Dictionary(Int32, Utf8) "
         "(field 'k')'"},
        {{field("", "l")}, "Internal error: 'Field name '' is invalid'"},
        {{field("-x", "l")}, "Internal error: 'Field name '-x' is invalid'"},
        {{field("a", "l"), field("a", "u")}, "Internal error: 'Field 'a' appears twice in the schema'"},
    };
    for (const auto& c : cases) {
        auto s = schema_from_arrow(c.fields, {});
        ASSERT_FALSE(s) << c.error;
        EXPECT_EQ(s.error().to_string(), c.error);
    }
    // Columns are looked up by name: b has the type and position of a, yet is refused.
    auto s = schema_from_arrow({field("a", "l")}, {});
    auto m = column_field_mapping({field("b", "l")}, **s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "field 'b' not in tantivy schema");
}

TEST(HotWriterSchema, ExistingIndex) {
    auto s = schema_from_arrow(
        {field("body", "u"), field("tag", "u"), field("n", "L"), field("j", "+s", {field("a", "l")})}, {"body"});
    ASSERT_TRUE(s);
    // Tokenized fields join the list; narrower integers normalise to the index's type.
    std::vector<std::string> text_fields;
    // The columns may be a subset of the schema: tag is absent and still accepted. A 32-bit
    // unsigned "I" fits the U64 field, and a plain string column fits the Json field.
    EXPECT_TRUE(check_existing_index({field("body", "U"), field("n", "I"), field("j", "u")}, **s, text_fields));
    EXPECT_EQ(text_fields, std::vector<std::string>{"body"});
    // The last case passes a 32-bit "i" but the message says Int64, so widening comes before the
    // comparison. Signed and unsigned still do not match.
    struct Case {
        std::vector<ArrowField> fields;
        std::vector<std::string> text_fields;
        std::string error;
    } cases[] = {
        {{field("gone", "u")}, {}, "Arrow column 'gone' not found in existing tantivy index schema"},
        {{field("tag", "u")},
         {"tag"},
         "Field 'tag' is STRING (raw) in existing index but listed as TEXT in text_fields. Remove 'tag' from "
         "text_fields to match the existing index."},
        {{field("n", "u")},
         {},
         "Type mismatch for field 'n': tantivy index has U64(NumericOptions { indexed: true, fieldnorms: true, fast: "
         "true, stored: true }), Arrow has Utf8"},
        {{field("n", "i")},
         {},
         "Type mismatch for field 'n': tantivy index has U64(NumericOptions { indexed: true, fieldnorms: true, fast: "
         "true, stored: true }), Arrow has Int64"},
    };
    // Each case is copied because the check can append to the list it is given.
    for (auto c : cases) {
        auto r = check_existing_index(c.fields, **s, c.text_fields);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    // Raw texts and unindexed texts map as strings.
    fts::Schema raw = **s;
    // Works on a copy, so the shared schema keeps its tokenized body. Without an indexing record
    // body maps as a string, the same kind tag gets through its raw tokenizer.
    raw.fields[0].text_indexing.reset();
    auto m = column_field_mapping({field("body", "u"), field("tag", "u")}, raw);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0].kind, ColumnKind::StringIndexed);
    EXPECT_EQ((*m)[1].kind, ColumnKind::StringIndexed);
}
