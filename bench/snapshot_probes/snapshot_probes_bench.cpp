// Wall time of each snapshot probe on a fresh calling database, beside one EXPORT DATABASE and
// IMPORT DATABASE round trip of the same three-row table in the same run, and each probe as a
// multiple of it. Usage: snapshot_probes DIR [RUNS] (a scratch folder; the probes make and
// remove their directories below it). Each figure is the median of RUNS runs (default 3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/probes/snapshot/dr_status_probe.hpp"
#include "extensions/murre/probes/snapshot/file_swap_probe.hpp"
#include "extensions/murre/probes/snapshot/install_probe.hpp"
#include "extensions/murre/probes/snapshot/object_tier_probe.hpp"
#include "extensions/murre/probes/snapshot/reseed_probe.hpp"

namespace {

double Millis(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Check(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), result->GetError().c_str());
        std::exit(1);
    }
}

// The three-row table exported as Parquet and imported into a fresh database.
void RoundTrip(const std::string& dir) {
    std::filesystem::remove_all(dir);
    duckdb::DuckDB source(nullptr);
    duckdb::Connection s(source);
    Check(s, "CREATE TABLE t(id UBIGINT, value VARCHAR)");
    Check(s, "INSERT INTO t VALUES (100, 'snapshot_0'), (101, 'snapshot_1'), (102, 'tail_0')");
    Check(s, "EXPORT DATABASE '" + dir + "' (FORMAT PARQUET)");
    duckdb::DuckDB target(nullptr);
    duckdb::Connection t(target);
    Check(t, "IMPORT DATABASE '" + dir + "'");
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: snapshot_probes DIR [RUNS]\n");
        return 2;
    }
    const std::string root = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::filesystem::create_directories(root);
    double load[3];
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    auto at = [&](const char* name) { return (std::filesystem::path(root) / name).string(); };
    using Probe = std::function<void(duckdb::DatabaseInstance&, duckdb::FileSystem&, const std::string&)>;
    struct Row {
        const char* name;
        Probe run;
        double aim;
    };
    const Row rows[] = {
        {"reseed",
         [](duckdb::DatabaseInstance& db, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBNativeSnapshotReseed(db, fs, d);
         },
         15},
        {"object tier",
         [](duckdb::DatabaseInstance&, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBSnapshotObjectTierReseed(fs, d, "bench-key");
         },
         15},
        {"DR status",
         [](duckdb::DatabaseInstance&, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBSnapshotDRStatusPersistence(fs, d);
         },
         15},
        {"file swap",
         [](duckdb::DatabaseInstance& db, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBNativeSnapshotFileSwap(db, fs, d);
         },
         15},
        {"NuRaft install",
         [](duckdb::DatabaseInstance& db, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBNativeNuRaftSnapshotInstall(db, fs, d);
         },
         40},
    };
    std::vector<double> trips;
    for (int i = 0; i < runs; i++) trips.push_back(Millis([&] { RoundTrip(at("round_trip")); }));
    const double base = Median(trips);
    std::printf("%-28s %10.1f ms\n", "EXPORT/IMPORT round trip", base);
    for (auto& row : rows) {
        std::vector<double> times;
        for (int i = 0; i < runs; i++) {
            duckdb::DuckDB caller(nullptr);
            auto& fs = duckdb::FileSystem::GetFileSystem(*caller.instance);
            times.push_back(Millis([&] { row.run(*caller.instance, fs, at("probe")); }));
        }
        const double ms = Median(times);
        std::printf("%-28s %10.1f ms  %6.1f x  (aim <= %.0f x)\n", row.name, ms, ms / base, row.aim);
    }
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
