// Group commit, lock generations and counters of the core engine over a memory block store.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/testing/log/memory_block_store.hpp"

namespace duckdb {
namespace {

using multiraft::testing::Entry;
using multiraft::testing::MemoryBlockStore;

// Each test gets a new fixture, and so an empty store and its own engine. The store is declared
// first because the engine is built from it; the tests keep their own pointer to it to inject
// failures, set hooks and read the committed rows.
struct EngineFixture : ::testing::Test {
    std::shared_ptr<MemoryBlockStore> store = std::make_shared<MemoryBlockStore>();
    std::shared_ptr<MurreMultiRaftLogEngine> engine = MurreCreateCoreMultiRaftLogEngine(store);
};

TEST_F(EngineFixture, WindowRangeAndDefaults) {
    EXPECT_EQ(engine->GroupCommitWindowMicros(), 500u);
    // The values just outside both ends of the range are refused, and the loop below takes the two
    // ends themselves.
    for (std::uint64_t bad : {0ull, 1000001ull}) {
        try {
            engine->SetGroupCommitWindowMicros(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "group-commit window must be in [1,1000000] microseconds");
        }
    }
    for (std::uint64_t good : {1ull, 1000000ull}) {
        engine->SetGroupCommitWindowMicros(good);
        EXPECT_EQ(engine->GroupCommitWindowMicros(), good);
    }
    EXPECT_THROW(MurreCreateCoreMultiRaftLogEngine(nullptr), std::invalid_argument);
}

TEST_F(EngineFixture, FlushCoveredReturnsWithoutCycleAndUnregisteredIsRefused) {
    engine->RegisterGroup("g");
    // Nothing was appended, so the next slot is 1 and everything up to slot 0 already counts as
    // durable. The flush answers at once with index 0 and joins no cycle, which is why the waiter
    // count stays 0.
    EXPECT_EQ(engine->Flush("g"), std::make_pair(true, std::uint64_t{0}));
    EXPECT_EQ(engine->GroupCommitWaiters(), 0u);
    try {
        engine->Append("nope", Entry("x"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "multi-raft shared log group is not registered: nope");
    }
}

TEST_F(EngineFixture, ConcurrentFlushesShareOneCycleAndSkipGroupsWithoutWaiter) {
    // A window of 50 ms leaves ample time for the second flush to join the cycle that the first
    // one opens.
    engine->SetGroupCommitWindowMicros(50000);
    for (const char* g : {"a", "b", "c"}) {
        engine->RegisterGroup(g);
        engine->Append(g, Entry(g));
    }
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 3u);
    // The latch releases both threads together, so that their flushes start well within one
    // window.
    std::latch start(2);
    auto flush = [&](const char* g) {
        start.arrive_and_wait();
        return engine->Flush(g);
    };
    auto fa = std::async(std::launch::async, flush, "a");
    auto fb = std::async(std::launch::async, flush, "b");
    EXPECT_EQ(fa.get(), std::make_pair(true, std::uint64_t{1}));
    EXPECT_EQ(fb.get(), std::make_pair(true, std::uint64_t{1}));
    // Two flushes, one commit: a single batch that covered two groups and answered two waiters.
    EXPECT_EQ(store->PhysicalFlushes(), 1u);
    EXPECT_EQ(engine->GroupCommitBatches(), 1u);
    EXPECT_EQ(engine->GroupCommitGroups(), 2u);
    EXPECT_EQ(engine->GroupCommitMaxBatchGroups(), 2u);
    EXPECT_EQ(engine->GroupCommitWaiters(), 2u);
    // The longest wait must come close to the 50000 microsecond window; the bound of 40000 leaves
    // some slack for timing.
    EXPECT_GE(engine->GroupCommitMaxWaitMicros(), 40000u);
    // Group c has an entry but nobody flushed it. A cycle takes only the groups that have a
    // waiter, so c stays at durable index 0 and its entry is the one still counted as undurable.
    EXPECT_EQ(engine->DurableIndex("c"), 0u);
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 1u);
    // Unregistering a group must also take its undurable entries out of the running total, here
    // from 1 to 0.
    engine->UnregisterGroup("c");
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 0u);
}

