// Catalog group lifecycle, durable reconcile and preferred-leader costs, one line per figure.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/durable_reconcile.hpp"
#include "extensions/murre/cluster/lifecycle_coordinator.hpp"
#include "extensions/murre/cluster/preferred_leader.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the first three fields of /proc/loadavg, which Linux separates by spaces. If the file
// cannot be opened the strings stay empty and the result is "load=,,", so a figure is still
// printed.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load=" + one + "," + five + "," + fifteen;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A no-op handed to one thread through a mutex and condition variables and waited for: the
// round trip any worker pool pays without spinning, microseconds per call.
double PlainHandoffMicros(int runs) {
    // The mutex guards posted, finished and quit, which are plain ints and a bool for that reason.
    // The caller raises posted, the worker raises finished, and a call is complete when the two
    // are equal.
    std::mutex m;
    std::condition_variable to_worker, to_caller;
    int posted = 0, finished = 0;
    bool quit = false;
    std::thread worker([&] {
        std::unique_lock lock(m);
        // seen is the last post this thread has answered. After the first post posted is 1 and
        // seen is 0, so the wait ends, seen becomes 1 and the next wait blocks until posted
        // reaches 2.
        for (int seen = 0;;) {
            to_worker.wait(lock, [&] { return quit || posted > seen; });
            // Reached with nothing new posted only when quit is set. A post that arrives together
            // with quit is still answered first, because posted then differs from seen.
            if (posted == seen) return;
            seen = posted;
            ++finished;
            to_caller.notify_one();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        // A new lock for each round. The wait below releases it while blocked, which is what lets
        // the worker run; posted changes under the lock, so the worker cannot miss it between
        // testing its condition and going to sleep.
        std::unique_lock lock(m);
        ++posted;
        to_worker.notify_one();
        to_caller.wait(lock, [&] { return finished == posted; });
    }
    // The clock is read before the shutdown, so the join is not part of the mean. The first round
    // can include the worker's start-up, because the clock starts as soon as the thread object
    // exists. runs must be above zero.
    const double us = Micros(Clock::now() - start) / runs;
    {
        // quit is set under the mutex so that the worker either sees it when it tests its
        // condition or is already waiting when the notification comes. Without that the join could
        // hang.
        std::lock_guard lock(m);
        quit = true;
    }
    to_worker.notify_one();
    worker.join();
    return us;
}

void CoordinatorFigures() {
    MurreCatalogGroupLifecycleCoordinator c;
    const int runs = 5000;
    // A hundred untimed calls first, under another name, so that one-time start-up costs stay out
    // of the timed loop. Every timed call then uses the name "cg" with a different number.
    for (int i = 0; i < 100; ++i) c.Run("warm", i, true, [] { return std::string("ok"); });
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i) c.Run("cg", i, true, [] { return std::string("ok"); });
    const double noop = Micros(Clock::now() - start) / runs;
    std::printf(
        "coordinator_run_noop: aim <= 20 us; figure %.2f us (mean of %d); baseline %.2f us (a plain "
        "condition-variable handoff to one thread); %s\n",
        noop, runs, PlainHandoffMicros(runs), LoadAverage().c_str());

    // calls counts how often the action body really runs. It is atomic because, should joining
    // fail to merge the callers, several bodies would raise it at the same time.
    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Taken before any of the 64 threads starts, so that differences from it count just this stage
    // and not joins from the loops above.
    const auto joined_before = c.Metrics().joined;
    std::vector<std::thread> callers;
    for (int i = 0; i < 64; ++i)
        callers.emplace_back([&] {
            c.Run("joined", 1, true, [&] {
                ++calls;
                std::unique_lock lock(m);
                // Holds the action open until the caller has seen 63 joins. An action that
                // returned at once could finish before the other threads arrived, and they would
                // then have nothing to join.
                cv.wait(lock, [&] { return open; });
                return std::string("ok");
            });
        });
    while (c.Metrics().joined - joined_before < 63) std::this_thread::sleep_for(std::chrono::microseconds(100));
    {
        // By now 63 of the 64 callers are counted as joined and the remaining one is inside the
        // action. Opening under the mutex keeps the waiting action from missing the change.
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    std::printf("coordinator_join_64: aim 1 action call; figure %d action calls, %llu joined; baseline 64 callers; %s\n",
                calls.load(), static_cast<unsigned long long>(c.Metrics().joined - joined_before),
                LoadAverage().c_str());

    const int groups = 1000, threads = 16;
    // Shared ticket counter that hands each group index to exactly one thread, so the threads need
    // no fixed split and a slow one takes fewer groups.
    std::atomic<int> next{0};
    start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // The fetch and the bounds test are one step. Each thread draws one index past the end
            // and stops there, so with 16 threads the counter finishes at 1016 while exactly 1000
            // groups are run.
            for (int i; (i = next.fetch_add(1)) < groups;)
                c.Run("g" + std::to_string(i), 1, true, [] { return std::string("ok"); });
        });
    for (auto& t : pool) t.join();
    // Microseconds over 1e6 give seconds. The span runs from before the first thread is created to
    // after the last join, so thread creation counts against the rate: 1000 groups in 0.05 s print
    // as 20000 attempts/s.
    const double secs = Micros(Clock::now() - start) / 1e6;
    std::printf(
        "coordinator_1000_groups: aim none (reported); figure %.0f attempts/s on %zu workers; baseline %d callers; "
        "%s\n",
        groups / secs, MurreCatalogGroupLifecycleCoordinator::kWorkers, threads, LoadAverage().c_str());
}

