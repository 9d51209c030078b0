/*
 * Runs LinkOpener with a small shell script in place of the real opener, to check that its
 * destructor waits for started openers but no longer than the timeout allows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "src/platform/opener.hpp"

namespace {

using namespace std::chrono_literals;

std::string stub_opener(const qm::testing::TempDir& dir, const std::string& body) {
    const auto path = dir / "opener";
    qm::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST(LinkOpener, DestructionWaitsForTheOpenersItStarted) {
    qm::testing::TempDir dir;
    const auto seen = dir / "seen";
    {
        // The sleep delays each write past the open() calls, so both lines are in the file by the
        // read below only if destruction waited.
        platform::LinkOpener links({stub_opener(dir, "sleep 0.3; printf '%s\\n' \"$1\" >> " + seen.string()), 10s});
        links.open("https://example.com/a");
        links.open("https://example.com/b?x=1&y=2");
    }
    const std::string got = qm::testing::read_file(seen);
    EXPECT_NE(got.find("https://example.com/a\n"), std::string::npos) << got;
    EXPECT_NE(got.find("https://example.com/b?x=1&y=2\n"), std::string::npos) << got;
}

TEST(LinkOpener, AHungOpenerHoldsDestructionOnlyUntilItsTimeout) {
    qm::testing::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    {
        // exec puts sleep in the shell's own process, leaving no child behind it.
        platform::LinkOpener links({stub_opener(dir, "exec sleep 60"), 300ms});
        links.open("https://example.com/");
    }
    // The bound lies well between the 300 ms timeout and the 60 s sleep, leaving room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
