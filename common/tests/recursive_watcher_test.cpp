/*
 * Runs the recursive folder watcher against real temporary trees. The watcher delivers events on a
 * thread of its own into a Collector, and the tests wait on its condition variable for the event
 * they expect. Where an event must not come, they sleep for a while and then look. The last test
 * holds up the delivering thread to make the kernel's event queue overflow.
 */
#include "common/recursive_watcher.hpp"

#include <gtest/gtest.h>

#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"

#include <unistd.h>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Kind = qm::WatchEvent::Kind;

namespace {

// Keeps every event it gets, since one may arrive before a test starts to wait for it. The mutex
// guards the list between the watcher's thread and the test. Passed with std::ref, because a mutex
// cannot be copied, so it is declared before the watcher and outlives it.
struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<qm::WatchEvent> events;

    void operator()(const qm::WatchEvent& e) {
        std::lock_guard lk(mu);
        events.push_back(e);
        cv.notify_all();
    }
    bool wait_for(const fs::path& p, Kind k, std::chrono::milliseconds d = std::chrono::seconds(5)) {
        std::unique_lock lk(mu);
        // The whole list is searched at each wake-up, so events that came earlier or in another
        // order still count.
        return cv.wait_for(lk, d, [&] {
            for (auto& e : events)
                if (e.path == p && e.kind == k) return true;
            return false;
        });
    }
    bool saw(const fs::path& p) {
        std::lock_guard lk(mu);
        for (auto& e : events)
            if (e.path == p) return true;
        return false;
    }
};

using qm::testing::TempDir;

void append(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::app) << text;
}

}  // namespace

TEST(RecursiveWatcher, ReportsCreatedModifiedAndMovedInFilesAcrossTheTree) {
    TempDir t;
    fs::create_directories(t.path() / "a" / "b");
    // Lies beside the watched root, not in it, so the later rename brings a finished file in from
    // outside.
    fs::path outside = t.path().parent_path() / (t.path().filename().string() + "-outside.jsonl");
    append(outside, "x");
    Collector c;
    auto w = qm::RecursiveWatcher::start(t.path(), std::ref(c));
    ASSERT_TRUE(w) << w.error().message;
    // The root, a and a/b: the count includes the root.
    EXPECT_EQ((*w)->watched_folders(), 3u);

    append(t.path() / "a" / "b" / "s.jsonl", "one\n");
    EXPECT_TRUE(c.wait_for(t.path() / "a" / "b" / "s.jsonl", Kind::created));
    append(t.path() / "a" / "b" / "s.jsonl", "two\n");
    EXPECT_TRUE(c.wait_for(t.path() / "a" / "b" / "s.jsonl", Kind::modified));
    fs::rename(outside, t.path() / "a" / "moved.jsonl");
    EXPECT_TRUE(c.wait_for(t.path() / "a" / "moved.jsonl", Kind::moved_in));
}

TEST(RecursiveWatcher, FoldersCreatedLaterAreWatchedAndTheirEarlyFilesReported) {
    TempDir t;
    Collector c;
    auto w = qm::RecursiveWatcher::start(t.path(), std::ref(c));
    ASSERT_TRUE(w);
    // A whole tree appearing at once: the file may be written before the watch exists.
    fs::create_directories(t.path() / "p" / "s" / "subagents");
    append(t.path() / "p" / "s" / "subagents" / "early.jsonl", "x\n");
    EXPECT_TRUE(c.wait_for(t.path() / "p" / "s" / "subagents" / "early.jsonl", Kind::created));
    // Gives the watcher time to add watches for the new folders, so that late.jsonl tests a live
    // watch and not the scan for early files.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    append(t.path() / "p" / "s" / "subagents" / "late.jsonl", "y\n");
    EXPECT_TRUE(c.wait_for(t.path() / "p" / "s" / "subagents" / "late.jsonl", Kind::created));
    // The root, p, s and subagents.
    EXPECT_EQ((*w)->watched_folders(), 4u);

    // A folder moved out of the tree is no longer watched.
    fs::path gone = t.path().parent_path() / (t.path().filename().string() + "-gone");
    fs::rename(t.path() / "p", gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    append(gone / "s" / "after.jsonl", "z\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A watch left on the moved folder would report the file under its old path, so that is the
    // path to look for.
    EXPECT_FALSE(c.saw(t.path() / "p" / "s" / "after.jsonl"));
    EXPECT_EQ((*w)->watched_folders(), 1u);
    fs::remove_all(gone);
}

TEST(RecursiveWatcher, StopEndsDeliveryAndMissingRootFails) {
    TempDir t;
    Collector c;
    auto w = qm::RecursiveWatcher::start(t.path(), std::ref(c));
    ASSERT_TRUE(w);
    (*w)->stop();
    (*w)->stop();
    // stop() was called twice above, so a repeated call has to be harmless; nothing written from
    // here on may be delivered.
    append(t.path() / "after.jsonl", "x\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(c.saw(t.path() / "after.jsonl"));

    auto missing = qm::RecursiveWatcher::start(t.path() / "nope", std::ref(c));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("not a directory"), std::string::npos);
}

TEST(RecursiveWatcher, KernelQueueOverflowIsReportedAsItsOwnEvent) {
    // One event per new file is enough: past the host's queue limit the kernel drops events.
    long limit = 16384;
    if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
    if (limit > 500000) GTEST_SKIP() << "inotify queue limit " << limit << " is too large to fill here";
    TempDir t;
    std::mutex gate;
    // Taken before the watcher starts, so that the very first event blocks its thread and nothing
    // drains the kernel queue while the files are written.
    std::unique_lock hold(gate);
    Collector c;
    std::atomic<bool> parked{false};
    auto w = qm::RecursiveWatcher::start(t.path(), [&](const qm::WatchEvent& e) {
        parked = true;
        std::lock_guard lk(gate);  // the first event parks the thread until released
        c(e);
    });
    ASSERT_TRUE(w);
    fs::path f = t.path() / "busy.jsonl";
    append(f, "x");
    // Waits up to 10 seconds for the thread to be held in the callback. Filling the queue sooner
    // would let the watcher empty it.
    for (int i = 0; i < 1000 && !parked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(parked.load());
    for (long i = 0; i < limit + 100; ++i) {
        // Distinct names: the kernel merges identical consecutive events.
        append(t.path() / ("f" + std::to_string(i)), "x");
    }
    // Must come before the wait below, or the held thread could never go on to read the overflow
    // event. The wait itself releases c.mu, which the callback needs to add events.
    hold.unlock();
    std::unique_lock lk(c.mu);
    EXPECT_TRUE(c.cv.wait_for(lk, std::chrono::seconds(10) * qm::testing::kSlowdown, [&] {
        for (auto& e : c.events)
            if (e.kind == Kind::overflow) return true;
        return false;
    }));
}
