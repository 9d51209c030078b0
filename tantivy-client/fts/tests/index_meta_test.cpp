/*
 * Tests how an index's meta.json is written, parsed and extended by segment commits, first in a
 * RAM directory and then in a folder on disk. The helpers build a three-field schema and a segment
 * writer already loaded with numbered rows. The commit tests first store a fresh meta, then pass
 * such a writer to finish_segment, then read the meta and the segment back through the same
 * directory. That order matters: without a readable meta.json the commit fails and leaves the
 * directory's meta as it found it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/folder_write_directory.hpp"
#include "tantivy-client/fts/ram_directory.hpp"
#include "tantivy-client/fts/segment_commit.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/fts/tests/columns.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;
using namespace fts_test;

namespace {

// Tests address these fields by position: id is 0, body is 1 and ts is 2, so reordering them
// breaks the checks on fields[2] and schema[1]. The type of body is left at its FieldEntry
// default.
std::shared_ptr<Schema> small_schema() {
    auto s = std::make_shared<Schema>();
    FieldEntry id;
    id.name = "id";
    id.type = FieldType::U64;
    id.indexed = id.fast = id.stored = true;
    s->fields.push_back(id);
    FieldEntry body;
    body.name = "body";
    body.text_indexing = TextIndexing{};
    body.stored = true;
    s->fields.push_back(body);
    FieldEntry ts;
    ts.name = "ts";
    ts.type = FieldType::Date;
    ts.fast = true;
    s->fields.push_back(ts);
    return s;
}

// Ids and texts count up from first, so filled(s, 3, 2) writes ids 3 and 4 with texts "doc 3" and
// "doc 4". The batch carries nothing for ts, and with rows at 0 it is still written, as an empty
// one.
std::unique_ptr<ColumnarSegmentWriter> filled(std::shared_ptr<const Schema> s, std::uint64_t first, std::size_t rows) {
    // Static, so that it outlives the writers handed back to callers.
    static TokenizerRegistry reg;
    auto w = ColumnarSegmentWriter::create(1'000'000, std::move(s), reg, reg);
    EXPECT_TRUE(w);
    std::vector<std::optional<std::uint64_t>> ids;
    std::vector<std::optional<std::string>> texts;
    for (std::size_t i = 0; i < rows; ++i) {
        ids.push_back(first + i);
        texts.push_back("doc " + std::to_string(first + i));
    }
    auto c0 = u64s(ids);
    auto c1 = utf8(texts);
    RecordBatchView v{static_cast<std::int64_t>(rows), {c0.view, c1.view}};
    EXPECT_TRUE((*w)->write_batch(v, {{0, 0, ColumnKind::U64}, {1, 1, ColumnKind::TextTokenized}}));
    return std::move(*w);
}

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(IndexMeta, TextShapeAndRoundTrip) {
    IndexMeta m;
    m.schema = *small_schema();
    m.schema.fields[2].date_precision = DatePrecision::Milliseconds;
    SegmentMeta seg;
    seg.id = *parse_segment_id("0123456789abcdef0123456789abcdef");
    seg.max_doc = 7;
    m.segments.push_back(seg);
    // The same segment goes in twice, first without deletes and then with them, so that both the
    // null and the object form appear in the text.
    seg.deletes = DeleteMeta{2, 5};
    m.segments.push_back(seg);
    std::string text = meta_text(m);
    EXPECT_EQ(text.back(), '\n');
    // Compared as raw text because key order and the two-space indent are lost once the JSON is
    // parsed.
    EXPECT_TRUE(text.starts_with("{\n  \"index_settings\": {\n    \"docstore_blocksize\": 16384,\n")) << text;
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["segments"][0]["segment_id"], "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_TRUE(j["segments"][0]["deletes"].is_null());
    EXPECT_EQ(j["segments"][1]["deletes"]["num_deleted_docs"], 2);
    EXPECT_EQ(j["index_settings"],
              nlohmann::json::parse(R"({"docstore_blocksize":16384,"docstore_compression":"lz4"})"));
    EXPECT_EQ(j["opstamp"], 0);
    EXPECT_FALSE(j.contains("payload"));
    EXPECT_EQ(j["schema"][1]["options"]["indexing"]["tokenizer"], "default");

    auto back = parse_meta(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Comparing the rewritten text covers everything meta_text writes, without needing an equality
    // on IndexMeta.
    EXPECT_EQ(meta_text(*back), text);

    // No text at all, a root that is not an object, and objects with only one of the expected
    // keys.
    for (const char* bad : {"", "[]", "{\"segments\":[]}", "{\"index_settings\":{}}"})
        EXPECT_FALSE(parse_meta(bad)) << bad;
}

TEST(IndexMeta, SegmentIds) {
    auto id = new_segment_id();
    EXPECT_EQ(simple_id(id).size(), 32u);
    EXPECT_EQ(parse_segment_id(hyphenated_id(id)), id);
    EXPECT_EQ(parse_segment_id(simple_id(id)), id);
    EXPECT_NE(new_segment_id(), id);
    // Uppercase digits, 31 digits instead of 32, and an underscore where a hyphen belongs.
    for (const char* bad : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                            "01234567-89ab-cdef-0123_456789abcdef"})
        EXPECT_FALSE(parse_segment_id(bad)) << bad;
}

TEST(IndexMeta, CommitsAppendSegmentsAndEmptyWritersLeaveNothing) {
    auto schema = small_schema();
    RamDirectory dir;
    IndexMeta fresh;
    fresh.schema = *schema;
    ASSERT_TRUE(create_index_meta(dir, fresh));

    // A null writer is a successful commit with no segment: the result holds a value, and that
    // value is empty. A writer with zero rows ends the same way.
    auto none = finish_segment(dir, nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto empty = finish_segment(dir, filled(schema, 0, 0));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"meta.json"});

    auto a = finish_segment(dir, filled(schema, 0, 3));
    auto b = finish_segment(dir, filled(schema, 3, 2));
    ASSERT_TRUE(a && *a && b && *b);
    auto meta = read_index_meta(dir);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->segments.size(), 2u);
    EXPECT_EQ(meta->segments[0].id, (*a)->id);
    EXPECT_EQ(meta->segments[1].max_doc, 2u);
    // Each segment file starts with its segment's id in the form without hyphens, so any other
    // name here is a stray.
    for (const auto& name : dir.list()) {
        if (name == "meta.json") continue;
        EXPECT_TRUE(name.starts_with(simple_id((*a)->id)) || name.starts_with(simple_id((*b)->id))) << name;
    }
    auto seg = SegmentReader::open(dir, simple_id((*b)->id));
    ASSERT_TRUE(seg);
    // The second segment began at id 3, so its document 1 holds 3 + 1 = 4, read from the first
    // stored value.
    EXPECT_EQ(std::get<std::uint64_t>((*seg)->store().get(1).value()[0].value.v), 4u);
}

TEST(IndexMeta, UnreadableMetaFailsTheCommitAndStaysAsItWas) {
    auto schema = small_schema();
    struct Case {
        std::string name;
        std::optional<std::string> meta;
        std::string prefix;
    } cases[] = {
        {"damaged", std::string("{\"segments\": [tru"),
         "An IO error occurred: 'failed to read meta.json: Data corrupted: "},
        {"missing", std::nullopt,
         "An IO error occurred: 'failed to read meta.json: File does not exist: \"meta.json\""},
    };
    // Each case gets its own directory. Only the start of the message is compared, as the damaged
    // case goes on with the parser's own words.
    for (const auto& c : cases) {
        RamDirectory dir;
        if (c.meta) {
            ASSERT_TRUE(dir.atomic_write("meta.json", Bytes(c.meta->begin(), c.meta->end())));
        }
        auto r = finish_segment(dir, filled(schema, 0, 2));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
        // A failed commit must neither repair a damaged meta.json nor create a missing one.
        auto now = dir.atomic_read("meta.json");
        if (c.meta) {
            EXPECT_EQ(text_of(now.value()), *c.meta);
        } else {
            EXPECT_FALSE(now);
        }
    }
}

TEST(FolderWriteDirectory, FilesAreExclusiveMetaIsReplacedAndManagedFilesListed) {
    qm::testing::TempDir tmp;
    // The test makes neither a nor idx, which leaves both levels to open.
    std::string root = (tmp.path() / "a" / "idx").string();
    auto dir = FolderWriteDirectory::open(root, posix_file_access());
    ASSERT_TRUE(dir) << dir.error().to_string();
    auto w = (*dir)->open_write("x.term");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(reinterpret_cast<const std::uint8_t*>("abc"), 3));
    ASSERT_TRUE((*w)->terminate());
    // The name stays taken even after the first writer has been terminated, while atomic_write
    // below may replace its file.
    auto again = (*dir)->open_write("x.term");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, DirectoryError::Kind::FileAlreadyExists);
    ASSERT_TRUE((*dir)->atomic_write("meta.json", Bytes{'1'}));
    ASSERT_TRUE((*dir)->atomic_write("meta.json", Bytes{'2'}));
    EXPECT_EQ(text_of((*dir)->atomic_read("meta.json").value()), "2");
    EXPECT_EQ(text_of((*dir)->atomic_read("x.term").value()), "abc");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".managed.json", "meta.json", "x.term"}));
    // A second opening knows the files the first created.
    auto reopened = FolderWriteDirectory::open(root, posix_file_access());
    ASSERT_TRUE(reopened);
    // meta.json went through atomic_write and is not counted as managed; only the file from
    // open_write is.
    EXPECT_EQ((*reopened)->managed_files(), std::set<std::string>{"x.term"});
    ASSERT_TRUE((*reopened)->delete_file("x.term"));
    EXPECT_TRUE((*reopened)->managed_files().empty());

    // A whole commit into a folder.
    auto schema = small_schema();
    IndexMeta fresh;
    fresh.schema = *schema;
    // The folder still holds the "2" written above as its meta.json, so this call has to succeed
    // over an existing file.
    ASSERT_TRUE(create_index_meta(**dir, fresh));
    auto seg = finish_segment(**dir, filled(schema, 0, 4));
    // error() may be asked for only when seg holds no value, hence the empty string otherwise.
    ASSERT_TRUE(seg && *seg) << (seg ? "" : seg.error().to_string());
    auto meta = read_index_meta(**dir);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->segments.at(0).max_doc, 4u);
    EXPECT_TRUE(SegmentReader::open(**dir, simple_id((*seg)->id)));
}
