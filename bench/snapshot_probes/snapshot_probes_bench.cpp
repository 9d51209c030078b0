// Wall time of each snapshot probe on a fresh calling database, beside one EXPORT DATABASE and
// IMPORT DATABASE round trip of the same three-row table run just before each probe run, and each
// probe as a multiple of it. Usage: snapshot_probes DIR [RUNS] (a scratch folder; the probes make
// and remove their directories below it). Each figure is the median of RUNS runs (default 3). With
// a third argument "stages", the four scripted probes also print the time spent in each snapshot
// operation they call (summed over the runs); the rest is the probe's own work. A fourth argument
// runs only the probe of that name (e.g. "file swap"), for profiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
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

using Stages = std::map<std::string, double>;

// Wraps `op` so each call adds its wall time to stages[name].
template <typename R, typename... A>
void Timed(std::function<R(A...)>& op, const char* name, Stages& stages) {
    auto inner = op;
    op = [inner, name, &stages](A... args) -> R {
        struct Clock {
            double& total;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Clock() {
                total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            }
        } clock{stages[name]};
        return inner(std::forward<A>(args)...);
    };
}

duckdb::MurreSnapshotProbeServices TimedServices(Stages& stages) {
    auto s = duckdb::MurreDefaultSnapshotProbeServices();
    Timed(s.export_artifacts, "export", stages);
    Timed(s.install_artifacts, "install", stages);
    Timed(s.verify_manifest, "verify manifest", stages);
    Timed(s.require_fresh_target, "fresh check", stages);
    Timed(s.file_swap_install, "file swap", stages);
    Timed(s.quiesced_file_swap_install, "quiesced file swap", stages);
    Timed(s.upload_objects, "upload", stages);
    Timed(s.download_objects, "download", stages);
    Timed(s.quiesced_objects_install, "objects quiesced swap", stages);
    Timed(s.upload_and_record_dr_status, "upload + DR status", stages);
    Timed(s.dr_status, "DR status read", stages);
    Timed(s.clear_dr_status_cache, "DR cache clear", stages);
    return s;
}

// The 1-minute load average, printed beside each figure: the machine is shared.
std::string Load() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", load[0]);
    return text;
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
    const bool staged = argc > 3 && std::string(argv[3]) == "stages";
    const std::string only = argc > 4 ? argv[4] : "";
    Stages stages;
    const auto ops = TimedServices(stages);
    using Probe = std::function<void(duckdb::DatabaseInstance&, duckdb::FileSystem&, const std::string&)>;
    struct Row {
        const char* name;
        Probe run;
        double aim;
    };
    const Row rows[] = {
        {"reseed",
         [&](duckdb::DatabaseInstance& db, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBNativeSnapshotReseed(db, fs, d, ops);
         },
         15},
        {"object tier",
         [&](duckdb::DatabaseInstance&, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBSnapshotObjectTierReseed(fs, d, "bench-key", ops);
         },
         15},
        {"DR status",
         [&](duckdb::DatabaseInstance&, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBSnapshotDRStatusPersistence(fs, d, ops);
         },
         15},
        {"file swap",
         [&](duckdb::DatabaseInstance& db, duckdb::FileSystem& fs, const std::string& d) {
             duckdb::ProbeDuckDBNativeSnapshotFileSwap(db, fs, d, ops);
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
    std::printf("%-28s %10.1f ms                      load %s\n", "EXPORT/IMPORT round trip", Median(trips),
                Load().c_str());
    for (auto& row : rows) {
        if (!only.empty() && only != row.name) continue;
        // Each probe run follows a round trip of its own, so a slow spell of the machine weighs on
        // both sides of the ratio.
        std::vector<double> times, beside;
        for (int i = 0; i < runs; i++) {
            beside.push_back(Millis([&] { RoundTrip(at("round_trip")); }));
            duckdb::DuckDB caller(nullptr);
            auto& fs = duckdb::FileSystem::GetFileSystem(*caller.instance);
            times.push_back(Millis([&] { row.run(*caller.instance, fs, at("probe")); }));
        }
        const double ms = Median(times);
        const double base = Median(beside);
        double in_ops = 0;
        for (auto& stage : stages) in_ops += stage.second;
        if (staged && in_ops > 0) {
            double total = 0;
            for (double t : times) total += t;
            for (auto& stage : stages) {
                if (stage.second > 0)
                    std::printf("    %-26s %8.1f ms per run\n", stage.first.c_str(), stage.second / runs);
            }
            std::printf("    %-26s %8.1f ms per run\n", "(probe's own work)", (total - in_ops) / runs);
        }
        stages.clear();
        std::printf("%-28s %10.1f ms  %6.1f x  (aim <= %.0f x, baseline %.1f ms)  load %s\n", row.name, ms, ms / base,
                    row.aim, base, Load().c_str());
    }
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
