#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/folder_write_directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/fts/tests/columns.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/hot_writer/hot_writer.hpp"
#include "tantivy-client/src/hot_writer/tests/arrow_fields.hpp"

using namespace tantivy_client;
using namespace tantivy_client::hot_writer;
using namespace fts_test;
using hot_writer_test::field;

namespace {

const std::vector<ArrowField> kFields = {field("id", "L"), field("body", "u")};

HotWriterConfig config(std::uint64_t docs = 0) {
    HotWriterConfig c;
    c.text_fields = {"body"};
    c.arena_bytes = 15'000'000;
    c.commit_threshold_docs = docs;
    c.commit_threshold_secs = 0;
    return c;
}

struct Rows {
    std::vector<Column> cols;
    fts::RecordBatchView view() const {
        fts::RecordBatchView v;
        for (const auto& c : cols) v.columns.push_back(c.view);
        v.num_rows = cols.empty() ? 0 : cols[0].view.length;
        return v;
    }
};

Rows rows(std::uint64_t first, std::size_t n) {
    std::vector<std::optional<std::uint64_t>> ids;
    std::vector<std::optional<std::string>> bodies;
    for (std::size_t i = 0; i < n; ++i) {
        ids.push_back(first + i);
        bodies.push_back("doc " + std::to_string(first + i));
    }
    return {{u64s(ids), utf8(bodies)}};
}

std::vector<std::uint32_t> segment_docs(const fts::Directory& dir) {
    auto meta = fts::read_index_meta(dir);
    EXPECT_TRUE(meta);
    std::vector<std::uint32_t> out;
    for (const auto& s : meta->segments) out.push_back(s.max_doc);
    return out;
}

}  // namespace

TEST(HotWriter, SegmentLifecycle) {
    qm::testing::TempDir tmp("hot-writer");
    auto path = (tmp / "a" / "b" / "idx").string();  // parents are created
    auto w = HotWriter::create(path, kFields, config(3), nullptr);
    ASSERT_TRUE(w) << w.error().to_string();
    // Commit with nothing open: no segment, meta unchanged.
    auto c0 = (*w)->commit();
    ASSERT_TRUE(c0);
    EXPECT_EQ(c0->doc_count, 0u);
    EXPECT_EQ(c0->segment_count, 0u);
    EXPECT_TRUE(segment_docs((*w)->directory()).empty());
    // A batch of 0 rows opens a segment that the commit drops.
    ASSERT_TRUE((*w)->write(Rows{{u64s({}), utf8({})}}.view()));
    auto c1 = (*w)->commit();
    EXPECT_EQ(c1->segment_count, 0u);
    EXPECT_FALSE((*w)->should_commit());
    ASSERT_TRUE((*w)->write(rows(0, 2).view()));
    EXPECT_FALSE((*w)->should_commit());
    ASSERT_TRUE((*w)->write(rows(2, 1).view()));
    EXPECT_TRUE((*w)->should_commit());
    auto c2 = (*w)->commit();
    EXPECT_EQ(c2->doc_count, 3u);
    EXPECT_EQ(c2->segment_count, 1u);
    ASSERT_TRUE((*w)->write(rows(3, 4).view()));
    ASSERT_TRUE((*w)->commit());
    EXPECT_EQ(segment_docs((*w)->directory()), (std::vector<std::uint32_t>{3, 4}));
    // Two finishes in a row: the second has nothing to do.
    EXPECT_FALSE(*(*w)->finish_segment());
    // Every segment file name begins with a listed id.
    auto meta = fts::read_index_meta((*w)->directory());
    std::set<std::string> ids;
    for (const auto& s : meta->segments) ids.insert(fts::simple_id(s.id));
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        auto name = e.path().filename().string();
        if (name == "meta.json" || name[0] == '.') continue;
        EXPECT_TRUE(ids.contains(name.substr(0, 32))) << name;
    }
    // Reopening the folder keeps the tokenized field tokenized though the list is empty.
    w->reset();
    auto plain = config();
    plain.text_fields.clear();
    auto again = HotWriter::create(path, kFields, plain, nullptr);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->config().text_fields, std::vector<std::string>{"body"});
    ASSERT_TRUE((*again)->write(rows(7, 5).view()));
    ASSERT_TRUE((*again)->commit());
    EXPECT_EQ(segment_docs((*again)->directory()), (std::vector<std::uint32_t>{3, 4, 5}));
}

