/*
 * Writes small columnar batches through ColumnarSegmentWriter into a RamDirectory, then reads the
 * files back with SegmentReader and compares what comes out. The usual path is a schema, a writer,
 * write_batch calls whose mappings tie batch columns to schema fields, finish, and an open under
 * the same segment id. Document numbers run on across batches, so expectations refer to rows of
 * the whole segment. Besides postings, norms, fast columns and stored records, the tests cover
 * failed creation, rejected columns, merging, parallel indexing, the number of bytes read and a
 * damaged file.
 */
#include <gtest/gtest.h>

#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/fts/ram_directory.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/fts/segment_merger.hpp"
#include "tantivy-client/fts/segment_writer.hpp"
#include "tantivy-client/fts/tests/columns.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;
using namespace fts_test;

namespace {

// Serves as the segment id and as the stem of its file names, for example kId + ".term". Tests
// that compare or damage files build the names from it.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Indexes with frequencies and positions whatever the arguments, which the position checks below
// depend on. The tokenizer name is not looked up here; an unknown one only fails once a writer is
// created.
FieldEntry text_field(std::string name, std::string tokenizer, bool stored, bool fast = false) {
    FieldEntry f;
    f.name = std::move(name);
    f.type = FieldType::Text;
    f.text_indexing = TextIndexing{std::move(tokenizer), IndexRecord::WithFreqsAndPositions, true};
    f.stored = stored;
    f.fast = fast;
    return f;
}
// Norms follow the indexed flag, so a field that is only fast or only stored has none. For
// FieldType::Text this leaves text_indexing unset, which is how the stored-only text field in
// WrongColumnTypesRecordNothing comes about.
FieldEntry plain_field(std::string name, FieldType type, bool indexed, bool fast, bool stored) {
    FieldEntry f;
    f.name = std::move(name);
    f.type = type;
    f.indexed = indexed;
    f.fieldnorms = indexed;
    f.fast = fast;
    f.stored = stored;
    return f;
}

// Fields: 0 id u64, 1 body text, 2 tag raw text, 3 ts date (ms fast), 4 flag bool, 5 attrs json.
std::shared_ptr<Schema> demo_schema() {
    // A field's number is its place in this push order, and the mappings and term_of calls use
    // those numbers as literals. Keep attrs last: ParallelBatchesWriteTheSameSegment drops it with
    // pop_back and cuts the last mapping to match.
    auto s = std::make_shared<Schema>();
    s->fields.push_back(plain_field("id", FieldType::U64, true, true, true));
    s->fields.push_back(text_field("body", "default", true));
    s->fields.push_back(text_field("tag", "raw", true, true));
    auto ts = plain_field("ts", FieldType::Date, true, true, true);
    ts.date_precision = DatePrecision::Milliseconds;
    s->fields.push_back(ts);
    s->fields.push_back(plain_field("flag", FieldType::Bool, true, false, true));
    FieldEntry j;
    j.name = "attrs";
    j.type = FieldType::Json;
    j.text_indexing = TextIndexing{};
    j.stored = true;
    j.fast = true;
    s->fields.push_back(j);
    return s;
}

// Each entry is batch column, schema field, and how the column is read. The two numbers agree here
// but need not: StoredRecordBytesFromColumns maps column 1 to field 3.
const std::vector<ColumnMapping> kDemoMappings = {
    {0, 0, ColumnKind::U64},       {1, 1, ColumnKind::TextTokenized}, {2, 2, ColumnKind::StringIndexed},
    {3, 3, ColumnKind::DateNanos}, {4, 4, ColumnKind::Bool},          {5, 5, ColumnKind::Json},
};

// Owns the columns whose views are handed to the writer, so the tests keep the batch in a local
// variable while write_batch runs. The row count comes from the first column alone, hence the
// columns of a batch need equal lengths.
struct Batch {
    std::vector<Column> cols;
    RecordBatchView view() const {
        RecordBatchView v;
        for (const auto& c : cols) v.columns.push_back(c.view);
        v.num_rows = cols.empty() ? 0 : cols[0].view.length;
        return v;
    }
};

std::unique_ptr<ColumnarSegmentWriter> make_writer(std::shared_ptr<const Schema> s, std::uint32_t block = 16384,
                                                   std::uint64_t budget = 100'000'000) {
    // Static because the writer outlives this call, while a local registry would be destroyed on
    // return.
    static TokenizerRegistry reg;
    auto w = ColumnarSegmentWriter::create(budget, std::move(s), reg, reg, block);
    // The check is EXPECT and not ASSERT because googletest's fatal assertions can only be used in
    // functions returning void.
    EXPECT_TRUE(w) << w.error().to_string();
    return std::move(*w);
}

// Builds a dictionary key: the field number as four big-endian bytes, then the value's bytes.
// Field 1 with "hello" gives 00 00 00 01 followed by hello. Compared as bytes, such keys keep the
// terms of a field together and the fields in numeric order.
std::string term_of(std::uint32_t field, std::string_view value) {
    std::string t(4, '\0');
    for (int i = 0; i < 4; ++i) t[static_cast<std::size_t>(i)] = static_cast<char>(field >> (24 - 8 * i));
    return t + std::string(value);
}
// The most significant byte goes first so that byte order equals numeric order: 255 ends in 00 FF
// and 256 in 01 00. With the low byte first, 256 would sort before 255.
std::string be64(std::uint64_t v) {
    std::string s;
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// An absent term gives an empty list, so a caller can compare directly against {}. A term that is
// present but whose postings cannot be read also gives an empty list, but fails the test first.
std::vector<std::uint32_t> docs_of(const SegmentReader& r, const std::string& term) {
    auto info = r.term_info(term);
    if (!info) return {};
    auto p = r.postings(*info);
    EXPECT_TRUE(p);
    return p ? p->docs : std::vector<std::uint32_t>{};
}

}  // namespace

// The table has a power of two slots, and in these cases a size is reached at 24 bytes per slot
// plus 3: 24 * 1,024 + 3 = 24,579 and 24 * 524,288 + 3 = 12,582,915. One byte less yields the next
// smaller size, or an error below 1,024 slots. The last case shows that growth stops at 524,288
// however large the budget is.
TEST(SegmentWriter, BudgetSizesTheTermTable) {
    TokenizerRegistry reg;
    auto schema = std::make_shared<Schema>();
    struct Case {
        std::uint64_t budget;
        std::uint32_t slots;
    } cases[] = {{24'578, 0},           {24'579, 1024},        {49'155, 2048},
                 {12'582'914, 262'144}, {12'582'915, 524'288}, {1ULL << 40, 524'288}};
    for (const auto& c : cases) {
        auto w = ColumnarSegmentWriter::create(c.budget, schema, reg, reg);
        if (c.slots == 0) {
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error().to_string(),
                      "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the "
                      "memory budget or lower the number of threads.'");
        } else {
            ASSERT_TRUE(w) << c.budget;
            EXPECT_EQ((*w)->table_capacity(), c.slots) << c.budget;
        }
    }
}

TEST(SegmentWriter, MissingTokenizersFailCreation) {
    TokenizerRegistry reg;
    auto s = std::make_shared<Schema>();
    s->fields.push_back(text_field("body", "nope", false));
    auto w = ColumnarSegmentWriter::create(1'000'000, s, reg, reg);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "Error getting tokenizer for field: body");
    auto s2 = std::make_shared<Schema>();
    // The indexing tokenizer "raw" exists here, so the failure can only come from the separate
    // lookup of the fast column's tokenizer, which reports a different error from the one above.
    s2->fields.push_back(text_field("tag", "raw", false, true));
    s2->fields[0].fast_tokenizer = "lower";
    w = ColumnarSegmentWriter::create(1'000'000, s2, reg, reg);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "An invalid argument was passed: 'Tokenizer \"lower\" not found'");
}

TEST(SegmentWriter, BatchesRoundTripThroughTheSegmentFiles) {
    auto schema = demo_schema();
    auto w = make_writer(schema);
    // Rows of this batch become documents 0 to 2 and rows of the next become 3 and 4. Nulls and
    // empty strings sit in different rows of a column so that the checks can tell them apart.
    Batch b1{{u64s({1, std::nullopt, 3}), utf8({"Hello hello World", "", std::nullopt}), utf8({"a b", "", "a b"}),
              timestamps(ArrowType::TimestampNanosecond, {-1'500'000'000, 1'700'000'000'123'456'789, std::nullopt}),
              booleans({true, false, std::nullopt}), utf8({"{\"b\":1,\"a\":\"Red Fox\"}", "{}", "{ }"})}};
    Batch b2{{u64s({4, 5}), utf8({"world", "hello"}), utf8({std::nullopt, "z"}),
              timestamps(ArrowType::TimestampSecond, {2, 3}), booleans({true, true}), utf8({"[1]", std::nullopt})}};
    ASSERT_TRUE(w->write_batch(b1.view(), kDemoMappings));
    ASSERT_TRUE(w->write_batch(b2.view(), kDemoMappings));
    EXPECT_EQ(w->num_docs(), 5u);
    RamDirectory dir;
    ASSERT_TRUE(w->finish(dir, kId));
    // The comparison is exact and in sorted order, so a segment that gains or loses a file type
    // has to be reflected here.
    std::vector<std::string> want;
    for (const char* e : {"fast", "fieldnorm", "idx", "pos", "store", "term"}) want.push_back(kId + "." + e);
    EXPECT_EQ(dir.list(), want);

    auto r = SegmentReader::open(dir, kId);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& seg = **r;
    ASSERT_EQ(seg.num_docs(), 5u);

    // Postings: documents, frequencies and positions restarting in every document.
    auto hello = seg.term_info(term_of(1, "hello"));
    ASSERT_TRUE(hello);
    auto p = seg.postings(*hello);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->docs, (std::vector<std::uint32_t>{0, 4}));
    EXPECT_EQ(p->freqs, (std::vector<std::uint32_t>{2, 1}));
    // "Hello hello World" puts hello at 0 and 1. Document 4 holds it at 0 again, although it was
    // written in a later batch.
    EXPECT_EQ(p->positions, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0}}));
    EXPECT_EQ(docs_of(seg, term_of(1, "world")), (std::vector<std::uint32_t>{0, 3}));
    EXPECT_FALSE(seg.term_info(term_of(1, "Hello")));

    // Expected documents by exact key. Dates are indexed in whole seconds: -1.5 s becomes -1 s,
    // where rounding down would give -2 s. JSON keys hold the path, a zero byte, a type letter and
    // the value; the explicit length 3 is needed because a string built from the bare literal
    // would stop at that zero byte.
    struct TermCase {
        std::string name, term;
        std::vector<std::uint32_t> docs;
    } terms[] = {
        {"u64 3", term_of(0, be64(3)), {2}},
        {"raw text keeps the space", term_of(2, "a b"), {0, 2}},
        {"empty raw text", term_of(2, ""), {1}},
        {"date truncated toward zero", term_of(3, be64(i64_to_sortable(-1'000'000'000))), {0}},
        {"date to whole seconds", term_of(3, be64(i64_to_sortable(1'700'000'000'000'000'000))), {1}},
        {"seconds read as nanoseconds", term_of(3, be64(i64_to_sortable(2'000'000'000))), {3}},
        {"bool true", term_of(4, be64(1)), {0, 3, 4}},
        {"bool false", term_of(4, be64(0)), {1}},
        {"json text token", term_of(5, std::string("a\0s", 3) + "red"), {0}},
        {"json number", term_of(5, std::string("b\0u", 3) + be64(1)), {0}},
    };
    for (const auto& t : terms) EXPECT_EQ(docs_of(seg, t.term), t.docs) << t.name;

    // Field norms: token counts for text, 1 for other values, 0 for nulls and empty text.
    EXPECT_EQ(seg.fieldnorm(1, 0), fieldnorm_code(3));
    EXPECT_EQ(seg.fieldnorm(1, 1), 0);
    // An empty string still counts as one token under the raw tokenizer, so the norm is 1 here,
    // while the default tokenizer finds none in the empty body of the same document.
    EXPECT_EQ(seg.fieldnorm(2, 1), 1);
    EXPECT_EQ(seg.fieldnorm(0, 1), 0);
    EXPECT_EQ(seg.fieldnorm(0, 2), 1);
    // The JSON field has no norm at all, which differs from a norm of 0.
    EXPECT_FALSE(seg.fieldnorm(5, 0));
    // Three tokens from document 0 and one each from documents 3 and 4; the empty and null bodies
    // add nothing.
    EXPECT_EQ(seg.total_tokens(1), 5u);

    // Fast columns: dates at the field's precision, text through the dictionary, JSON presence.
    EXPECT_EQ(seg.fast_numbers(0, 1), std::vector<std::uint64_t>{});
    EXPECT_EQ(seg.fast_numbers(0, 4), std::vector<std::uint64_t>{5});
    EXPECT_EQ(seg.fast_numbers(3, 0), std::vector<std::uint64_t>{i64_to_sortable(-1'500'000'000)});
    // The same value appears at three precisions: the term above holds whole seconds, the fast
    // column keeps .123 and cuts the remaining 456,789 ns, and the store keeps nanoseconds.
    EXPECT_EQ(seg.fast_numbers(3, 1), std::vector<std::uint64_t>{i64_to_sortable(1'700'000'000'123'000'000)});
    EXPECT_EQ(seg.fast_texts(2, 2), std::vector<std::string>{"a b"});
    EXPECT_EQ(seg.fast_texts(2, 3), std::vector<std::string>{});
    EXPECT_EQ(seg.fast_texts(2, 4), std::vector<std::string>{"z"});
    EXPECT_EQ(seg.fast_numbers(5, 0), std::vector<std::uint64_t>{1});
    EXPECT_EQ(seg.fast_numbers(5, 2), std::vector<std::uint64_t>{});

    // Stored documents: nulls left out, JSON always present, dates in full nanoseconds.
    auto d0 = seg.store().get(0);
    ASSERT_TRUE(d0);
    ASSERT_EQ(d0->size(), 6u);
    EXPECT_EQ(std::get<std::int64_t>((*d0)[3].value.v), -1'500'000'000);
    const auto& attrs = std::get<JsonObject>((*d0)[5].value.v);
    ASSERT_EQ(attrs.size(), 2u);
    // The source text has "b" before "a", so the stored object comes back ordered by key and not
    // as written.
    EXPECT_EQ(attrs[0].first, "a");
    auto d2 = seg.store().get(2);
    ASSERT_TRUE(d2);
    ASSERT_EQ(d2->size(), 3u);  // id, tag, and attrs as an empty object
    EXPECT_EQ((*d2)[2].code, store_code::kObject);
    auto d1 = seg.store().get(1);
    // Index 4 and not 5, because the null id is left out and later values move up. In the same way
    // ts is at index 2 in document 3, whose tag is null.
    EXPECT_EQ((*d1)[4].code, store_code::kNull);  // "{}" has no value
    auto d3 = seg.store().get(3);
    EXPECT_EQ(std::get<std::int64_t>((*d3)[2].value.v), 2'000'000'000);
}

TEST(SegmentWriter, StoredRecordBytesFromColumns) {
    auto s = std::make_shared<Schema>();
    // Three unstored fields come first so that the stored one has number 3, unlike its column
    // number 1. A writer that stored the column number would then be noticed.
    for (int i = 0; i < 3; ++i)
        s->fields.push_back(plain_field("f" + std::to_string(i), FieldType::U64, false, false, false));
    s->fields.push_back(plain_field("n", FieldType::U64, false, false, true));
    auto w = make_writer(s);
    Batch b{{u64s({9, 9}), u64s({7, std::nullopt})}};
    ASSERT_TRUE(w->write_batch(b.view(), {{0, 0, ColumnKind::U64}, {1, 3, ColumnKind::U64}}));
    RamDirectory dir;
    ASSERT_TRUE(w->finish(dir, kId));
    auto r = SegmentReader::open(dir, kId);
    ASSERT_TRUE(r);
    // The first byte is 0x80 plus the number of values, so a row whose only stored field is null
    // is the single byte 0x80. Here one value follows: field number 3 in four little-endian bytes,
    // one byte 1, then 7 in eight little-endian bytes, 14 bytes in total. The 9 from column 0
    // leaves no trace, as its field is not stored.
    EXPECT_EQ((*r)->store().record(0).value(), (Bytes{0x81, 3, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((*r)->store().record(1).value(), (Bytes{0x80}));
}

// A fast column without values over thousands of documents packs to a few bytes, and the
// segment still opens.
TEST(SegmentWriter, FastColumnOfNullsReopens) {
    auto s = std::make_shared<Schema>();
    s->fields.push_back(plain_field("n", FieldType::U64, false, true, false));
    auto w = make_writer(s);
    Batch b{{u64s(std::vector<std::optional<std::uint64_t>>(3000))}};
    ASSERT_TRUE(w->write_batch(b.view(), {{0, 0, ColumnKind::U64}}));
    RamDirectory dir;
    ASSERT_TRUE(w->finish(dir, kId));
    auto r = SegmentReader::open(dir, kId);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->num_docs(), 3000u);
    // A null must read as absent, not as 0, and even the full value range must count no document.
    EXPECT_FALSE((*r)->fast_number(0, 2999));
    EXPECT_EQ((*r)->fast_count_between(0, 0, UINT64_MAX), 0u);
    // Merged with itself, as a merge reads it.
    RamDirectory merged;
    const std::string id2 = "fedcba9876543210fedcba9876543210";
    ASSERT_TRUE(merge_segments(*s, {*r, *r}, merged, id2, 16384));
    auto m = SegmentReader::open(merged, id2);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ((*m)->num_docs(), 6000u);
}

TEST(SegmentWriter, WrongColumnTypesRecordNothing) {
    auto schema = demo_schema();
    struct Case {
        ColumnKind kind;
        std::uint32_t field;
        Column col;
        std::string text;
    } cases[] = {
        {ColumnKind::U64, 0, utf8({"1"}), "U64 field requires UInt8/16/32/64Array, got Utf8"},
        {ColumnKind::I64, 0, u64s({1}), "I64 field requires Int8/16/32/64Array, got UInt64"},
        {ColumnKind::F64, 0, u64s({1}), "F64 field requires Float32/64Array, got UInt64"},
        {ColumnKind::DateNanos, 3, utf8({"x"}),
         "DateNanos field requires Timestamp(Nano/Micro/Milli/Second)Array, got Utf8"},
        {ColumnKind::Bool, 4, u64s({1}), "Bool column must be BooleanArray"},
        {ColumnKind::StringIndexed, 2, utf8({"x"}, ArrowType::LargeUtf8), "StringIndexed column must be StringArray"},
        {ColumnKind::TextTokenized, 1, u64s({1}), "TextTokenized column must be StringArray"},
        {ColumnKind::Json, 5, u64s({1}), "JSON column must be StringArray"},
    };
    for (auto& c : cases) {
        auto w = make_writer(schema);
        // A good first column: a check after it would leave its row recorded.
        Batch b{{u64s({1}), c.col}};
        // Column types have to be checked before a row of any column is recorded. If the check
        // came while columns were being indexed, the 1 from the first column would already be a
        // term of field 0, which the lookup after finish would find.
        auto r0 = w->write_batch(b.view(), {{0, 0, ColumnKind::U64}, {1, c.field, c.kind}});
        ASSERT_FALSE(r0) << c.text;
        EXPECT_EQ(r0.error().message, c.text);
        EXPECT_EQ(w->num_docs(), 0u);
        RamDirectory dir;
        // After a rejected batch the writer can still finish, and the segment with no documents
        // opens.
        ASSERT_TRUE(w->finish(dir, kId));
        auto r = SegmentReader::open(dir, kId);
        ASSERT_TRUE(r);
        EXPECT_FALSE((*r)->term_info(term_of(0, be64(1)))) << c.text;
    }
    // A text column that is only stored meets the store's check, whatever its kind.
    auto stored_only = std::make_shared<Schema>();
    stored_only->fields.push_back(plain_field("note", FieldType::Text, false, false, true));
    for (auto kind : {ColumnKind::StringIndexed, ColumnKind::TextTokenized}) {
        auto w = make_writer(stored_only);
        Batch b{{utf8({"x"}, ArrowType::LargeUtf8)}};
        auto r = w->write_batch(b.view(), {{0, 0, kind}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "String column must be StringArray");
        EXPECT_EQ(w->num_docs(), 0u);
    }
    // A wrong numeric type without values is not read at all.
    auto w = make_writer(schema);
    Batch b{{utf8({std::nullopt})}};
    EXPECT_TRUE(w->write_batch(b.view(), {{0, 0, ColumnKind::U64}}));
}

TEST(SegmentWriter, LongPostingsAndManyTermsCrossBlocks) {
    auto s = std::make_shared<Schema>();
    s->fields.push_back(text_field("body", "default", false));
    s->fields.push_back(plain_field("n", FieldType::U64, true, true, false));
    // The smallest budget: 1,024 slots, so the table doubles on the way to 2,001 terms.
    auto w = make_writer(s, 256, 24'579);
    const int n = 1000;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<std::uint64_t>> nums;
    for (int i = 0; i < n; ++i) {
        // Every third text repeats "common" after the numbered word: document 3 is "common w3
        // common", with positions 0 and 2, and document 4 has position 0 only. The uneven counts
        // mean that a slip in one document's positions shifts those that follow.
        texts.push_back("common w" + std::to_string(i) + (i % 3 == 0 ? " common" : ""));
        nums.push_back(static_cast<std::uint64_t>(i) * 1000);
    }
    Batch b{{utf8(texts), u64s(nums)}};
    ASSERT_TRUE(w->write_batch(b.view(), {{0, 0, ColumnKind::TextTokenized}, {1, 1, ColumnKind::U64}}));
    RamDirectory dir;
    ASSERT_TRUE(w->finish(dir, kId));
    auto r = SegmentReader::open(dir, kId);
    ASSERT_TRUE(r) << r.error().to_string();
    auto info = (*r)->term_info(term_of(0, "common"));
    ASSERT_TRUE(info);
    auto p = (*r)->postings(*info);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->docs.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(p->docs[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
        auto want = i % 3 == 0 ? std::vector<std::uint32_t>{0, 2} : std::vector<std::uint32_t>{0};
        ASSERT_EQ(p->positions[static_cast<std::size_t>(i)], want) << i;
    }
    // The first and last documents, and those on either side of index 128.
    for (int i : {0, 127, 128, 129, 999}) {
        EXPECT_EQ(docs_of(**r, term_of(0, "w" + std::to_string(i))),
                  std::vector<std::uint32_t>{static_cast<std::uint32_t>(i)});
        EXPECT_EQ((*r)->fast_numbers(1, static_cast<std::uint32_t>(i)),
                  std::vector<std::uint64_t>{static_cast<std::uint64_t>(i) * 1000});
    }
    EXPECT_FALSE((*r)->term_info(term_of(0, "w1000")));
    auto all = (*r)->terms();
    ASSERT_TRUE(all);
    // One "common", 1,000 numbered words and 1,000 distinct numbers. Duplicated or lost terms
    // while the table grows would change this count.
    EXPECT_EQ(all->size(), static_cast<std::size_t>(1 + n + n));
    EXPECT_TRUE(
        std::is_sorted(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
}

// A batch large enough to be indexed on several threads (each field apart, a text field's terms
// in shards) must give the very bytes of the same rows written in small batches, one pass after
// another.
TEST(SegmentWriter, ParallelBatchesWriteTheSameSegment) {
    auto schema = demo_schema();
    schema->fields.pop_back();  // a JSON column keeps a batch on one thread
    // Enough rows for one batch of more than three times the parallel threshold, plus a remainder
    // that leaves the last batch of 100 only partly filled in general.
    const int n = 3 * static_cast<int>(ColumnarSegmentWriter::kParallelRows) + 17;
    std::vector<std::optional<std::uint64_t>> ids;
    std::vector<std::optional<std::string>> bodies, tags;
    std::vector<std::optional<std::int64_t>> ts;
    std::vector<std::optional<bool>> flags;
    // The 300-byte word exceeds the default tokenizer's limit of 255, so it is dropped but still
    // takes a position. That gap must come out the same whichever way the rows are batched.
    const std::string words[] = {"alpha", "Beta", "gamma", "Ärger", "delta9", std::string(300, 'x'), "e"};
    for (int i = 0; i < n; ++i) {
        ids.push_back(i % 11 == 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i) * 7));
        std::string body;
        for (int k = 0; k < 1 + i % 9; ++k)
            body += words[static_cast<std::size_t>((i * 31 + k * k) % 7)] + " w" + std::to_string((i * k) % 500) + ", ";
        bodies.push_back(i % 13 == 0 ? std::nullopt : std::optional<std::string>(body));
        tags.push_back("t" + std::to_string(i % 5));
        // Steps of about 0.123 s make neighbouring rows share a date term: rows 0 to 8 fall within
        // the first second, since 8 steps come to 0.988 s.
        ts.push_back(1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 123'456'789);
        flags.push_back(i % 2 == 0);
    }
    auto rows = [&](int from, int to) {
        // The parentheses matter: they build a vector from the iterator range, while braces would
        // deduce a vector holding the two iterators.
        auto cut = [&](const auto& v) { return std::vector(v.begin() + from, v.begin() + to); };
        return Batch{{u64s(cut(ids)), utf8(cut(bodies)), utf8(cut(tags)),
                      timestamps(ArrowType::TimestampNanosecond, cut(ts)), booleans(cut(flags))}};
    };
    const std::vector<ColumnMapping> mappings(kDemoMappings.begin(), kDemoMappings.end() - 1);
    auto write = [&](const std::vector<int>& cuts) {
        auto w = make_writer(schema, 1024);
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            auto b = rows(cuts[i], cuts[i + 1]);
            EXPECT_TRUE(w->write_batch(b.view(), mappings));
        }
        RamDirectory dir;
        EXPECT_TRUE(w->finish(dir, kId));
        return dir;
    };
    std::vector<int> small;
    for (int at = 0; at < n; at += 100) small.push_back(at);
    small.push_back(n);
    auto one_by_one = write(small);
    const int big = static_cast<int>(ColumnarSegmentWriter::kParallelRows);
    // The first split is one large batch. The second mixes sizes 5, big, 3 and 2 * big + 9, so
    // that state left by a small batch is taken up by a large one and the other way round.
    for (const auto& cuts : {std::vector<int>{0, n}, std::vector<int>{0, 5, 5 + big, 5 + big + 3, n}}) {
        auto parallel = write(cuts);
        ASSERT_EQ(parallel.list(), one_by_one.list());
        for (const auto& name : one_by_one.list())
            EXPECT_TRUE(*parallel.atomic_read(name) == *one_by_one.atomic_read(name)) << name << " " << cuts.size();
    }
    auto r = SegmentReader::open(one_by_one, kId);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->num_docs(), static_cast<std::uint32_t>(n));
    // Guards against the comparison passing merely because both sides are equally empty.
    EXPECT_FALSE(docs_of(**r, term_of(1, "alpha")).empty());
}

namespace {

// Counts the bytes read through its handles.
class CountingDirectory final : public ReadOnlyDirectory {
   public:
    // Holds the wrapped directory by reference, so that directory must outlive this one.
    explicit CountingDirectory(const Directory& inner) : ReadOnlyDirectory("read-only"), inner_(inner) {}
    std::string debug() const override { return "CountingDirectory"; }
    DirectoryPtr clone() const override { return nullptr; }
    DirResult<FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override {
        auto h = inner_.get_file_handle(path);
        if (!h) return h;
        return std::make_shared<Handle>(std::move(*h), read_);
    }
    DirResult<bool> exists(const std::filesystem::path& path) const override { return inner_.exists(path); }
    // Passed straight through and left out of the count; only reads through handles are added.
    DirResult<Bytes> atomic_read(const std::filesystem::path& path) const override { return inner_.atomic_read(path); }
    std::uint64_t read() const { return *read_; }

   private:
    struct Handle final : FileHandle {
        Handle(FileHandlePtr inner, std::shared_ptr<std::atomic<std::uint64_t>> read)
            : inner(std::move(inner)), read(std::move(read)) {}
        std::string debug() const override { return inner->debug(); }
        std::uint64_t len() const override { return inner->len(); }
        // Counts the bytes asked for before the read is tried, so a failing read counts too. The
        // guard keeps an empty or reversed range from wrapping the unsigned difference into a huge
        // number.
        IoResult<OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override {
            *read += b > a ? b - a : 0;
            return inner->read_bytes(a, b);
        }
        FileHandlePtr inner;
        std::shared_ptr<std::atomic<std::uint64_t>> read;
    };
    const Directory& inner_;
    // Shared with the handles, so a handle can go on counting independently of this object's
    // lifetime. The pointer also lets const methods raise the count, and the atomic allows reads
    // from several threads.
    std::shared_ptr<std::atomic<std::uint64_t>> read_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

// Opening a segment reads its norms, fast columns and tables; a dictionary block, a term's postings
// and a stored document are read when asked for, and a merge streams its sources into its output.
TEST(SegmentWriter, OpensReadWhatTheyUse) {
    auto s = std::make_shared<Schema>();
    s->fields.push_back(text_field("body", "default", true));
    s->fields.push_back(plain_field("n", FieldType::U64, false, true, true));
    auto w = make_writer(s);
    const int n = 20000;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<std::uint64_t>> nums;
    for (int i = 0; i < n; ++i) {
        texts.push_back("common w" + std::to_string(i % 500) + " filler text that the store keeps for document " +
                        std::to_string(i));
        nums.push_back(static_cast<std::uint64_t>(i));
    }
    Batch b{{utf8(texts), u64s(nums)}};
    ASSERT_TRUE(w->write_batch(b.view(), {{0, 0, ColumnKind::TextTokenized}, {1, 1, ColumnKind::U64}}));
    RamDirectory dir;
    ASSERT_TRUE(w->finish(dir, kId));
    std::uint64_t total = 0, whole = 0;  // all files; those read whole at open
    // Sizes are taken from the plain directory, so measuring them does not affect the counts.
    for (const auto& name : dir.list()) {
        const auto size = dir.atomic_read(name)->size();
        total += size;
        if (name.ends_with(".fast") || name.ends_with(".fieldnorm")) whole += size;
    }

    CountingDirectory counted(dir);
    auto r = SegmentReader::open(counted, kId);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto opened = counted.read();
    auto info = (*r)->term_info(term_of(0, "w123"));
    ASSERT_TRUE(info);
    std::vector<std::uint32_t> docs, freqs;
    ASSERT_TRUE((*r)->read_docs_and_freqs(*info, docs, freqs));
    // The word w123 occurs in documents 123, 623, 1123 and so on: 20,000 / 500 = 40 of them, the
    // last being 123 + 39 * 500 = 19,623. It stands once in each, at position 1 after "common", so
    // skipping 39 positions reaches that last document.
    ASSERT_EQ(docs.size(), 40u);
    EXPECT_EQ(docs[1], 623u);
    auto cursor = (*r)->positions(*info, 40);
    ASSERT_TRUE(cursor);
    std::vector<std::uint32_t> at;
    ASSERT_TRUE(cursor->read(39, 1, at));
    EXPECT_EQ(at, std::vector<std::uint32_t>{1});
    auto doc = (*r)->store().get(19623);
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(std::get<std::string>((*doc)[0].value.v),
              "common w123 filler text that the store keeps for document 19623");
    const auto lazy = total - whole;
    // Opening may read under 2% of the files not read whole, and the lookup, postings and one
    // stored document together under 20%. The values are unsigned, so if opening read less than
    // the whole files, the difference would wrap and fail the check.
    EXPECT_LT(opened - whole, lazy / 50) << opened << " of " << total;
    EXPECT_LT(counted.read() - opened, lazy / 5) << counted.read() << " of " << total;

    // Two copies merged: every document and posting once per copy, the sources read once.
    CountingDirectory sources(dir);
    auto a = SegmentReader::open(sources, kId, false);
    auto c = SegmentReader::open(sources, kId, false);
    ASSERT_TRUE(a && c);
    RamDirectory out;
    const std::string merged_id = "fedcba9876543210fedcba9876543210";
    auto merged = merge_segments(*s, {*a, *c}, out, merged_id, 16384);
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(*merged, static_cast<std::uint32_t>(2 * n));
    // Allows two full passes, one per source, plus a quarter of a segment for both opens and any
    // repeated reads. The counter belongs to a new directory, so the earlier lookups are not
    // included.
    EXPECT_LT(sources.read(), 2 * total + total / 4);
    auto m = SegmentReader::open(out, merged_id);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(docs_of(**m, term_of(0, "w123")).size(), 80u);
    // The second copy's documents are shifted by n: entries 0 to 39 are the first copy's, and
    // entry 40 is document 123 of the second.
    EXPECT_EQ(docs_of(**m, term_of(0, "w123"))[40], static_cast<std::uint32_t>(n + 123));
    auto last = (*m)->store().get(2 * n - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<std::string>((*last)[0].value.v),
              "common w499 filler text that the store keeps for document 19999");
    EXPECT_EQ((*m)->fast_numbers(1, n + 7), std::vector<std::uint64_t>{7});
}

// A damaged dictionary block, read only when a term is looked up, is an error there, never an
// absent term.
TEST(SegmentWriter, DamagedDictionaryBlockIsAnErrorWhenLookedUp) {
    auto s = std::make_shared<Schema>();
    s->fields.push_back(text_field("body", "default", false));
    auto w = make_writer(s);
    std::vector<std::optional<std::string>> texts;
    for (int i = 0; i < 5000; ++i) texts.push_back("w" + std::to_string(i));
    Batch b{{utf8(texts)}};
    ASSERT_TRUE(w->write_batch(b.view(), {{0, 0, ColumnKind::TextTokenized}}));
    RamDirectory dir;
    ASSERT_TRUE(w->finish(dir, kId));
    auto bytes = *dir.atomic_read(kId + ".term");
    bytes[10] ^= 0x04;  // inside the first block
    ASSERT_TRUE(dir.atomic_write(kId + ".term", bytes));
    auto r = SegmentReader::open(dir, kId);
    ASSERT_TRUE(r) << r.error().to_string();
    // The outer result tells whether the lookup worked and the inner value whether the term
    // exists, so a false outer result here means an error. "w0" is the smallest term and thus lies
    // in the damaged first block.
    auto found = (*r)->find_term(term_of(0, "w0"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().to_string(), "Data corrupted: '" + kId + ".term: checksum mismatch'");
    // Blocks in other chunks still read.
    auto last = (*r)->find_term(term_of(0, "w999"));
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_TRUE(*last);
}
