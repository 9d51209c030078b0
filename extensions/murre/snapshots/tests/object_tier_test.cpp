// The object tier on local directories, driven through qm-harness murre-snapshot: uploads,
// the durability frontier, verified downloads that fall back to a twin copy, crashes between
// the upload's objects, and installs of downloaded snapshots.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace object_tier_test {

namespace stdfs = std::filesystem;
using snapshot_test::DigestLine;
using snapshot_test::Harness;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;

// Runs the harness as separate commands on local directories and judges them by exit status,
// printed lines and the files left behind. The fixture first exports one snapshot at index 42 and
// one at 41; each test then uploads under a root of its own and goes on to repeat, damage, crash
// or download. Tests compare the ok line of the export with the line that upload and download
// print first. The number of files in the durability directory shows whether a step added a
// record.
std::string Expect(const RunResult& run, int status = 0) {
    // A wrong status is recorded but does not end the test, so the output is returned either way
    // and the caller's checks still run.
    EXPECT_EQ(run.status, status) << run.out;
    return run.out;
}

std::string FirstLine(const std::string& out) {
    // Without a newline, find gives npos and the whole text comes back.
    return out.substr(0, out.find('\n'));
}

// The export's "ok,<index>,<checksum>" line.
std::string OkLine(const std::string& out) {
    const auto at = out.find("ok,");
    return at == std::string::npos ? "" : FirstLine(out.substr(at));
}

bool Says(const RunResult& run, const std::string& text) {
    return run.out.find(text) != std::string::npos;
}

// A root without a durability directory counts as 0, because the iterator would throw on a missing
// path. Adding the bool counts regular files and leaves subdirectories out.
std::size_t Records(const std::string& root) {
    std::size_t n = 0;
    if (!stdfs::exists(root + "/durability")) return 0;
    for (auto& entry : stdfs::directory_iterator(root + "/durability")) n += entry.is_regular_file();
    return n;
}

// Changes one bit in place and keeps the file size, so it takes a check of the content to notice
// it. In a file of 3001 bytes the byte at offset 1500 changes, for example from 0x41 to 0x40.
void FlipMiddleByte(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = stdfs::file_size(path);
    f.seekg(size / 2);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 1);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing, so go back to the same offset.
    f.seekp(size / 2);
    f.write(&c, 1);
}

// Takes the first entry the directory iteration gives, in no fixed order, so it suits a prefix
// that holds one uploaded snapshot.
std::string PackageOf(const std::string& prefix) {
    for (auto& entry : stdfs::directory_iterator(prefix + "/objects")) {
        return entry.path().string() + "/murre-snapshot-package.enc";
    }
    return "";
}

class ObjectTier : public ::testing::Test {
   protected:
    ScratchDir t;
    std::string ok42, ok41, digest;
    void SetUp() override {
        // The two exports come from separate databases with the same identity, so they differ in
        // index and content but can still meet at one root.
        ok42 = OkLine(Expect(Harness(
            {"open", t / "a.db", "fixture", "g1", "c1", "7", "42", "3", "100", "export", t / "x", "g1", "c1", "7"})));
        digest = DigestLine(Expect(Harness({"open", t / "a.db", "digest", "g1"})), "g1");
        ok41 = OkLine(Expect(Harness(
            {"open", t / "b.db", "fixture", "g1", "c1", "7", "41", "3", "50", "export", t / "x41", "g1", "c1", "7"})));
    }
    // Root("r") ends in os/r/g1/c1/7. Upload wants the identity as path components in this order,
    // as the refusals in the first test show.
    std::string Root(const std::string& name) { return t / ("os/" + name + "/g1/c1/7"); }
};

TEST_F(ObjectTier, UploadsAreIdempotentAndTheFrontierOnlyMovesForward) {
    const auto p = Root("r");
    EXPECT_EQ(FirstLine(Expect(Harness({"upload", t / "x", p, "g1", "c1", "7", "key=k"}))), ok42);
    EXPECT_EQ(FirstLine(Expect(Harness({"upload", t / "x", p, "g1", "c1", "7", "key=k"}))), ok42);
    EXPECT_EQ(Records(p), 1u);
    // The objects go to a prefix of their own while root= points at p, so it is the frontier at 42
    // that refuses 41 and not an object already in place.
    auto run = Harness({"upload", t / "x41", Root("other"), "g1", "c1", "7", "key=k", "root=" + p});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Says(run, "DuckDB snapshot durability frontier cannot regress from index 42 to 41")) << run.out;
    EXPECT_EQ(Records(p), 1u);
    // Another snapshot under the same object prefix meets the manifest already there.
    run = Harness({"upload", t / "x41", p, "g1", "c1", "7", "key=k"});
    EXPECT_TRUE(Says(run, "snapshot object key already exists with different content")) << run.out;
    struct Case {
        std::string prefix;
        std::string text;
    };
    // The first prefix has the right parts in the wrong order; the second runs g1 and c1 together
    // into one component.
    const Case refusals[] = {
        {t / "os/r/7/c1/g1", "as ordered path components"},
        {t / "os/r/g1c1/7", "as ordered path components"},
    };
    for (auto& c : refusals) {
        run = Harness({"upload", t / "x", c.prefix, "g1", "c1", "7", "key=k"});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Says(run, c.text)) << c.prefix << ": " << run.out;
    }
    // A key made of line breaks alone counts as empty.
    run = Harness({"upload", t / "x", p, "g1", "c1", "7", "key=\r\n"});
    EXPECT_TRUE(Says(run, "DuckDB Raft log encryption key must not be empty")) << run.out;
    // A key with trailing line breaks is the same key.
    EXPECT_EQ(FirstLine(Expect(Harness({"download", p, t / "dl", "g1", "c1", "7", "key=k\r\n"}))), ok42);
    // The swap and the digest share one harness call: the restored database must give the digest
    // that SetUp took from a.db.
    EXPECT_EQ(DigestLine(Expect(Harness({"object-swap", p, t / "w", t / "n.db", "g1", "c1", "7", "key=k", "open",
                                         t / "n.db", "digest", "g1"})),
                         "g1"),
              digest);
    EXPECT_FALSE(stdfs::exists(t / "w"));
    // The directory dl is there from the download above, so even the right key does not help.
    run = Harness({"download", p, t / "dl", "g1", "c1", "7", "key=k"});
    EXPECT_TRUE(Says(run, "DuckDB snapshot object download target already exists")) << run.out;
}