// The window gathers the flushes of several groups; a lone group's flush does not wait for it.
TEST(EngineWindow, SleptOnlyWhenSeveralGroupsCanShareACycle) {
    auto store = std::make_shared<MemoryBlockStore>();
    int sleeps = 0;
    // The injected sleeper only counts its calls, so the test sees whether the window was used
    // without measuring time.
    auto engine = MurreCreateCoreMultiRaftLogEngine(store, [&](std::chrono::microseconds) { ++sleeps; });
    engine->RegisterGroup("a");
    engine->Append("a", Entry("a1"));
    EXPECT_EQ(engine->Flush("a"), std::make_pair(true, std::uint64_t{1}));
    EXPECT_EQ(sleeps, 0);
    engine->RegisterGroup("b");
    engine->Append("a", Entry("a2"));
    EXPECT_EQ(engine->Flush("a"), std::make_pair(true, std::uint64_t{2}));
    // Group b has nothing to flush, yet the window was used: a second registered group is enough,
    // whether or not it has entries waiting.
    EXPECT_EQ(sleeps, 1);
    engine->UnregisterGroup("b");
    engine->Append("a", Entry("a3"));
    EXPECT_EQ(engine->Flush("a"), std::make_pair(true, std::uint64_t{3}));
    // With b gone, a is alone again and its flush adds no sleep.
    EXPECT_EQ(sleeps, 1);
}

TEST_F(EngineFixture, FailedCycleFailsItsWaitersAndTheNextFlushSucceeds) {
    engine->SetGroupCommitWindowMicros(20000);
    engine->RegisterGroup("a");
    engine->RegisterGroup("b");
    engine->Append("a", Entry("a"));
    engine->Append("b", Entry("b"));
    // Only the next physical flush fails. Both threads can therefore see the error only if they
    // shared that cycle; with two cycles one of them would return null and fail the assertion
    // below.
    store->FailNext("PhysicalFlush");
    std::latch start(2);
    // The waiters share one exception object: its text is read only after both threads end.
    auto flush = [&](const char* g) -> std::exception_ptr {
        start.arrive_and_wait();
        try {
            engine->Flush(g);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    auto fa = std::async(std::launch::async, flush, "a");
    auto fb = std::async(std::launch::async, flush, "b");
    for (auto error : {fa.get(), fb.get()}) {
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "injected PhysicalFlush failure");
        }
    }
    EXPECT_EQ(engine->DurableIndex("a"), 0u);
    // The failed cycle lost nothing: the entry is still held, and a plain retry makes it durable
    // at index 1.
    EXPECT_EQ(engine->Flush("a"), std::make_pair(true, std::uint64_t{1}));
}

