// The engine's lock order: the checker's rules, and the locks the engine holds when it calls its
// store (debug builds, where the engine notes them).
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/lock_rank.hpp"
#include "extensions/murre/testing/log/memory_block_store.hpp"

namespace duckdb::multiraft {
namespace {

using R = LockRank;

void TakeAll(const std::vector<HeldLock>& locks) {
    for (const auto& l : locks) NoteLockTaken(l.rank, l.group);
}
void ReleaseAll(const std::vector<HeldLock>& locks) {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) NoteLockReleased(it->rank, it->group);
}

TEST(LockRankTest, OrderTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::vector<HeldLock> locks;
        const char* violation;  // nullptr: allowed
    };
    const Case cases[] = {
        {{{R::maintenance}, {R::group, "a"}, {R::group, "b"}, {R::registry}, {R::core}, {R::lock_map}}, nullptr},
        {{{R::maintenance}, {R::lock_map}}, nullptr},
        {{{R::group, "a"}, {R::lock_map}}, nullptr},
        {{{R::lock_map}}, nullptr},
        {{{R::commit}}, nullptr},
        {{{R::group, "a"}, {R::group, "a\x80"}}, nullptr},
        {{{R::core}, {R::registry}}, "taking registry lock while holding core mutex"},
        {{{R::lock_map}, {R::group, "g"}}, "taking group lock 'g' while holding lock-map mutex"},
        {{{R::group, "b"}, {R::group, "a"}}, "taking group lock 'a' while holding group lock 'b'"},
        {{{R::group, "g"}, {R::group, "g"}}, "taking group lock 'g' while holding group lock 'g'"},
        {{{R::group, "\x80"}, {R::group, "a"}}, "taking group lock 'a' while holding group lock '\x80'"},
        {{{R::registry}, {R::registry}}, "taking registry lock while holding registry lock"},
        {{{R::group, "g"}, {R::maintenance}}, "taking maintenance mutex while holding group lock 'g'"},
        {{{R::commit}, {R::lock_map}}, "taking lock-map mutex while holding commit mutex"},
        {{{R::lock_map}, {R::commit}}, "taking commit mutex while holding lock-map mutex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.violation ? c.violation : "allowed");
        if (c.violation) {
            EXPECT_DEATH(TakeAll(c.locks), std::string("multi-raft log lock order violated: ") + c.violation);
        } else {
            TakeAll(c.locks);
            EXPECT_EQ(HeldLocks(), c.locks);
            ReleaseAll(c.locks);
            EXPECT_TRUE(HeldLocks().empty());
        }
    }
    // Released out of order, the rest stays noted.
    NoteLockTaken(R::maintenance);
    NoteLockTaken(R::group, "g");
    NoteLockReleased(R::maintenance);
    EXPECT_EQ(HeldLocks(), (std::vector<HeldLock>{{R::group, "g"}}));
    NoteLockReleased(R::group, "g");
    EXPECT_TRUE(HeldLocks().empty());
}

// What the engine holds while its store is called, and nothing left held once each call returns.
TEST(LockRankTest, EngineCallsItsStoreWithRanksInOrder) {
    if (!kLockRanksChecked) GTEST_SKIP() << "lock ranks are noted in debug builds only";
    auto store = std::make_shared<testing::MemoryBlockStore>();
    std::shared_ptr<MurreMultiRaftLogEngine> engine;
    std::atomic<std::uint64_t> wait_for{0};
    engine = MurreCreateCoreMultiRaftLogEngine(store, [&](std::chrono::microseconds) {
        while (engine->GroupCommitWaiters() < wait_for.load()) std::this_thread::yield();
    });
    std::mutex seen_mutex;
    std::map<std::string, std::vector<HeldLock>> seen;
    store->hook = [&](const std::string& op) {
        std::lock_guard lock(seen_mutex);
        seen[op] = HeldLocks();
    };
    for (const char* g : {"b", "a"}) {
        engine->RegisterGroup(g);
        engine->Append(g, testing::Entry(g));
    }
    EXPECT_EQ(seen["StageRecord"], (std::vector<HeldLock>{{R::group, "a"}, {R::registry}}));

    wait_for = 2;
    std::thread other([&] { engine->Flush("b"); });
    engine->Flush("a");
    other.join();
    // A commit cycle's flush holds no lock that a read or an append of any group waits for.
    EXPECT_EQ(seen["PhysicalFlush"], (std::vector<HeldLock>{{R::maintenance}}));

    // Compaction syncs holding its own group's lock, not the core mutex other groups read under.
    engine->CompactThrough("a", 1);
    EXPECT_EQ(seen["StageCompaction"], (std::vector<HeldLock>{{R::maintenance}, {R::group, "a"}, {R::registry}}));
    engine->UnregisterGroup("b");
    EXPECT_EQ(seen["DropStagedGroup"], (std::vector<HeldLock>{{R::group, "b"}, {R::registry}, {R::core}}));
    EXPECT_TRUE(engine->Recover());
    EXPECT_EQ(seen["ReplayRecords"], (std::vector<HeldLock>{{R::maintenance}, {R::registry}, {R::core}}));
    EXPECT_TRUE(HeldLocks().empty());
}

}  // namespace
}  // namespace duckdb::multiraft
