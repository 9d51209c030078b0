// The engine over the simulated disk's block store, crashed at every disk write and sync of a
// workload of four groups. After each crash a fresh engine must hold every entry a flush had
// reported durable, nothing that was never staged, and exactly the state of the last or the
// crashing commit as an in-memory reference store holds it after the same calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>
#include <tuple>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/testing/log/memory_block_store.hpp"
#include "extensions/murre/testing/sim/random.hpp"
#include "extensions/murre/testing/sim/sim_block_store.hpp"

namespace duckdb {
namespace {

using multiraft::testing::MemoryBlockStore;
using murre::sim::Random;
using murre::sim::SimBlockStore;
using murre::sim::SimDisk;

// The reference run and every crash run use the same numbers, as they must make the same calls.
constexpr int kGroups = 4;
constexpr int kSteps = 90;

std::string GroupId(int g) {
    return "g" + std::to_string(g);
}

// The reference: committed state after each commit of the same calls.
class RecordingStore final : public MemoryBlockStore {
   public:
    // A full copy of what was committed at one moment.
    struct State {
        std::vector<multiraft::ReplayRecord> rows;
        std::vector<multiraft::CompactionRow> floors;
        std::map<std::string, multiraft::GroupQuarantineRecord> quarantines;
    };
    // The list starts with the empty state before any commit, so states[n] is the state after n
    // commits. The sweep relies on this when it looks up a state by the number of commits of a
    // crashed store.
    std::vector<State> states{State{}};

    void PhysicalFlush(const std::vector<std::string>& groups) override {
        const auto before = PhysicalFlushes();
        MemoryBlockStore::PhysicalFlush(groups);
        // A flush that found nothing to commit leaves the counter as it was and adds no state.
        // Noting it anyway would shift all later states against the commit numbers of the
        // simulated store.
        if (PhysicalFlushes() != before) Note();
    }
    void PersistQuarantine(const multiraft::GroupQuarantineRecord& record) override {
        MemoryBlockStore::PersistQuarantine(record);
        // Storing or clearing a quarantine is durable at once, so each counts as a commit of its
        // own.
        Note();
    }
    void ClearQuarantine(const std::string& group) override {
        MemoryBlockStore::ClearQuarantine(group);
        Note();
    }

