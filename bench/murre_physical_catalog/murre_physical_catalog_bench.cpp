// Physical catalogs on file databases in a scratch folder: lease acquire + release (one thread
// and eight on two groups), lookup among 1,000 groups, leases while another group's preparation
// holds the registry mutex, the three bindings, scoped against unscoped queries, and one group's
// prepare + open + close + detach. Each figure beside its baseline of the same run.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace {

using namespace duckdb;
using qm::bench::Clock;
using qm::bench::LoadAverage;
using qm::bench::Median;
using qm::bench::Ms;
using qm::bench::Percentile;

const std::string kUuid = "11111111-1111-1111-1111-111111111111";

// Turns a duration over `n` operations into ns per operation: 20 ms over 200,000 operations is 100
// ns.
double NsPer(Clock::duration d, double n) {
    return std::chrono::duration<double, std::nano>(d).count() / n;
}

// Reports a failed statement on stderr and returns false. The calls in main ignore the result, so
// a failure shows up there as a message and the run goes on.
bool Exec(Connection& c, const std::string& sql) {
    auto r = c.Query(sql);
    if (r->HasError()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r->GetError().c_str());
    return !r->HasError();
}

// Takes the alias and the file path from the registry's own helpers, so the bench does not spell
// out their format. main uses the same alias to name a group's table from an unscoped connection.
MurreMultiRaftApplyTargetRef RefFor(DuckDB& db, const std::string& root, const std::string& group) {
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    return {group, group, MurrePhysicalCatalogRegistry::CatalogAliasForGroup(group),
            MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, root, group)};
}

// `value` and `baseline` must be in the same unit, since it is printed for both and the ratio
// divides one by the other. A baseline that is not positive prints ratio 0. For times a low ratio
// is good, for rates a high one.
void Line(const char* figure, double value, const char* unit, const char* baseline_name, double baseline) {
    std::printf("%-58s %10.1f %-3s  baseline %-26s %10.1f %-3s  ratio %5.2f  %s\n", figure, value, unit, baseline_name,
                baseline, unit, baseline > 0 ? value / baseline : 0.0, LoadAverage().c_str());
    // Flushed so that finished figures are visible even when stdout is a pipe or the run aborts
    // later.
    std::fflush(stdout);
}

// Median over rounds of ns per acquire + release on one thread.
double LeaseNs(MurrePhysicalCatalogRegistry& registry, const std::string& group, int n) {
    std::vector<double> rounds;
    for (int r = 0; r < 7; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            // The lease goes out of scope at the end of each iteration, which puts its release
            // inside the timed loop.
            auto lease = registry.AcquireReadCatalog(group);
            if (!lease) std::abort();
        }
        rounds.push_back(NsPer(Clock::now() - start, n));
    }
    return Median(rounds);
}

}  // namespace