// Every row is a local, led group: a full pass converges nothing.
struct ConvergedHost final : MurreDurableReconcileHost {
    // Borrowed, not owned. It must be set before the first Pass, because OpenReader dereferences
    // it without a test.
    DuckDB* db = nullptr;
    // Holds raft ids, not catalog group names: for group "cg7" the entry is "rid_cg7", the form
    // CatalogGroupRaftId produces and IsLocalGroup looks up.
    std::set<std::string> local;
    std::string BaseGroupId() override { return "base"; }
    bool LiveDmlRouting() override { return false; }
    std::uint64_t SqlGroupPublicationRevision() override { return 0; }
    std::unique_ptr<MurreDurableReconcileReader> OpenReader(const std::string&) override {
        // Each call opens a new connection to the same in-memory database and hands its ownership
        // to the reader. What opening a reader costs is therefore part of the pass figures.
        return MurreSqlDurableReconcileReader(nullptr, std::make_unique<Connection>(*db));
    }
    std::string CatalogGroupRaftId(const std::string& cg) override { return "rid_" + cg; }
    bool IsLocalGroup(const std::string& rid) override { return local.count(rid) != 0; }
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string&) override {
        // Gives the same answer for every id: running, resident and with a leader. The other
        // fields keep the defaults of the status type.
        MurreMultiRaftGroupStatus s;
        s.state = MurreMultiRaftGroupState::running;
        s.resident = true;
        s.leader_raft_id = 1;
        return s;
    }
    std::string Converge(const std::string&, const MurreCatalogGroupResidencyState&) override { return "ok"; }
    bool ReplaceAllGroupings(std::vector<MurreSqlTableGrouping>, std::uint64_t) override { return true; }
    MurreTableReconcileOutcome ReconcileTable(const MurreSqlTableGrouping&) override { return {}; }
    void RequestReconcile() override {}
};