   private:
    void Note() { states.push_back({rows, floors, quarantines}); }
};

// Appends with and without a flush, write_at, packs from another group, compaction, snapshot
// floors, apply-failure quarantines and flushes of several groups in one physical flush.
class Workload {
   public:
    explicit Workload(std::shared_ptr<multiraft::SharedBlockStore> store) {
        // The engine calls this in place of sleeping for the window. It captures the workload
        // itself, which must therefore stay where it is while the engine lives.
        engine_ = MurreCreateCoreMultiRaftLogEngine(std::move(store), [this](std::chrono::microseconds) {
            // A cycle waits until every flush of a multi-group step has queued, so the groups
            // share one physical flush in every run alike.
            const auto want = expect_waiters_.load();
            // With nothing expected, as for a single flush, the loop ends at once. The limit of
            // 100000 turns of 50 microseconds lets the cycle go on after some seconds if a flush
            // never arrives.
            for (int i = 0; want > 0 && engine_->GroupCommitWaiters() < want && i < 100000; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        for (int g = 0; g < kGroups; ++g)
            logs_.push_back(std::make_unique<MurreMultiRaftGroupLogStore>(GroupId(g), engine_));
    }

    // Runs the steps, stopping after the one during which `down` turns true.
    void Run(const std::function<bool()>& down) {
        // The fixed seed makes every run draw the same steps. Up to its crash a run therefore does
        // what the reference did, and their commits can be compared by number.
        Random rng(20240611);
        std::uint64_t terms[kGroups] = {1, 1, 1, 1};
        for (int step = 0; step < kSteps; ++step) {
            const int g = static_cast<int>(rng.below(kGroups));
            auto& log = *logs_[g];
            const auto id = GroupId(g);
            const auto start = log.start_index(), next = log.next_slot();
            // The draw from 0 to 99 is cut into ranges, so appends get 35 of 100. A draw of 35 to
            // 46 on an empty log has no entry to rewrite and falls through to the pack branch.
            const auto pick = rng.below(100);
            // Group, step and position make each text unique, such as g2-s17-0, so a recovered
            // payload tells which write it came from.
            const auto text = [&](int k) { return id + "-s" + std::to_string(step) + "-" + std::to_string(k); };
            if (pick < 35) {
                const int n = 1 + static_cast<int>(rng.below(3));
                for (int k = 0; k < n; ++k) {
                    auto e = std::make_shared<nuraft::log_entry>(terms[g], nuraft::buffer::from_string(text(k)));
                    staged.insert({id, log.append(e), text(k)});
                }
                if (rng.below(3) != 0) log.end_of_append_batch(0, 0);
            } else if (pick < 47 && next > start) {
                // Picks one of the last three entries, or of fewer if the log is shorter: with
                // start 1 and next 8 it is index 5, 6 or 7.
                const auto at = next - 1 - rng.below(std::min<std::uint64_t>(3, next - start));
                // A rewrite takes back what was reported durable from this index on. If the crash
                // falls into this step, the old entries may rightly be gone, so they must not be
                // claimed any more.
                DropClaims(id, at);
                auto e = std::make_shared<nuraft::log_entry>(++terms[g], nuraft::buffer::from_string(text(0)));
                log.write_at(at, e);
                staged.insert({id, at, text(0)});
                if (rng.below(2) != 0) log.end_of_append_batch(0, 0);
            } else if (pick < 57) {
                // A pack carries its indices: it lands where it was taken from the donor.
                auto& donor = *logs_[(g + 1 + static_cast<int>(rng.below(kGroups - 1))) % kGroups];
                // The pack must start at an index the donor holds, not below this log's start, and
                // at most at its next slot so that no gap opens. With this log at start 1 and next
                // 4 and a donor holding 1 to 9, lo is 1 and hi is 4, and the pack starts at 2, 3
                // or 4.
                const auto lo = std::max(start, donor.start_index());
                const auto hi = std::min(next, donor.next_slot() - 1);
                // Without a common index nothing is done, so skipping the crash check and the new
                // claims below loses nothing.
                if (donor.next_slot() == donor.start_index() || lo > hi) continue;
                const auto at = hi - rng.below(std::min<std::uint64_t>(2, hi - lo) + 1);
                // At least one entry, at most three, and never past the donor's last one.
                const auto count = 1 + rng.below(std::min<std::uint64_t>(3, donor.next_slot() - at));
                auto pack = donor.pack(at, static_cast<std::int32_t>(count));
                DropClaims(id, at);
                // The entries keep the donor's texts but are noted under the receiving group,
                // where they must be found after recovery.
                for (std::uint64_t i = 0; i < count; ++i)
                    staged.insert({id, at + i, std::string(donor.entry_at(at + i)->get_buf().view())});
                log.apply_pack(at, *pack);
            } else if (pick < 65) {
                const auto durable = log.last_durable_index();
                // Compaction goes at most through the durable index, and is left out when no held
                // entry is durable.
                if (durable >= start) log.compact(start + rng.below(durable - start + 1));
            } else if (pick < 72) {
                // The floor may fall inside the log or beyond it: with start 1 and next 4 it is 1
                // to 6, although the last entry is 3. This covers snapshots that run ahead of the
                // log.
                log.install_snapshot_through(start + rng.below(next - start + 3));
            } else if (pick < 79) {
                engine_->QuarantineGroupForApplyFailure(id, log.last_durable_index() + 1,
                                                        "apply failed at step " + std::to_string(step));
            } else if (pick < 88) {
                log.flush();
            } else {
                FlushSeveral();
            }
            // The crash is checked before the claims are renewed. They stay those of the last
            // whole step, as the interrupted one may have reported nothing reliably.
            if (down()) return;
            NoteClaims();
        }
    }

    // Index -> payload of every entry the engine reports durable after the last whole step.
    std::map<std::string, std::map<std::uint64_t, std::string>> claims;
    // Everything ever handed to the engine, as (group, index, payload).
    std::set<std::tuple<std::string, std::uint64_t, std::string>> staged;

   private:
    // Forgets the claims from this index to the end and keeps the earlier ones.
    void DropClaims(const std::string& id, std::uint64_t from) {
        auto& c = claims[id];
        c.erase(c.lower_bound(from), c.end());
    }
    void NoteClaims() {
        for (int g = 0; g < kGroups; ++g) {
            auto& c = claims[GroupId(g)];
            // The claims are rebuilt from nothing, so indices that were compacted since the last
            // step drop out too.
            c.clear();
            for (auto i = logs_[g]->start_index(); i <= logs_[g]->last_durable_index(); ++i)
                c[i] = std::string(logs_[g]->entry_at(i)->get_buf().view());
        }
    }
    void FlushSeveral() {
        std::vector<int> pending;
        for (int g = 0; g < kGroups; ++g)
            if (logs_[g]->next_slot() - 1 > logs_[g]->last_durable_index()) pending.push_back(g);
        if (pending.size() < 2) return;
        // The waiter counter only grows, so the target is its present value plus one flush for
        // each pending group: 7 counted so far and 3 pending make 10. It is set before the first
        // flush starts, or a cycle could run without waiting for the others.
        expect_waiters_.store(engine_->GroupCommitWaiters() + pending.size());
        std::vector<std::thread> others;
        for (std::size_t i = 1; i < pending.size(); ++i)
            others.emplace_back([this, g = pending[i]] { logs_[g]->flush(); });
        // One group is flushed on this thread and the rest on their own, as each flush blocks
        // until its cycle is done.
        logs_[pending[0]]->flush();
        for (auto& t : others) t.join();
        // Later single flushes must not wait for companions.
        expect_waiters_.store(0);
    }

    std::shared_ptr<MurreMultiRaftLogEngine> engine_;
    std::vector<std::unique_ptr<MurreMultiRaftGroupLogStore>> logs_;
    std::atomic<std::uint64_t> expect_waiters_{0};
};

// All that two recoveries are compared by: the bounds of the log, its entries and the quarantine
// with its details.
struct GroupView {
    std::uint64_t start = 0, next = 0, durable = 0;
    std::vector<std::pair<std::uint64_t, std::string>> entries;  // term, payload
    std::tuple<bool, std::string, std::uint64_t, std::uint64_t, std::string> quarantine;
    bool operator==(const GroupView&) const = default;
};
using View = std::map<std::string, GroupView>;

View Recovered(std::shared_ptr<multiraft::SharedBlockStore> store, bool twice = false) {
    auto engine = MurreCreateCoreMultiRaftLogEngine(std::move(store));
    // The groups are registered first, so that recovery has logs to fill.
    for (int g = 0; g < kGroups; ++g) engine->RegisterGroup(GroupId(g));
    EXPECT_TRUE(engine->Recover());
    // Recovering again on the same engine must neither add to the state nor change it.
    if (twice) {
        EXPECT_TRUE(engine->Recover());
    }
    View view;
    for (int g = 0; g < kGroups; ++g) {
        const auto id = GroupId(g);
        auto& v = view[id];
        const auto q = engine->GroupQuarantine(id);
        v.quarantine = {q.quarantined, q.kind, q.first_index, q.failure_count, q.reason};
        v.start = engine->StartIndex(id);
        v.next = engine->NextSlot(id);
        v.durable = engine->DurableIndex(id);
        for (auto i = v.start; i < v.next; ++i) {
            auto e = engine->EntryAt(id, i);
            v.entries.emplace_back(e->get_term(), std::string(e->get_buf().view()));
        }
    }
    return view;
}

// The saved state goes through the same recovery as the crashed disk. The two views then differ
// only if the stores held different things.
View ReferenceView(const RecordingStore::State& state) {
    auto store = std::make_shared<MemoryBlockStore>();
    store->rows = state.rows;
    store->floors = state.floors;
    store->quarantines = state.quarantines;
    return Recovered(store);
}

// Violations are collected and not asserted on the spot, because one of the tests below expects to
// find some.
struct SweepResult {
    std::uint64_t points = 0;
    std::vector<std::string> violations;
};

SweepResult Sweep(bool lost_fsync) {
    RecordingStore reference;
    {
        // The reference lives on the stack, so the shared pointer gets a deleter that does
        // nothing. The block ends the workload and its engine before the states are read.
        auto ref = std::shared_ptr<RecordingStore>(&reference, [](RecordingStore*) {});
        Workload(ref).Run([] { return false; });
    }
    std::vector<View> reference_views;
    for (const auto& s : reference.states) reference_views.push_back(ReferenceView(s));

    // A run without a crash counts the disk operations, which sets the range of crash points. It
    // also shows that both stores commit equally often, the extra one being the empty first state,
    // and end in the same state.
    std::uint64_t ops = 0;
    {
        murre::sim::Loop loop(0);
        SimDisk disk(loop, 0, Random(1));
        auto store = std::make_shared<SimBlockStore>(disk);
        Workload(store).Run([] { return false; });
        ops = store->disk_ops();
        EXPECT_EQ(store->commits() + 1, reference.states.size());
        EXPECT_EQ(Recovered(std::make_shared<SimBlockStore>(disk)), reference_views.back());
    }

    SweepResult result;
    for (std::uint64_t op = 0; op < ops; ++op) {
        // Each operation is tried twice, once with a plain crash and once with a torn one, so 150
        // operations give 300 points.
        for (bool torn : {false, true}) {
            ++result.points;
            const auto where = "crash at disk op " + std::to_string(op) + (torn ? " (torn)" : "") + ": ";
            auto fail = [&](const std::string& what) { result.violations.push_back(where + what); };

            murre::sim::Loop loop(0);
            // The disk's randomness depends only on the operation and the kind of crash, so a
            // reported violation can be reproduced.
            SimDisk disk(loop, 0, Random::derive(op, torn ? "torn" : "clean"));
            disk.set_lost_fsync(lost_fsync);
            auto store = std::make_shared<SimBlockStore>(disk);
            store->crash_at(op, torn);
            Workload work(store);
            work.Run([&] { return store->down(); });
            // A crash point that is never reached would pass every check below without testing
            // anything, so it counts as a violation.
            if (!store->down()) {
                fail("the workload never reached it");
                continue;
            }
            const auto committed = store->commits();

            // A new store over the same disk sees only what the disk kept, and none of the crashed
            // store's memory.
            const auto view = Recovered(std::make_shared<SimBlockStore>(disk));
            for (const auto& [id, claimed] : work.claims) {
                const auto& v = view.at(id);
                for (const auto& [index, payload] : claimed) {
                    if (index < v.start) continue;  // compacted by a commit; the reference judges floors
                    // Entries are held from the start on, so with start 3 index 5 is entries[2]. A
                    // lost entry and one with another payload both count.
                    if (index >= v.next || v.entries[index - v.start].second != payload)
                        fail(id + " lost index " + std::to_string(index) + " reported durable");
                }
            }
            for (const auto& [id, v] : view) {
                for (std::size_t i = 0; i < v.entries.size(); ++i) {
                    // The triple must match in full: a known text at the wrong index or in the
                    // wrong group is a violation too.
                    if (!work.staged.contains({id, v.start + i, v.entries[i].second}))
                        fail(id + " holds index " + std::to_string(v.start + i) + " that was never staged");
                }
            }
            // If 12 commits were counted, the disk must hold state 12, or state 13 when the
            // interrupted commit had already reached it in full. Anything between would be half a
            // commit. The size checks cover a crash in or after the last commit, where no next
            // state exists.
            const bool last = committed < reference_views.size() && view == reference_views[committed];
            const bool crashing = committed + 1 < reference_views.size() && view == reference_views[committed + 1];
            if (!last && !crashing)
                fail("state is neither that of commit " + std::to_string(committed) + " nor the next one");
            // The disk is opened once more and recovered twice, so the first recovery must not
            // have altered what is stored either.
            if (Recovered(std::make_shared<SimBlockStore>(disk), true) != view) fail("a second recovery disagrees");
        }
    }
    return result;
}

TEST(CrashPointSweep, EveryWriteAndSyncRecoversTheCommittedState) {
    const auto r = Sweep(false);
    std::printf("crash-point sweep: %llu points, %zu violations\n", static_cast<unsigned long long>(r.points),
                r.violations.size());
    // Guards against a workload that has shrunk so far that the sweep passes without covering
    // much.
    EXPECT_GT(r.points, 200u);
    // Only the first ten violations are printed, as one defect can show at hundreds of points; the
    // check after the loop fails on any number.
    for (std::size_t i = 0; i < r.violations.size() && i < 10; ++i) ADD_FAILURE() << r.violations[i];
    EXPECT_TRUE(r.violations.empty());
}

// The counterpart of the test above: on a disk that loses syncs the same checks must find
// violations. If they found none, a clean result there would prove little.
TEST(CrashPointSweep, LostFsyncIsCaught) {
    const auto r = Sweep(true);
    std::printf("crash-point sweep with lost fsync: %llu points, %zu violations\n",
                static_cast<unsigned long long>(r.points), r.violations.size());
    EXPECT_GT(r.violations.size(), 0u);
}

}  // namespace
}  // namespace duckdb
