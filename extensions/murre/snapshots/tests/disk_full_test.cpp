// Writes that run out of room: swaps, seeds and uploads under a file size limit fail with the
// old state intact and no half-written name left, and go through once the room is back.
#include <gtest/gtest.h>

#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace disk_full_test {

namespace stdfs = std::filesystem;
using snapshot_test::DigestLine;
using snapshot_test::Harness;
using snapshot_test::RunQuoted;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;

// The harness with every file it writes limited to `kib` KiB: a write past it fails (EFBIG)
// as on a full disk.
RunResult Limited(int kib, const std::vector<std::string>& args) {
    std::vector<std::string> shell = {"sh", "-c",
                                      "trap '' XFSZ; ulimit -f " + std::to_string(kib) + "; exec \"$0\" \"$@\"",
                                      QM_HARNESS, "murre-snapshot"};
    shell.insert(shell.end(), args.begin(), args.end());
    return RunQuoted(shell);
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (!stdfs::exists(dir)) return out;
    for (auto& e : stdfs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DiskFull, FailedWritesKeepTheOldStateAndLeaveNoPartialName) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's runtime dies of SIGBUS under a file size limit";
#endif
    ScratchDir t;
    ASSERT_EQ(
        Harness({"open", t / "a.db", "fixture", "g1", "c1", "7", "42", "3", "2000", "export", t / "x", "g1", "c1", "7"})
            .status,
        0);
    for (int kib : {8, 64, 1024}) {
        SCOPED_TRACE(kib);
        const auto dir = t / ("k" + std::to_string(kib));
        stdfs::create_directories(dir);
        const auto q = dir + "/q.db";
        const auto h9 =
            DigestLine(Harness({"open", q, "fixture", "g9", "c9", "9", "3", "1", "20", "digest", "g9"}).out, "g9");
        ASSERT_NE(h9, "");
        const auto before = Names(dir);

        auto run = Limited(kib, {"managed-swap", t / "x", q, "g1", "c1", "7"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(DigestLine(Harness({"open", q, "digest", "g9"}).out, "g9"), h9);
        EXPECT_EQ(Names(dir), before) << run.out;
        EXPECT_EQ(Harness({"managed-swap", t / "x", q, "g1", "c1", "7"}).status, 0);

        // The package (about 130 KiB) fits under the largest limit; the swap's database does not.
        if (kib >= 1024) continue;
        run = Limited(kib, {"seed", t / "x", dir + "/log", "g1", "c1", "7", "key=k"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(Harness({"read-seed", dir + "/log", "g1", "key=k"}).out.find("seed none"), std::string::npos);
        EXPECT_TRUE(Names(dir + "/log").empty());

        const auto p = dir + "/os/g1/c1/7";
        run = Limited(kib, {"upload", t / "x", p, "g1", "c1", "7", "key=k"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(Harness({"download", p, dir + "/dl", "g1", "c1", "7", "key=k"}).status, 0);
        EXPECT_FALSE(stdfs::exists(dir + "/dl"));

        // The room is back.
        EXPECT_EQ(Harness({"seed", t / "x", dir + "/log", "g1", "c1", "7", "key=k"}).status, 0);
        EXPECT_EQ(Harness({"upload", t / "x", p, "g1", "c1", "7", "key=k"}).status, 0);
        EXPECT_EQ(Harness({"download", p, dir + "/dl", "g1", "c1", "7", "key=k"}).status, 0);
    }
}

}  // namespace disk_full_test
