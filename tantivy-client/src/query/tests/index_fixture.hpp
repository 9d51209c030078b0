/*
 * Builds small indexes from lists of documents, one segment per list, either in memory or in a
 * folder. Both ways go through the same segment writer and schema, so tests can compare them; the
 * in-memory way opens each segment directly, while the folder way also writes the index's meta and
 * commits each segment to it. Search hits are mapped back to the documents' own ids through the
 * fast id column.
 */
#pragma once
// A small index for the read-side tests: u64 id (indexed, fast, stored), tokenized body
// (stored), raw tag (fast, stored) and a JSON attrs field; in memory or as an index folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "tantivy-client/fts/folder_write_directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/ram_directory.hpp"
#include "tantivy-client/fts/segment_writer.hpp"
#include "tantivy-client/fts/tests/columns.hpp"
#include "tantivy-client/src/file_access.hpp"
#include "tantivy-client/src/query/query.hpp"
#include "tantivy-client/src/reader/searcher.hpp"

namespace query_test {

using namespace tantivy_client;
using namespace tantivy_client::fts;
using namespace tantivy_client::query;
using namespace fts_test;

// Fields: 0 id u64 (indexed, fast, stored), 1 body tokenized text (stored), 2 tag raw text
// (fast, stored), 3 attrs JSON.
inline FieldEntry field(std::string name, FieldType type) {
    // Flags not set here keep FieldEntry's defaults; schema() turns on those a field needs.
    FieldEntry f;
    f.name = std::move(name);
    f.type = type;
    return f;
}

inline std::shared_ptr<Schema> schema() {
    auto s = std::make_shared<Schema>();
    FieldEntry id = field("id", FieldType::U64);
    id.indexed = id.fast = id.stored = id.fieldnorms = true;
    FieldEntry body = field("body", FieldType::Text);
    body.text_indexing = TextIndexing{"default", IndexRecord::WithFreqsAndPositions, true};
    body.stored = true;
    FieldEntry tag = field("tag", FieldType::Text);
    tag.text_indexing = TextIndexing{"raw", IndexRecord::Basic, true};
    tag.fast = tag.stored = true;
    FieldEntry attrs = field("attrs", FieldType::Json);
    attrs.text_indexing = TextIndexing{};
    attrs.stored = true;
    // The position in this list is the field number that the column mappings and the tests use, so
    // a new field belongs at the end.
    s->fields = {id, body, tag, attrs};
    return s;
}

// An `attrs` of nullopt becomes a null in the column, unlike an empty string, which is written as
// text.
struct Doc {
    std::uint64_t id;
    std::string body, tag;
    std::optional<std::string> attrs;
};

// One segment per list of documents, ids as given.
// Writes one segment of `docs` into `dir` under `id`.
inline void write_segment(const Directory& dir, const std::string& id, const std::vector<Doc>& docs) {
    // One registry serves all calls and outlives each writer, which is handed it for both
    // tokenizer arguments.
    static TokenizerRegistry reg;
    auto w = ColumnarSegmentWriter::create(50'000'000, schema(), reg, reg);
    ASSERT_TRUE(w);
    std::vector<std::optional<std::uint64_t>> ids;
    std::vector<std::optional<std::string>> bodies, tags, attrs;
    for (const auto& d : docs) {
        ids.push_back(d.id);
        bodies.push_back(d.body);
        tags.push_back(d.tag);
        attrs.push_back(d.attrs);
    }
    std::vector<Column> cols = {primitive<std::uint64_t>(ArrowType::UInt64, "UInt64", ids), utf8(bodies), utf8(tags),
                                utf8(attrs)};
    RecordBatchView v;
    for (auto& c : cols) v.columns.push_back(c.view);
    v.num_rows = static_cast<std::int64_t>(docs.size());
    // Each column goes to the field of the same number, so `cols` must keep the order of schema().
    std::vector<ColumnMapping> m = {{0, 0, ColumnKind::U64},
                                    {1, 1, ColumnKind::TextTokenized},
                                    {2, 2, ColumnKind::StringIndexed},
                                    {3, 3, ColumnKind::Json}};
    // The whole list goes in as one batch before finish(), and tests count on a document's
    // position in the list being its number in the segment.
    ASSERT_TRUE((*w)->write_batch(v, m));
    ASSERT_TRUE((*w)->finish(dir, id));
}

// One segment per list of documents, ids as given.
inline std::shared_ptr<const reader::Searcher> build(const std::vector<std::vector<Doc>>& segments) {
    reader::IndexSegments index{"mem", nullptr, {}};
    int n = 0;
    for (const auto& docs : segments) {
        auto dir = std::make_shared<RamDirectory>();
        // Zeros plus the list's index keep the id at 32 characters for up to ten lists; the third
        // list gets 31 zeros and a 2.
        std::string id = std::string(31, '0') + std::to_string(n++);
        write_segment(*dir, id, docs);
        auto seg = SegmentReader::open(*dir, id);
        // ASSERT_TRUE needs a function returning void, so this one has to use EXPECT_TRUE.
        EXPECT_TRUE(seg) << seg.error().to_string();
        index.segments.push_back(*seg);
    }
    return reader::Searcher::from_segments(*schema(), {index});
}

// The same as an index folder at `root`.
inline void write_folder(const std::filesystem::path& root, const std::vector<std::vector<Doc>>& segments) {
    std::filesystem::create_directories(root);
    auto dir = FolderWriteDirectory::open(root.string(), current_file_access());
    ASSERT_TRUE(dir) << dir.error().to_string();
    IndexMeta meta;
    meta.schema = *schema();
    // The meta must exist before the loop commits segments to it.
    ASSERT_TRUE(create_index_meta(**dir, meta));
    for (const auto& docs : segments) {
        auto id = new_segment_id();
        write_segment(**dir, simple_id(id), docs);
        // Committed only after the segment's files are written, with the count of documents just
        // written.
        ASSERT_TRUE(commit_segment(**dir, SegmentMeta{id, static_cast<std::uint32_t>(docs.size()), std::nullopt}));
    }
}

// Keeps the order of `docs`, so a ranking can be checked by id. With kFive as the only segment, a
// hit on document 3 gives id 4.
inline std::vector<std::uint64_t> ids_of(const reader::Searcher& s, const std::vector<ScoredDoc>& docs) {
    std::vector<std::uint64_t> out;
    for (const auto& d : docs) out.push_back(s.segments()[d.segment]->fast_numbers(0, d.doc).at(0));
    return out;
}

// Tests depend on these exact texts: the bodies have 3, 8, 2, 5 and 2 tokens, an average of 4 that
// the hand-computed scores use. Only documents 1 and 4 hold a JSON object with keys; the others
// cover null, "{}" and an empty string.
inline const std::vector<Doc> kFive = {
    {1, "the quick fox", "a", R"({"color":"red","n":3})"},
    {2, "fox fox fox jumps over the lazy dog", "b", std::nullopt},
    {3, "a dog", "a", "{}"},
    {4, "quick brown dog runs quick", "c", R"({"color":"blue"})"},
    {5, "nothing here", "b", ""},
};

}  // namespace query_test
