/*
 * Exercises the C-callable layer: settings records and text arguments coming in, status codes and
 * owned strings going out. Failures behind the status calls end up in one last-error text, which a
 * later call reads back, so the order of calls inside the guard test matters. The drop and clear
 * test works on the global index cache, so it fills that cache itself and looks entries up by
 * their canonical path.
 */
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tantivy_client::exports;

// The result has two layers: the outer one says whether the conversion worked, the inner one
// whether the record holds settings. A missing key or secret gives an empty inner layer, not an
// error.
TEST(Exports, S3RecordConversion) {
    TantivyS3Config full{"k", "s", "t", nullptr, "127.0.0.1:9", "path", 0};
    auto c = s3_config_from_record(&full);
    ASSERT_TRUE(c && *c);
    // The record's region is null, so the default is filled in.
    EXPECT_EQ((*c)->region, "us-east-1");
    EXPECT_EQ((*c)->session_token, "t");
    EXPECT_EQ((*c)->use_ssl, false);
    EXPECT_EQ((*c)->endpoint, "127.0.0.1:9");
    struct Case {
        const char* name;
        TantivyS3Config record;
        bool settings;
        std::optional<bool> use_ssl;
    };
    // use_ssl has three outcomes: 0 is false, 1 is true, and other numbers such as 7 or -1 leave
    // it unset while the rest of the settings still count.
    const Case cases[] = {
        {"null secret", {"k", nullptr, nullptr, nullptr, nullptr, nullptr, 1}, false, std::nullopt},
        {"null key", {nullptr, "s", nullptr, nullptr, nullptr, nullptr, 1}, false, std::nullopt},
        {"use_ssl 1", {"k", "s", nullptr, "r", nullptr, nullptr, 1}, true, true},
        {"use_ssl 7", {"k", "s", nullptr, "r", nullptr, nullptr, 7}, true, std::nullopt},
        {"use_ssl -1", {"k", "s", nullptr, "r", nullptr, nullptr, -1}, true, std::nullopt},
    };
    for (const auto& k : cases) {
        auto r = s3_config_from_record(&k.record);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->has_value(), k.settings) << k.name;
        if (*r) {
            EXPECT_EQ((*r)->use_ssl, k.use_ssl) << k.name;
        }
    }
    EXPECT_FALSE(*s3_config_from_record(nullptr));
    // Bad bytes in settings are replaced, not refused.
    TantivyS3Config bad{"k", "s", nullptr, "\xC3\x28", nullptr, nullptr, 1};
    auto b = s3_config_from_record(&bad);
    ASSERT_TRUE(b && *b);
    // C3 announces a two-byte sequence, which 28 cannot continue. Only C3 becomes U+FFFD (EF BF
    // BD), and 28 stays as the parenthesis.
    EXPECT_EQ((*b)->region, "\xEF\xBF\xBD(");
}

// Text that ends inside a sequence valid so far is "incomplete"; a sequence broken by a wrong byte
// is "invalid", with the count of bytes that fitted. E2 82 before an x therefore reports 2 bytes,
// C0 only 1.
TEST(Exports, TextArguments) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {nullptr, "null pointer"},
        {"abc\xFF", "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
        {"ab\xE2\x82", "invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
        {"\xE2\x82x", "invalid UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98", "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
        {"\xC0\x80", "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(*read_text("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_STREQ(tantivy_version(), "0.1.0");
    // This compares pointers: both calls give the same string.
    EXPECT_EQ(tantivy_version(), tantivy_version());
}

TEST(Exports, GuardsAndLastError) {
    EXPECT_EQ(guarded_status([] { return std::expected<void, std::string>{}; }), 0);
    EXPECT_EQ(tantivy_last_error(), nullptr);
    EXPECT_EQ(guarded_status([]() -> std::expected<void, std::string> { throw std::runtime_error("bad cast"); }), -1);
    EXPECT_STREQ(tantivy_last_error(), "internal panic: bad cast");
    // The cache functions leave the last error alone and never fail.
    tantivy_cache_drop(nullptr);
    tantivy_cache_drop("\xFF");
    tantivy_cache_clear();
    EXPECT_STREQ(tantivy_last_error(), "internal panic: bad cast");
    EXPECT_EQ(guarded_status([]() -> std::expected<void, std::string> { return std::unexpected(std::string("no")); }),
              -1);
    EXPECT_STREQ(tantivy_last_error(), "no");
    EXPECT_NE(tantivy_version(), nullptr);
    tantivy_free_string(nullptr);
}

TEST(Exports, CacheDropAndClear) {
    qm::testing::TempDir dir("exports");
    std::filesystem::create_directory(dir / "idx");
    tc_test::write_file(dir / "idx" / "meta.json", tc_test::bytes("{}"));
    auto& cache = multi_index::IndexCache::global();
    ASSERT_TRUE(multi_index::open_index((dir / "idx").string(), nullptr));
    // A temporary folder may be reached through a symbolic link, so the key is built from the
    // canonical path.
    auto key = std::filesystem::canonical(dir / "idx").string();
    EXPECT_TRUE(cache.contains(key));
    tantivy_cache_drop((dir / "idx").c_str());
    EXPECT_FALSE(cache.contains(key));
    ASSERT_TRUE(multi_index::open_index((dir / "idx").string(), nullptr));
    tantivy_cache_clear();
    EXPECT_FALSE(cache.contains(key));
    // The caller owns this string and gives it back through tantivy_free_string.
    char* json = tantivy_ram_cache_stats_json();
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(std::string(json).rfind("{\"enabled\":", 0), 0u);
    tantivy_free_string(json);
}
