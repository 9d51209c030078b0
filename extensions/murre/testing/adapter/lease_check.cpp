/*
 * Runs a timed read and write load against an in-process cluster, records what was asked and
 * answered, and has the record checked. A writer thread, a thread that requests follower leases
 * and one reader thread per node do the work, while the calling thread makes the link faults
 * follow the leader. They share the cluster, a Recorder, a stop flag and atomic counters, which
 * live in one inner scope, so the threads are joined before it closes. Two staleness counts are
 * taken during the run, independently of the checker. Refused reads are filtered out before the
 * history is checked.
 */
#include "extensions/murre/testing/adapter/lease_check.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/testing/adapter/group_cluster.hpp"

namespace duckdb {

namespace {

using murre::check::EventType;
using murre::check::HistoryEvent;
using murre::check::OpKind;

// The order of Add calls is the order of the history. An operation must add its invoke before it
// starts and its completion after it ends, so that the recorded interval contains the real one.
struct Recorder {
    std::mutex mutex;
    murre::check::History history;
    // Highest value whose put was accepted. The single writer stores it, so it only grows; readers
    // take it as the least value they may see.
    std::atomic<std::int64_t> acked{0};
    void Add(std::int64_t process, EventType type, OpKind f, std::optional<std::int64_t> value) {
        HistoryEvent e;
        e.process = process;
        e.type = type;
        e.f = f;
        e.key = "x";
        e.value = value;
        std::lock_guard lock(mutex);
        // The time is the event's index, taken under the same lock as the push, so times are
        // unique and rise by one from 0.
        e.time = history.events.size();
        history.events.push_back(std::move(e));
    }
};

}  // namespace

MurreLeaseCheckResult MurreRunLeaseCheck(const MurreLeaseCheckOptions& o) {
    // These switches are not tied to a cluster object, so they are set before the cluster exists
    // and put back once it has been destroyed.
    MurreSetLeaseFaultSwitchesForTesting({o.legacy_leader_window, o.legacy_follower_grant});
    MurreLeaseCheckResult result;
    {
        MurreAdapterClusterOptions co;
        co.nodes = o.nodes;
        MurreAdapterCluster cluster(co);
        const std::string g = "g1";
        cluster.StartGroup(g);
        const int first = cluster.WaitForLeader(g);
        // Rewrites the settings of all node pairs for the given leader, so a former leader loses
        // its delay and clock offset in the same pass. With three nodes, leader 1 and a delay of
        // 20 ms, links 1-2 and 1-3 get 20000 microseconds each way and link 2-3 gets 0. Nodes
        // count from 1, so a leader of 0 matches none.
        auto apply_links = [&](int leader) {
            for (int i = 1; i <= o.nodes; ++i) {
                for (int j = 1; j <= o.nodes; ++j) {
                    if (i == j) continue;
                    const auto a = cluster.NodeAt(i).node_id, b = cluster.NodeAt(j).node_id;
                    cluster.Network().SetLinkDelayMicros(a, b, i == leader || j == leader ? o.delay_ms * 1000 : 0);
                    // Set on all pairs rather than only the leader's, so the loss holds whoever
                    // leads next.
                    cluster.Network().SetRevocationLoss(a, b, o.lose_revocations);
                }
                cluster.Network().SetUnixOffsetMicros(cluster.NodeAt(i).node_id,
                                                      i == leader ? o.leader_unix_offset_ms * 1000 : 0);
            }
        };
        apply_links(first);
        Recorder rec;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> writes{0}, leader_reads{0}, follower_reads{0}, stale_leader{0}, stale_follower{0};
        std::vector<std::thread> threads;
        // The writer.
        threads.emplace_back([&] {
            std::int64_t value = 0;
            while (!stop.load()) {
                const int leader = cluster.WaitForLeader(g, std::chrono::milliseconds(500));
                if (!leader) continue;
                auto* m = cluster.MemberAt(leader, g);
                // Raised for each attempt, accepted or not, so no two puts write the same value
                // and a read value names exactly one put.
                ++value;
                rec.Add(0, EventType::invoke, OpKind::put, value);
                auto r = m->runtime->SubmitAndWait(MurreAdapterCluster::Put(g, "w" + std::to_string(value), "x", value),
                                                   250);
                if (r.code == MurreMultiRaftProposalCode::accepted) {
                    rec.Add(0, EventType::ok, OpKind::put, value);
                    rec.acked.store(value);
                    ++writes;
                } else {
                    // A put that was not accepted in time may still commit later. It is recorded
                    // as info, an unknown outcome, because fail would claim that no read can ever
                    // return it.
                    rec.Add(0, EventType::info, OpKind::put, value);
                }
            }
        });
        // Followers ask the leader for leases, as a follower's read path does.
        threads.emplace_back([&] {
            // Asks again about every 100 ms, so leases are requested anew after a change of
            // leader.
            while (!stop.load()) {
                const int leader = cluster.WaitForLeader(g, std::chrono::milliseconds(200));
                if (leader) {
                    auto* m = cluster.MemberAt(leader, g);
                    for (int i = 1; i <= o.nodes; ++i)
                        if (i != leader) m->runtime->RequestFollowerReadLease(cluster.NodeAt(i).node_id);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        for (int i = 1; i <= o.nodes; ++i) {
            threads.emplace_back([&, i] {
                auto* m = cluster.MemberAt(i, g);
                auto* kv = dynamic_cast<MurreKvApplyTarget*>(m->target.get());
                const std::int64_t process = i;
                while (!stop.load()) {
                    // Read before the invoke is recorded: a value acknowledged by now must be
                    // visible to a read that starts later.
                    const std::int64_t floor = rec.acked.load();
                    // The newest term in which another node leads and has committed: an old
                    // leader must not serve under an older one after that.
                    std::uint64_t successor_term = 0;
                    // Also gathered before the read, so the successor's commit precedes it. If
                    // another node leads in term 4 since index 50, it counts once its commit index
                    // reaches 50; a lease read served here under term 3 is then stale, as 3 < 4.
                    // At commit index 49 it does not count yet.
                    for (int j = 1; j <= o.nodes; ++j) {
                        if (j == i) continue;
                        auto s = cluster.MemberAt(j, g)->adapter->ServerForTesting();
                        if (s && s->is_leader() && s->get_index_at_becoming_leader() != 0 &&
                            s->get_committed_log_idx() >= s->get_index_at_becoming_leader())
                            successor_term = std::max(successor_term, s->get_term());
                    }
                    rec.Add(process, EventType::invoke, OpKind::get, std::nullopt);
                    bool served = false;
                    bool leader_read = false;
                    std::optional<std::int64_t> seen;
                    // With leader_reads off, a leader takes the follower branch below like any
                    // other node.
                    if (o.leader_reads && m->adapter->IsLeader()) {
                        auto r = m->adapter->TryServeLeaderLeaseRead(0);
                        // Judged on the lease answer alone, before the fence below decides whether
                        // the read may be acknowledged.
                        if (r.lease_served && r.term < successor_term) ++stale_leader;
                        if (r.lease_served) {
                            seen = kv->Register("x");
                            // A value is acknowledged only once no follower lease can still hide it.
                            served = m->runtime->FenceFollowerReadLeaseReadAcknowledgement();
                            leader_read = true;
                        }
                    } else if (o.follower_reads) {
                        // Three steps whose order matters: obtain the lease, read the register,
                        // then check the lease again with the token of the first step. A read
                        // whose lease did not last across it is refused.
                        auto r = m->runtime->TryServeFollowerReadLeaseLockFree();
                        if (r.lease_served) {
                            seen = kv->Register("x");
                            served =
                                m->runtime->RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r));
                        }
                    }
                    // The fail event closes the invoke, so the process has no open operation when
                    // it tries again. The filter at the end removes both events.
                    if (!served) {
                        rec.Add(process, EventType::fail, OpKind::get, std::nullopt);
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                        continue;
                    }
                    rec.Add(process, EventType::ok, OpKind::get, seen);
                    // An empty register counts as 0. With a floor of 7, a follower read of 6 is
                    // stale, while 7 or 8 is not. Leader reads are judged by term instead, so this
                    // result is not counted for them.
                    const bool stale = seen.value_or(0) < floor;
                    if (leader_read) {
                        ++leader_reads;
                    } else {
                        ++follower_reads;
                        if (stale) ++stale_follower;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.duration_ms);
        // The deadline is tested only between rounds, so a round with a cut can run past it.
        while (std::chrono::steady_clock::now() < until) {
            if (o.cut_leader_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                const int leader = cluster.WaitForLeader(g, std::chrono::milliseconds(2000));
                if (!leader) continue;
                // Delay and clock offset stay with the cut node until a leader is found after
                // healing, so during the cut it goes on with its shifted clock while the others
                // may elect a successor.
                cluster.Network().IsolateNode(cluster.NodeAt(leader).node_id, true);
                std::this_thread::sleep_for(std::chrono::milliseconds(o.cut_leader_ms));
                cluster.Network().IsolateNode(cluster.NodeAt(leader).node_id, false);
                const int next = cluster.WaitForLeader(g, std::chrono::milliseconds(2000));
                if (next) apply_links(next);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const int leader = cluster.WaitForLeader(g, std::chrono::milliseconds(50));
                if (leader) apply_links(leader);
            }
        }
        // The loops test the flag only at their top, so a started operation still records its
        // completion. After the joins nobody else touches the recorder, and its history can be
        // moved out without the lock.
        stop.store(true);
        for (auto& t : threads) t.join();
        result.history = std::move(rec.history);
        result.writes = writes;
        result.leader_reads = leader_reads;
        result.follower_reads = follower_reads;
        result.stale_leader_reads = stale_leader;
        result.stale_follower_reads = stale_follower;
    }
    MurreSetLeaseFaultSwitchesForTesting({});
    // Refused reads never happened: only served reads and every write go to the checker.
    murre::check::History served;
    {
        // Maps a process to the index of its latest invoke, which is enough because a process runs
        // one operation at a time. For invoke p1, invoke p2, fail p1, ok p2 at indexes 0 to 3,
        // indexes 0 and 2 are dropped. The kept events retain their times 1 and 3, so gaps are
        // normal.
        std::map<std::int64_t, std::size_t> open;
        std::vector<bool> keep(result.history.events.size(), true);
        for (std::size_t i = 0; i < result.history.events.size(); ++i) {
            const auto& e = result.history.events[i];
            if (e.type == EventType::invoke) {
                open[e.process] = i;
            } else if (e.type == EventType::fail && e.f == OpKind::get) {
                keep[i] = false;
                keep[open[e.process]] = false;
            }
        }
        for (std::size_t i = 0; i < result.history.events.size(); ++i)
            if (keep[i]) served.events.push_back(result.history.events[i]);
    }
    result.history = std::move(served);
    // An empty result means that the checker did not take the history. In that case checked stays
    // false and result.check holds no finding.
    auto checked = murre::check::check_history(result.history);
    if (checked) {
        result.check = *checked;
        result.checked = true;
        result.verdict = murre::check::describe(result.check, result.history);
    } else {
        result.verdict = "history refused";
    }
    return result;
}

}  // namespace duckdb
