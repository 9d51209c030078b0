#pragma once
// Named scenarios (nodes, workload, fault script or nemesis, checks) and the runner that
// plays one seed of one: it prints nothing itself and returns what happened.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extensions/murre/testing/check/history.hpp"
#include "extensions/murre/testing/sim/network.hpp"
#include "extensions/murre/testing/sim/workload.hpp"

namespace murre::sim {

struct ScenarioSpec {
    std::string name;
    int nodes = 5;
    std::uint64_t duration_us = 10000000;
    std::string script;  // fault script; empty for none
    bool nemesis = false;
    std::uint64_t nemesis_start_us = 1000000;
    bool nemesis_late = false;     // the nemesis also makes messages late and duplicates them late
    bool nemesis_settles = false;  // everything healed and restarted exactly at the nemesis' stop
    bool workload = true;
    WorkloadOptions clients;
    std::uint64_t clients_until_us = 0;   // clients stop here (0: at the end)
    std::vector<std::string> invariants;  // by registry name
    bool linearizability = true;          // check the clients' history at the end
    LinkFaults network;
    double rho = 0.05;
    std::uint64_t disk_latency_min_us = 2000;
    std::uint64_t disk_latency_max_us = 40000;
    std::vector<int> priorities;
    int members = 0;            // nodes 1..members start as the cluster (0: all)
    int snapshot_distance = 0;  // Raft parameters; 0 keeps the standard ones
    int stale_log_gap = 0;
    int log_sync_batch_size = 0;
    int max_append_size = 0;
    int max_appends_in_flight = 0;
    std::string node = "fake";  // node kind, unless the run names one
};

struct RunOptions {
    std::uint64_t seed = 1;
    std::string node;  // empty: the scenario's
    std::string bug;
    std::string trace_file;
    std::optional<std::uint64_t> duration_us;  // overrides the scenario's
    std::string log_store;                     // "" the node's own log file, "engine" the shared log engine
    bool durability_executor = false;          // core nodes flush their log outside the server lock
};

struct RunResult {
    bool ok = true;
    std::string check;  // the check that failed
    std::string message;
    // The linearizability search ran out of its budget: the history is neither proven nor refuted.
    std::string undecided;
    std::uint64_t failed_step = 0;
    std::uint64_t failed_time_us = 0;
    std::uint64_t digest = 0;
    std::uint64_t steps = 0;
    std::uint64_t trace_lines = 0;
    std::uint64_t sim_us = 0;
    std::vector<std::string> last_lines;
    WorkloadCounts clients;
    NetworkCounts network;
    check::History history;
};

void register_scenario(ScenarioSpec spec);
const ScenarioSpec* find_scenario(const std::string& name);
std::vector<std::string> scenario_names();

// Throws std::invalid_argument for an unknown node kind or a bad fault script.
RunResult run_scenario(const ScenarioSpec& spec, const RunOptions& options);

}  // namespace murre::sim
