/*
 * Tests the merging of index folders and the packing of a single segment into a bundle. Small
 * indexes are written through HotWriter with consecutive ids, merged or packed, and read back
 * through SegmentReader. Since ids count up from zero across the sources, a merged document's
 * number equals its id, which lets one loop check postings, stores and fast columns alike.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/fts/tests/columns.hpp"
#include "tantivy-client/src/hot_writer/hot_writer.hpp"
#include "tantivy-client/src/hot_writer/tests/arrow_fields.hpp"
#include "tantivy-client/src/merge/merge_indices.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/packing/segment_packer.hpp"

using namespace tantivy_client;
using namespace fts_test;
using hot_writer_test::field;

namespace {

// An index of `segments` segments, each of `per` rows "id" (u64) and "body" (tokenized).
void make_index(const std::string& path, std::uint64_t first, int segments, std::size_t per,
                std::vector<hot_writer::ArrowField> fields = {field("id", "L"), field("body", "u")}) {
    // Row n has the body "common word<n%7> n<n>", for example "common word5 n75" for 75: three
    // tokens, the first shared by all rows and the last unique to one. The tests rely on these
    // positions and on the count of three.
    hot_writer::HotWriterConfig c;
    c.text_fields = {"body"};
    c.arena_bytes = 15'000'000;
    auto w = hot_writer::HotWriter::create(path, fields, c, nullptr);
    ASSERT_TRUE(w) << w.error().to_string();
    for (int s = 0; s < segments; ++s) {
        std::vector<std::optional<std::uint64_t>> ids;
        std::vector<std::optional<std::string>> bodies;
        for (std::size_t i = 0; i < per; ++i) {
            ids.push_back(first);
            bodies.push_back("common word" + std::to_string(first % 7) + " n" + std::to_string(first));
            ++first;
        }
        Column a = u64s(ids), b = utf8(bodies);
        fts::RecordBatchView v;
        v.columns = {a.view, b.view};
        v.num_rows = static_cast<std::int64_t>(per);
        // One write and one commit per round, which is what gives the index one segment per round.
        // With zero segments the folder holds an index without documents.
        ASSERT_TRUE((*w)->write(v));
        ASSERT_TRUE((*w)->commit());
    }
}

struct Opened {
    fts::DirectoryPtr dir;
    fts::IndexMeta meta;
    std::vector<std::shared_ptr<fts::SegmentReader>> segs;
};
// Dereferences each result unchecked, so it is meant only for folders known to hold a readable
// index.
Opened open(const std::string& path) {
    Opened o;
    o.dir = *fts::FolderDirectory::open(path, posix_file_access());
    o.meta = *fts::read_index_meta(*o.dir);
    o.segs = *merge::open_segments(*o.dir, o.meta);
    return o;
}

// Builds a term key as the index stores it: the field number in four big-endian bytes, then the
// text. Only the last byte is set, so the field must be below 256; term(1, "common") is 00 00 00
// 01 followed by "common".
std::string term(std::uint32_t field, const std::string& text) {
    std::string t(4, '\0');
    t[3] = static_cast<char>(field);
    return t + text;
}

}  // namespace

TEST(MergeIndices, PostingsInTermOrderAndStoresConcatenated) {
    qm::testing::TempDir tmp("merge");
    // The parent "x" does not exist, so the merge has to create it along with "m".
    auto a = (tmp / "a").string(), b = (tmp / "b").string(), out = (tmp / "x" / "m").string();
    // Index a gets two segments with ids 0 to 29 and 30 to 59, and b one segment with 60 to 99, so
    // the merge joins three segments from two folders.
    make_index(a, 0, 2, 30);
    make_index(b, 60, 1, 40);
    // Segment ids are collected before the merge, in source order, because the merged payload must
    // list them in that order.
    auto ids_before = open(a).meta.segments;
    auto more = open(b).meta.segments;
    ids_before.insert(ids_before.end(), more.begin(), more.end());

    auto r = merge::merge_indices({a, b}, out, nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->num_docs, 100u);
    EXPECT_EQ(r->stats_json, R"({"row_count":100,"columns":[{"column":"id","min":"0","max":"99"}]})");
    EXPECT_EQ(r->size_bytes, merge::folder_size(out));
    auto m = open(out);
    ASSERT_EQ(m.meta.segments.size(), 1u);
    EXPECT_EQ(m.meta.opstamp, 0u);
    std::string payload = "Segments Merge: [";
    // Gives "Segments Merge: [id0 id1 id2]", with a space between ids but none after the bracket.
    for (std::size_t i = 0; i < ids_before.size(); ++i) payload += (i ? " " : "") + fts::simple_id(ids_before[i].id);
    EXPECT_EQ(m.meta.payload, payload + "]");

    const auto& seg = *m.segs[0];
    ASSERT_EQ(seg.num_docs(), 100u);
    // Terms stay in byte order and carry every source's documents, renumbered in source order.
    auto terms = *seg.terms();
    EXPECT_TRUE(std::is_sorted(terms.begin(), terms.end(), [](auto& x, auto& y) { return x.first < y.first; }));
    // Every body starts with "common", so its posting list must name all 100 documents without
    // gaps, each at position 0.
    auto common = seg.postings(*seg.term_info(term(1, "common")));
    ASSERT_EQ(common->docs.size(), 100u);
    for (std::uint32_t d = 0; d < 100; ++d) {
        EXPECT_EQ(common->docs[d], d);
        EXPECT_EQ(common->positions[d], std::vector<std::uint32_t>{0});
    }
    // Id 75 is row 15 of b. Its document number is 60 + 15 = 75 after the merge, and "n75" is the
    // third token, hence position 2.
    auto n75 = seg.postings(*seg.term_info(term(1, "n75")));
    EXPECT_EQ(n75->docs, std::vector<std::uint32_t>{75});
    EXPECT_EQ(n75->positions[0], std::vector<std::uint32_t>{2});
    // Stored documents, norms and fast values follow the same numbering.
    for (std::uint32_t d : {0u, 29u, 30u, 59u, 60u, 99u}) {
        auto doc = *seg.store().get(d);
        EXPECT_EQ(std::get<std::uint64_t>(doc[0].value.v), d);
        EXPECT_EQ(seg.fast_numbers(0, d), std::vector<std::uint64_t>{d});
        EXPECT_EQ(seg.fieldnorm(1, d), 3);
    }
    // 100 documents of three tokens each.
    EXPECT_EQ(seg.total_tokens(1), 300u);
}

// Each source's text column has its own dictionary; the merged column keeps every document's
// text (and its absence) under one dictionary of them all.
TEST(MergeIndices, FastTextsKeepTheirValuesAcrossDictionaries) {
    qm::testing::TempDir tmp("merge-texts");
    using Tags = std::vector<std::optional<std::string>>;
    // Eleven documents in all, numbered 0 to 10 across the sources. "red" occurs in two of them,
    // so it has to be mapped from two dictionaries to one entry, and the third source has no text
    // at all.
    const std::vector<Tags> sources = {
        {"red", "zeta", std::nullopt, "red"}, {"amber", "red"}, {std::nullopt, std::nullopt}, {"", "ü", "blue"}};
    std::vector<std::string> paths;
    Tags all;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        paths.push_back((tmp / std::to_string(i)).string());
        hot_writer::HotWriterConfig c;
        auto w = hot_writer::HotWriter::create(paths.back(), {field("id", "L"), field("tag", "u")}, c, nullptr);
        ASSERT_TRUE(w) << w.error().to_string();
        std::vector<std::optional<std::uint64_t>> ids;
        for (const auto& t : sources[i]) {
            // all.size() before the push is the document's number over all sources, so ids carry
            // on from one source to the next.
            ids.push_back(all.size());
            all.push_back(t);
        }
        Column a = u64s(ids), b = utf8(sources[i]);
        fts::RecordBatchView v;
        v.columns = {a.view, b.view};
        v.num_rows = static_cast<std::int64_t>(ids.size());
        ASSERT_TRUE((*w)->write(v));
        ASSERT_TRUE((*w)->commit());
    }
    auto out = (tmp / "m").string();
    ASSERT_TRUE(merge::merge_indices(paths, out, nullptr));
    auto m = open(out);
    const auto& seg = *m.segs[0];
    ASSERT_EQ(seg.num_docs(), all.size());
    // Sorted by UTF-8 bytes, not by alphabet: "ü" starts with 0xC3 and therefore comes after
    // "zeta". Each text is listed once however many sources hold it.
    EXPECT_EQ(*seg.fast_dictionary(1), (std::vector<std::string>{"", "amber", "blue", "red", "zeta", "ü"}));
    // Document 5, the second row of the second source, must read "red" again although its source
    // numbered that text differently; a missing text must come back as an empty list.
    for (std::uint32_t d = 0; d < all.size(); ++d)
        EXPECT_EQ(seg.fast_texts(1, d), all[d] ? std::vector<std::string>{*all[d]} : std::vector<std::string>{})
            << "document " << d;
}

// Checks the exact failure texts and whether the output folder exists afterwards. Missing or
// unopenable sources are refused before the folder is made, while schema and segment checks come
// after it, so those failures leave the folder behind.
TEST(MergeIndices, Refusals) {
    qm::testing::TempDir tmp("merge-refusals");
    auto a = (tmp / "a").string(), empty = (tmp / "e").string(), other = (tmp / "o").string();
    make_index(a, 0, 1, 5);
    make_index(empty, 0, 0, 0);
    // Differs from a only in the name of its second field, which is enough to count as another
    // schema.
    make_index(other, 0, 1, 5, {field("id", "L"), field("text", "u")});
    struct Case {
        std::vector<std::string> sources;
        std::string output, error;
        bool output_made;
    } cases[] = {
        {{}, "m1", "merge_indices: no source paths provided", false},
        {{a, (tmp / "missing").string()},
         "m2",
         "failed to open index at '" + (tmp / "missing").string() + "': Directory does not exist: '" +
             (tmp / "missing").string() + "'",
         false},
        {{a, other},
         "m3",
         "merge_indices failed: An invalid argument was passed: 'Attempt to merge different schema indices'",
         true},
        {{empty}, "m4", "merge_indices failed: An invalid argument was passed: 'No segments given to merge'", true},
        // The output already holds an index: its data would be orphaned.
        {{a}, "a", "failed to create output dir '" + a + "': folder already holds an index", true},
    };
    for (const auto& c : cases) {
        // "a" stands for the source index itself. It is the one output that exists beforehand, so
        // output_made is true there without the merge having made it.
        auto out = c.output == "a" ? a : (tmp / c.output).string();
        auto r = merge::merge_indices(c.sources, out, nullptr);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(std::filesystem::exists(out), c.output_made) << c.error;
    }
    EXPECT_EQ(open(a).meta.segments.size(), 1u);  // untouched
    // An empty source with another schema contributes nothing and does not fail.
    EXPECT_TRUE(merge::merge_indices({a, empty}, (tmp / "m5").string(), nullptr));
    EXPECT_EQ(merge::folder_size((tmp / "none").string()), 0u);
}

TEST(SegmentPack, BundleReopensAsOneSegment) {
    qm::testing::TempDir tmp("pack");
    auto a = (tmp / "a").string();
    make_index(a, 0, 2, 10);
    auto src = open(a);
    // The second segment holds ids 10 to 19. Taking it rather than the first shows that packing
    // selects by segment id and not by position.
    auto second = src.meta.segments[1];
    auto files = segment_packer::pack_segment(a, second);
    ASSERT_TRUE(files) << files.error().message;
    // Six files of the segment and the meta file, which comes last.
    ASSERT_EQ(files->size(), 7u);
    EXPECT_EQ(files->back().first, "meta.json");
    for (std::size_t i = 0; i + 1 < files->size(); ++i)
        EXPECT_EQ((*files)[i].first.rfind(fts::simple_id(second.id), 0), 0u);
    // The packed meta file is a new one: it lists just this segment and carries no payload,
    // whatever the source's meta file says.
    auto meta = fts::parse_meta(std::string((*files).back().second.begin(), (*files).back().second.end()));
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->segments.size(), 1u);
    EXPECT_EQ(meta->segments[0].id, second.id);
    EXPECT_FALSE(meta->payload);
    auto out = (tmp / "one.bundle").string();
    { std::ofstream(out) << "old content that is longer than nothing"; }
    // The output path already holds unrelated text, so this also checks that an existing file is
    // replaced.
    ASSERT_TRUE(segment_packer::pack_segment_to_file(a, second, out, posix_file_access()));
    // The bundle opens as an index of that one segment.
    auto opened = multi_index::open_index(out, nullptr);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto reopened = fts::parse_meta((*opened)->meta_json);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->segments.size(), 1u);
    auto seg = fts::SegmentReader::open(*(*opened)->directory, fts::simple_id(second.id));
    ASSERT_TRUE(seg) << seg.error().to_string();
    EXPECT_EQ((*seg)->num_docs(), 10u);
    // Document 0 of the bundle is the first row of the second segment, hence id 10.
    EXPECT_EQ(std::get<std::uint64_t>((*(*seg)->store().get(0))[0].value.v), 10u);
    fts::SegmentMeta unknown = second;
    // Flipping one byte of the id gives a segment of which the folder has no files.
    unknown.id[0] ^= 0xff;
    auto none = segment_packer::pack_segment(a, unknown);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no files found for segment " + fts::simple_id(unknown.id) + " in " + a);
}
