// The in-memory logs over a block store that can fail any call: cursors after each script, and
// what a fresh core recovers from the same store afterwards.
#include <gtest/gtest.h>

#include <sstream>

#include "extensions/murre/raft/log/log_engine_core.hpp"
#include "extensions/murre/testing/log/memory_block_store.hpp"

namespace duckdb::multiraft {
namespace {

using testing::MemoryBlockStore;
using testing::Record;

// The half-open range from start to next is what the log holds, and durable is the last flushed
// index. An empty log has start == next and durable one below them: 1, 1, 0 when new, or 21, 21,
// 20 after a snapshot through 20.
struct Cursors {
    std::uint64_t start, next, durable;
    bool quarantined;
    bool operator==(const Cursors&) const = default;
};

// GoogleTest prints both sides of a failed EXPECT_EQ through this operator.
std::ostream& operator<<(std::ostream& os, const Cursors& c) {
    return os << "start=" << c.start << " next=" << c.next << " durable=" << c.durable << " q=" << c.quarantined;
}

Cursors Read(LogEngineCore& core, const std::string& g) {
    auto q = core.GroupQuarantine(g);
    // Under a log-recovery quarantine the cursors are not asked for; zeros with the flag set stand
    // for that state. An apply-failure quarantine keeps its entries, so its cursors are read as
    // usual.
    if (q.quarantined && q.kind != kApplyFailureKind) return {0, 0, 0, true};
    return {core.StartIndex(g), core.NextSlot(g), core.DurableIndex(g), q.quarantined};
}

// Tokens: a = append, f = flush, wN = write_at N, cN = compact through N, sN = snapshot through
// N, qa = apply-failure quarantine at the next slot, ql = log-recovery quarantine. "!Op" arms a
// failure of the store's next Op call; the step after it must throw.
void RunScript(LogEngineCore& core, MemoryBlockStore& store, const std::string& g, const std::string& script) {
    std::istringstream in(script);
    std::string tok;
    bool expect_throw = false;
    // Counts appended and overwritten records together, so no two records of a script share a text
    // and a stale one shows up when entries are compared.
    int n = 0;
    while (in >> tok) {
        if (tok[0] == '!') {
            store.FailNext(tok.substr(1));
            // The flag outlives this token: the next step has to throw, and then it is cleared. A
            // later step without its own "!" must succeed.
            expect_throw = true;
            continue;
        }
        // Parsed only when a step asks for it, since stoull throws on tokens without a number,
        // such as "a" or "qa".
        auto arg = [&] { return std::stoull(tok.substr(1)); };
        auto step = [&] {
            switch (tok[0]) {
                case 'a':
                    core.Append(g, Record("e" + std::to_string(++n)));
                    break;
                case 'f':
                    core.Flush({g});
                    break;
                case 'w':
                    core.WriteAt(g, arg(), Record("w" + std::to_string(++n), 2));
                    break;
                case 'c':
                    core.CompactThrough(g, arg());
                    break;
                case 's':
                    core.InstallSnapshotThrough(g, arg());
                    break;
                case 'q':
                    // The next slot is read before the quarantine takes effect and becomes its
                    // first index.
                    core.QuarantineGroup(g, tok == "qa" ? kApplyFailureKind : kLogRecoveryKind, core.NextSlot(g),
                                         "probe");
                    break;
                default:
                    FAIL() << "bad token " << tok;
            }
        };
        if (expect_throw) {
            EXPECT_ANY_THROW(step()) << tok;
            expect_throw = false;
        } else {
            step();
        }
    }
}

TEST(LogEngineCore, ScriptsGiveCursorsAndRecoverTheDurablePrefix) {
    struct Case {
        const char* script;
        // Cursors of the core that ran the script. The recovered core is compared with them less
        // strictly.
        Cursors live;
    };
    // In "a a a a a f w3" all five entries are durable; writing at 3 drops 3 to 5 and appends one,
    // so next is 4 and durable falls to 2. In the c10 script only 6 of 8 entries are durable, so
    // compaction stops at 6 and start is 7; its own sync makes 7 and 8 durable. A snapshot may
    // pass the end: s20 restarts the log at 21. Of the two snapshots taken under a recovery
    // quarantine, s5 lifts it and s0 does not.
    const Case cases[] = {
        {"", {1, 1, 0, false}},
        {"a a a", {1, 4, 0, false}},
        {"a a a a a f w3", {1, 4, 2, false}},
        {"a a w3", {1, 4, 0, false}},  // write_at at next slot is an append
        {"a a a a a a f a a c10", {7, 9, 8, false}},
        {"c50", {1, 1, 0, false}},
        {"a a a a a a a a s20", {21, 21, 20, false}},
        {"a a a a f s2", {3, 5, 4, false}},
        {"a a f qa qa a", {1, 4, 2, true}},
        {"a a f ql s0", {0, 0, 0, true}},
        {"a a f ql s5", {6, 6, 5, false}},
        // A failed stage leaves memory as it was: the next flush cannot call it durable.
        {"a !StageRecord a f", {1, 2, 1, false}},
        {"a a f !StageRecord a a f", {1, 4, 3, false}},
        {"a a a f !StageTruncateFrom w2 f", {1, 4, 3, false}},
        {"a a a f !StageRecord w2 f", {1, 2, 1, false}},
        // Failed store calls of compaction and snapshots leave memory unchanged.
        {"a a a f !PhysicalFlush c2", {1, 4, 3, false}},
        {"a a a f !StageCompaction s2", {1, 4, 3, false}},
        {"a a !PhysicalFlush f f", {1, 3, 2, false}},
        {"a a f !PersistQuarantine ql a", {1, 4, 2, false}},
    };
    // An overwrite stages a truncation and then the record. If the truncation fails, memory keeps
    // all three entries; if only the record fails, the tail is already cut, so "!StageRecord w2"
    // ends with entry 1 alone. A quarantine that could not be stored does not take hold, and the
    // append after it succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        MemoryBlockStore store;
        LogEngineCore core(&store);
        core.RegisterGroup("g");
        RunScript(core, store, "g", c.script);
        EXPECT_EQ(Read(core, "g"), c.live);

        // A second core over the same store plays the part of a restart. The group must be
        // registered before Recover, which skips rows of groups it does not know.
        LogEngineCore fresh(&store);
        fresh.RegisterGroup("g");
        fresh.Recover();
        auto recovered = Read(fresh, "g");
        // Start 0 is how Read marks a log-recovery quarantine. There are no entries to compare
        // then, so only the flag has to survive.
        if (c.live.quarantined && c.live.start == 0) {
            EXPECT_TRUE(recovered.quarantined);
            continue;
        }
        EXPECT_EQ(recovered.start, c.live.start);
        // Everything reported durable comes back (more when an overwrite was not flushed yet).
        EXPECT_GE(recovered.durable, c.live.durable);
        // Whatever was replayed from the store counts as durable, so a recovered log has no
        // unflushed tail.
        EXPECT_EQ(recovered.next, recovered.durable + 1);
        // Stops at the live durable index, as later entries carry no promise. With start 21 and
        // durable 20 the loop does not run.
        for (auto i = c.live.start; i <= c.live.durable; ++i) {
            LogRecord live, back;
            ASSERT_TRUE(core.GetEntry("g", i, live));
            ASSERT_TRUE(fresh.GetEntry("g", i, back)) << i;
            EXPECT_EQ(live, back) << i;
        }
    }
}

TEST(LogEngineCore, LookupAndContiguityErrors) {
    MemoryBlockStore store;
    LogEngineCore core(&store);
    core.RegisterGroup("g");
    core.Append("g", Record("x"));
    core.RegisterGroup("g");  // again: entries kept
    EXPECT_EQ(core.NextSlot("g"), 2u);
    // The log holds only entry 1: 0 lies below its start and 3 would skip slot 2. Both get the
    // same message.
    for (std::uint64_t bad : {0, 3}) {
        try {
            core.WriteAt("g", bad, Record("y"));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "multiraft log: write_at would create a non-contiguous log for group 'g'");
        }
    }
    try {
        core.NextSlot("nope");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "multiraft log: unknown group 'nope'");
    }
    core.QuarantineGroup("g", kLogRecoveryKind, 1, "bad rows");
    try {
        core.Append("g", Record("z"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "multiraft log: group 'g' is quarantined: bad rows");
    }
    // Only the very first append reached the store. The two bad writes and the append under
    // quarantine were refused before staging.
    EXPECT_EQ(store.Calls("StageRecord"), 1);
}