int main() {
    // The process id keeps the scratch folders of concurrent runs apart.
    auto dir = std::filesystem::temp_directory_path() / ("qm-physical-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "catalogs");
    auto root = (dir / "catalogs").string();
    {
        // Everything that uses the files lives in this inner block, so the connections, the
        // registry and the database are destroyed before remove_all deletes the folder.
        DuckDB db((dir / "node.db").string());
        auto registry = MurrePhysicalCatalogRegistry::Create(*db.instance);
        registry->OpenApplyCatalog(RefFor(db, root, "even"));
        registry->OpenApplyCatalog(RefFor(db, root, "odd"));

        // Baseline: the same lookup through a registry-wide mutex and a hash map.
        std::mutex map_lock;
        std::unordered_map<std::string, std::shared_ptr<MurrePhysicalCatalogState>> map{
            {"even", registry->FindCatalog("even")}, {"odd", registry->FindCatalog("odd")}};
        // Returns the shared pointer by value, so the baseline pays for the lock, the hash lookup
        // and a reference count, as a caller that keeps the state would.
        auto locked_lookup = [&](const std::string& group) {
            std::lock_guard<std::mutex> guard(map_lock);
            return map.find(group)->second;
        };
        constexpr int kOps = 200000;
        double one = LeaseNs(*registry, "even", kOps);
        std::vector<double> base_rounds;
        // Seven rounds with a median, the same scheme as LeaseNs, so the two figures are
        // comparable.
        for (int r = 0; r < 7; ++r) {
            auto start = Clock::now();
            for (int i = 0; i < kOps; ++i) {
                auto state = locked_lookup("even");
                if (!state) std::abort();
            }
            base_rounds.push_back(NsPer(Clock::now() - start, kOps));
        }
        Line("lease acquire + release, one thread (aim <= 200 ns)", one, "ns", "mutex map lookup", Median(base_rounds));

        // Eight threads on two groups: the combined rate against one thread's.
        std::vector<std::thread> threads;
        // Holds the threads in a spin loop until all eight exist; otherwise the early ones would
        // run part of their work without contention.
        std::atomic<bool> go{false};
        auto start = Clock::now();
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                // Odd thread numbers take one group and even ones the other, so four threads
                // contend on each.
                auto group = (t % 2) ? "odd" : "even";
                for (int i = 0; i < kOps; ++i) {
                    if (!registry->AcquireReadCatalog(group)) std::abort();
                }
            });
        }
        // Restarts the clock just before the release, which keeps thread creation out of the
        // measured time.
        start = Clock::now();
        go = true;
        for (auto& t : threads) t.join();
        // In millions of operations per second: 1,600,000 leases in 0.1 s are 16.
        double eight_rate = 8.0 * kOps / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
        // Converts ns per lease to the same unit: 100 ns is 10 million per second. The printed
        // ratio is then the speed-up over one thread.
        double one_rate = 1e3 / one;
        Line("leases, 8 threads on two groups (Mops/s, aim >= 2x one)", eight_rate, "M/s", "one thread", one_rate);

        // Lookup among 1,000 published groups (prepared and detached again).
        for (int g = 0; g < 1000; ++g) {
            auto group = "group-" + std::to_string(g);
            registry->PrepareCatalog(RefFor(db, root, group));
            // The group has to remain findable after this close, because the loops below abort
            // when FindCatalog returns null.
            registry->ClosePreparedCatalog(group);
        }
        std::vector<std::string> names;
        // Names are built ahead so that the lookup loops do not time string formatting.
        for (int g = 0; g < 1000; ++g) names.push_back("group-" + std::to_string(g));
        std::unordered_map<std::string, std::shared_ptr<MurrePhysicalCatalogState>> big;
        for (auto& n : names) big[n] = registry->FindCatalog(n);
        std::vector<double> find_rounds, map_rounds;
        for (int r = 0; r < 7; ++r) {
            auto s = Clock::now();
            for (int i = 0; i < kOps; ++i) {
                // Cycling through the names visits each group 200 times in a round of 200,000
                // lookups.
                if (!registry->FindCatalog(names[i % 1000])) std::abort();
            }
            find_rounds.push_back(NsPer(Clock::now() - s, kOps));
            s = Clock::now();
            for (int i = 0; i < kOps; ++i) {
                // Tests the pointer in place without copying it, so this baseline is a lock and a
                // hash lookup with no reference count.
                std::lock_guard<std::mutex> guard(map_lock);
                if (!big.find(names[i % 1000])->second) std::abort();
            }
            map_rounds.push_back(NsPer(Clock::now() - s, kOps));
        }
        Line("FindCatalog among 1,000 groups (aim <= 100 ns)", Median(find_rounds), "ns", "mutex map lookup",
             Median(map_rounds));

        // Leases while another group's preparation holds the registry mutex for 750 ms.
        MurrePhysicalCatalogRegistry::ArmPrepareHoldForTesting(MurrePhysicalCatalogRegistry::GroupHash("held"), 750);
        std::thread preparation([&] { registry->PrepareCatalog(RefFor(db, root, "held")); });
        while (!MurrePhysicalCatalogRegistry::PrepareHoldActiveForTesting()) std::this_thread::yield();
        std::vector<double> held_ns, free_ns;
        // Sampling starts once the hold is reported active and ends with it, or at 100,000
        // samples, which bounds the vector.
        while (MurrePhysicalCatalogRegistry::PrepareHoldActiveForTesting() && held_ns.size() < 100000) {
            auto s = Clock::now();
            auto lease = registry->AcquireReadCatalog("even");
            // The sample is taken before the lease is checked or released, so unlike LeaseNs this
            // times the acquisition alone.
            held_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
            if (!lease) std::abort();
        }
        // The comparison samples must come after the preparation has finished, or they would be
        // taken under the same load.
        preparation.join();
        // Takes as many samples as the held case did, so both 99th percentiles rest on equal
        // counts.
        for (size_t i = 0; i < held_ns.size(); ++i) {
            auto s = Clock::now();
            auto lease = registry->AcquireReadCatalog("even");
            free_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
        }
        // Samples are in ns and printed in us, so the 1 ms aim reads as 1000 in this column.
        Line("lease p99 under a held preparation (aim <= 1 ms)", Percentile(held_ns, 0.99) / 1e3, "us",
             "p99 without the hold", Percentile(free_ns, 0.99) / 1e3);

        // Bindings, against a trivial query on the same connection.
        auto lease = registry->AcquireReadCatalog("even");
        Connection c(db);
        constexpr int kBinds = 20000;
        // Returns the mean in us over 20,000 binds of the same connection, with no unbinding in
        // between.
        auto time_binds = [&](auto&& bind) {
            auto s = Clock::now();
            for (int i = 0; i < kBinds; ++i) bind();
            return NsPer(Clock::now() - s, kBinds) / 1e3;
        };
        double select_us = 0;
        {
            auto s = Clock::now();
            for (int i = 0; i < 2000; ++i) c.Query("SELECT 1");
            select_us = NsPer(Clock::now() - s, 2000) / 1e3;
        }
        Line("internal binding (aim <= 20 us)", time_binds([&] { lease->BindInternalConnection(c); }), "us", "SELECT 1",
             select_us);
        Line("user binding (aim <= 20 us)", time_binds([&] { lease->BindUserConnection(c, kUuid, 70); }), "us",
             "SELECT 1", select_us);
        Line("default binding (aim <= 20 us)", time_binds([&] { lease->BindConnectionToDefault(c); }), "us", "SELECT 1",
             select_us);

        // The own scope's table, bound as a user, against the same table on an unscoped connection.
        auto schema = MurrePhysicalSchemaPrefix(kUuid, "70") + "main";
        // The unscoped connection needs the full name, made of this catalog alias, the prefixed
        // schema and the table.
        auto alias = RefFor(db, root, "even").physical_catalog_alias;
        Connection internal(db);
        // The internal binding lets this connection create the schema under its physical, prefixed
        // name.
        lease->BindInternalConnection(internal);
        Exec(internal, "CREATE SCHEMA \"" + schema + "\"");
        Exec(internal, "CREATE TABLE \"" + schema + "\".t AS SELECT range AS k, range % 97 AS v FROM range(1000000)");
        Exec(internal, "CREATE TABLE \"" + schema + "\".p(k BIGINT PRIMARY KEY, v BIGINT)");
        // Small enough that a re-bind per execution would show beside the execution itself.
        Exec(internal, "INSERT INTO \"" + schema + "\".p SELECT k, v FROM \"" + schema + "\".t WHERE k < 10000");
        Connection user(db), plain(db);
        // The uuid and the number 70 must be the ones the schema prefix was built from, so that
        // the bare names `t` and `p` resolve to the tables created above.
        lease->BindUserConnection(user, kUuid, 70);
        auto scoped_sum = "SELECT sum(v) FROM t";
        auto plain_sum = "SELECT sum(v) FROM " + alias + ".\"" + schema + "\".t";
        std::vector<double> scoped_ms, plain_ms;
        // One untimed run of each query, so that first-use costs do not land in the samples.
        Exec(user, scoped_sum);
        Exec(plain, plain_sum);
        // The two queries alternate within a round, so a slow drift of the machine affects both
        // medians alike.
        for (int r = 0; r < 41; ++r) {
            auto s = Clock::now();
            Exec(user, scoped_sum);
            scoped_ms.push_back(Ms(Clock::now() - s));
            s = Clock::now();
            Exec(plain, plain_sum);
            plain_ms.push_back(Ms(Clock::now() - s));
        }
        Line("sum(v) over 1M rows, user-bound (aim ratio <= 1.05)", Median(scoped_ms), "ms", "unscoped connection",
             Median(plain_ms));

        auto scoped_point = user.Prepare("SELECT v FROM p WHERE k = $1");
        auto plain_point = plain.Prepare("SELECT v FROM " + alias + ".\"" + schema + "\".p WHERE k = $1");
        constexpr int kPoints = 10000;
        std::vector<double> scoped_points, plain_points;
        for (int r = 0; r < 5; ++r) {
            auto s = Clock::now();
            // 37 and 10,000 have no common factor, so the 10,000 calls hit each key from 0 to 9999
            // once, out of order: 0, 37, 74, and at i = 271 key 27.
            for (int i = 0; i < kPoints; ++i) scoped_point->Execute(i * 37 % 10000);
            scoped_points.push_back(Ms(Clock::now() - s));
            s = Clock::now();
            for (int i = 0; i < kPoints; ++i) plain_point->Execute(i * 37 % 10000);
            plain_points.push_back(Ms(Clock::now() - s));
        }
        Line("10,000 prepared point queries, one binding (aim <= 1.05)", Median(scoped_points), "ms",
             "unscoped connection", Median(plain_points));
        lease.reset();

        // One group's whole life, against a bare ATTACH + DETACH of a fresh file.
        std::vector<double> life, bare;
        for (int r = 0; r < 9; ++r) {
            // A new name per round makes each round prepare a group that has not been used before.
            auto group = "life-" + std::to_string(r);
            auto s = Clock::now();
            registry->PrepareCatalog(RefFor(db, root, group));
            registry->OpenApplyCatalog(RefFor(db, root, group));
            registry->CloseApplyCatalog(group);
            life.push_back(Ms(Clock::now() - s));
            // Opened before the clock restarts, so connecting is not charged to the ATTACH
            // baseline.
            Connection control(db);
            s = Clock::now();
            Exec(control, "ATTACH '" + (dir / ("bare-" + std::to_string(r) + ".duckdb")).string() + "' AS bare");
            // Detaching frees the name `bare` for the next round, which attaches a different file
            // under it.
            Exec(control, "DETACH bare");
            bare.push_back(Ms(Clock::now() - s));
        }
        Line("prepare + open + close + detach of one group", Median(life), "ms", "bare ATTACH + DETACH", Median(bare));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
