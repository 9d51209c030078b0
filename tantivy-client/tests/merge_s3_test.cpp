// Merging "s3://" bundles on s3rver: sources staged, the merge uploaded as one bundle, the
// staging folders gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/s3/testing/clean_env.hpp"
#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/tests/columns.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/hot_writer/hot_writer.hpp"
#include "tantivy-client/src/s3_source.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;

namespace {

// Counts the merge's staging folders by name prefix in the system's temporary folder. That folder
// is shared with other processes, so callers compare two counts instead of expecting zero.
std::size_t staging_folders() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        n += e.path().filename().string().rfind("qm-tantivy-merge-", 0) == 0;
    return n;
}

}  // namespace

TEST(MergeS3, BundlesInAndOut) {
    qm::s3::testing::CleanAwsEnv aws;
    tc_test::S3rver peer;
    qm::testing::TempDir dir("merge-s3");
    // A bundle of 3 documents, put with boto3.
    hot_writer::HotWriterConfig c;
    c.arena_bytes = 15'000'000;
    auto w = hot_writer::HotWriter::create_ram({{"id", "L", {}, {}}}, c);
    ASSERT_TRUE(w);
    auto ids = fts_test::u64s({1, 2, 3});
    fts::RecordBatchView v;
    v.columns = {ids.view};
    v.num_rows = 3;
    ASSERT_TRUE((*w)->write(v));
    ASSERT_TRUE((*w)->commit());
    auto bundle = (*w)->collect_index_files();
    ASSERT_TRUE(bundle);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before boto_put reads it.
    std::ofstream(dir / "a.bundle", std::ios::binary)
        .write(reinterpret_cast<const char*>(bundle->data()), static_cast<std::streamsize>(bundle->size()));
    peer.boto_put("a.bundle", dir / "a.bundle");

    auto endpoint = "127.0.0.1:" + std::to_string(peer.port());
    // The record only borrows the endpoint's characters, so the endpoint string has to outlive
    // each call that uses cfg.
    TantivyS3Config cfg{"S3RVER", "S3RVER", nullptr, nullptr, endpoint.c_str(), "path", 0};
    auto before = staging_folders();
    // The same bundle is given twice and its rows are not deduplicated: 3 + 3 gives a row_count of
    // 6, while min and max stay 1 and 3.
    const char* sources[] = {"s3://lake/a.bundle", "s3://lake/a.bundle"};
    char* stats = nullptr;
    ASSERT_EQ(tantivy_merge_indices_s3(sources, 2, "s3://lake/m.bundle", &stats, &cfg), 0) << tantivy_last_error();
    EXPECT_STREQ(stats, R"({"row_count":6,"columns":[{"column":"id","min":"1","max":"3"}]})");
    tantivy_free_string(stats);
    EXPECT_EQ(staging_folders(), before);
    // The merged bundle is read back through the C++ source, not the C call, so the upload is
    // checked independently of the status.
    s3_source::S3Config read_cfg{"S3RVER", "S3RVER", std::nullopt, "us-east-1", endpoint, "path", false};
    auto merged = s3_source::S3Source::open("lake", "m.bundle", &read_cfg);
    ASSERT_TRUE(merged) << merged.error().message;
    auto footer = cache::read_bundle_footer(*merged);
    ASSERT_TRUE(footer);
    EXPECT_TRUE(footer->files->contains("meta.json"));
    EXPECT_EQ(footer->files->size(), 7u);

    // The table below keeps a pointer into this string, so it must live as long as the cases.
    const std::string local = (dir / "local").string();
    struct Case {
        const char* source;
        const char* output;
        std::string error;
    } cases[] = {
        {"s3://lake/", "s3://lake/x.bundle", "invalid S3 URL: s3://lake/"},
        {"s3://lake/a.bundle", local.c_str(), "invalid S3 output URL: " + local},
        {"s3://lake/none.bundle", "s3://lake/x.bundle", "S3 source error for 's3://lake/none.bundle': "},
    };
    for (const auto& k : cases) {
        const char* one[] = {k.source};
        EXPECT_EQ(tantivy_merge_indices_s3(one, 1, k.output, nullptr, &cfg), -1);
        // Only the start is compared, because the S3 source error goes on with text from the
        // failed request.
        EXPECT_EQ(std::string(tantivy_last_error()).rfind(k.error, 0), 0u) << tantivy_last_error();
        // A failed merge must clean up too, including one whose source could not be fetched.
        EXPECT_EQ(staging_folders(), before) << k.error;
    }
    EXPECT_EQ(tantivy_merge_indices_s3(sources, 0, "s3://lake/x.bundle", nullptr, &cfg), -1);
    EXPECT_STREQ(tantivy_last_error(), "source_count must be > 0, got 0");
    // The count is checked before the output location: with a null output the message is still
    // about the count.
    EXPECT_EQ(tantivy_merge_indices_s3(sources, -1, nullptr, nullptr, &cfg), -1);
    EXPECT_STREQ(tantivy_last_error(), "source_count must be > 0, got -1");
}
