// Scenario meta-package-catch-up of raft_meta_sim: a leader and a follower apply typed entries through their
// state machines; a second follower is cut off, crashes (its database and scratch folder are
// dropped) and restarts empty while the leader compacts into an encrypted DuckDB-native package;
// it catches up from the package objects, on some seeds crashing again in the middle of the
// install, then applies the log after the snapshot. Every seed must end with the same applied
// index and rows on all nodes, installs only into fresh machines and no install directory left.
// Usage: raft_meta_sim --scenario meta-package-catch-up [--seeds N] [--seed S] [--bug install-noop]
#include "extensions/murre/testing/meta_sim/package_catch_up.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace {

namespace fs = std::filesystem;
using duckdb::MurreMemoryStateMachine;

// The planted fault: an install that answers true and installs nothing.
class NoopInstallMachine : public MurreMemoryStateMachine {
   public:
    using MurreMemoryStateMachine::MurreMemoryStateMachine;
    bool apply_snapshot(nuraft::snapshot&) override {
        install_latch = false;
        return true;
    }
};

// One meta node: a private in-memory database and scratch folder, both dropped at a crash.
struct Node {
    std::string dir;
    std::unique_ptr<duckdb::DuckDB> db = nullptr;
    std::unique_ptr<MurreMemoryStateMachine> machine = nullptr;
};

struct Run {
    std::string group, key;
    bool noop = false;
};

void Start(Node& node, const Run& run, bool follower) {
    fs::remove_all(node.dir);
    fs::create_directories(node.dir);
    // One engine thread per node: a run is many small statements, and the seeds run side by side.
    duckdb::DBConfig config;
    config.SetOptionByName("threads", duckdb::Value::BIGINT(1));
    node.db = std::make_unique<duckdb::DuckDB>(nullptr, &config);
    auto& fsys = duckdb::FileSystem::GetFileSystem(*node.db->instance);
    if (follower && run.noop) {
        node.machine = std::make_unique<NoopInstallMachine>(*node.db->instance, run.group, &fsys, node.dir, nullptr,
                                                            run.key);
    } else {
        node.machine =
            std::make_unique<MurreMemoryStateMachine>(*node.db->instance, run.group, &fsys, node.dir, nullptr, run.key);
    }
}

void Crash(Node& node) {
    node.machine.reset();
    node.db.reset();
    fs::remove_all(node.dir);
}

std::uint64_t Applied(MurreMemoryStateMachine& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.applied_index;
}

// Count, sum and distinct ids of the table, or "missing".
std::string Rows(duckdb::DatabaseInstance& db, const std::string& table) {
    duckdb::Connection connection(db);
    duckdb::ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
    auto result = connection.Query("SELECT count(*), sum(id), count(DISTINCT id) FROM " + table);
    if (result->HasError()) return "missing";
    return result->GetValue(0, 0).ToString() + "/" + result->GetValue(1, 0).ToString() + "/" +
           result->GetValue(2, 0).ToString();
}

bool InstallDirectoryLeft(const std::string& dir) {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind("nuraft-duckdb-install-", 0) == 0) return true;
    }
    return false;
}

