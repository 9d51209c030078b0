// The NuRaft log store over the engine: retries, fail-stop in a forked child, pack and apply_pack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"
#include "extensions/murre/testing/log/memory_block_store.hpp"

namespace duckdb {
namespace {

using multiraft::testing::Entry;
using multiraft::testing::MemoryBlockStore;

// Both expected texts name group g, so they match only a log store built with that group id, as
// the fixture's is.
const char* kFailStopEnd =
    "fatal multi-raft log-store callback failure for group g in end_of_append_batch; stopping process\n";
const char* kFailStopPack = "fatal multi-raft log-store callback failure for group g in apply_pack; stopping process\n";

// Members are built in the order they are declared: the engine's initializer uses store and the
// log's uses engine, so moving one above its source would use it before it exists. The constructor
// body runs after all three are built.
struct StoreFixture : ::testing::Test {
    StoreFixture() { engine->SetGroupCommitWindowMicros(1); }
    std::shared_ptr<MemoryBlockStore> store = std::make_shared<MemoryBlockStore>();
    std::shared_ptr<MurreMultiRaftLogEngine> engine = MurreCreateCoreMultiRaftLogEngine(store);
    MurreMultiRaftGroupLogStore log{"g", engine};

    void AppendTexts(std::initializer_list<const char*> texts) {
        for (auto* t : texts) {
            // NuRaft's append takes a non-const reference to the entry pointer, so each entry
            // needs a named variable. Nothing is flushed here; callers that need durable entries
            // call flush themselves.
            auto e = Entry(t);
            log.append(e);
        }
    }
    // Every stage call from now on ends the process with 77: a child that fail-stops with 88
    // wrote nothing before it.
    void StagingEndsProcess() {
        // The rfind with position 0 is a prefix test, so StageRecord, StageTruncateFrom and
        // StageCompaction all match while PhysicalFlush does not. The hook stays in the parent as
        // well: until it is cleared, a staging call outside a death test ends the whole test run.
        store->hook = [](const std::string& op) {
            if (op.rfind("Stage", 0) == 0) _exit(77);
        };
    }
};

TEST(GroupLogStoreArgs, ConstructionIsChecked) {
    auto engine = MurreCreateCoreMultiRaftLogEngine(std::make_shared<MemoryBlockStore>());
    EXPECT_THROW(MurreMultiRaftGroupLogStore("", engine), std::invalid_argument);
    EXPECT_THROW(MurreMultiRaftGroupLogStore("g", nullptr), std::invalid_argument);
}

TEST_F(StoreFixture, NewGroupAndRetryOnceTable) {
    EXPECT_EQ(log.start_index(), 1u);
    EXPECT_EQ(log.next_slot(), 1u);
    // An empty log still hands back an entry, with term 0, and a term asked for past the end is 0
    // as well, not an exception.
    EXPECT_EQ(log.last_entry()->get_term(), 0u);
    EXPECT_EQ(log.term_at(1), 0u);

    struct Case {
        const char* call;
        // How many PhysicalFlush calls in a row fail. One is absorbed by the single retry; two use
        // up both attempts, and the call reports false.
        int failures;
        bool result;
    };
    const Case cases[] = {{"flush", 0, true},    {"flush", 1, true},    {"flush", 2, false},   {"compact", 1, true},
                          {"compact", 2, false}, {"snapshot", 1, true}, {"snapshot", 2, false}};
    // Index of the last entry appended. All cases share one log, so the fourth case starts at n =
    // 8 and compacts through 7, leaving an entry above the cut.
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.failures));
        AppendTexts({"x", "y"});
        n += 2;
        // The two new entries are made durable first, so that the armed failures meet the compact
        // or snapshot call itself.
        if (std::string(c.call) != "flush") {
            ASSERT_TRUE(log.flush());
        }
        store->FailNext("PhysicalFlush", c.failures);
        bool got = std::string(c.call) == "flush"     ? log.flush()
                   : std::string(c.call) == "compact" ? log.compact(n - 1)
                                                      : log.install_snapshot_through(n - 1);
        EXPECT_EQ(got, c.result);
        // Disarms what may be left over. The flush that follows must then succeed, which shows
        // that a false result leaves the log usable.
        store->FailNext("PhysicalFlush", 0);
        ASSERT_TRUE(log.flush());
    }
    MurreMultiRaftGroupLogStore other("other", engine);
    engine->UnregisterGroup("other");
    EXPECT_FALSE(other.compact(1));  // unknown group: false, the process goes on
}

