// The object tier on an S3 bucket: the loopback S3 server runs in this process, qm-harness
// reaches it through the standard environment settings. Uploads, downloads, listings and
// retention over the store, a store that lies or fails, and keys that try to leave their prefix.
#include <gtest/gtest.h>

#include "common/s3/testing/clean_env.hpp"
#include "common/s3/testing/s3_fake.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace object_tier_s3_test {

namespace stdfs = std::filesystem;
using qm::s3::testing::S3Fake;
using snapshot_test::DigestLine;
using snapshot_test::Harness;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;

// Run() searches the output of every harness call for this value, so a message that prints the
// credential fails the test.
constexpr const char* kSecret = "s3cr3t-never-shown";

// An empty text is found in any output, so a fault case with "" as its text checks the exit status
// alone.
bool Has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// Returns the text from the first match up to the end of its line, or "" without a match. On a
// last line with no newline the huge count is clipped by substr to the end of the output.
std::string LineStarting(const std::string& out, const std::string& start) {
    const auto at = out.find(start);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The artifact checksum of an "ok,<index>,<checksum>" line.
std::string ChecksumOf(const std::string& ok) {
    return ok.substr(ok.rfind(',') + 1);
}

// The buffer holds 20 digits, enough for any 64-bit index, and the terminating zero. The key has
// no bucket, since the fake store takes that separately: root "r" and index 42 give
// r/durability/00000000000000000042_<checksum>.bin.
std::string RecordKey(const std::string& root, std::uint64_t index, const std::string& checksum) {
    char number[21];
    std::snprintf(number, sizeof(number), "%020llu", static_cast<unsigned long long>(index));
    return root + "/durability/" + number + "_" + checksum + ".bin";
}

// Members are destroyed in reverse order, so the server goes away before the environment and the
// scratch directory.
class S3ObjectTier : public ::testing::Test {
   protected:
    ScratchDir t;
    qm::s3::testing::CleanAwsEnv env;
    S3Fake fake;
    std::string ok42, ok41, digest;

    // The environment must be set before the first Run(), because the harness finds the server
    // through it. Two exports are then made from separate databases: index 42 in t/x and index 41
    // in t/x41, so tests have a newer and an older snapshot of one scope.
    void SetUp() override {
        env.set("AWS_ENDPOINT_URL", fake.endpoint().c_str());
        env.set("AWS_ACCESS_KEY_ID", "AKIDSNAPSHOTS");
        env.set("AWS_SECRET_ACCESS_KEY", kSecret);
        env.set("AWS_REGION", "us-east-1");
        ok42 = LineStarting(
            Run({"open", t / "a.db", "fixture", "g1", "c1", "7", "42", "3", "100", "export", t / "x", "g1", "c1", "7"}),
            "ok,");
        // Kept to compare with the database that object-swap installs later.
        digest = DigestLine(Run({"open", t / "a.db", "digest", "g1"}), "g1");
        ok41 = LineStarting(Run({"open", t / "b.db", "fixture", "g1", "c1", "7", "41", "3", "50", "export", t / "x41",
                                 "g1", "c1", "7"}),
                            "ok,");
        // An empty line would equal the empty result of a failed upload and let later comparisons
        // pass. A fatal failure here also keeps the test body from running.
        ASSERT_NE(ok42, "");
        ASSERT_NE(ok41, "");
    }

    // Checks the exit status without stopping the test, so the caller still gets the output to
    // examine.
    std::string Run(const std::vector<std::string>& args, int status = 0) {
        const auto run = Harness(args);
        EXPECT_EQ(run.status, status) << run.out;
        EXPECT_FALSE(Has(run.out, kSecret)) << run.out;
        return run.out;
    }
    // The expected status comes before the directory here, but last in Download(). The default
    // directory is the export at index 42.
    std::string Upload(const std::string& prefix, int status = 0, const std::string& dir = "x") {
        return Run({"upload", t / dir, prefix, "g1", "c1", "7", "key=k"}, status);
    }
    std::string Download(const std::string& prefix, const std::string& dir, int status = 0) {
        return Run({"download", prefix, t / dir, "g1", "c1", "7", "key=k"}, status);
    }
};

TEST_F(S3ObjectTier, UploadsDownloadsAndInstallsThroughTheBucket) {
    const std::string p = "s3://snap/os/g1/c1/7";
    EXPECT_EQ(LineStarting(Upload(p), "ok,"), ok42);
    // Repeating an upload must succeed with the same result, although the package key is
    // write-once.
    EXPECT_EQ(LineStarting(Upload(p), "ok,"), ok42);
    const auto checksum = ChecksumOf(ok42);
    EXPECT_TRUE(fake.object("snap", "os/g1/c1/7/murre-snapshot-object-manifest.bin"));
    EXPECT_TRUE(fake.object("snap", "os/g1/c1/7/objects/" + checksum + "/murre-snapshot-package.enc"));
    EXPECT_TRUE(fake.object("snap", RecordKey("os/g1/c1/7", 42, checksum)));
    // The key id in each signature is the one set in SetUp(), which shows that the harness took
    // its credentials from the environment.
    for (auto& request : fake.requests()) {
        EXPECT_NE(request.authorization.find("Credential=AKIDSNAPSHOTS/"), std::string::npos) << request.path;
    }
    // The whole output is compared, so the second upload must not have added another record.
    EXPECT_EQ(Run({"frontier", p}), "record 42 " + checksum + "\n");
    // The fields after the prefix are index 42, term 3 and the artifact checksum.
    EXPECT_EQ(LineStarting(Run({"candidates", p, "g1", "c1", "7"}), "candidate "),
              "candidate " + p + " 42 3 " + checksum);

    EXPECT_EQ(LineStarting(Download(p, "dl"), "ok,"), ok42);
    // An older snapshot may not move the frontier back, nor leave a record.
    EXPECT_TRUE(Has(Run({"upload", t / "x41", "s3://snap/os/old/g1/c1/7", "g1", "c1", "7", "key=k", "root=" + p}, 1),
                    "DuckDB snapshot durability frontier cannot regress from index 42 to 41"));
    // Still the same single record, so the refusal came before anything was written to the
    // frontier.
    EXPECT_EQ(Run({"frontier", p}), "record 42 " + checksum + "\n");

    // Downloads into dl2 and installs from there into a new database. The digest must equal that
    // of the source database, and the download directory must be gone afterwards.
    EXPECT_EQ(LineStarting(Run({"object-swap", p, t / "dl2", t / "n/new.db", "g1", "c1", "7", "key=k"}), "ok,"), ok42);
    EXPECT_EQ(DigestLine(Run({"open", t / "n/new.db", "digest", "g1"}), "g1"), digest);
    EXPECT_FALSE(stdfs::exists(t / "dl2"));

    // A newer upload under a shared durability root prunes the older record.
    const std::string q = "s3://snap/os/q/g1/c1/7";
    // The two uploads use sibling prefixes /a and /b but one durability root, so 42 replaces 41 in
    // the shared frontier.
    Run({"upload", t / "x41", q + "/a", "g1", "c1", "7", "key=k", "root=" + q});
    EXPECT_EQ(Run({"frontier", q}), "record 41 " + ChecksumOf(ok41) + "\n");
    Run({"upload", t / "x", q + "/b", "g1", "c1", "7", "key=k", "root=" + q});
    EXPECT_EQ(Run({"frontier", q}), "record 42 " + checksum + "\n");
}

TEST_F(S3ObjectTier, RetentionKeepsTheNewestScheduledUploadsInTheBucket) {
    const std::string p = "s3://snap/os/s/g1/c1/7";
    const auto out = Run({"open", t / "a.db", "schedule-export", t / "work", p, "g1", "c1", "7", "key=k",
                          "interval=100", "retention=2", "wait-schedule", "dr_schedule_1", "4", "30000", "stop",
                          "dr_schedule_1", "10000", "dr-status"});
    EXPECT_NE(LineStarting(out, "ready,").find(",ok,42,"), std::string::npos) << out;
    const auto candidates = Run({"candidates", p, "g1", "c1", "7"});
    std::size_t kept = 0;
    // Each round starts one character past the last match; without that step the same candidate
    // would be found forever.
    for (std::size_t at = 0; (at = candidates.find("candidate " + p + "/scheduled_", at)) != std::string::npos; at++) {
        kept++;
    }
    EXPECT_EQ(kept, 2u) << candidates;
    // The deletes show that older uploads were really removed, so the two that remain are not
    // simply all that were made.
    EXPECT_GE(fake.count("DELETE"), 3u);
    EXPECT_TRUE(Has(out, "dr_schedule_retention_failures=0")) << out;
}

// Each fault scripted on the store ends the download with the first error of a failing read
// and no artifact directory, or, where the client's retries outlast it, with the snapshot.
TEST_F(S3ObjectTier, ALyingOrFailingStoreInstallsNothing) {
    const std::string p = "s3://snap/os/f/g1/c1/7";
    Upload(p);
    const auto checksum = ChecksumOf(ok42);
    const auto package_key = "os/f/g1/c1/7/objects/" + checksum + "/murre-snapshot-package.enc";
    // A copy of the intact package, from which the damaged versions are made and which is put back
    // at the end.
    const auto package = *fake.object("snap", package_key);
    using Kind = S3Fake::FaultKind;
    // The fault answers the given number of matching requests. Three broken answers in a row end a
    // read, while one or two are outlasted by the client's retries. A single Short answer is
    // enough to fail, so retries do not cover it. With "" as the key the frontier listing is hit
    // first, which is why those errors speak of the listing.
    struct Case {
        const char* name;
        const char* keys;  // "" for any request
        S3Fake::Fault fault;
        int times;
        int status;
        const char* text;
    } cases[] = {
        {"500 outlasting the retries",
         "",
         {.kind = Kind::Status, .method = "GET", .status = 500},
         3,
         1,
         "failed: service error (HTTP 500"},
        {"500 then an answer",
         "",
         {.kind = Kind::Status, .method = "GET", .status = 503, .code = "SlowDown"},
         2,
         0,
         ""},
        {"a listing cut off",
         "",
         {.kind = Kind::Truncate, .method = "GET", .bytes = 40},
         3,
         1,
         "DuckDB snapshot durability frontier listing failed: DuckDB snapshot object store listing of"},
        {"a short listing",
         "",
         {.kind = Kind::Short, .method = "GET", .bytes = 40},
         1,
         1,
         "DuckDB snapshot durability frontier listing failed"},
        {"a package broken off",
         ".enc",
         {.kind = Kind::Truncate, .method = "GET", .bytes = 4096},
         3,
         1,
         "DuckDB snapshot durability frontier has no fully verified snapshot: DuckDB snapshot object store read of"},
        {"a package broken off once", ".enc", {.kind = Kind::Truncate, .method = "GET", .bytes = 4096}, 1, 0, ""},
        {"a short package",
         ".enc",
         {.kind = Kind::Short, .method = "GET", .bytes = 4096},
         1,
         1,
         "DuckDB snapshot durability frontier has no fully verified snapshot:"},
        {"a short manifest",
         "manifest.bin",
         {.kind = Kind::Short, .method = "GET", .bytes = 30},
         1,
         1,
         "DuckDB snapshot"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script_for_keys(c.keys, c.fault, c.times);
        // A fresh directory for each case, so one left by an earlier successful download cannot
        // spoil the check that a failure leaves none.
        const auto dir = "dl" + std::to_string(n++);
        const auto out = Download(p, dir, c.status);
        EXPECT_TRUE(Has(out, c.text)) << out;
        if (c.status != 0) {
            EXPECT_FALSE(stdfs::exists(t / dir));
        }
    }

    // Wrong bytes under the package key: refused after the whole package is read, nothing kept.
    auto flipped = package;
    // One bit changes and the size does not, so only a check of the content can notice.
    flipped[flipped.size() / 2] ^= 1;
    fake.put("snap", package_key, flipped);
    auto out = Download(p, "dl-flipped", 1);
    EXPECT_TRUE(Has(out, "DuckDB snapshot durability frontier has no fully verified snapshot:")) << out;
    EXPECT_FALSE(stdfs::exists(t / "dl-flipped"));
    // A package cut short at rest.
    fake.put("snap", package_key, package.substr(0, package.size() / 3));
    // Here the store answers correctly with a third of the package, so there is no transport error
    // and the check of the content has to refuse it.
    out = Download(p, "dl-cut", 1);
    EXPECT_TRUE(Has(out, "DuckDB snapshot durability frontier has no fully verified snapshot:")) << out;
    EXPECT_FALSE(stdfs::exists(t / "dl-cut"));
    // Another snapshot's package under this checksum.
    Upload("s3://snap/os/other/g1/c1/7", 0, "x41");
    // This package is intact and belongs to the same scope, but to index 41. Only comparing it
    // with the checksum it is stored under, or with the expected snapshot, gives it away.
    fake.put("snap", package_key,
             *fake.object("snap", "os/other/g1/c1/7/objects/" + ChecksumOf(ok41) + "/murre-snapshot-package.enc"));
    out = Download(p, "dl-other", 1);
    EXPECT_TRUE(Has(out, "DuckDB snapshot durability frontier has no fully verified snapshot:")) << out;
    EXPECT_FALSE(stdfs::exists(t / "dl-other"));
    // A different package already under the write-once key is not overwritten.
    out = Upload(p, 1);
    EXPECT_TRUE(Has(out, "diverged") || Has(out, "already exists with different content")) << out;
    // The later downloads from this prefix need the real package again.
    fake.put("snap", package_key, package);

    // Slow answers are only slow.
    fake.set_latency_ms(150);
    EXPECT_EQ(LineStarting(Download(p, "dl-slow"), "ok,"), ok42);
    fake.set_latency_ms(0);

    // An upload whose writes fail leaves no durability record, and a rerun completes it.
    const std::string u = "s3://snap/os/u/g1/c1/7";
    // Three failures use up the retries of a single write, so the upload stops there.
    fake.script({.kind = Kind::Status, .method = "PUT", .status = 500}, 3);
    out = Upload(u, 1);
    EXPECT_TRUE(Has(out, "DuckDB snapshot object store write of s3://snap/os/u/g1/c1/7/")) << out;
    // A record here would announce a snapshot whose objects were not all stored.
    EXPECT_FALSE(fake.object("snap", RecordKey("os/u/g1/c1/7", 42, checksum)));
    EXPECT_EQ(LineStarting(Upload(u), "ok,"), ok42);
}

TEST_F(S3ObjectTier, KeysStayInsideTheirPrefix) {
    // Climbing out of the scope is refused before the store is touched.
    for (const char* prefix :
         {"s3://snap/os/g1/c1/7/../../../g2/c2/9", "s3://snap/os/g1/../g1/c1/7", "s3://snap/os/g1/c1/7/./x"}) {
        // Each of these prefixes holds g1, c1 and 7 in order, so the component rule alone would
        // let it pass. The second even resolves to a place inside the scope and is still refused.
        SCOPED_TRACE(prefix);
        // Clears earlier requests, so the PUT count below belongs to this upload alone.
        fake.reset_counts();
        const auto out = Upload(prefix, 1);
        EXPECT_TRUE(Has(out, "'..'") || Has(out, "'.' or '..'")) << out;
        EXPECT_EQ(fake.count("PUT"), 0u);
    }
    // Escapes and quotes are a key's own characters, stored as written and read back.
    for (const std::string& child : std::vector<std::string>{"%2F..%2Fx", "it's \"quoted\"", "a%20b+c"}) {
        // If "%2F..%2Fx" were decoded it would turn into "/../x" and climb. The plus sign and %20
        // must likewise not become spaces.
        SCOPED_TRACE(child);
        const auto prefix = "s3://snap/os/e/g1/c1/7/" + child;
        EXPECT_EQ(LineStarting(Upload(prefix), "ok,"), ok42);
        EXPECT_TRUE(fake.object("snap", "os/e/g1/c1/7/" + child + "/murre-snapshot-object-manifest.bin"));
        // The lengths 9, 13 and 7 differ, so each child gets its own download directory.
        EXPECT_EQ(LineStarting(Download(prefix, "dl-" + std::to_string(child.size())), "ok,"), ok42);
    }
    EXPECT_FALSE(fake.object("snap", "x/murre-snapshot-object-manifest.bin"));

    // Another scope's prefix: refused, and its objects never vouch for this scope.
    Upload("s3://snap/os/g1/c1/7");
    EXPECT_TRUE(Has(Download("s3://snap/os/g2/c1/7", "dl-g2", 1), "as ordered path components"));
    // The path satisfies the scope g2, c2, 9, but the copied manifest still names g1, c1, 7. The
    // ids inside the manifest decide, not the place where it lies.
    fake.put("snap", "os/g2/c2/9/murre-snapshot-object-manifest.bin",
             *fake.object("snap", "os/g1/c1/7/murre-snapshot-object-manifest.bin"));
    EXPECT_TRUE(Has(Run({"candidates", "s3://snap/os/g2/c2/9", "g2", "c2", "9"}, 1), "target identity mismatch"));
    // A listing naming ".." as a child does not reach the parent's manifest.
    fake.put("snap", "os/g1/c1/7/sub/../murre-snapshot-object-manifest.bin", "x");
    // The parent holds a valid manifest for this very scope, so following ".." would print a
    // candidate and succeed. Exit status 1 shows that it was not reached.
    const auto candidates = Run({"candidates", "s3://snap/os/g1/c1/7/sub", "g1", "c1", "7"}, 1);
    EXPECT_TRUE(Has(candidates, "no verified snapshot manifests")) << candidates;

    // The prefix contains the right ids, so it is the scheme that gets refused.
    EXPECT_TRUE(
        Has(Upload("az://snap/os/g1/c1/7", 1), "DuckDB snapshot object store does not support az:// in this build"));
}

}  // namespace object_tier_s3_test