namespace {

// Writes batches until the budget finishes a segment inside a write; the rows written.
std::uint64_t fill_past_budget(HotWriter& w) {
    std::uint64_t n = 0;
    while (w.pending() == w.pending_docs() && n < 2'000'000) {
        EXPECT_TRUE(w.write(rows(n, 10'000).view()));
        n += 10'000;
    }
    EXPECT_LT(n, 2'000'000u) << "the budget never finished a segment";
    return n;
}

std::vector<std::string> segment_files(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (fts::is_segment_file_name(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// Segments the budget finishes are written at once but listed only by the commit, all in one
// replacement of the meta file: a reader sees all of a statement or none of it.
TEST(HotWriter, BudgetFinishedSegmentsWaitForTheCommit) {
    qm::testing::TempDir tmp("hot-writer-budget");
    auto w = HotWriter::create((tmp / "idx").string(), kFields, config(), nullptr);
    ASSERT_TRUE(w);
    const auto n = fill_past_budget(**w);
    EXPECT_FALSE(segment_files(tmp / "idx").empty());
    EXPECT_TRUE(segment_docs((*w)->directory()).empty());
    ASSERT_TRUE((*w)->write(rows(n, 5).view()));
    auto c = (*w)->commit();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->doc_count, n + 5);
    EXPECT_EQ(c->segment_count, 2u);
    EXPECT_EQ(segment_docs((*w)->directory()), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(n), 5}));
}

// A failed statement's discard takes every segment it wrote since its commit, files and all.
TEST(HotWriter, DiscardDropsTheStatementsSegments) {
    qm::testing::TempDir tmp("hot-writer-discard");
    auto w = HotWriter::create((tmp / "idx").string(), kFields, config(), nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(rows(0, 3).view()));
    ASSERT_TRUE((*w)->commit());
    const auto kept = segment_files(tmp / "idx");
    const auto n = fill_past_budget(**w);
    ASSERT_TRUE((*w)->write(rows(n, 5).view()));
    EXPECT_EQ((*w)->discard(), n + 5);
    EXPECT_EQ(segment_files(tmp / "idx"), kept);
    EXPECT_EQ(segment_docs((*w)->directory()), std::vector<std::uint32_t>{3});
    ASSERT_TRUE((*w)->commit());
    EXPECT_EQ(segment_docs((*w)->directory()), std::vector<std::uint32_t>{3});
}

// What a writer that died before its commit left (segment files, temporary files, names in the
// file list) goes when the next writer takes the folder; committed segments stay.
TEST(HotWriter, NextWriterRemovesWhatAnUncommittedWriterLeft) {
    qm::testing::TempDir tmp("hot-writer-orphans");
    const auto folder = tmp / "idx";
    {
        auto w = HotWriter::create(folder.string(), kFields, config(), nullptr);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->write(rows(0, 3).view()));
        ASSERT_TRUE((*w)->commit());
    }
    const auto kept = segment_files(folder);
    {
        auto w = HotWriter::create(folder.string(), kFields, config(), nullptr);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->write(rows(3, 4).view()));
        ASSERT_TRUE((*w)->finish_segment());
        // Gone without a commit, as a killed process would be.
    }
    { std::ofstream(folder / ".meta.json.999.0.1.tmp") << "half"; }
    EXPECT_GT(segment_files(folder).size(), kept.size());
    auto w = HotWriter::create(folder.string(), kFields, config(), nullptr);
    ASSERT_TRUE(w);
    EXPECT_EQ(segment_files(folder), kept);
    EXPECT_FALSE(std::filesystem::exists(folder / ".meta.json.999.0.1.tmp"));
    auto managed = static_cast<const fts::FolderWriteDirectory&>((*w)->directory()).managed_files();
    for (const auto& name : managed)
        if (fts::is_segment_file_name(name)) { EXPECT_TRUE(std::filesystem::exists(folder / name)) << name; }
    EXPECT_EQ(segment_docs((*w)->directory()), std::vector<std::uint32_t>{3});
}

// Writers of one folder take turns, in one process as across processes; a stopped wait ends.
TEST(HotWriter, WritersOfOneFolderTakeTurns) {
    qm::testing::TempDir tmp("hot-writer-lock");
    const auto folder = (tmp / "idx").string();
    auto first = HotWriter::create(folder, kFields, config(), nullptr);
    ASSERT_TRUE(first);
    std::atomic<bool> second_in{false};
    std::thread t([&] {
        auto second = HotWriter::create(folder, kFields, config(), nullptr);
        EXPECT_TRUE(second);
        second_in = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_in);
    first->reset();
    t.join();
    EXPECT_TRUE(second_in);

    auto holder = HotWriter::create(folder, kFields, config(), nullptr);
    ASSERT_TRUE(holder);
    std::atomic<bool> stop{true};
    ScopedStopFlag scope(&stop);
    auto refused = HotWriter::create(folder, kFields, config(), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(kLockWaitStopped), std::string::npos) << refused.error().message;
}

TEST(HotWriter, RefusedAndDiscardedBatches) {
    auto w = HotWriter::create_ram({field("id", "L"), field("attrs", "+s")}, config());
    ASSERT_TRUE(w);
    // A wrong type is refused before anything is recorded: earlier rows stay pending.
    ASSERT_TRUE((*w)->write(Rows{{u64s({1, 2}), utf8({"{\"a\":1}", "{}"})}}.view()));
    auto wrong = (*w)->write(Rows{{u64s({3}), u64s({4})}}.view());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "JSON column must be StringArray");
    EXPECT_EQ((*w)->pending(), 2u);
    // Dropping the open segment (a failed statement) leaves nothing to commit.
    EXPECT_EQ((*w)->discard(), 2u);
    EXPECT_EQ((*w)->pending(), 0u);
    // The next batch starts a clean segment: document numbers start at 0 again.
    ASSERT_TRUE((*w)->write(Rows{{u64s({7}), utf8({"{\"c\":3}"})}}.view()));
    auto c = (*w)->commit();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->doc_count, 1u);
    auto meta = fts::read_index_meta((*w)->directory());
    ASSERT_EQ(meta->segments.size(), 1u);
    auto reader = fts::SegmentReader::open((*w)->directory(), fts::simple_id(meta->segments[0].id));
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->num_docs(), 1u);
}