// One seed; an empty answer when every check holds.
std::string RunSeed(std::uint64_t seed, const fs::path& root, bool noop) {
    std::mt19937_64 random(seed);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(random);
    };
    const auto base = (root / ("seed-" + std::to_string(seed))).string();
    const auto id = duckdb::MurreSnapshotProbeIdentityOf("mmeta_", base);
    Run run{id.group, "meta-sim-package-key-" + std::to_string(seed), noop};
    Node leader{base + "/leader"}, steady{base + "/steady"}, lagging{base + "/lagging"};
    Start(leader, run, false);
    Start(steady, run, false);
    Start(lagging, run, true);

    std::vector<std::string> log = duckdb::MurreSnapshotProbeSeedEntries(id, {{1000 + seed % 1000, "seed"}});
    const auto appends = pick(3, 8);
    std::uint64_t next_id = 2000;
    for (std::uint64_t i = 0; i < appends; i++) {
        duckdb::MurreSnapshotProbeRows rows;
        for (std::uint64_t r = pick(1, 3); r > 0; r--) {
            const std::uint64_t row_id = next_id++;
            rows.push_back({row_id, "row" + std::to_string(row_id + 1)});
        }
        log.push_back(duckdb::MurreSnapshotProbeAppendEntry(id, rows, ":append_" + std::to_string(i)));
    }
    const std::uint64_t snapshot_index = log.size();
    const auto cut = pick(1, snapshot_index - 1);
    for (std::uint64_t i = 1; i <= snapshot_index; i++) {
        duckdb::MurreSnapshotProbeCommit(*leader.machine, i, log[i - 1]);
        duckdb::MurreSnapshotProbeCommit(*steady.machine, i, log[i - 1]);
        if (i <= cut) duckdb::MurreSnapshotProbeCommit(*lagging.machine, i, log[i - 1]);
    }

    // The lagging follower crashes and restarts empty while the leader compacts.
    Crash(lagging);
    nuraft::snapshot s(snapshot_index, 1, nuraft::cs_new<nuraft::cluster_config>(), 0,
                       nuraft::snapshot::logical_object);
    bool ok = false;
    nuraft::async_result<bool>::handler_type done = [&](bool& result, nuraft::ptr<std::exception>&) { ok = result; };
    leader.machine->create_snapshot(s, done);
    if (!ok || !leader.machine->last_snapshot()) return "leader failed to create its package";
    std::string package;
    std::uint64_t objects = 0;
    duckdb::MurreCopyLogicalSnapshot(*leader.machine, nullptr, s, package, objects);
    s.set_size(package.size());
    Start(lagging, run, true);

    // On some seeds the follower crashes again with the package half received.
    if (pick(0, 2) == 0) {
        auto first = duckdb::MurreBufferFromString(package.substr(0, package.size() / 2));
        std::uint64_t object_id = 0;
        lagging.machine->save_logical_snp_obj(s, object_id, *first, true, false);
        Crash(lagging);
        Start(lagging, run, true);
    }
    {
        duckdb::Connection connection(*lagging.db->instance);
        if (Applied(*lagging.machine) != 0 || !duckdb::MurreIsFreshSnapshotInstallTarget(connection)) {
            return "install target was not a fresh machine";
        }
    }
    std::string copied;
    duckdb::MurreCopyLogicalSnapshot(*leader.machine, lagging.machine.get(), s, copied, objects);
    if (!lagging.machine->apply_snapshot(s)) return "install refused: " + lagging.machine->LastApplyError();
    if (InstallDirectoryLeft(lagging.dir)) return "an install directory remained";

    // The log after the snapshot.
    for (std::uint64_t k = pick(1, 3), i = 0; i < k; i++) {
        const auto entry = duckdb::MurreSnapshotProbeAppendEntry(id, {{next_id++, "tail"}}, ":tail_" + std::to_string(i));
        const auto index = snapshot_index + i + 1;
        for (auto* node : {&leader, &steady, &lagging}) duckdb::MurreSnapshotProbeCommit(*node->machine, index, entry);
    }
    const auto table = duckdb::MurreQuoteSqlIdentifier(duckdb::MurreReplicatedPhysicalSchemaNameForScope(
                           id.catalog, id.tenant, id.schema)) +
                       "." + duckdb::MurreQuoteSqlIdentifier(id.table);
    const auto want = Rows(*leader.db->instance, table);
    const auto index = Applied(*leader.machine);
    for (auto* node : {&steady, &lagging}) {
        const auto got = Rows(*node->db->instance, table);
        if (got != want || Applied(*node->machine) != index) {
            return node->dir + " diverged: rows " + got + " vs " + want + ", applied " +
                   std::to_string(Applied(*node->machine)) + " vs " + std::to_string(index);
        }
    }
    Crash(lagging);
    Crash(steady);
    Crash(leader);
    fs::remove_all(base);
    return "";
}

}  // namespace

int RunMetaPackageCatchUp(int argc, char** argv) {
    std::string scenario, bug;
    std::uint64_t seeds = 20, first = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--scenario") scenario = value;
        else if (flag == "--seeds") seeds = std::strtoull(value.c_str(), nullptr, 10);
        else if (flag == "--seed" || flag == "--first") first = std::strtoull(value.c_str(), nullptr, 10);
        else if (flag == "--bug") bug = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (scenario != "meta-package-catch-up") {
        std::fprintf(stderr, "unknown scenario: %s (known: meta-package-catch-up)\n", scenario.c_str());
        return 2;
    }
    if (!bug.empty() && bug != "install-noop") {
        std::fprintf(stderr, "unknown bug: %s (known: install-noop)\n", bug.c_str());
        return 2;
    }
    const auto root = fs::temp_directory_path() / ("raft-meta-sim-" + std::to_string(::getpid()));
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t failed = 0;
    for (std::uint64_t seed = first; seed < first + seeds; seed++) {
        std::string problem;
        try {
            problem = RunSeed(seed, root, bug == "install-noop");
        } catch (const std::exception& e) {
            problem = duckdb::ErrorData(e).RawMessage();
        }
        if (!problem.empty()) {
            failed++;
            std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), problem.c_str());
            if (failed >= 3) break;
        }
    }
    fs::remove_all(root);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ok seeds=%llu seconds=%.2f seeds_per_second=%.1f\n", static_cast<unsigned long long>(seeds), seconds,
                seeds / seconds);
    return 0;
}