// The store's flush runs without the engine's group and core locks: every group's log answers
// meanwhile. An entry rewritten during the flush is not counted durable on the strength of it.
TEST_F(EngineFixture, ReadsAppendsAndRewritesGoOnDuringAPhysicalFlush) {
    engine->SetGroupCommitWindowMicros(1);
    engine->RegisterGroup("a");
    engine->RegisterGroup("b");
    engine->Append("a", Entry("a1"));
    engine->Append("a", Entry("a2"));
    // One promise reports that the store is inside its physical flush, the other lets it go on.
    // Between the two the test knows that the flush is in progress.
    std::promise<void> in_flush, release;
    auto released = release.get_future().share();
    // The flag makes only the first physical flush stop here. The flush at the end of the test
    // must pass straight through, and setting the promise a second time would throw.
    store->hook = [&, armed = true](const std::string& op) mutable {
        if (op == "PhysicalFlush" && armed) {
            armed = false;
            in_flush.set_value();
            released.wait();
        }
    };
    auto flushing = std::async(std::launch::async, [&] { return engine->Flush("a"); });
    in_flush.get_future().wait();
    // The calls run on a thread of their own, so an engine that blocks them shows up as a timeout
    // and not as a test that hangs at the first call.
    auto meanwhile = std::async(std::launch::async, [&] {
        EXPECT_EQ(engine->Append("b", Entry("b1")), 1u);
        EXPECT_EQ(engine->NextSlot("a"), 3u);
        EXPECT_EQ(engine->TermAt("a", 2), 1u);
        EXPECT_EQ(engine->LogEntries("a", 1, 3)->size(), 2u);
        EXPECT_EQ(engine->DurableIndex("a"), 0u);
        // Index 2 is replaced while its old version is being written. The running flush knows only
        // the old one, so its success must not mark index 2 as durable.
        engine->WriteAt("a", 2, Entry("a2 again", 2));
    });
    const bool answered = meanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The flush is released before the result is collected or asserted. If the calls were stuck
    // behind it, waiting for them first would never end, and leaving the test early would block in
    // the destructors of the async futures.
    release.set_value();
    meanwhile.get();
    ASSERT_TRUE(answered) << "the log did not answer during a physical flush";
    // What the flush was asked for that the log still holds is durable.
    EXPECT_EQ(flushing.get(), std::make_pair(true, std::uint64_t{1}));
    EXPECT_EQ(engine->DurableIndex("b"), 0u);
    // Undurable are the rewritten entry 2 of group a and entry 1 of group b, which was appended
    // during the flush.
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 2u);
    EXPECT_EQ(engine->Flush("a"), std::make_pair(true, std::uint64_t{2}));
    // Group b was never flushed, so both rows belong to a, and the second flush replaced the row
    // of index 2 instead of adding another.
    ASSERT_EQ(store->rows.size(), 2u);
    EXPECT_EQ(store->rows[1].record.payload, "a2 again");
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 1u);
}

