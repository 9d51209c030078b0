#pragma once
// The simulated cluster: the loop, the network, and per node its clocks, disk, timers and
// the node itself, which crashes (everything but the disk is lost) and restarts from disk.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/testing/sim/clock.hpp"
#include "extensions/murre/testing/sim/disk.hpp"
#include "extensions/murre/testing/sim/loop.hpp"
#include "extensions/murre/testing/sim/network.hpp"
#include "extensions/murre/testing/sim/node.hpp"
#include "extensions/murre/testing/sim/random.hpp"
#include "extensions/murre/testing/sim/scheduler.hpp"

namespace murre::sim {

struct WorldOptions {
    int nodes = 5;
    std::uint64_t seed = 1;
    std::string bug;
    double rho = 0.05;  // clock rates are drawn in [1 - rho, 1 + rho]
    LinkFaults network;
    std::uint64_t disk_latency_min_us = 500;
    std::uint64_t disk_latency_max_us = 5000;
    std::vector<int> priorities;  // of nodes 1, 2, ...; 1 for those not listed
    int members = 0;              // nodes 1..members start as the cluster (0: all); the others outside it
    // Raft parameters a scenario changes from the standard ones; 0 keeps them.
    int snapshot_distance = 0;
    int stale_log_gap = 0;
    int log_sync_batch_size = 0;
    int max_append_size = 0;
    int max_appends_in_flight = 0;
    // Where core nodes keep their log: "" their own file, "engine" the shared log engine.
    std::string log_store;
    // Core nodes make appends durable on an executor of their own, outside the server lock.
    bool durability_executor = false;
};

class World {
   public:
    World(const WorldOptions& options, SimNodeFactory factory);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Loop& loop() { return loop_; }
    SimNetwork& network() { return network_; }
    int nodes() const { return options_.nodes; }
    const WorldOptions& options() const { return options_; }

    bool up(int id) const { return slots_[id].node != nullptr; }
    SimNode* node(int id) { return slots_[id].node.get(); }
    SimClock& clock(int id) { return *slots_[id].clock; }
    SimDisk& disk(int id) { return *slots_[id].disk; }
    SimScheduler* scheduler(int id) { return slots_[id].scheduler.get(); }

    void start_all();
    void crash(int id);
    void restart(int id);
    void pause(int id);
    void resume(int id);
    void drift(int id, double rate);

    // Runs `act` once, at the end of the first step after which `ready` holds.
    void when(std::function<bool()> ready, std::function<void()> act);
    // Called by the runner after every step.
    void run_watchers();

    // Observers for the checks.
    std::function<void(int node, std::uint64_t index, std::uint64_t term, std::uint64_t digest)> on_applied;
    std::function<void(int node)> before_crash;
    std::function<void(int node)> after_restart;

   private:
    struct Slot {
        std::unique_ptr<SimClock> clock;
        std::unique_ptr<SimDisk> disk;
        nuraft::ptr<SimScheduler> scheduler;
        std::shared_ptr<SimNode> node;
        std::uint64_t starts = 0;
    };
    void build(int id);

    WorldOptions options_;
    SimNodeFactory factory_;
    Loop loop_;
    SimNetwork network_;
    std::vector<Slot> slots_;
    std::vector<std::pair<std::function<bool()>, std::function<void()>>> watchers_;
};

}  // namespace murre::sim
