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

#include "duckdb.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/durable_reconcile.hpp"
#include "extensions/murre/cluster/lifecycle_coordinator.hpp"
#include "extensions/murre/cluster/preferred_leader.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load=" + one + "," + five + "," + fifteen;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void CoordinatorFigures() {
    MurreCatalogGroupLifecycleCoordinator c;
    const int runs = 5000;
    for (int i = 0; i < 100; ++i) c.Run("warm", i, true, [] { return std::string("ok"); });
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i) c.Run("cg", i, true, [] { return std::string("ok"); });
    std::printf("coordinator_run_noop mean_us=%.2f runs=%d %s\n", Micros(Clock::now() - start) / runs, runs,
                LoadAverage().c_str());

    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    const auto joined_before = c.Metrics().joined;
    std::vector<std::thread> callers;
    for (int i = 0; i < 64; ++i)
        callers.emplace_back([&] {
            c.Run("joined", 1, true, [&] {
                ++calls;
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return open; });
                return std::string("ok");
            });
        });
    while (c.Metrics().joined - joined_before < 63) std::this_thread::sleep_for(std::chrono::microseconds(100));
    {
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    std::printf("coordinator_join_64 action_calls=%d joined=%llu %s\n", calls.load(),
                static_cast<unsigned long long>(c.Metrics().joined - joined_before), LoadAverage().c_str());

    const int groups = 1000, threads = 16;
    std::atomic<int> next{0};
    start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < groups;)
                c.Run("g" + std::to_string(i), 1, true, [] { return std::string("ok"); });
        });
    for (auto& t : pool) t.join();
    const double secs = Micros(Clock::now() - start) / 1e6;
    std::printf("coordinator_1000_groups attempts_per_s=%.0f callers=%d %s\n", groups / secs, threads,
                LoadAverage().c_str());
}

// Every row is a local, led group: a full pass converges nothing.
struct ConvergedHost final : MurreDurableReconcileHost {
    DuckDB* db = nullptr;
    std::set<std::string> local;
    std::string BaseGroupId() override { return "base"; }
    bool LiveDmlRouting() override { return false; }
    std::uint64_t SqlGroupPublicationRevision() override { return 0; }
    std::unique_ptr<MurreDurableReconcileReader> OpenReader(const std::string&) override {
        return MurreSqlDurableReconcileReader(nullptr, std::make_unique<Connection>(*db));
    }
    std::string CatalogGroupRaftId(const std::string& cg) override { return "rid_" + cg; }
    bool IsLocalGroup(const std::string& rid) override { return local.count(rid) != 0; }
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string&) override {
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
    for (int i = 0; i < 1000; ++i) host.local.insert("rid_cg" + std::to_string(i));
    MurreDurableReconciler r;
    r.Pass(host);
    const int passes = 200;
    auto start = Clock::now();
    for (int i = 0; i < passes; ++i) r.Pass(host);
    std::printf("reconcile_pass_unchanged mean_us=%.1f passes=%d %s\n", Micros(Clock::now() - start) / passes, passes,
                LoadAverage().c_str());
    double total = 0;
    const int full = 20;
    for (int i = 0; i < full; ++i) {
        c.Query("UPDATE murre_internal.runtime_reconcile_revision SET revision = revision + 1");
        start = Clock::now();
        r.Pass(host);
        total += Micros(Clock::now() - start);
    }
    std::printf("reconcile_full_pass_1000_rows mean_ms=%.2f recorded=%llu %s\n", total / full / 1000,
                static_cast<unsigned long long>(r.Metrics().passes), LoadAverage().c_str());
}

void PreferredLeaderFigures() {
    MurrePreferredLeaderTracker t;
    for (int i = 0; i < 4; ++i) t.Track("g" + std::to_string(i), "cg" + std::to_string(i));
    MurrePreferredLeadershipObservation obs;
    obs.available = obs.running = obs.is_resident = obs.no_work_in_flight = true;
    obs.local_raft_id = 1;
    obs.leader_raft_id = 1;
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    for (std::uint64_t id = 1; id <= 3; ++id)
        index->peers.push_back({"n" + std::to_string(id), "murre://x", id, false, 1});
    obs.committed_peers = index;
    auto observe = [&](const std::string&) { return obs; };
    auto request = [](const std::string&, const MurrePreferredLeadershipFence&) {
        return MurrePreferredLeadershipRequestResult::accepted;
    };
    const int sweeps = 20000;
    auto start = Clock::now();
    for (int i = 1; i <= sweeps; ++i) t.Sweep(observe, request, i);
    std::printf("preferred_sweep_4_groups mean_us=%.2f sweeps=%d %s\n", Micros(Clock::now() - start) / sweeps, sweeps,
                LoadAverage().c_str());

    for (int i = 4; i < 10000; ++i) t.Track("g" + std::to_string(i), "cg");
    const int ops = 100000;
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back("extra" + std::to_string(i));
    start = Clock::now();
    for (int i = 0; i < ops; ++i) {
        const auto& id = ids[i % ids.size()];
        t.Track(id, "cg");
        t.Forget(id);
    }
    std::printf("preferred_track_forget_10000 mean_us=%.3f pairs=%d %s\n", Micros(Clock::now() - start) / ops, ops,
                LoadAverage().c_str());
}

}  // namespace

int main() {
    CoordinatorFigures();
    ReconcileFigures();
    PreferredLeaderFigures();
    return 0;
}
