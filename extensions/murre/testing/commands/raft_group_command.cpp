// raft-group: one Raft group on N in-process nodes (group runtime, Raft-backed adapter, kv apply
// target, the shared log engine, the memory transport); key=value lines out.
//   --nodes N [--members M] [--dir D]     M nodes form the group at start (default all); with D
//                                         every node's log is the DuckDB engine in D/nI
//   propose --count N --size S [--threads T]
//   kill-leader --then-propose N
//   lease-check --seconds S --leader-unix-offset-ms X --delay-ms D [--legacy-lease]
//   membership (add K | promote K | remove K)...
//   transfer K
//   snapshot
//   objects I,J...                       a lagging follower receives only those snapshot objects
//   status
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/testing/adapter/blob_apply_target.hpp"
#include "extensions/murre/testing/adapter/group_cluster.hpp"
#include "extensions/murre/testing/adapter/lease_check.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"

namespace {

using namespace duckdb;
using Clock = std::chrono::steady_clock;

// Takes the whole string or nothing: "12" passes, while "", "-1", "12x" and a number past 64 bits
// are refused. A refused "12x" can still leave 12 in v, so v counts only when the result is true.
bool ParseU64(const std::string& s, std::uint64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}
// Signed twin of ParseU64, needed because a clock offset such as "-500" is a valid argument.
bool ParseI64(const std::string& s, std::int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Returns 2 for the caller to pass on as the exit code, which keeps refused arguments and a
// missing leader or snapshot apart from 1, a run that finished without full success.
int Usage(const char* why) {
    std::fprintf(stderr, "raft-group: %s\n", why);
    return 2;
}

// Takes its own copy, since sorting reorders it. The index is q times the size, rounded down and
// capped at the last element: with 10 values, q 0.5 reads index 5 and q 0.99 reads index 9. No
// values give 0.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The kv command padded with spaces to `size` bytes (trailing spaces are ignored by the target).
MurreMultiRaftProposalInput Sized(const std::string& id, std::uint64_t i, std::uint64_t size) {
    // Keys cycle through 1000 names while the value stays unique: i = 1234 writes 1234 to k234.
    auto p = MurreAdapterCluster::Put("g1", id, "k" + std::to_string(i % 1000), static_cast<std::int64_t>(i));
    // Pads only; a command already longer than `size` stays whole, because cutting it would break
    // the command.
    if (p.payload.size() < size) p.payload.append(size - p.payload.size(), ' ');
    return p;
}

std::string Hex(std::uint64_t v) {
    // Sixteen hex digits and the closing zero byte.
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// The applied index stands beside each checksum because two nodes can be compared only at the same
// index. Members that are absent or stopped are left out, as are targets that are not key-value
// ones.
void PrintChecksums(MurreAdapterCluster& c) {
    for (int i = 1; i <= c.NodeCount(); ++i) {
        auto* m = c.MemberAt(i, "g1");
        if (!m || !m->runtime) continue;
        auto* kv = dynamic_cast<MurreKvApplyTarget*>(m->target.get());
        if (kv)
            std::printf("node=%d applied_index=%llu apply_checksum=%s\n", i,
                        static_cast<unsigned long long>(kv->AppliedIndex()), Hex(kv->Checksum()).c_str());
    }
}

struct Options {
    int nodes = 3;
    // 0 stands for all nodes; Membership turns it into the node count where it needs the number
    // itself.
    int members = 0;
    std::string dir;
};

// Builds the cluster without starting a group; each subcommand calls StartGroup itself. Without a
// directory no engine factory is set, so the cluster keeps its own default log.
std::unique_ptr<MurreAdapterCluster> MakeCluster(const Options& o, bool blob = false) {
    MurreAdapterClusterOptions co;
    co.nodes = o.nodes;
    co.members = o.members;
    if (!o.dir.empty()) {
        std::string key;
        if (const char* k = std::getenv("QM_RAFT_LOG_KEY"); k && *k) {
            key = k;
        } else {
            // Four rounds of 16 hex digits make a 64-character key. Nothing here saves or prints
            // it, so a later run over the same directory gets a different one; set the variable to
            // use the same key again.
            std::random_device rd;
            for (int i = 0; i < 4; ++i) key += Hex((static_cast<std::uint64_t>(rd()) << 32) | rd());
        }
        // Shared ownership lets the copyable factory hold the file system. The engines receive
        // only a reference to it, so it has to outlive them.
        auto files = std::shared_ptr<FileSystem>(FileSystem::CreateLocal().release());
        const std::string dir = o.dir;
        // Each node gets its own directory, made before the engine opens it, and the engine has
        // run Recover before the cluster sees it.
        co.engine_factory = [files, dir, key](int i) {
            std::filesystem::create_directories(dir + "/n" + std::to_string(i));
            auto engine = MurreCreateDuckDBMultiRaftLogEngine(*files, dir + "/n" + std::to_string(i), key);
            engine->Recover();
            return engine;
        };
    }
    // Objects asks for this target because it replaces the payloads with raw bytes that are not kv
    // commands.
    if (blob) co.target_factory = [](int, const std::string&) { return std::make_shared<MurreBlobApplyTarget>(); };
    co.snapshot_distance = 0;
    return std::make_unique<MurreAdapterCluster>(co);
}

// Measures throughput and latency with `threads` workers that propose at the same time. Every
// index below count is proposed once and not retried, so the exit code is 0 only if all of them
// were accepted.
int Propose(const Options& o, std::uint64_t count, std::uint64_t size, std::uint64_t threads) {
    auto c = MakeCluster(o);
    c->StartGroup("g1");
    const int leader = c->WaitForLeader("g1");
    if (!leader) return Usage("no leader");
    std::atomic<std::uint64_t> next{0}, committed{0};
    std::mutex mutex;
    std::vector<double> latencies;
    std::vector<std::thread> workers;
    const auto started = Clock::now();
    for (std::uint64_t t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // Each worker collects its own times and merges them once at the end, so the mutex
            // does not disturb the measured calls.
            std::vector<double> mine;
            // fetch_add hands each index to one worker. Every worker stops on its first index at
            // or past count, so 8 threads and 1000 proposals leave the counter at 1008.
            for (std::uint64_t i; (i = next.fetch_add(1)) < count;) {
                const auto at = Clock::now();
                auto r = c->Propose("g1", Sized("p" + std::to_string(i), i, size));
                // Refused proposals are timed too, so the percentiles cover every attempt.
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
                if (r.code == MurreMultiRaftProposalCode::accepted) ++committed;
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (auto& w : workers) w.join();
    // The clock stops once the workers are done, before the wait for the replicas to apply, so
    // catching up does not lower the rate.
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    // Leadership may have moved during the run, so the leader is looked up again. Its applied
    // index is the mark to wait for before the checksums are printed.
    const int now_leader = c->WaitForLeader("g1");
    c->WaitForApplied("g1", now_leader ? c->MemberAt(now_leader, "g1")->target->AppliedIndex() : 0);
    std::printf("committed=%llu\n", static_cast<unsigned long long>(committed.load()));
    PrintChecksums(*c);
    std::printf("p50_ms=%.3f p99_ms=%.3f proposals_per_second=%.0f\n", Percentile(latencies, 0.5),
                Percentile(latencies, 0.99), static_cast<double>(count) / secs);
    return committed.load() == count ? 0 : 1;
}

// Stops the leader after ten warm-up writes and then proposes one write after another. A refused
// write is not retried and makes the exit code 1.
int KillLeader(const Options& o, std::uint64_t count) {
    auto c = MakeCluster(o);
    c->StartGroup("g1");
    for (int i = 0; i < 10; ++i) c->Propose("g1", Sized("warm" + std::to_string(i), i, 64));
    const int old = c->WaitForLeader("g1");
    if (!old) return Usage("no leader");
    // Taken before StopMember, so failover_ms includes the time the stop itself takes.
    const auto stopped = Clock::now();
    c->StopMember(old, "g1");
    // Stays -1 if no proposal is accepted after the stop; otherwise the first accepted one sets it
    // and later ones leave it alone.
    double failover_ms = -1;
    std::uint64_t committed = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto r = c->Propose("g1", Sized("after" + std::to_string(i), i, 64));
        if (r.code != MurreMultiRaftProposalCode::accepted) continue;
        if (failover_ms < 0) failover_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
        ++committed;
    }
    const int leader = c->WaitForLeader("g1");
    c->WaitForApplied("g1", leader ? c->MemberAt(leader, "g1")->target->AppliedIndex() : 0);
    std::printf("old_leader=%d\nleader=%d\ncommitted=%llu\nfailover_ms=%.1f\n", old, leader,
                static_cast<unsigned long long>(committed), failover_ms);
    PrintChecksums(*c);
    return committed == count ? 0 : 1;
}

// Of the shared options only the node count is used. The exit code is 0 once the check has run,
// whatever it found; the result is in the printed verdict and counts.
int LeaseCheck(const Options& o, const std::vector<std::string>& a) {
    MurreLeaseCheckOptions lo;
    lo.nodes = o.nodes;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t u = 0;
        std::int64_t s = 0;
        // The value is parsed as part of the condition, so "--seconds abc" matches no branch and
        // is reported as an unknown argument. The extra increment steps over the value.
        if (a[i] == "--seconds" && i + 1 < a.size() && ParseU64(a[i + 1], u)) {
            lo.duration_ms = u * 1000;
            ++i;
        } else if (a[i] == "--leader-unix-offset-ms" && i + 1 < a.size() && ParseI64(a[i + 1], s)) {
            lo.leader_unix_offset_ms = s;
            ++i;
        } else if (a[i] == "--delay-ms" && i + 1 < a.size() && ParseU64(a[i + 1], u)) {
            lo.delay_ms = u;
            ++i;
        } else if (a[i] == "--legacy-lease") {
            lo.legacy_follower_grant = true;
        } else {
            return Usage(("unknown lease-check argument " + a[i]).c_str());
        }
    }
    if (lo.duration_ms > 600000 || lo.delay_ms > 10000) return Usage("lease-check bounds: 600 s, 10000 ms delay");
    const auto r = MurreRunLeaseCheck(lo);
    std::printf("%s\n", r.verdict.c_str());
    std::printf("writes=%llu leader_reads=%llu follower_reads=%llu\n", static_cast<unsigned long long>(r.writes),
                static_cast<unsigned long long>(r.leader_reads), static_cast<unsigned long long>(r.follower_reads));
    std::printf("stale_follower_reads=%llu\nstale_leader_reads=%llu\n",
                static_cast<unsigned long long>(r.stale_follower_reads),
                static_cast<unsigned long long>(r.stale_leader_reads));
    return 0;
}

// Gives the committed members as the leader sees them, in ascending order, such as "1,2,4", or an
// empty string when there is no leader.
std::string Members(MurreAdapterCluster& c) {
    const int leader = c.WaitForLeader("g1");
    if (!leader) return "";
    std::vector<std::uint64_t> ids;
    for (const auto& p : c.MemberAt(leader, "g1")->adapter->CommittedPeers()) ids.push_back(p.raft_id);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// Retries a change the leader refuses while another is still committing.
std::string Retry(const std::function<std::string()>& change) {
    std::string text;
    // At most 100 tries with 50 ms between them, about five seconds plus the calls. Only a
    // membership_rejected answer is tried again; if it never clears, the last refusal is returned.
    for (int i = 0; i < 100; ++i) {
        text = change();
        // A learner still catching up is refused promotion; a change still committing blocks the next.
        if (text.rfind("ok,", 0) == 0 || text.rfind("membership_rejected,", 0) != 0) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

// Applies the steps in order while one writer and one reader work on key "x", then checks their
// history. A step that is not ok gives exit code 1 and the next one still runs; a malformed step
// gives 2 and ends the steps. The history verdict is printed but does not change the exit code.
int Membership(const Options& o, const std::vector<std::string>& steps) {
    auto c = MakeCluster(o);
    const int members = o.members > 0 ? o.members : o.nodes;
    c->StartGroup("g1");
    // The voting members as this function knows them. It changes only after a promote or remove
    // returned ok, and it supplies the peers of a new node and the candidates for a handover.
    std::vector<int> group;
    for (int i = 1; i <= members; ++i) group.push_back(i);
    // A writer and lease readers run through every change; the history is checked at the end.
    std::mutex hm;
    murre::check::History history;
    // Both threads append here, so hm puts the events in one order. Process 0 is the writer and
    // process 1 the reader.
    auto add = [&](std::int64_t p, murre::check::EventType t, murre::check::OpKind f, std::optional<std::int64_t> v) {
        murre::check::HistoryEvent e;
        e.process = p;
        e.type = t;
        e.f = f;
        e.key = "x";
        e.value = v;
        std::lock_guard lock(hm);
        history.events.push_back(e);
    };
    std::atomic<bool> stop{false};
    std::mutex members_mutex;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Each write carries a new, larger value, so a value that is read points to exactly one
        // write.
        for (std::int64_t v = 1; !stop.load(); ++v) {
            add(0, murre::check::EventType::invoke, murre::check::OpKind::put, v);
            auto r = c->Propose("g1", MurreAdapterCluster::Put("g1", "w" + std::to_string(v), "x", v),
                                std::chrono::milliseconds(2000));
            // A proposal that was not accepted may still commit later, for instance after a
            // timeout. It is recorded as info, outcome unknown, because calling it failed could
            // make a later read of it look wrong.
            add(0,
                r.code == MurreMultiRaftProposalCode::accepted ? murre::check::EventType::ok
                                                               : murre::check::EventType::info,
                murre::check::OpKind::put, v);
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            const int leader = c->WaitForLeader("g1", std::chrono::milliseconds(200));
            if (!leader) continue;
            // Held from the member lookup to the end of the read, so the main thread cannot stop
            // the member while m is in use.
            std::unique_lock lock(members_mutex);
            auto* m = c->MemberAt(leader, "g1");
            if (!m || !m->runtime) continue;
            // Recorded before the lease is asked for, so the read's interval in the history covers
            // all of its work.
            add(1, murre::check::EventType::invoke, murre::check::OpKind::get, std::nullopt);
            auto r = m->adapter->TryServeLeaderLeaseRead(0);
            std::optional<std::int64_t> seen;
            bool ok = false;
            if (r.lease_served) {
                seen = dynamic_cast<MurreKvApplyTarget*>(m->target.get())->Register("x");
                // The fence comes after the value is taken: the read counts only if the fence
                // still holds at that point. Asking before the read would say nothing about a
                // lease lost during it.
                ok = m->runtime->FenceFollowerReadLeaseReadAcknowledgement();
            }
            if (ok) {
                add(1, murre::check::EventType::ok, murre::check::OpKind::get, seen);
            } else {
                std::lock_guard hl(hm);
                history.events.pop_back();  // a refused read never happened
            }
            // Released before the sleep so that StartMember and StopMember get a chance to take
            // the mutex.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int rc = 0;
    for (std::size_t i = 0; i + 1 < steps.size(); i += 2) {
        std::uint64_t k = 0;
        // Nodes are numbered from 1, so with three nodes both 0 and 4 are refused. The break still
        // leads through the shutdown of the threads and the history check below.
        if (!ParseU64(steps[i + 1], k) || k == 0 || k > static_cast<std::uint64_t>(o.nodes)) {
            rc = Usage("membership steps are add K, promote K or remove K with K a node");
            break;
        }
        const int node = static_cast<int>(k);
        const std::string node_id = "n" + std::to_string(node);
        std::string text;
        // Looked up for each step, because an earlier step may have moved the leadership.
        const int leader = c->WaitForLeader("g1");
        auto* lm = c->MemberAt(leader, "g1");
        if (steps[i] == "add") {
            // A copy that includes the new node itself. The group stays as it was, since a learner
            // has no vote until it is promoted.
            std::vector<int> peers = group;
            peers.push_back(node);
            {
                std::lock_guard lock(members_mutex);
                // The member runs before the leader is told of it, so there is someone to receive
                // the log once AddLearner takes effect.
                c->StartMember(node, "g1", peers);
            }
            text = Retry([&] { return lm->runtime->AddLearner(MurreAdapterCluster::PeerOf(node)); });
        } else if (steps[i] == "promote") {
            text = Retry([&] { return lm->runtime->PromoteServer(node_id, k); });
            if (text.rfind("ok,", 0) == 0) group.push_back(node);
        } else if (steps[i] == "remove") {
            int via = leader;
            if (leader == node) {
                // A leader hands over before it is removed.
                bool moved = false;
                // Offers the leadership to each other member in turn until one transfer is taken,
                // in at most 100 rounds 20 ms apart, about two seconds.
                for (int t = 0; t < 100 && !moved; ++t) {
                    for (int cand : group)
                        if (cand != node && lm->adapter->TransferLeadershipTo(static_cast<std::uint64_t>(cand))) {
                            moved = true;
                            break;
                        }
                    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // The removal then goes through the node that leads now. If none is found, the
                // step prints "no leader" and counts as failed.
                via = c->WaitForLeader("g1", std::chrono::seconds(10), node);
            }
            auto* vm = c->MemberAt(via, "g1");
            text = vm ? Retry([&] { return vm->runtime->RemoveServer(node_id, k); }) : "no leader";
            // The member is stopped only once its removal is ok; after a refusal it keeps running,
            // as it is still part of the group. The lock waits for a read in progress on it.
            if (text.rfind("ok,", 0) == 0) {
                group.erase(std::remove(group.begin(), group.end(), node), group.end());
                std::lock_guard lock(members_mutex);
                c->StopMember(node, "g1");
            }
        } else {
            rc = Usage(("unknown membership step " + steps[i]).c_str());
            break;
        }
        std::printf("%s %d: %s\n", steps[i].c_str(), node, text.c_str());
        if (text.rfind("ok,", 0) != 0) rc = 1;
    }
    // Lets the writer and the reader go on for a moment, so the history also covers the time after
    // the last change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
    // After the joins nobody appends any more, so the history can be checked without hm.
    for (auto& t : threads) t.join();
    std::printf("members=%s\n", Members(*c).c_str());
    auto checked = murre::check::check_history(history);
    std::printf("%s\n", checked ? murre::check::describe(*checked, history).c_str() : "history refused");
    return rc;
}

// Exit code 0 means the leader took the transfer request; which node leads afterwards is printed
// separately.
int Transfer(const Options& o, std::uint64_t to) {
    auto c = MakeCluster(o);
    c->StartGroup("g1");
    const int leader = c->WaitForLeader("g1");
    c->Propose("g1", Sized("t0", 0, 64));
    bool ok = false;
    // Up to 50 tries 20 ms apart, about one second, for a target that cannot take over at once.
    for (int i = 0; i < 50 && !ok; ++i) {
        ok = c->MemberAt(leader, "g1")->adapter->TransferLeadershipTo(to);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int now = c->WaitForLeader("g1", std::chrono::seconds(5), ok ? leader : 0);
    std::printf("old_leader=%d\ntransferred=%s\nleader=%d\n", leader, ok ? "true" : "false", now);
    return ok ? 0 : 1;
}

// Writes 100 entries first so that there is something to snapshot. An index of 0 means no snapshot
// was made and gives exit code 1. log_start shows where the log begins afterwards, or 0 without a
// log store.
int Snapshot(const Options& o) {
    auto c = MakeCluster(o);
    c->StartGroup("g1");
    for (int i = 0; i < 100; ++i) c->Propose("g1", Sized("s" + std::to_string(i), i, 64));
    const int leader = c->WaitForLeader("g1");
    auto* m = c->MemberAt(leader, "g1");
    const auto idx = m->adapter->CreateSnapshotForProbe();
    auto log = m->adapter->LogStoreForTesting();
    std::printf("snapshot_index=%llu\nlast_snapshot_index=%llu\nlog_start=%llu\n", static_cast<unsigned long long>(idx),
                static_cast<unsigned long long>(m->adapter->LastSnapshotIndex()),
                static_cast<unsigned long long>(log ? log->start_index() : 0));
    return idx ? 0 : 1;
}

// Plays the leader's part by hand: it sends a lagging follower just the listed snapshot objects,
// in the given order, and prints how the follower takes each one. Numbers may repeat. The exit
// code is 0 however the install ends.
int Objects(const Options& o, const std::string& list) {
    std::vector<std::uint64_t> objects;
    std::size_t pos = 0;
    // "0,2" yields 0 at position 0 and 2 at position 2, then pos is 4 and the loop ends. The <=
    // lets a trailing comma produce an empty item, which ParseU64 refuses.
    while (pos <= list.size()) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        std::uint64_t v = 0;
        if (!ParseU64(list.substr(pos, comma - pos), v)) return Usage("objects takes a list like 0,2");
        objects.push_back(v);
        pos = comma + 1;
    }
    auto c = MakeCluster(o, true);
    c->StartGroup("g1");
    const int leader = c->WaitForLeader("g1");
    const int follower = leader == 1 ? 2 : 1;
    for (int i = 0; i < 5; ++i) {
        auto p = MurreAdapterCluster::Put("g1", "s" + std::to_string(i), "k", i);
        p.payload = "small";
        c->Propose("g1", p);
    }
    // The follower should hold the small entries before it is cut off, so that the applied index
    // taken later is a known starting point.
    c->WaitForApplied("g1", c->MemberAt(leader, "g1")->target->AppliedIndex());
    // The follower falls behind while the leader writes 3 MiB and snapshots it.
    c->Network().IsolateNode("n" + std::to_string(follower), true);
    for (int i = 0; i < 3; ++i) {
        auto p = MurreAdapterCluster::Put("g1", "b" + std::to_string(i), "k", i);
        // One MiB of a single letter per entry, a, b and c, so the blocks differ from each other.
        p.payload.assign(1024 * 1024, static_cast<char>('a' + i));
        c->Propose("g1", p);
    }
    auto* lm = c->MemberAt(leader, "g1");
    lm->adapter->CreateSnapshotForProbe();
    auto leader_server = lm->adapter->ServerForTesting();
    auto sm = lm->adapter->StateMachineForTesting();
    auto snap = sm ? sm->last_snapshot() : nullptr;
    if (!snap) return Usage("no snapshot");
    auto* fm = c->MemberAt(follower, "g1");
    auto fserver = fm->adapter->ServerForTesting();
    const std::uint64_t before = fm->target->AppliedIndex();
    bool installed = false;
    for (std::uint64_t obj : objects) {
        nuraft::ptr<nuraft::buffer> data;
        bool last = false;
        void* ctx = nullptr;
        const int n = sm->read_logical_snp_obj(*snap, ctx, obj, data, last);
        // A negative result means the snapshot has no such object; it is reported and the rest of
        // the list goes on.
        if (n < 0) {
            std::printf("object=%llu missing\n", static_cast<unsigned long long>(obj));
            continue;
        }
        auto sync = std::make_shared<nuraft::snapshot_sync_req>(snap, obj, data, last);
        // Carries the leader's own term, id and commit index, so the follower handles it as a
        // message from its current leader. NuRaft expects the snapshot piece serialized inside a
        // log entry of type snp_sync_req.
        auto req =
            std::make_shared<nuraft::req_msg>(leader_server->get_term(), nuraft::msg_type::install_snapshot_request,
                                              leader_server->get_id(), fserver->get_id(), snap->get_last_log_term(),
                                              snap->get_last_log_idx(), leader_server->get_committed_log_idx());
        req->log_entries().push_back(std::make_shared<nuraft::log_entry>(snap->get_last_log_term(), sync->serialize(),
                                                                         nuraft::log_val_type::snp_sync_req));
        // Handed straight to the follower's server, so it arrives although the network still
        // isolates the node.
        auto resp = fserver->process_req(*req, nuraft::req_ext_params{});
        std::printf("object=%llu accepted=%s\n", static_cast<unsigned long long>(obj),
                    resp && resp->get_accepted() ? "true" : "false");
        // Accepting an object does not prove an install. Only after the final object is the
        // follower's snapshot index compared with the one sent; a list without that object leaves
        // installed false.
        if (resp && resp->get_accepted() && last)
            installed = fserver->get_last_snapshot_idx() == snap->get_last_log_idx();
    }
    // Read while the node is still isolated, so a rise over `before` comes from the objects and
    // not from normal replication.
    const std::uint64_t after = fm->target->AppliedIndex();
    std::printf("installed=%s\nquarantined=%s\napplied_index_before=%llu\napplied_index=%llu\n",
                installed ? "true" : "false", fm->adapter->ApplyQuarantined() ? "true" : "false",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    c->Network().IsolateNode("n" + std::to_string(follower), false);
    return 0;
}

int Status(const Options& o) {
    auto c = MakeCluster(o);
    c->StartGroup("g1");
    // Waits for an election first, so the printed leader and term are not those of a group still
    // starting.
    c->WaitForLeader("g1");
    for (int i = 1; i <= c->NodeCount(); ++i) {
        auto* m = c->MemberAt(i, "g1");
        if (!m || !m->runtime) continue;
        const auto p = m->adapter->ReplicationProgress();
        std::printf("node=%d leader_id=%lld term=%llu commit_index=%llu applied_index=%llu running=%s\n", i,
                    static_cast<long long>(m->adapter->LeaderId()), static_cast<unsigned long long>(p.term),
                    static_cast<unsigned long long>(m->adapter->PublishedCommitIndex()),
                    static_cast<unsigned long long>(m->adapter->PublishedAppliedIndex()),
                    m->adapter->IsRunning() ? "true" : "false");
    }
    return 0;
}

// Shared options come first, and the first argument that is not one of them is the subcommand.
// "--nodes 5 propose --count 10" gives five nodes, cmd "propose" and rest {"--count", "10"}.
int RaftGroupCommand(const std::vector<std::string>& args) {
    Options o;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::uint64_t v = 0;
        if (args[i] == "--nodes" && i + 1 < args.size() && ParseU64(args[i + 1], v)) {
            o.nodes = static_cast<int>(v);
            ++i;
        } else if (args[i] == "--members" && i + 1 < args.size() && ParseU64(args[i + 1], v)) {
            o.members = static_cast<int>(v);
            ++i;
        } else if (args[i] == "--dir" && i + 1 < args.size()) {
            o.dir = args[++i];
        } else {
            break;
        }
    }
    if (o.nodes < 1 || o.nodes > 9 || o.members < 0 || o.members > o.nodes)
        return Usage("--nodes is 1-9, --members at most --nodes");
    if (i >= args.size()) return Usage("a subcommand is needed");
    const std::string cmd = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // Returns the first value after `name` that parses. A missing flag or a value that is not a
    // number gives the default, so "--count abc" means 1000 for propose.
    auto flag = [&](const char* name, std::uint64_t def) {
        for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
            std::uint64_t v = 0;
            if (rest[k] == name && ParseU64(rest[k + 1], v)) return v;
        }
        return def;
    };
    if (cmd == "propose") {
        const auto count = flag("--count", 1000), size = flag("--size", 64), threads = flag("--threads", 8);
        // The single limits are tested first, which keeps count * size far below 64 bits. A
        // million proposals of 8192 bytes pass both but make 8,192,000,000 bytes, over the total
        // of 4,294,967,296.
        if (count > 10000000 || size > 16 * 1024 * 1024 || count * size > (1ull << 32) || threads == 0 || threads > 256)
            return Usage("propose bounds: 10,000,000 proposals, 16 MiB each, 4 GiB in all, 1-256 threads");
        return Propose(o, count, size, threads);
    }
    if (cmd == "kill-leader") {
        // With three members, two remain after the stop and still form a majority; of two, the one
        // left could not elect itself.
        if (o.nodes < 3) return Usage("kill-leader needs three nodes");
        return KillLeader(o, std::min<std::uint64_t>(flag("--then-propose", 1000), 10000000));
    }
    if (cmd == "lease-check") return LeaseCheck(o, rest);
    if (cmd == "membership") return Membership(o, rest);
    if (cmd == "transfer" && rest.size() == 1) {
        std::uint64_t to = 0;
        if (!ParseU64(rest[0], to)) return Usage("transfer K");
        return Transfer(o, to);
    }
    if (cmd == "snapshot") return Snapshot(o);
    if (cmd == "objects" && rest.size() == 1) return Objects(o, rest[0]);
    if (cmd == "status") return Status(o);
    return Usage(("unknown subcommand " + cmd).c_str());
}

}  // namespace

namespace duckdb {

int MurreRaftGroupCommand(const std::vector<std::string>& args) {
    return ::RaftGroupCommand(args);
}

}  // namespace duckdb
