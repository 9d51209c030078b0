/*
 * Tests how a location becomes an opened index: deciding between folder, local bundle and S3
 * bundle, reading the bundle through the disk or RAM cache, and sharing the result through
 * IndexCache. An in-process S3 fake counts requests, which shows whether bytes came from a cache
 * or from the source. Env redirects the environment into a temporary folder and must be built
 * before the first opening in a test. The RAM cache is global to the process, while the tests
 * create their own IndexCache objects.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include "common/s3/testing/s3_fake.hpp"
#include "common/testing/scoped.hpp"
#include "tantivy-client/src/bundle_directory.hpp"
#include "tantivy-client/src/cache/caching_directory.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/multi_index/open_bundle.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tantivy_client::multi_index;
using namespace tc_test;
using qm::s3::testing::S3Fake;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The order of the members matters. The temporary folder comes before the variables that point
// into it, and the fake before the variable that holds its endpoint. Destruction runs backwards,
// so the variables are restored before the fake and the folder go.
struct Env {
    TempDir tmp{"open-index"};
    ScopedEnv cache_dir{"TANTIVY_CACHE_DIR", (tmp.path() / "cache").string()};
    // A null value means the variable is unset, so a setting from the caller's shell cannot switch
    // the disk cache off.
    ScopedEnv disable{"TANTIVY_DISABLE_TMP_CACHE", nullptr};
    ScopedEnv key{"AWS_ACCESS_KEY_ID", nullptr}, secret{"AWS_SECRET_ACCESS_KEY", nullptr};
    // The AWS client looks for its shared files under the home folder, so this keeps a developer's
    // own profile out of the tests.
    ScopedEnv home{"HOME", tmp.path().string()};
    S3Fake fake;
    ScopedEnv endpoint{"AWS_ENDPOINT_URL", fake.endpoint()};

    // A folder with only a meta.json is enough to be opened here. The name goes into the content
    // so that indexes can be told apart.
    fs::path index_folder(const std::string& name) {
        fs::create_directories(tmp / name);
        write_file(tmp / name / "meta.json", bytes("{\"index\":\"" + name + "\"}"));
        return tmp / name;
    }
    // Only the key id varies, which is enough to give two settings different cache keys.
    s3_source::S3Config settings(const std::string& key_id = "k") const {
        return {key_id, "s", std::nullopt, "us-east-1", fake.endpoint(), std::string("path"), false};
    }
};

// Turns either outcome into text, so a failed comparison prints the error itself.
std::string meta(const fts::LibResult<OpenedIndexPtr>& r) {
    return r ? (*r)->meta_json : "error: " + r.error().to_string();
}

}  // namespace

// Both the prefix and the suffix are matched by exact case. An S3 location that ends in .bundle is
// not a local bundle, so the two kinds do not overlap.
TEST(OpenBundle, LocationKinds) {
    EXPECT_TRUE(is_s3_location("s3://data/idx"));
    EXPECT_TRUE(is_s3_location("s3://"));  // and then refused as an URL
    EXPECT_FALSE(is_s3_location("s3:/"));
    EXPECT_FALSE(is_s3_location("S3://x/y"));
    EXPECT_TRUE(is_local_bundle("/data/idx.bundle"));
    EXPECT_TRUE(is_local_bundle("x.bundle"));
    EXPECT_TRUE(is_local_bundle(".bundle"));
    EXPECT_FALSE(is_local_bundle("bundle"));
    EXPECT_FALSE(is_local_bundle("/data/idx.BUNDLE"));
    EXPECT_FALSE(is_local_bundle("s3://lake/a.bundle"));
    // Surrounding blanks and case are ignored, but only 1, true, yes and on switch the cache off.
    // Other text, such as 2 or enabled, leaves it on, as do an empty and an unset variable.
    const std::pair<const char*, bool> spellings[] = {
        {"1", true},      {"true", true}, {"TRUE", true}, {" yes ", true},    {"On", true}, {"0", false},
        {"false", false}, {"no", false},  {"2", false},   {"enabled", false}, {"", false},  {nullptr, false}};
    for (const auto& [v, off] : spellings) {
        ScopedEnv e("TANTIVY_DISABLE_TMP_CACHE", v);
        EXPECT_EQ(disk_cache_disabled(), off) << (v ? v : "unset");
    }
}

// An opening has three outcomes: an error, an empty optional for a location that is to be treated
// as a folder, or a directory over the bundle.
TEST(OpenBundle, OpeningAndItsFailures) {
    Env env;
    write_file(env.tmp / "idx.bundle", make_bundle({{"meta.json", "{}"}}));
    write_file(env.tmp / "small.bundle", Bytes(100, 'x'));
    auto local = open_bundle_source((env.tmp / "idx.bundle").string(), nullptr);
    ASSERT_TRUE(local && *local);
    EXPECT_EQ((**local)->debug(), "BundleDirectory(1 files)");
    EXPECT_FALSE(*open_bundle_source((env.tmp / "idx.BUNDLE").string(), nullptr));  // a folder location
    EXPECT_FALSE(*open_bundle_source("S3://x/y", nullptr));
    struct Case {
        std::string location;
        std::string want;
    };
    const Case cases[] = {
        {"s3://lake", "An invalid argument was passed: 'invalid S3 URL: s3://lake'"},
        {"s3://", "An invalid argument was passed: 'invalid S3 URL: s3://'"},
        {"s3://lake/missing.bundle",
         "An invalid argument was passed: 'S3 source error: S3 HEAD failed for bucket=lake key=missing.bundle "
         "[config=env-default]: service error"},
        {(env.tmp / "none.bundle").string(),
         "An invalid argument was passed: 'local bundle error: No such file or directory (os error 2)'"},
        {(env.tmp / "small.bundle").string(),
         "An invalid argument was passed: 'bundle open error: bundle too small (100 bytes), need at least 65536 for "
         "footer'"},
    };
    for (const auto& c : cases) {
        auto r = open_bundle_source(c.location, nullptr);
        ASSERT_FALSE(r) << c.location;
        // Compares as many characters as the case lists, since the S3 message continues with
        // details of the request.
        EXPECT_EQ(r.error().to_string().substr(0, c.want.size()), c.want) << r.error().to_string();
    }
    // An S3 bundle with a bad footer leaves no cache folder behind.
    env.fake.put("lake", "bad.bundle", std::string(70000, 'z'));
    // 70000 bytes pass the 65536-byte minimum, so the failure comes from the footer's content and
    // not from the size check.
    auto bad = open_bundle_source("s3://lake/bad.bundle", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("bundle open error: invalid footer: "), std::string::npos);
    EXPECT_FALSE(fs::exists(cache::bundle_cache_folder("s3://lake/bad.bundle")));
}

// Opening costs one HEAD and one footer GET; the footer and members come from the disk cache
// afterwards, also for a second cache (another process alike).
TEST(OpenBundle, S3ThroughTheDiskCache) {
    Env env;
    env.fake.put("lake", "a.bundle", text(make_bundle({{"meta.json", "{\"m\":1}"}, {"seg", "segment data"}})));
    IndexCache first;
    // Counts start again here, so the numbers below belong to the opening alone.
    env.fake.reset_counts();
    auto idx = first.open("s3://lake/a.bundle", nullptr);
    ASSERT_TRUE(idx) << idx.error().to_string();
    EXPECT_EQ((*idx)->meta_json, "{\"m\":1}");
    EXPECT_EQ(env.fake.count("HEAD"), 1u);
    EXPECT_EQ(env.fake.ranged_gets(), 2u);  // the footer, then meta.json
    // Asking for a handle downloads the member into the cache folder, which costs the third ranged
    // GET.
    ASSERT_TRUE((*idx)->directory->get_file_handle("seg"));
    EXPECT_EQ(env.fake.ranged_gets(), 3u);
    auto folder = cache::bundle_cache_folder("s3://lake/a.bundle");
    EXPECT_TRUE(fs::exists(folder / "seg"));

    IndexCache second;
    env.fake.reset_counts();
    // The second cache holds no entry yet, so the opening really runs. It still sends its HEAD,
    // but the ranged GETs are all answered from the folder.
    auto again = second.open("s3://lake/a.bundle", nullptr);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->directory->get_file_handle("seg"));
    EXPECT_EQ(env.fake.count("HEAD"), 1u);
    EXPECT_EQ(env.fake.ranged_gets(), 0u);  // the footer too is kept in the folder

    // With the disk cache off the RAM cache stands in front of the source, unless its
    // capacity is 0.
    ScopedEnv off("TANTIVY_DISABLE_TMP_CACHE", "yes");
    auto ram = open_bundle_source("s3://lake/a.bundle", nullptr);
    ASSERT_TRUE(ram && *ram);
    auto* dir = dynamic_cast<BundleDirectory*>((**ram).get());
    ASSERT_NE(dir, nullptr);
    // The capacity depends on the environment the process runs with, so the expected kind of
    // source is worked out here instead of fixed.
    const bool ram_on = ram_cache::ByteRangeCache::global()->config().capacity_bytes != 0;
    EXPECT_EQ(dir->source()->debug().starts_with("CachingByteSource { source_id: \"s3://lake/a.bundle#"), ram_on);
}

// The RAM cache outlives dropped indexes, so its blocks must never stand for a rewritten object.
TEST(OpenBundle, RewrittenObjectReadsAnewThroughTheRamCache) {
    Env env;
    ScopedEnv off("TANTIVY_DISABLE_TMP_CACHE", "1");
    if (ram_cache::ByteRangeCache::global()->config().capacity_bytes == 0) GTEST_SKIP() << "RAM cache off";
    IndexCache cache;
    for (const char* m : {"{\"m\":1}", "{\"m\":2}"}) {  // the same length: only the bytes differ
        env.fake.put("lake", "r.bundle", text(make_bundle({{"meta.json", m}})));
        // Without the drop the next opening would return the kept index and never look at the
        // rewritten object.
        cache.drop_location("s3://lake/r.bundle");
        EXPECT_EQ(meta(cache.open("s3://lake/r.bundle", nullptr)), m);
    }
}

TEST(IndexCache, KeysAndSharing) {
    Env env;
    auto folder = env.index_folder("idx");
    fs::create_directory_symlink(folder, env.tmp / "link");
    IndexCache cache;
    auto a = cache.open(folder.string(), nullptr);
    ASSERT_TRUE(a) << a.error().to_string();
    // The current folder belongs to the whole process. No ASSERT stands between changing it and
    // restoring it, because a failed one would leave the test with the wrong folder set.
    auto cwd = fs::current_path();
    fs::current_path(env.tmp.path());
    auto b = cache.open("idx", nullptr);
    // The link is resolved before the two dots are applied: link leads to idx, its parent is the
    // temporary folder, and idx below that is the same folder again.
    auto c = cache.open("./link/../idx//", nullptr);
    fs::current_path(cwd);
    auto d = cache.open((env.tmp / "link").string(), nullptr);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(a->get(), c->get());
    EXPECT_EQ(a->get(), d->get());
    EXPECT_EQ(cache.size(), 1u);

    // S3: without settings, with settings, and the same settings again.
    env.fake.put("lake", "a.bundle", text(make_bundle({{"meta.json", "{}"}})));
    auto s1 = cache.open("s3://lake/a.bundle", nullptr);
    auto cfg = env.settings();
    auto s2 = cache.open("s3://lake/a.bundle", &cfg);
    auto s3 = cache.open("s3://lake/a.bundle", &cfg);
    auto other = env.settings("k2");
    auto s4 = cache.open("s3://lake/a.bundle", &other);
    ASSERT_TRUE(s1 && s2 && s3 && s4);
    EXPECT_NE(s1->get(), s2->get());
    EXPECT_EQ(s2->get(), s3->get());
    EXPECT_NE(s2->get(), s4->get());
    // One folder, the S3 location without settings, and one entry for each of the two key ids: 1 +
    // 1 + 2 = 4.
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(*cache_key("s3://lake/a.bundle", &cfg), "s3://lake/a.bundle_cred_" + settings_fingerprint(cfg));
    EXPECT_EQ(*cache_key("s3://lake/a.bundle", nullptr), "s3://lake/a.bundle");
    EXPECT_EQ(*cache_key(folder.string(), &cfg), fs::canonical(folder).string());  // settings count for S3 only
    // Fields are told apart by their lengths, and absent from empty.
    s3_source::S3Config x{"ab", "c", std::nullopt, "r", std::nullopt, std::nullopt, std::nullopt};
    s3_source::S3Config y{"a", "bc", std::nullopt, "r", std::nullopt, std::nullopt, std::nullopt};
    s3_source::S3Config z{"ab", "c", std::string(""), "r", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_NE(settings_fingerprint(x), settings_fingerprint(y));
    EXPECT_NE(settings_fingerprint(x), settings_fingerprint(z));
    EXPECT_EQ(settings_fingerprint(x).size(), 64u);

    // Dropping removes the plain key, every "_cred_" key and the cache folder.
    auto folder_of = cache::bundle_cache_folder("s3://lake/a.bundle");
    ASSERT_TRUE(fs::exists(folder_of));
    cache.drop_location("s3://lake/a.bundle");
    // The three S3 entries are gone and the folder's entry remains.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(fs::exists(folder_of));
    EXPECT_TRUE((*s2)->directory->atomic_read("meta.json"));  // holders keep their index
    // None of these locations has an entry, and the last is not even valid UTF-8. Dropping them is
    // quiet and leaves the size alone.
    cache.drop_location("s3://lake/never-opened.bundle");
    cache.drop_location((env.tmp / "gone").string());
    cache.drop_location("\xFF");
    EXPECT_EQ(cache.size(), 1u);
    // The link resolves to the canonical folder, so dropping through it removes the entry made
    // under the folder's own path.
    cache.drop_location((env.tmp / "link").string());
    EXPECT_EQ(cache.size(), 0u);
}

TEST(IndexCache, FailuresAreNotKept) {
    Env env;
    IndexCache cache;
    auto missing = cache.open((env.tmp / "missing").string(), nullptr);
    ASSERT_FALSE(missing);
    // The fixed text takes 58 characters, so 60 reach just into the path. The rest of the message
    // is left out of the comparison.
    EXPECT_EQ(
        missing.error().to_string().substr(0, 60),
        ("An invalid argument was passed: 'cannot canonicalize path " + (env.tmp / "missing").string()).substr(0, 60));
    EXPECT_EQ(cache.size(), 0u);
    auto bad = cache.open("\xFF\xFE", nullptr);
    // Each bad byte is replaced by its own U+FFFD, so two bytes give two replacement characters.
    EXPECT_EQ(bad.error().message, "path contains invalid UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD");

    fs::create_directory(env.tmp / "empty");
    auto no_meta = cache.open((env.tmp / "empty").string(), nullptr);
    ASSERT_FALSE(no_meta);
    EXPECT_EQ(no_meta.error().message, "index open failed: File does not exist: \"meta.json\"");
    EXPECT_EQ(cache.size(), 0u);
    write_file(env.tmp / "empty" / "meta.json", bytes("{}"));
    // The same folder opens once its meta.json exists, which shows that the earlier failure was
    // not remembered.
    EXPECT_EQ(meta(cache.open((env.tmp / "empty").string(), nullptr)), "{}");

    write_file(env.tmp / "small.bundle", Bytes(100, 'x'));
    auto small = cache.open((env.tmp / "small.bundle").string(), nullptr);
    EXPECT_EQ(
        small.error().message,
        "index open failed: An invalid argument was passed: 'bundle open error: bundle too small (100 bytes), need "
        "at least 65536 for footer'");
}

TEST(IndexCache, EvictsTheLeastRecentlyUsed) {
    Env env;
    IndexCache cache;
    std::vector<std::string> locations;
    // One more than the 256 entries the cache holds, so the last opening has to evict.
    for (int i = 0; i < 257; ++i) locations.push_back(env.index_folder("i" + std::to_string(i)).string());
    auto held = cache.open(locations[0], nullptr);
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(cache.open(locations[i], nullptr));
    ASSERT_TRUE(cache.open(locations[0], nullptr));  // i0 used again: i1 is now the oldest
    EXPECT_EQ(cache.size(), 256u);
    ASSERT_TRUE(cache.open(locations[256], nullptr));  // the count includes the entry being opened
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.contains(fs::canonical(locations[1]).string()));
    EXPECT_TRUE(cache.contains(fs::canonical(locations[0]).string()));
    EXPECT_TRUE((*held)->directory);

    // A failing opening of a full cache still evicts one, and its own entry goes.
    fs::create_directory(env.tmp / "broken");
    ASSERT_FALSE(cache.open((env.tmp / "broken").string(), nullptr));
    // The new entry first pushes out an old one, 256 - 1 + 1, and is then removed because the
    // opening failed, which leaves 255.
    EXPECT_EQ(cache.size(), 255u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

// Overlapping openings of one location must share a single run. The latency keeps that run going
// long enough for the others to arrive.
TEST(IndexCache, ConcurrentFirstOpeningsShareOneIndex) {
    Env env;
    env.fake.put("lake", "slow.bundle", text(make_bundle({{"meta.json", "{}"}})));
    env.fake.set_latency_ms(100);
    IndexCache cache;
    // Openings that start while the first one runs wait for it; later ones find it in the cache.
    std::vector<OpenedIndexPtr> got(8);
    {
        // The latch is declared before the threads, and jthread joins when the block ends, so it
        // outlives its waiters. After the block the results can be read without a lock.
        std::latch start(8);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread writes only its own element, and the vector is never resized, so no
                // lock is needed.
                if (auto r = cache.open("s3://lake/slow.bundle", nullptr)) got[i] = *r;
            });
    }
    for (const auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_EQ(g.get(), got[0].get());
    }
    EXPECT_EQ(env.fake.count("HEAD"), 1u);

    // Clearing while an opening runs does not disturb it: it gives its index, which the cache no
    // longer holds.
    cache.clear();
    // The result needs some value before the thread assigns it. An error is used, so an opening
    // that never ran would fail the check below.
    fts::LibResult<OpenedIndexPtr> during = fts::invalid_argument("not opened");
    std::thread opener([&] { during = cache.open("s3://lake/slow.bundle", nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // the client's connect timeout
    // The first opening already counted one HEAD, so a second one shows that the new opening is
    // under way. The deadline keeps a stuck opening from holding this loop forever.
    while (env.fake.count("HEAD") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cache.clear();
    opener.join();
    ASSERT_TRUE(during) << during.error().to_string();
    // The first clear removed the old index, so this opening built a new one, although got still
    // holds the old.
    EXPECT_NE(during->get(), got[0].get());
    EXPECT_EQ(cache.size(), 0u);
}
