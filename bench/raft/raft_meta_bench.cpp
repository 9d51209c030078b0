// The metadata state machine: legacy commits of 1 KiB payloads, capture, serving and install of
// a 64 MiB payload-history snapshot, and named-group commits beside the group runner's own rate.
//
// Usage: raft_meta DIR
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/meta/meta_apply_runner.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace {

using duckdb::MurreMemoryStateMachine;
using qm::bench::Clock;
using qm::bench::LoadAverage;
using qm::bench::SecondsSince;
namespace fs = std::filesystem;

// One state machine with the database, file system and log it runs on, all under one directory.
// The machine is built from the instance, the raw file system pointer and the log, so they have to
// outlive it. Members are destroyed in reverse order of declaration, which takes the machine down
// first; keep it the last member.
struct Node {
    std::unique_ptr<duckdb::DuckDB> database;
    duckdb::unique_ptr<duckdb::FileSystem> files = duckdb::FileSystem::CreateLocal();
    std::shared_ptr<nuraft::log_store> log;
    std::unique_ptr<MurreMemoryStateMachine> machine;

    // The directory has to exist before DuckDB opens group.db in it. The flag picks the log
    // implementation, and the same log object goes to the machine, so whatever Append writes is
    // visible to it.
    Node(const fs::path& root, const std::string& group, bool duckdb_log) {
        fs::create_directories(root);
        database = std::make_unique<duckdb::DuckDB>((root / "group.db").string());
        if (duckdb_log)
            log = std::make_shared<duckdb::MurreDuckDBLogStore>(*files, (root / "log").string(), "");
        else
            log = std::make_shared<duckdb::MurreDurableSegmentedLogStore>(*files, (root / "log").string(), 67108864);
        machine =
            std::make_unique<MurreMemoryStateMachine>(*database->instance, group, files.get(), root.string(), log, "");
    }
    // Writes to the log only; the machine applies nothing here. Callers append the whole history,
    // close the batch and then call commit for each index themselves.
    void Append(const std::string& payload) {
        auto entry = duckdb::MurreMakeRaftLogEntry(1, payload);
        log->append(entry);
    }
};

// Only the "r" field depends on n, so Barrier(7) carries "r7" and each payload of a run differs
// from the others while staying nearly the same size.
std::string Barrier(std::uint64_t n) {
    return duckdb::MurreEncodeReplicatedMutation("g1", "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c", "7", "s1",
                                                 duckdb::MurreReplicatedPayloadType::READ_BARRIER,
                                                 "r" + std::to_string(n), "", "");
}

void LegacyCommits(const fs::path& root) {
    constexpr int kCount = 400;
    Node node(root / "legacy", "", false);
    const std::string payload(1024, 'x');
    // The log is filled and its batch closed before the clock starts, so the rate covers commit
    // alone and not the appends.
    for (int i = 0; i < kCount; i++) node.Append(payload);
    node.log->end_of_append_batch(1, kCount);
    auto buffer = nuraft::buffer::from_string(payload);
    const auto start = Clock::now();
    // Log indexes start at 1, so the loop runs from 1 to 400 and commits exactly the entries
    // appended above.
    for (int i = 1; i <= kCount; i++) node.machine->commit(i, *buffer);
    const double secs = SecondsSince(start);
    std::printf("legacy commits (1 KiB, each rewrites raft-applied.bin): %.0f/s  [%s]\n", kCount / secs,
                LoadAverage().c_str());
}

void Snapshot64MiB(const fs::path& root) {
    constexpr int kPayloads = 1024;
    // Four bytes short of 65,536, so the raw payloads add up to 1,024 x 65,532 = 67,104,768 bytes,
    // 4,096 less than 64 MiB.
    constexpr std::size_t kPayloadBytes = 65536 - 4;
    Node source(root / "source", "", false);
    // Opaque bytes that are no replicated entry (a zero tag ends the decode at once): the
    // figure is the state machine's own, not that of applying 1,024 entries.
    const std::string payload(kPayloadBytes, '\0');
    for (int i = 0; i < kPayloads; i++) source.Append(payload);
    source.log->end_of_append_batch(1, kPayloads);
    auto buffer = nuraft::buffer::from_string(payload);
    // The commits must reach index kPayloads before the capture, because the snapshot described
    // below names that index as its last one.
    for (int i = 1; i <= kPayloads; i++) source.machine->commit(i, *buffer);

    // The size is passed as 0 here; the real size is read from last_snapshot() after the capture.
    nuraft::snapshot s(kPayloads, 1, nuraft::cs_new<nuraft::cluster_config>(), 0, nuraft::snapshot::logical_object);
    bool ok = false;
    // The handler writes into a local and `ok` is tested as soon as create_snapshot returns, so
    // this bench counts on the handler having run by then. A handler that had not run would show
    // up as a failed capture.
    nuraft::async_result<bool>::handler_type done = [&](bool& result, nuraft::ptr<std::exception>&) { ok = result; };
    auto start = Clock::now();
    source.machine->create_snapshot(s, done);
    const double capture = SecondsSince(start);
    auto snapshot = source.machine->last_snapshot();
    // Guards the dereferences of `snapshot` that follow, and leaves before any serving or install
    // figure is printed.
    if (!ok || !snapshot) {
        std::printf("capture failed\n");
        return;
    }
    const double mb = static_cast<double>(snapshot->size()) / 1048576.0;

    // Serving: every object read once, a few rounds for a stable figure.
    constexpr int kRounds = 8;
    void* context = nullptr;
    std::uint64_t objects = 0;
    start = Clock::now();
    for (int r = 0; r < kRounds; r++) {
        // The loop has no bound of its own: object ids go up from 0 until the machine flags the
        // last object or returns less than 1.
        for (std::uint64_t id = 0;; id++) {
            nuraft::ptr<nuraft::buffer> data;
            bool last = false;
            if (source.machine->read_logical_snp_obj(*snapshot, context, id, data, last) < 1) break;
            objects++;
            if (last) break;
        }
    }
    const double serve = SecondsSince(start);

    Node target(root / "target", "", false);
    std::string bytes;
    std::uint64_t count = 0;
    start = Clock::now();
    // Moves the objects from the source to the target machine; `count` comes back with the number
    // of objects for the report.
    duckdb::MurreCopyLogicalSnapshot(*source.machine, target.machine.get(), *snapshot, bytes, count);
    const double transfer = SecondsSince(start);
    const bool installed = target.machine->apply_snapshot(*snapshot);
    // Measured from the same start as `transfer`, so it includes it: 0.5 s of copying and 1.0 s of
    // applying print as 1.5 s of install, with 0.5 s for the objects.
    const double install = SecondsSince(start);
    std::printf("64 MiB payload-history snapshot (%.1f MiB, %llu objects of 65,536 bytes):\n", mb,
                static_cast<unsigned long long>(count));
    std::printf("  capture (with raft-snapshot.bin)  %.0f MB/s  %.3f s\n", mb / capture, capture);
    std::printf("  serving                           %.0f MB/s  (aim >= 1024)\n", mb * kRounds / serve);
    std::printf("  transfer + install (replay, store) %.3f s (objects %.3f s)  installed=%s  (aim <= 2 s)  [%s]\n",
                install, transfer, installed ? "true" : "false", LoadAverage().c_str());
    (void)objects;
}

// Named-group commits through the state machine, and the group runner alone on its own file.
void NamedGroup(const fs::path& root) {
    constexpr int kCount = 1500;
    std::vector<std::string> payloads;
    // Encoded once, ahead of both clocks, so the two sides apply identical entries and neither
    // pays for building them.
    for (int i = 0; i < kCount; i++) payloads.push_back(Barrier(i));
    // The best round is kept for each side separately, so the printed ratio may set round 0 of one
    // against round 1 of the other.
    double best_machine = 0, best_runner = 0;
    for (int round = 0; round < 2; round++) {
        {
            // Each round and side has a directory of its own, so every measurement starts on an
            // empty database. The inner scopes close one database before the other side is timed.
            fs::create_directories(root / ("runner" + std::to_string(round)));
            duckdb::DuckDB database((root / ("runner" + std::to_string(round)) / "group.db").string());
            auto runner = duckdb::MurreOpenMetaEntryRunner(*database.instance, "g1");
            const auto start = Clock::now();
            // The payload vector counts from 0 and the log from 1, hence i + 1.
            for (int i = 0; i < kCount; i++) runner->TryApplyEncodedPayloadAtIndex(payloads[i], i + 1, 1);
            best_runner = std::max(best_runner, kCount / SecondsSince(start));
        }
        {
            Node node(root / ("machine" + std::to_string(round)), "g1", true);
            for (auto& p : payloads) node.Append(p);
            node.log->end_of_append_batch(1, kCount);
            const auto start = Clock::now();
            for (int i = 0; i < kCount; i++) {
                // Built inside the timed loop, so copying the payload into a buffer counts toward
                // the machine's figure; the runner takes the string as it is.
                auto buffer = nuraft::buffer::from_string(payloads[i]);
                node.machine->commit(i + 1, *buffer);
            }
            best_machine = std::max(best_machine, kCount / SecondsSince(start));
        }
    }
    std::printf("named-group commits through the runner: %.0f/s; runner alone %.0f/s; ratio %.2f (aim >= 0.8)  [%s]\n",
                best_machine, best_runner, best_machine / best_runner, LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: raft_meta DIR\n");
        return 2;
    }
    // Work happens in a subdirectory, so clearing it leaves anything else in DIR alone. Clearing
    // it first also keeps files of an interrupted run out of the new databases and logs.
    const fs::path root = fs::path(argv[1]) / "raft_meta_bench";
    fs::remove_all(root);
    try {
        LegacyCommits(root);
        Snapshot64MiB(root);
        NamedGroup(root);
    } catch (const std::exception& e) {
        // Unwinding has already destroyed the nodes and closed their files when this runs, so the
        // directory can be removed here too.
        std::fprintf(stderr, "raft_meta: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