TEST(HotWriter, UnreadableMetaKeepsTheFile) {
    qm::testing::TempDir tmp("hot-writer-meta");
    auto path = (tmp / "idx").string();
    auto w = HotWriter::create(path, kFields, config(), nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(rows(0, 2).view()));
    ASSERT_TRUE((*w)->commit());
    ASSERT_TRUE((*w)->write(rows(2, 2).view()));
    std::filesystem::remove(tmp / "idx" / "meta.json");
    { std::ofstream(tmp / "idx" / "meta.json") << "{damaged"; }
    auto c = (*w)->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message.rfind("failed to read meta.json: ", 0), 0u) << c.error().message;
    std::ifstream in(tmp / "idx" / "meta.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{damaged");
    // A damaged meta file also refuses a new writer.
    w->reset();
    EXPECT_FALSE(HotWriter::create(path, kFields, config(), nullptr));
}

TEST(HotWriter, BundleOfTheCommittedIndex) {
    auto w = HotWriter::create_ram(kFields, config());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(rows(0, 3).view()));
    ASSERT_TRUE((*w)->commit());
    ASSERT_TRUE((*w)->write(rows(3, 3).view()));  // not committed: not in the bundle
    auto b = (*w)->collect_index_files();
    ASSERT_TRUE(b);
    auto footer_at = b->size() - bundle::BUNDLE_FOOTER_SIZE;
    std::string footer(reinterpret_cast<const char*>(b->data()) + footer_at);
    auto j = nlohmann::json::parse(footer);
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const auto& f : j["files"]) {
        names.push_back(f["name"]);
        total += f["length"].get<std::uint64_t>();
    }
    EXPECT_EQ(total + bundle::BUNDLE_FOOTER_SIZE, b->size());
    ASSERT_EQ(names.size(), 7u);  // six segment files, then meta.json
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.back(), "meta.json");
    std::string meta(reinterpret_cast<const char*>(b->data()) + j["files"][6]["offset"].get<std::size_t>(),
                     j["files"][6]["length"].get<std::size_t>());
    EXPECT_EQ(nlohmann::json::parse(meta)["segments"][0]["max_doc"], 3);
}
