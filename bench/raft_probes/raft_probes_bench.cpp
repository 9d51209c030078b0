// Wall time of each Raft component probe; the two log probes beside the same store calls made
// directly in the same run. Usage: raft_probes DIR (a scratch folder; the probes make and remove
// their directories below it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "duckdb.hpp"
#include "extensions/murre/probes/raft/coalescer_manifests.hpp"
#include "extensions/murre/probes/raft/duckdb_log_probe.hpp"
#include "extensions/murre/probes/raft/durable_log_probe.hpp"
#include "extensions/murre/probes/raft/replay_probe.hpp"
#include "extensions/murre/probes/raft/snapshot_boundary_probe.hpp"
#include "extensions/murre/probes/raft/state_manager_probes.hpp"
#include "extensions/murre/probes/raft/trace_state_machine_probe.hpp"
#include "extensions/murre/probes/transport/raft_completion_dispatch_probe.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"

namespace {

// Runs the callable once on the calling thread and returns its whole wall time in milliseconds,
// with no repeats and no averaging. The steady clock keeps a change of the system time out of the
// figure.
double Millis(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The main contract's store calls without the probe's checks and phases.
template <typename Open>
void DirectCalls(Open open, const std::string& dir, const std::string& pack_dir, std::uint64_t n) {
    // Leftovers of an earlier run would shift the indexes, so both folders go first. The fixed
    // indexes used below reach up to 4, and the n appends have to cover them.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(pack_dir);
    {
        // The inner scope destroys the store before the same folder is opened again, so the reads
        // that follow go through a second store object.
        auto s = open(dir);
        for (std::uint64_t i = 0; i < n; i++) {
            auto e = duckdb::MurreMakeRaftLogEntry(1, "durable-log-probe-" + std::to_string(i));
            s->append(e);
        }
        s->flush();
    }
    auto s = open(dir);
    // Indexes count from 1 while the append loop counts from 0, so index 1 stands for
    // durable-log-probe-0. The payloads are thrown away; only the cost of reading them matters.
    for (std::uint64_t k = 1; k <= n; k++) duckdb::MurreLogEntryPayloadString(s->entry_at(k));
    auto overwrite = duckdb::MurreMakeRaftLogEntry(2, "durable-log-overwrite");
    s->write_at(4, overwrite);
    s->flush();
    // Taken after the overwrite at index 4. The pack is applied to a second store while this one
    // is still open, which is why it has a folder of its own.
    auto pack = s->pack(2, 3);
    {
        auto q = open(pack_dir);
        // The pack is applied at index 2, so index 1 is compacted away first in the new store.
        q->compact(1);
        q->apply_pack(2, *pack);
        q->flush();
    }
    { auto q = open(pack_dir); }
    s->compact(2);
    s->flush();
    // Closes the store before the next line opens the same folder. That last store is a temporary
    // and is gone before the folders are removed.
    s.reset();
    open(dir);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(pack_dir);
}

// The store calls of the tail, corruption and segment phases, without the damage and checks.
void DirectPhaseCalls(duckdb::FileSystem& fs, const std::string& base) {
    // Without the damage, the tail and corruption phases come down to the same calls: four
    // appends, a flush and a reopen. Hence one loop with two suffixes.
    for (const char* suffix : {"_tail", "_corrupt"}) {
        const auto dir = base + suffix;
        std::filesystem::remove_all(dir);
        {
            duckdb::MurreDurableSegmentedLogStore s(fs, dir, 67108864);
            for (int i = 0; i < 4; i++) {
                auto e = duckdb::MurreMakeRaftLogEntry(1, std::string("durable-log-tail-") + std::to_string(i));
                s.append(e);
            }
            s.flush();
        }
        { duckdb::MurreDurableSegmentedLogStore s(fs, dir, 67108864); }
        std::filesystem::remove_all(dir);
    }
    const auto dir = base + "_segments";
    std::filesystem::remove_all(dir);
    {
        duckdb::MurreDurableSegmentedLogStore s(fs, dir, 360);
        for (int i = 0; i < 6; i++) {
            // Two payloads of 278 characters make 556, more than the 360 given to the store, while
            // one stays below it. The letters run from a to f, so no two payloads are alike.
            auto e = duckdb::MurreMakeRaftLogEntry(10 + i, std::string(278, char('a' + i)));
            s.append(e);
        }
        s.flush();
    }
    {
        duckdb::MurreDurableSegmentedLogStore s(fs, dir, 360);
        // The range is read before compact(3), which cuts into its lower end.
        s.log_entries(2, 6);
        s.compact(3);
        s.flush();
    }
    { duckdb::MurreDurableSegmentedLogStore s(fs, dir, 360); }
    std::filesystem::remove_all(dir);
}

void Line(const char* name, double ms) {
    std::printf("%-44s %10.1f ms\n", name, ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: raft_probes DIR\n");
        return 2;
    }
    const std::string base = argv[1];
    std::filesystem::create_directories(base);
    // If the load cannot be read, the zeros are printed. The second call at the end reuses this
    // array.
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    auto fs = duckdb::FileSystem::CreateLocal();
    // A null path gives an in-memory database. The snapshot boundary, replay and typed trace
    // probes share its instance, so it has to outlive them.
    duckdb::DuckDB db(nullptr);
    const std::uint64_t n = 10000;

    // Warm both stores' code paths and the file system before the first figure.
    duckdb::ProbeDurableMurreRaftLogStore(*fs, base + "/w", 4);
    duckdb::ProbeDuckDBMurreRaftLogStore(*fs, base + "/w", 4);
    const double durable_probe = Millis([&] { duckdb::ProbeDurableMurreRaftLogStore(*fs, base + "/d", n); });
    // The direct figure adds the main contract's calls and the phase calls. Folder removal is
    // timed too, since it happens inside both functions.
    const double durable_direct = Millis([&] {
        DirectCalls(
            [&](const std::string& dir) {
                return std::make_unique<duckdb::MurreDurableSegmentedLogStore>(*fs, dir, 67108864);
            },
            base + "/dd", base + "/dd_pack", n);
        DirectPhaseCalls(*fs, base + "/dd");
    });
    Line("durable log probe, count 10000", durable_probe);
    Line("  same store calls made directly", durable_direct);
    // Above 1 the probe costs more than the bare calls: 300 ms against 200 ms prints 1.50.
    std::printf("  ratio %.2f\n", durable_probe / durable_direct);

    const double duckdb_probe = Millis([&] { duckdb::ProbeDuckDBMurreRaftLogStore(*fs, base + "/k", n); });
    const double duckdb_direct = Millis([&] {
        DirectCalls(
            [&](const std::string& dir) {
                // DirectCalls removes the folder before it calls open, so the folder has to be
                // made here each time.
                std::filesystem::create_directories(dir);
                return std::make_unique<duckdb::MurreDuckDBLogStore>(*fs, dir, "");
            },
            base + "/kd", base + "/kd_pack", n);
        // The snapshot blob's round trip through two more store objects.
        std::filesystem::create_directories(base + "/kd");
        { duckdb::MurreDuckDBLogStore(*fs, base + "/kd", "").SaveManagerBlob("raft-snapshot", "blob"); }
        // Saving and reading use separate temporaries, each destroyed at the end of its statement,
        // so the blob is read through a newly opened store.
        std::string blob;
        { duckdb::MurreDuckDBLogStore(*fs, base + "/kd", "").ReadManagerBlob("raft-snapshot", blob); }
        std::filesystem::remove_all(base + "/kd");
    });
    Line("DuckDB log probe, count 10000", duckdb_probe);
    Line("  same store calls made directly", duckdb_direct);
    std::printf("  ratio %.2f\n", duckdb_probe / duckdb_direct);
    Line("encrypted DuckDB log probe, count 10000",
         Millis([&] { duckdb::ProbeEncryptedDuckDBMurreRaftLogStore(*fs, base + "/ke", n); }));

    Line("snapshot boundary probe", Millis([&] { duckdb::ProbeMurreRaftSnapshotBoundary(*db.instance); }));
    Line("completion dispatch probe", Millis([&] { duckdb::ProbeMurreRaftCompletionDispatch(); }));
    Line("durable state manager probe", Millis([&] { duckdb::ProbeDurableMurreRaftStateManager(*fs, base + "/s"); }));
    Line("encrypted DuckDB state manager probe",
         Millis([&] { duckdb::ProbeEncryptedDuckDBMurreRaftStateManager(*fs, base + "/e"); }));
    Line("durable replay probe", Millis([&] { duckdb::ProbeDurableMurreRaftReplay(*db.instance, *fs, base + "/r"); }));
    std::string sizes;
    // Built outside the timed call. The comma goes before each size but the first, giving 499,999
    // characters for 100,000 sizes.
    for (int i = 0; i < 100000; i++) sizes += (i ? ",1000" : "1000");
    Line("coalescer plan manifest, 100000 sizes", Millis([&] { duckdb::MurreRaftCoalescerPlanManifest(sizes); }));
    std::string trace;
    for (int i = 0; i < 200; i++) {
        // Entry 5 becomes 2|1|1|r5|5|35; with the closing semicolon as separator.
        trace += std::to_string(i % 3) + "|" + std::to_string(i % 2) + "|" + std::to_string(i % 4) + "|r" +
                 std::to_string(i) + "|" + std::to_string(i) + "|" + std::to_string(i * 7) + ";";
    }
    Line("typed trace probe, 200 entries",
         Millis([&] { duckdb::ProbeTypedMutationTraceStateMachine(*db.instance, 1, trace); }));
    // The simulator's metadata scenarios, as their program runs them beside this one.
    const auto sim = std::filesystem::path(argv[0]).parent_path().parent_path() / "raft_meta_sim";
    // The simulator's path comes from argv[0], two levels up: out/bench/raft_probes leads to
    // out/raft_meta_sim.
    for (const char* scenario : {"meta-trace-crash", "meta-snapshot-partition"}) {
        const int seeds = 10;
        const std::string command = sim.string() + " --scenario " + scenario + " --seeds " + std::to_string(seeds);
        int status = -1;
        // The time covers starting the shell and the program as well as the seeds; 10 seeds in 500
        // ms print as 20.00 seeds/s. Only standard output is discarded, so error messages still
        // show.
        const double ms = Millis([&] { status = std::system((command + " > /dev/null").c_str()); });
        std::printf("raft_meta_sim %-30s %10.2f seeds/s%s\n", scenario, seeds * 1000.0 / ms,
                    status == 0 ? "" : " (failed)");
    }
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