TEST_F(ObjectTier, ADamagedNewestCopyFallsBackToItsTwinAndNeverToAnOlderSnapshot) {
    const auto p = Root("t");
    // Two copies of 42 under child prefixes, sharing the durability root.
    Expect(Harness({"upload", t / "x", p + "/a", "g1", "c1", "7", "key=k", "root=" + p}));
    Expect(Harness({"upload", t / "x", p + "/b", "g1", "c1", "7", "key=k", "root=" + p}));
    EXPECT_EQ(Records(p), 1u);
    auto out = Expect(Harness({"candidates", p, "g1", "c1", "7"}));
    // Matching at position 0 makes b the first candidate. It is the copy damaged next, so the
    // download has to get past its first choice.
    EXPECT_EQ(out.rfind("candidate " + p + "/b 42 3 ", 0), 0u) << out;
    FlipMiddleByte(PackageOf(p + "/b"));
    EXPECT_EQ(FirstLine(Expect(Harness({"download", p, t / "dl", "g1", "c1", "7", "key=k"}))), ok42);

    // 41 uploaded first, then 42 moves the frontier; with 42 damaged nothing installs.
    const auto q = Root("u");
    Expect(Harness({"upload", t / "x41", q + "/old", "g1", "c1", "7", "key=k", "root=" + q}));
    Expect(Harness({"upload", t / "x", q + "/new", "g1", "c1", "7", "key=k", "root=" + q}));
    EXPECT_EQ(Records(q), 1u);
    FlipMiddleByte(PackageOf(q + "/new"));
    auto run = Harness({"download", q, t / "dl2", "g1", "c1", "7", "key=k"});
    EXPECT_EQ(run.status, 1);
    // The undamaged 41 is still under old, but it lies behind the frontier, so the download has to
    // fail instead of handing it out.
    EXPECT_TRUE(Says(run, "DuckDB snapshot durability frontier has no fully verified snapshot: ")) << run.out;
    EXPECT_FALSE(stdfs::exists(t / "dl2"));

    // Records but no manifest anywhere.
    const auto e = Root("e");
    stdfs::create_directories(e + "/durability");
    stdfs::copy(q + "/durability", e + "/durability", stdfs::copy_options::recursive);
    run = Harness({"download", e, t / "dl3", "g1", "c1", "7", "key=k"});
    EXPECT_TRUE(Says(run, "DuckDB snapshot object prefix has no verified snapshot manifests")) << run.out;
    // Here there are no records either, which gives a different refusal from records without a
    // manifest.
    run = Harness({"download", Root("none"), t / "dl3", "g1", "c1", "7", "key=k"});
    EXPECT_TRUE(Says(run, "DuckDB snapshot object prefix has no durability frontier")) << run.out;
}

TEST_F(ObjectTier, AnUploadStoppedBetweenItsObjectsCompletesOnTheRetry) {
    for (auto* point : {"upload-after-package", "upload-after-manifest"}) {
        const auto p = Root(point);
        EXPECT_EQ(Harness({std::string("crash-at=") + point, "upload", t / "x", p, "g1", "c1", "7", "key=k"}).status,
                  137)
            << point;
        // At both crash points there is no record yet: it comes after the package and the
        // manifest, so a download finds no frontier rather than half an upload.
        EXPECT_EQ(Records(p), 0u) << point;
        EXPECT_TRUE(Says(Harness({"download", p, t / "d", "g1", "c1", "7", "key=k"}),
                         "DuckDB snapshot object prefix has no durability frontier"));
        EXPECT_EQ(FirstLine(Expect(Harness({"upload", t / "x", p, "g1", "c1", "7", "key=k"}))), ok42) << point;
        EXPECT_EQ(Records(p), 1u) << point;
    }
}

TEST_F(ObjectTier, TwoConcurrentUploadsOfOneSnapshotBothSucceed) {
    const auto p = Root("c");
    // Each thread writes its own result and both are read after the joins, so no lock is needed.
    RunResult a, b;
    std::thread first([&] { a = Harness({"upload", t / "x", p, "g1", "c1", "7", "key=k"}); });
    std::thread second([&] { b = Harness({"upload", t / "x", p, "g1", "c1", "7", "key=k"}); });
    first.join();
    second.join();
    EXPECT_EQ(FirstLine(Expect(a)), ok42);
    EXPECT_EQ(FirstLine(Expect(b)), ok42);
    EXPECT_EQ(Records(p), 1u);
    EXPECT_EQ(FirstLine(Expect(Harness({"download", p, t / "dl", "g1", "c1", "7", "key=k"}))), ok42);
}

}  // namespace object_tier_test