TEST(LogEngineCore, QuarantineCountsAndRecords) {
    MemoryBlockStore store;
    LogEngineCore core(&store);
    core.RegisterGroup("g");
    core.QuarantineGroup("g", kApplyFailureKind, 4, "r1");
    // A repeated quarantine keeps the first index, 4 and not 9, and raises the count, in memory
    // and in the stored record alike.
    core.QuarantineGroup("g", kApplyFailureKind, 9, "r2");
    auto q = core.GroupQuarantine("g");
    EXPECT_EQ(q.first_index, 4u);
    EXPECT_EQ(q.failure_count, 2u);
    EXPECT_EQ(store.quarantines.at("g").failure_count, 2u);

    // Neither record may change anything: the first is for a group that is not registered, the
    // second has its quarantined flag off.
    core.ApplyQuarantineRecord({"other", true, kLogRecoveryKind, 1, 1, "x"});
    core.ApplyQuarantineRecord({"g", false, kLogRecoveryKind, 1, 1, "x"});
    EXPECT_EQ(core.GroupQuarantine("g").kind, kApplyFailureKind);
    EXPECT_FALSE(core.GroupQuarantine("other").quarantined);

    // The counter covers the whole process, so the test compares with a value read just before.
    // Asking about an unknown group adds exactly one slow probe.
    const auto probes = QuarantineSlowProbesInProcess();
    EXPECT_FALSE(core.IsGroupQuarantined("unknown"));
    EXPECT_EQ(QuarantineSlowProbesInProcess(), probes + 1);

    // Process-wide as well: each consume uses up one armed failure. The third finds none, so
    // nothing is left armed for later tests.
    SetQuarantinePersistFailuresForTesting(2);
    EXPECT_TRUE(ConsumeQuarantinePersistFailureForTesting());
    EXPECT_TRUE(ConsumeQuarantinePersistFailureForTesting());
    EXPECT_FALSE(ConsumeQuarantinePersistFailureForTesting());
}