// Compaction, a snapshot floor and an apply-failure quarantine of one group wait for the disk
// holding that group's lock only: another group's log answers meanwhile.
TEST(EngineSyncs, WorkOnOneGroupThatSyncsStallsNoReadOfAnother) {
    // One operation on group a that has to reach the disk, with the store call in which it is held
    // up.
    struct Case {
        const char* name;
        const char* store_call;  // where the disk is slow
        std::function<bool(MurreMultiRaftLogEngine&)> run;
    };
    const Case cases[] = {
        {"compaction", "PhysicalFlush", [](auto& e) { return e.CompactThrough("a", 1); }},
        {"snapshot floor", "PhysicalFlush", [](auto& e) { return e.InstallSnapshotThrough("a", 5); }},
        {"quarantine", "PersistQuarantine", [](auto& e) { return e.QuarantineGroupForApplyFailure("a", 2, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryBlockStore>();
        auto engine = MurreCreateCoreMultiRaftLogEngine(store);
        engine->SetGroupCommitWindowMicros(1);
        // Each group starts with one durable entry at index 1, which gives the compaction
        // something to remove and the reads of b a known answer.
        for (const char* g : {"a", "b"}) {
            engine->RegisterGroup(g);
            engine->Append(g, Entry(g));
            engine->Flush(g);
        }
        std::promise<void> inside, release;
        auto released = release.get_future().share();
        store->hook = [&, armed = true](const std::string& op) mutable {
            if (op == c.store_call && armed) {
                armed = false;
                inside.set_value();
                released.wait();
            }
        };
        // The operation runs in the background and stays inside the store call until it is
        // released, holding whatever locks it took on the way.
        auto syncing = std::async(std::launch::async, [&] { return c.run(*engine); });
        inside.get_future().wait();
        auto read = std::async(std::launch::async, [&] { return engine->NextSlot("b") + engine->TermAt("b", 1); });
        const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The release comes before the assertion, as a failed assertion leaves the test and would
        // then wait forever for the operation's future.
        release.set_value();
        EXPECT_TRUE(syncing.get());
        ASSERT_TRUE(answered);
        // Next slot 2 plus term 1 makes 3.
        EXPECT_EQ(read.get(), 3u);
    }
}

TEST_F(EngineFixture, ConcurrentAppendsRaiseMaxConcurrency) {
    engine->RegisterGroup("a");
    engine->RegisterGroup("b");
    std::latch both_inside(2);
    // Each append waits inside the store until the other one has arrived there too. Both can
    // finish only if the engine stages records of different groups in parallel; under one common
    // lock the test would hang. The latch fits exactly the two records staged here.
    store->hook = [&](const std::string& op) {
        if (op == "StageRecord") both_inside.arrive_and_wait();
    };
    auto a = std::async(std::launch::async, [&] { return engine->Append("a", Entry("a")); });
    auto b = std::async(std::launch::async, [&] { return engine->Append("b", Entry("b")); });
    EXPECT_EQ(a.get(), 1u);
    EXPECT_EQ(b.get(), 1u);
    EXPECT_GE(engine->AppendMaxConcurrency(), 2u);
}

TEST_F(EngineFixture, UnregisterAndRegisterWhileAnAppendIsPaused) {
    engine->RegisterGroup("g");
    // Stops the next append to g partway, so the group can be replaced under it at a known moment.
    MurreArmMultiRaftGroupLockPauseForTesting(engine, "g");
    auto paused = std::async(std::launch::async, [&] {
        try {
            engine->Append("g", Entry("x"));
            return std::string("appended");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // The append must have reached the pause before the group is unregistered. Otherwise it could
    // run wholly before or after the change, and the generation check would not be exercised.
    ASSERT_TRUE(MurreWaitForMultiRaftGroupLockPauseForTesting(engine, 5000));
    engine->UnregisterGroup("g");
    engine->RegisterGroup("g");
    MurreReleaseMultiRaftGroupLockPauseForTesting(engine);
    // The name is registered again, but as a new generation. The paused append must notice this
    // and fail instead of writing into a log it did not start with.
    EXPECT_EQ(paused.get(), "multi-raft shared log group lock generation changed: g");
    // Index 1 shows that the refused entry left nothing behind in the new log.
    EXPECT_EQ(engine->Append("g", Entry("y")), 1u);
}

TEST_F(EngineFixture, QuarantinedGroupCanBeUnregisteredAndRegisteredAgain) {
    // Rows 1 and 3 without row 2 form a gap that recovery cannot bridge. It quarantines the group
    // but still returns true, since the damage of one group is no failure of the whole recovery.
    store->rows.push_back({"g", 1, multiraft::testing::Record("a")});
    store->rows.push_back({"g", 3, multiraft::testing::Record("gap")});
    engine->RegisterGroup("g");
    ASSERT_TRUE(engine->Recover());
    ASSERT_TRUE(engine->IsGroupQuarantined("g"));
    EXPECT_NO_THROW(engine->UnregisterGroup("g"));
    // Registration runs on another thread with a time limit, so that one that gets stuck on the
    // old quarantined group is reported.
    auto registered = std::async(std::launch::async, [&] { engine->RegisterGroup("g"); });
    ASSERT_EQ(registered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(engine->IsGroupQuarantined("g"));  // the damage shows again on recovery
    // The rows with the gap are still in the store, so recovering the group finds them and
    // quarantines it again, while the call itself succeeds.
    EXPECT_TRUE(engine->RecoverGroup("g"));
    EXPECT_TRUE(engine->IsGroupQuarantined("g"));
    EXPECT_NO_THROW(engine->UnregisterGroup("g"));
}

TEST_F(EngineFixture, ApplyQuarantineAndRecoverFailures) {
    engine->RegisterGroup("g");
    engine->Append("g", Entry("a"));
    // One persist attempt fails. The group must then not be quarantined in memory either, or the
    // state would differ from the one found after a restart; the second attempt goes through.
    multiraft::SetQuarantinePersistFailuresForTesting(1);
    EXPECT_FALSE(engine->QuarantineGroupForApplyFailure("g", 1, "apply failed"));
    EXPECT_FALSE(engine->IsGroupQuarantined("g"));
    EXPECT_TRUE(engine->QuarantineGroupForApplyFailure("g", 1, "apply failed"));
    EXPECT_EQ(engine->GroupQuarantine("g").kind, "apply_failure");
    EXPECT_EQ(engine->Append("g", Entry("b")), 2u);  // the log stays usable
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 2u);

    store->FailNext("ReplayRecords");
    EXPECT_FALSE(engine->Recover());
    // After the failed replay the two unflushed entries are no longer counted, so the running
    // total does not keep entries from before the attempt.
    EXPECT_EQ(engine->TotalUndurableEntryCount(), 0u);
    EXPECT_FALSE(engine->RecoverGroup("unknown"));
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

// 16 groups, 4 threads each, appending, rewriting their last entry, flushing and now and then
// unregistering and registering their group again. Nothing deadlocks, the running undurable count
// matches the groups, and every entry reported durable is the one the store holds.
TEST(EngineStress, AppendsFlushesAndRegisterChurn) {
    auto store = std::make_shared<MemoryBlockStore>();
    auto engine = MurreCreateCoreMultiRaftLogEngine(store);
    // A very short window gives many small cycles, and so more chances for flushes to overlap with
    // appends and registrations.
    engine->SetGroupCommitWindowMicros(20);
    const int groups = 16, per_group = 4;
    for (int g = 0; g < groups; ++g) engine->RegisterGroup("g" + std::to_string(g));
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Thread t works on group t % 16, so threads 3, 19, 35 and 51 share g3.
    for (int t = 0; t < groups * per_group; ++t) {
        threads.emplace_back([&, t] {
            const auto id = "g" + std::to_string(t % groups);
            for (int i = 0; i < 150; ++i) {
                const auto text = std::to_string(t) + "-" + std::to_string(i);
                try {
                    engine->Append(id, Entry(text));
                    // The slot is read in one call and written in another. Other threads may
                    // append or replace the group in between, which is part of the contention
                    // wanted here.
                    if (i % 7 == 3) engine->WriteAt(id, engine->NextSlot(id) - 1, Entry(text + " again"));
                    if (i % 5 == 0) engine->Flush(id);
                    // Only the first thread of each group, t below 16, replaces it, at i = 36, 73,
                    // 110 and 147. The other three keep using the group meanwhile and may be
                    // refused.
                    if (t / groups == 0 && i % 37 == 36) {
                        engine->UnregisterGroup(id);
                        engine->RegisterGroup(id);
                    }
                } catch (const std::runtime_error&) {
                    refused.fetch_add(1);  // a retired or replaced generation, or a group gone meanwhile
                }
            }
        });
    }
    // After the join nothing runs any more, so the store's rows can be read directly and the
    // totals no longer move.
    for (auto& t : threads) t.join();
    std::uint64_t undurable = 0;
    for (int g = 0; g < groups; ++g) {
        const auto id = "g" + std::to_string(g);
        engine->RegisterGroup(id);
        // The undurable entries of a group lie between its durable index and its last slot: next
        // slot 8 and durable index 5 give 2. Their sum must equal the total that the engine kept
        // running through all the churn.
        undurable += engine->NextSlot(id) - 1 - engine->DurableIndex(id);
        std::map<std::uint64_t, std::string> stored;
        for (const auto& row : store->rows)
            if (row.group_id == id) stored[row.log_index] = row.record.payload;
        // Every index up to the durable one must be in the store with the payload the engine
        // holds. A missing row reads as an empty string from the map, which equals none of the
        // texts written, so it fails as well.
        for (auto i = engine->StartIndex(id); i <= engine->DurableIndex(id); ++i)
            EXPECT_EQ(stored[i], std::string(engine->EntryAt(id, i)->get_buf().view())) << id << " " << i;
    }
    EXPECT_EQ(engine->TotalUndurableEntryCount(), undurable);
    EXPECT_GE(engine->AppendMaxConcurrency(), 2u);
}

}  // namespace
}  // namespace duckdb