void ReconcileFigures() {
    DuckDB db(nullptr);
    Connection c(db);
    // The revision row and the registry rows carry the id 'base', the value BaseGroupId returns.
    // range(1000) yields cg0 to cg999, and the table group map stays empty, so the figures measure
    // registry rows alone.
    c.Query(
        "CREATE SCHEMA murre_internal;"
        "CREATE TABLE murre_internal.runtime_reconcile_revision(group_id VARCHAR PRIMARY KEY, revision UBIGINT, "
        "resident_catalog_group_count UBIGINT);"
        "INSERT INTO murre_internal.runtime_reconcile_revision VALUES ('base', 1, 0);"
        "CREATE TABLE murre_internal.catalog_group_registry(owner_group_id VARCHAR, catalog_group VARCHAR, "
        "desired_resident BOOLEAN, residency_generation UBIGINT);"
        "INSERT INTO murre_internal.catalog_group_registry SELECT 'base', 'cg' || i, true, 1 FROM range(1000) t(i);"
        "CREATE TABLE __murre_sql_group_map(tenant_id VARCHAR, catalog_id VARCHAR, table_key VARCHAR, mode UTINYINT, "
        "group_name VARCHAR, shard_key VARCHAR, initial_groups UINTEGER, shard_epoch UBIGINT, commit_index UBIGINT)");
    ConvergedHost host;
    host.db = &db;
    // Must cover the same names as the registry insert, cg0 to cg999 with the "rid_" prefix. A
    // name left out would be reported as not local, and the host would no longer describe a
    // converged node.
    for (int i = 0; i < 1000; ++i) host.local.insert("rid_cg" + std::to_string(i));
    MurreDurableReconciler r;
    // The first pass over the 1000 rows is left untimed. Nothing writes to the tables between it
    // and the 200 timed passes, so each of those meets the revision the first one met.
    r.Pass(host);
    const int passes = 200;
    auto start = Clock::now();
    for (int i = 0; i < passes; ++i) r.Pass(host);
    const double unchanged = Micros(Clock::now() - start) / passes;
    // Prepared once outside the clock, so the baseline is execution alone, without parsing or
    // planning the statement on every read.
    auto revision = c.Prepare("SELECT revision FROM murre_internal.runtime_reconcile_revision WHERE group_id = ?");
    start = Clock::now();
    for (int i = 0; i < passes; ++i) revision->Execute(Value("base"));
    std::printf(
        "reconcile_pass_unchanged: aim <= 1000 us; figure %.1f us (mean of %d); baseline %.1f us (one prepared "
        "read of the revision row); %s\n",
        unchanged, passes, Micros(Clock::now() - start) / passes, LoadAverage().c_str());
    double total = 0;
    const int full = 20;
    for (int i = 0; i < full; ++i) {
        // Raises the revision before each pass, from 1 up to 21 over the loop, so that no pass
        // finds the number the previous one saw. The clock starts after the update, which keeps
        // the write out of the total.
        c.Query("UPDATE murre_internal.runtime_reconcile_revision SET revision = revision + 1");
        start = Clock::now();
        r.Pass(host);
        total += Micros(Clock::now() - start);
    }
    start = Clock::now();
    for (int i = 0; i < full; ++i) c.Query("SELECT * FROM murre_internal.catalog_group_registry");
    // total is in microseconds over all passes. Dividing by full and by 1000 gives milliseconds
    // per pass: 400000 us over 20 passes prints as 20.00 ms.
    std::printf(
        "reconcile_full_pass_1000_rows: aim <= 50 ms; figure %.2f ms (mean of %d, %llu passes recorded); baseline "
        "%.2f ms (one scan of the registry); %s\n",
        total / full / 1000, full, static_cast<unsigned long long>(r.Metrics().passes),
        Micros(Clock::now() - start) / full / 1000, LoadAverage().c_str());
}