TEST_F(StoreFixture, EndOfAppendBatchRetriesOnceThenFailStops) {
    AppendTexts({"a"});
    // One failure is hidden by the retry: the batch returns normally and index 1 is durable.
    store->FailNext("PhysicalFlush", 1);
    log.end_of_append_batch(1, 1);
    EXPECT_EQ(log.last_durable_index(), 1u);
    AppendTexts({"b"});
    // Two failures exhaust the retry. The statement below runs in a child process, so the exit
    // with 88 leaves the parent running.
    store->FailNext("PhysicalFlush", 2);
    // The cause comes first: what the store's flush failed with.
    EXPECT_EXIT(
        log.end_of_append_batch(2, 1), ::testing::ExitedWithCode(88),
        ::testing::HasSubstr(std::string("multi-raft log-store end_of_append_batch for group g failed: injected "
                                         "PhysicalFlush failure\n") +
                             kFailStopEnd));
}

TEST_F(StoreFixture, PackBoundsAndRoundTrip) {
    AppendTexts({"one", "two", "three"});
    ASSERT_TRUE(log.flush());
    // A pack starts with a 4-byte record count, so a pack of no entries is four zero bytes and not
    // a null result.
    auto empty = log.pack(2, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->view(), std::string(4, '\0'));
    // The log holds 1 to 3. Index 0 lies below the start, 2 plus 3 entries would need index 4, and
    // a negative count is refused. UINT64_MAX + 2 wraps to 1 in 64 bits, so a plain end-of-range
    // comparison would let it through. At the next slot, 4, a count of 0 is still accepted.
    EXPECT_FALSE(log.pack(0, 1));
    EXPECT_FALSE(log.pack(2, 3));
    EXPECT_FALSE(log.pack(1, -1));
    EXPECT_FALSE(log.pack(UINT64_MAX, 2));
    EXPECT_TRUE(log.pack(4, 0));

    auto packed = log.pack(2, 2);
    ASSERT_TRUE(packed);
    auto store2 = std::make_shared<MemoryBlockStore>();
    auto engine2 = MurreCreateCoreMultiRaftLogEngine(store2);
    engine2->SetGroupCommitWindowMicros(1);
    MurreMultiRaftGroupLogStore follower("g", engine2);
    // The follower's entries have term 0, so the term 1 read back at index 2 can only come from
    // the pack. It holds 1 to 4 before; applying records 2 and 3 replaces those and drops 4, so
    // the next slot is 4. The durable index reaches 3 without a separate flush call.
    for (auto* t : {"old", "stale", "stale", "stale"}) {
        auto e = Entry(t, 0);
        follower.append(e);
    }
    follower.apply_pack(2, *packed);  // truncates what was held above 2
    EXPECT_EQ(follower.next_slot(), 4u);
    EXPECT_EQ(follower.last_durable_index(), 3u);
    EXPECT_EQ(follower.entry_at(3)->get_buf().view(), "three");
    EXPECT_EQ(follower.term_at(2), 1u);

    // An empty pack changes nothing at the next slot, though it was made for start 1.
    auto zero = log.pack(1, 0);
    follower.apply_pack(4, *zero);
    EXPECT_EQ(follower.next_slot(), 4u);
}

