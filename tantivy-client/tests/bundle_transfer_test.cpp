// Copying a bundle into a folder and back: members land whole wherever meta.json lies, and the
// folder goes up as a bundle that reads back member for member.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/s3/testing/s3_fake.hpp"
#include "common/testing/scoped.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/merge/bundle_transfer.hpp"

using namespace tantivy_client;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(BundleTransfer, MembersLandWholeAndGoBackUp) {
    qm::s3::testing::S3Fake fake;
    s3_source::S3Config cfg{"k", "s", std::nullopt, "us-east-1", fake.endpoint(), "path", false};
    // meta.json first, far from the table at the end, then a member larger than one transfer chunk.
    std::string pad(600 << 10, '\0');
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>(i % 253);
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"meta.json", Bytes{'{', '}'}},
        {"seg.idx", Bytes(pad.begin(), pad.end())},
        {"empty.pos", Bytes{}},
    };
    Bytes bytes;
    ASSERT_TRUE(bundle::write_bundle_footer(files, bytes));
    fake.put("lake", "b.bundle", std::string(bytes.begin(), bytes.end()));

    qm::testing::TempDir dir;
    fake.reset_counts();
    auto got = merge::download_bundle("s3://lake/b.bundle", &cfg, dir.path());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(fake.count("GET"), 3u);  // the table, meta.json apart, the whole object
    for (const auto& [name, content] : files)
        EXPECT_EQ(read_file(dir.path() / name), std::string(content.begin(), content.end())) << name;

    // Up again with the digest taken on the way in: the server checks it against the body.
    auto d = merge::BundleDownload::start("s3://lake/b.bundle", &cfg, dir.path());
    ASSERT_TRUE(d) << d.error().text;
    ASSERT_TRUE((*d)->finish());
    ASSERT_TRUE(merge::put_folder(dir.path(), "s3://lake/c.bundle", &cfg, std::nullopt, nullptr, d->get()));
    qm::testing::TempDir back;
    ASSERT_TRUE(merge::download_bundle("s3://lake/c.bundle", &cfg, back.path()));
    for (const auto& [name, content] : files)
        EXPECT_EQ(read_file(back.path() / name), std::string(content.begin(), content.end())) << name;

    auto missing = merge::download_bundle("s3://lake/none.bundle", &cfg, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
}