void PreferredLeaderFigures() {
    MurrePreferredLeaderTracker t;
    for (int i = 0; i < 4; ++i) t.Track("g" + std::to_string(i), "cg" + std::to_string(i));
    MurrePreferredLeadershipObservation obs;
    obs.available = obs.running = obs.is_resident = obs.no_work_in_flight = true;
    // The local id equals the leader id, so each observation describes a group that this node
    // already leads, with work neither missing nor in flight.
    obs.local_raft_id = 1;
    obs.leader_raft_id = 1;
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    for (std::uint64_t id = 1; id <= 3; ++id)
        index->peers.push_back({"n" + std::to_string(id), "murre://x", id, false, 1});
    obs.committed_peers = index;
    // Ignores the group id and returns obs by value, so every call copies the observation,
    // including a reference count on the shared peer index. That copy belongs to the sweep figure.
    auto observe = [&](const std::string&) { return obs; };
    auto request = [](const std::string&, const MurrePreferredLeadershipFence&) {
        return MurrePreferredLeadershipRequestResult::accepted;
    };
    const int sweeps = 20000;
    auto start = Clock::now();
    // The loop counter is also the third argument, so it grows by one with each sweep and starts
    // at 1, not 0.
    for (int i = 1; i <= sweeps; ++i) t.Sweep(observe, request, i);
    std::printf("preferred_sweep_4_groups: aim <= 20 us; figure %.2f us (mean of %d); baseline none; %s\n",
                Micros(Clock::now() - start) / sweeps, sweeps, LoadAverage().c_str());

    // Adds g4 to g9999 to the four groups above, which brings the tracker to 10000 entries. This
    // comes after the sweep figure on purpose, since that one is meant for four groups.
    for (int i = 4; i < 10000; ++i) t.Track("g" + std::to_string(i), "cg");
    const int ops = 100000;
    std::vector<std::string> ids;
    // The ids are built beforehand so that string formatting is not timed. Their "extra" prefix
    // keeps them apart from the 10000 tracked ids.
    for (int i = 0; i < 1000; ++i) ids.push_back("extra" + std::to_string(i));
    start = Clock::now();
    for (int i = 0; i < ops; ++i) {
        // Walks the 1000 ids in a circle: operation 1000 uses extra0 again. Since each id is
        // forgotten right after it is tracked, the tracker returns to 10000 entries after every
        // pair.
        const auto& id = ids[i % ids.size()];
        t.Track(id, "cg");
        t.Forget(id);
    }
    std::printf(
        "preferred_track_forget_10000: aim <= 1 us; figure %.3f us (mean of %d pairs); baseline none; %s\n",
        Micros(Clock::now() - start) / ops, ops, LoadAverage().c_str());
}

bool Accepted(MurreMultiGroupRuntimeActivation& a, const std::string& entry) {
    // Goes through the base group whatever group the entry is about, and folds every proposal code
    // other than accepted into false.
    return a.SubmitReplicatedEntryToGroup(a.BaseGroupId(), entry, 10000).code == MurreMultiRaftProposalCode::accepted;
}