// Stored rows (any order, possibly damaged), an optional floor and an optional stored quarantine.
TEST(LogEngineRecovery, DamageRulesTable) {
    struct Case {
        const char* name;
        // Signed so that -1 can mean none. The floor is the last compacted index, so entries must
        // begin at floor + 1.
        std::int64_t floor;  // -1: none
        std::vector<std::uint64_t> rows;
        const char* stored_kind;  // "" none
        Cursors want;
        // For damage found in replay, the index of the row that broke the sequence; for a stored
        // quarantine, the 5 that was stored with it.
        std::uint64_t first_index;
        const char* reason;
    };
    // Rows have to count up by one. After floor 100 the first must be 101, so both 100 and 102 are
    // damage; without a floor any first index will do, as with 7, 8, 9. A repeated index counts as
    // a break too: in 1, 2, 2 the second 2 comes where 3 is expected. Order in the store does not
    // matter: 3, 1, 2 gives the log 1 to 3.
    const Case cases[] = {
        {"empty", -1, {}, "", {1, 1, 0, false}, 0, ""},
        {"floor and rows", 100, {101, 102, 103, 104, 105}, "", {101, 106, 105, false}, 0, ""},
        {"floor only", 100, {}, "", {101, 101, 100, false}, 0, ""},
        {"row at floor",
         100,
         {100, 101, 102},
         "",
         {101, 101, 100, true},
         100,
         "non-contiguous replay at index 100 expected 101"},
        {"gap after floor",
         100,
         {102},
         "",
         {101, 101, 100, true},
         102,
         "non-contiguous replay at index 102 expected 101"},
        {"no floor starts anywhere", -1, {7, 8, 9}, "", {7, 10, 9, false}, 0, ""},
        {"gap", -1, {1, 2, 4}, "", {1, 1, 0, true}, 4, "non-contiguous replay at index 4 expected 3"},
        {"repeat", -1, {1, 2, 2, 3}, "", {1, 1, 0, true}, 2, "non-contiguous replay at index 2 expected 3"},
        {"unsorted", -1, {3, 1, 2}, "", {1, 4, 3, false}, 0, ""},
        {"stored apply failure keeps entries", -1, {1, 2}, "apply_failure", {1, 3, 2, true}, 5, "stored"},
        {"stored recovery quarantine drops them", -1, {1, 2}, "log_recovery", {1, 1, 0, true}, 5, "stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBlockStore store;
        if (c.floor >= 0) store.floors.push_back({"g", static_cast<std::uint64_t>(c.floor)});
        for (auto i : c.rows) store.rows.push_back({"g", i, Record("r" + std::to_string(i))});
        // Row 5 under floor 9 would be damage in a registered group. Here it must be skipped
        // without leaving a quarantine behind.
        store.rows.push_back({"unregistered", 5, Record("u")});
        store.floors.push_back({"unregistered", 9});
        if (*c.stored_kind) store.quarantines["g"] = {"g", true, c.stored_kind, 5, 1, "stored"};

        // Both passes share one store, so RecoverGroup also meets the quarantine that Recover
        // stored just before it. Its count must still be 1.
        for (bool whole : {true, false}) {
            SCOPED_TRACE(whole ? "Recover" : "RecoverGroup");
            LogEngineCore core(&store);
            core.RegisterGroup("g");
            whole ? core.Recover() : core.RecoverGroup("g");
            auto q = core.GroupQuarantine("g");
            // Cursors are read from the core only when entries are kept. Under a log-recovery
            // quarantine the wanted values are filled in, so the comparison comes down to the
            // flag.
            Cursors got{q.quarantined && q.kind != kApplyFailureKind ? c.want.start : core.StartIndex("g"),
                        q.quarantined && q.kind != kApplyFailureKind ? c.want.next : core.NextSlot("g"),
                        q.quarantined && q.kind != kApplyFailureKind ? c.want.durable : core.DurableIndex("g"),
                        q.quarantined};
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(q.first_index, c.first_index);
            EXPECT_EQ(q.reason, c.reason);
            if (q.quarantined) {
                EXPECT_EQ(q.failure_count, 1u);  // a second recovery writes the same row again
                EXPECT_EQ(store.quarantines.at("g").failure_count, 1u);
            }
            EXPECT_FALSE(store.quarantines.contains("unregistered"));
        }
    }
}

TEST(LogEngineRecovery, ReadFailuresAndUnregisteredGroups) {
    MemoryBlockStore store;
    store.rows.push_back({"g", 1, Record("a")});
    LogEngineCore core(&store);
    core.RecoverGroup("g");  // not registered: no store read
    EXPECT_EQ(store.Calls("ReplayCompactions") + store.Calls("ReplayGroupRecords"), 0);

    core.RegisterGroup("g");
    core.Append("g", Record("staged"));
    // Recovery reads three things from the store, and a failure in each of them must reach the
    // caller.
    for (const char* op : {"ReplayCompactions", "ReplayRecords", "ReplayQuarantines"}) {
        SCOPED_TRACE(op);
        store.FailNext(op);
        EXPECT_THROW(core.Recover(), std::runtime_error);
    }
    // No row has index 2, so this one makes recovery quarantine the group, and storing that
    // quarantine is what fails next.
    store.rows.push_back({"g", 3, Record("gap")});
    store.FailNext("PersistQuarantine");
    EXPECT_THROW(core.Recover(), std::runtime_error);
    // The quarantine is not kept in memory when it could not be stored, yet the appended entry is
    // gone: the next slot is back from 2 to 1.
    EXPECT_FALSE(core.IsGroupQuarantined("g"));
    EXPECT_EQ(core.NextSlot("g"), 1u);  // reset, not quarantined
}

}  // namespace
}  // namespace duckdb::multiraft