// Every malformed pack, and a damaged payload under an intact frame, fail-stops before anything
// is staged.
TEST_F(StoreFixture, MalformedPacksFailStopBeforeWriting) {
    AppendTexts({"alpha", "beta", "gamma"});
    ASSERT_TRUE(log.flush());
    // Taken before the staging hook is set. After the count, each record is a 4-byte length L and
    // then L bytes: 34 of header and the payload. The offsets below rely on this.
    auto good = std::string(log.pack(1, 3)->view());
    auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };

    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"three bytes", std::string(3, '\0')},
        {"count 0 and a byte", le32(0) + "x"},
        {"huge count", le32(0xFFFFFFFFu) + le32(0)},
        {"trailing byte", good + "\x7f"},
        {"length past end", le32(1) + le32(1000) + std::string(10, '\0')},
    };
    auto flipped = good;
    // Skips the count (4) and the first record's length (4), then goes 26 bytes into its header,
    // where the checksum is.
    flipped[4 + 4 + 26] ^= 0x01;
    cases.push_back({"flipped crc", flipped});
    auto payload_flip = good;
    // 38 is the length field (4) plus the header (34), so this hits the first payload byte and
    // leaves all lengths consistent. Only the checksum can catch it.
    payload_flip[4 + 38] ^= 0x20;
    cases.push_back({"flipped payload", payload_flip});
    auto wrong_len = good;
    wrong_len[4] += 1;
    cases.push_back({"L != 34 + P", wrong_len});
    // Records carry their own index. This pack begins with record 2 but is applied at 1, so it is
    // well formed and still refused.
    auto shifted = std::string(log.pack(2, 2)->view());
    cases.push_back({"index + 1 in record 0", shifted});
    // Cuts at every length from 1 to one byte short of the whole; length 0 is the "empty" case
    // above.
    for (std::size_t cut = 1; cut < good.size(); ++cut)
        cases.push_back({"cut " + std::to_string(cut), good.substr(0, cut)});

    StagingEndsProcess();
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto buf = nuraft::buffer::from_bytes(bytes.data(), bytes.size());
        EXPECT_EXIT(log.apply_pack(1, *buf), ::testing::ExitedWithCode(88), ::testing::HasSubstr(kFailStopPack));
    }
    // A start above next slot passes the checks and is refused by the first write_at.
    store->hook = nullptr;
    // Encoded for start 9, so the record's index agrees with the start and the index check does
    // not reject it. The next slot is 4, which leaves a gap.
    auto far = MurreEncodeRaftLogPack(9, {Entry("far")});
    EXPECT_EXIT(log.apply_pack(9, *far), ::testing::ExitedWithCode(88), ::testing::HasSubstr(kFailStopPack));
    EXPECT_EQ(log.next_slot(), 4u);
}

TEST_F(StoreFixture, RetainsAppliedEntryTable) {
    AppendTexts({"a", "b", "c", "d"});
    ASSERT_TRUE(log.flush());
    ASSERT_TRUE(log.compact(2));
    struct Case {
        // After compacting through 2 the log holds 3 and 4: 0 to 2 are gone and 5 is only the next
        // slot.
        std::uint64_t index;
        bool want;
    } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {5, false}};
    for (auto c : cases) EXPECT_EQ(MurreMultiRaftLogRetainsAppliedEntry(engine, "g", c.index), c.want) << c.index;
    EXPECT_FALSE(MurreMultiRaftLogRetainsAppliedEntry(engine, "", 3));
}

TEST(GroupLockPauseHooks, RequireTheCoreEngine) {
    EXPECT_THROW(MurreArmMultiRaftGroupLockPauseForTesting(nullptr, "g"), std::invalid_argument);
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

// Random damage to a valid pack (flipped bytes, cuts, inserted bytes), each applied in a child:
// the child either applies it or fail-stops with 88; it never crashes or reads out of bounds.
TEST_F(StoreFixture, MutatedPacksApplyOrFailStop) {
    AppendTexts({"alpha", "beta", "gamma", "delta"});
    ASSERT_TRUE(log.flush());
    const auto good = std::string(log.pack(1, 4)->view());
    // The fixed seed gives the same damage in each run, so a round number in a failure message is
    // enough to repeat it.
    std::mt19937 random(57);
    int applied = 0, stopped = 0;
    for (int round = 0; round < 10000; ++round) {
        auto bytes = good;
        switch (random() % 3) {
            case 0:
                // One to three flips; two that hit the same bit cancel out and leave a valid pack,
                // one way a child can exit with 0.
                for (int n = 1 + random() % 3; n > 0; --n) bytes[random() % bytes.size()] ^= 1 << (random() % 8);
                break;
            case 1:
                // The remainder is below the size, so at least one byte is lost.
                bytes.resize(random() % bytes.size());
                break;
            default:
                bytes.insert(random() % bytes.size(), 1, static_cast<char>(random()));
                break;
        }
        // The child works on a copy of the log and the store, so each round starts from the same
        // four entries whatever earlier rounds applied.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(2);  // the fail-stop line is checked elsewhere
            auto buf = nuraft::buffer::from_bytes(bytes.data(), bytes.size());
            log.apply_pack(1, *buf);
            // Without this the child would go on with the parent's loop and fork children of its
            // own.
            _exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // False when a signal ended the child, so a crash fails the test here.
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 88) << "round " << round << " exited " << code;
        (code == 0 ? applied : stopped)++;
    }
    // Guards against checks that have become too lax: exit code 0 is allowed in a single round,
    // but most damaged packs must be refused.
    EXPECT_GT(stopped, 9000);
    EXPECT_EQ(log.next_slot(), 5u);  // the parent's log is untouched
    (void)applied;
}

}  // namespace
}  // namespace duckdb