// One node on its own real services: registration and residency entries through the base group,
// then convergence to a leader; a hibernation and a reactivation of one idle group.
void RealNodeFigures() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal. It returns null when the directory cannot be made, and the whole stage
    // is then skipped.
    char tmpl[] = "/tmp/murre_catalog_groups_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) return;
    const std::string dir = made;
    {
        // The database and the activation live in this inner scope so that both are gone before
        // the directory that holds the raft log is removed. Being declared later, the activation
        // is destroyed before the database it was started on.
        DuckDB db(nullptr);
        auto& fs = FileSystem::GetFileSystem(*db.instance);
        MurreClusterOptions o;
        o.node_id = "n0";
        o.peers = ParseMurreClusterPeers("n0=murre:localhost:9");
        o.enabled = true;
        AssignDeterministicMurreRaftIds(o);
        o.raft_log_dir = dir;
        // One node never dials a peer; the files are only named.
        o.cert_file = dir + "/n0.pem";
        o.key_file = dir + "/n0.key";
        o.client_ca_file = dir + "/ca.pem";
        const auto p =
            MurreBuildSingleGroupRuntimeParamsFromClusterOptions(o, MurreResolveSharedRuntimeLogEncryptionKey(fs, o));
        auto a = MurreMultiGroupRuntimeActivation::Activate(*db.instance, fs, p);
        const auto base = a->BaseGroupId();
        // Waits up to ten seconds for the base group to report a leader, because every entry below
        // is proposed through that group. On expiry the code goes on, and rejected entries then
        // show up in the failed count.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (a->LeaderIdForGroup(base) <= 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reads the residency anew at each use, so that convergence is given the state left by the
        // latest intent and not an earlier copy.
        auto state = [&](const std::string& cg) { return a->CatalogGroupResidency(cg); };
        // The entry id joins group and generation, for example "bench:bench_0:2", so two intents
        // for one group differ as long as their generations do.
        auto intent = [&](const std::string& cg, std::uint64_t generation, bool resident) {
            return Accepted(
                *a, MurreEncodeReplicatedDynamicGroupResidency(base, "bench:" + cg + ":" + std::to_string(generation),
                                                               cg, generation, resident, resident ? 64 : 0));
        };
        std::vector<double> ms, commits, converges;
        int failed = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string cg = "bench_" + std::to_string(i);
            const auto t0 = Clock::now();
            // The && chain sends the residency entry only if the registration was accepted, and
            // convergence is tried only if both were.
            bool ok = Accepted(*a, MurreEncodeReplicatedDynamicGroupRegister(base, "bench_register:" + cg, cg)) &&
                      intent(cg, 1, true);
            const auto t1 = Clock::now();
            ok = ok &&
                 a->ConvergeCatalogGroupResidency(cg, state(cg), {}, Clock::now() + std::chrono::seconds(5)) == "ok";
            failed += !ok;
            // Samples are stored for failed rounds too, so each vector ends with exactly 20
            // entries and the fixed index 10 below is valid. A failed round is visible in the
            // failed count.
            ms.push_back(Micros(Clock::now() - t0) / 1000);
            commits.push_back(Micros(t1 - t0) / 1000);
            converges.push_back(Micros(Clock::now() - t1) / 1000);
        }
        // Each vector is sorted on its own, so equal positions no longer belong to the same group.
        // Index 10 of 20 serves as the median, and the last entry is the p99, since the 99th
        // percentile rank of 20 samples, 19.8, rounds up to 20.
        for (auto* v : {&ms, &commits, &converges}) std::sort(v->begin(), v->end());
        std::printf(
            "real_node_registration_to_leader: aim p99 <= 1000 ms; figure p99 %.1f ms, p50 %.1f ms (20 groups, %d "
            "failed; convergence p50 %.1f ms, p99 %.1f ms); baseline p50 %.1f ms, p99 %.1f ms (the two base-group "
            "commits alone); %s\n",
            ms.back(), ms[10], failed, converges[10], converges.back(), commits[10], commits.back(),
            LoadAverage().c_str());

        // The group is idle once it quiesces; then hibernate it and make it resident again.
        const std::string cg = "bench_0";
        const auto rid = a->CatalogGroupRaftId(cg);
        std::string hibernated = "not tried";
        const auto quiet_until = Clock::now() + std::chrono::seconds(10);
        // Generation 1 was used when the group was registered, so hibernation takes 2 and the
        // reactivation below takes 3.
        std::uint64_t generation = 2;
        double hibernate_ms = 0, reactivate_ms = 0;
        intent(cg, generation, false);
        while (Clock::now() < quiet_until) {
            // Restarted for each attempt, so the hibernate figure covers only the attempt that
            // returned "ok". The time spent waiting for the group to go quiet, and the intent sent
            // before the loop, are left out.
            const auto h0 = Clock::now();
            hibernated = a->ConvergeCatalogGroupResidency(cg, state(cg), {}, Clock::now() + std::chrono::seconds(5));
            if (hibernated == "ok") {
                hibernate_ms = Micros(Clock::now() - h0) / 1000;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Unlike the hibernate time, this one includes committing the intent as well as the
        // convergence that follows.
        const auto r0 = Clock::now();
        intent(cg, ++generation, true);
        const auto back = a->ConvergeCatalogGroupResidency(cg, state(cg), {}, Clock::now() + std::chrono::seconds(5));
        reactivate_ms = Micros(Clock::now() - r0) / 1000;
        const auto status = a->StatusForGroup(rid);
        // If no attempt succeeded, hibernate_ms is still 0 and the text after hibernate= carries
        // the last answer, so the total has to be read together with it. A leader of -1 means that
        // no status was found for the group.
        std::printf(
            "real_node_hibernate_then_reactivate: aim <= 500 ms; figure %.1f ms (hibernate %.1f ms, reactivate %.1f "
            "ms; hibernate=%s reactivate=%s leader=%lld); baseline p50 %.1f ms (a registration to leader above); "
            "%s\n",
            hibernate_ms + reactivate_ms, hibernate_ms, reactivate_ms, hibernated.c_str(), back.c_str(),
            static_cast<long long>(status ? status->leader_raft_id : -1), ms[10], LoadAverage().c_str());
    }
    std::error_code ignored;
    // The overload with an error code reports a failed removal through its argument instead of
    // throwing, so leftover files cannot end the program after the figures are printed.
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int main() {
    // The stages run one after another and each builds its own objects, so none competes with
    // another for the processor while it is timed.
    CoordinatorFigures();
    ReconcileFigures();
    PreferredLeaderFigures();
    RealNodeFigures();
    return 0;
}
