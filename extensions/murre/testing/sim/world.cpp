/*
 * Owns the simulated cluster and moves its nodes through their lives. The constructor makes what
 * outlasts a crash, the clocks and disks; build makes what does not, a scheduler, a log, a state
 * manager, a Raft context and the node. start_all and restart call build and then start the node,
 * while crash takes the same parts down again and leaves the slot without a node, which is what up
 * tests. Nodes are numbered from 1, so slot 0 stays empty.
 */
#include "extensions/murre/testing/sim/world.hpp"

#include <cmath>

#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/testing/sim/engine_log.hpp"

namespace murre::sim {

World::World(const WorldOptions& options, SimNodeFactory factory)
    : options_(options),
      factory_(std::move(factory)),
      loop_(options.nodes),
      network_(loop_, options.nodes, Random::derive(options.seed, "network")),
      slots_(static_cast<std::size_t>(options.nodes) + 1) {
    network_.set_all(options.network);
    // The network, the clocks and the disks draw from separately derived streams, so more draws in
    // one leave the others as they were.
    Random clocks = Random::derive(options.seed, "clocks");
    // Rates are in parts per million: a rho of 0.05 gives a spread of 50000 and rates from 950000
    // to 1050000.
    const auto spread = static_cast<std::uint64_t>(std::llround(options.rho * 1e6));
    for (int id = 1; id <= options.nodes; ++id) {
        const auto ppm = static_cast<std::uint32_t>(1000000 - spread + clocks.range(0, 2 * spread));
        slots_[id].clock = std::make_unique<SimClock>(loop_, clocks.range(1000000, 1000000000),
                                                      1700000000000000ULL + clocks.range(0, 1000000000), ppm);
        slots_[id].disk = std::make_unique<SimDisk>(loop_, id, Random::derive(options.seed, "disk", id));
        slots_[id].disk->set_sync_latency_us(options.disk_latency_min_us, options.disk_latency_max_us);
    }
}

// Nodes are stopped while the loop, network, clocks and disks they use still exist.
World::~World() {
    for (int id = 1; id <= options_.nodes; ++id)
        if (slots_[id].node) slots_[id].node->stop();
}

// Leaves the node built but not started, so that start_all can have all of them in place first.
// The slot must hold no running node.
void World::build(int id) {
    Slot& s = slots_[id];
    s.scheduler = std::make_shared<SimScheduler>(loop_, id, *s.clock);
    // Stays null when the engine keeps the log; raft_log is set in both cases.
    nuraft::ptr<SimLogStore> log;
    nuraft::ptr<SimNodeLog> raft_log;
    if (options_.log_store == "engine") {
        raft_log = open_engine_log(loop_, id, *s.disk, *s.clock);
    } else {
        log = std::make_shared<SimLogStore>(*s.disk);
        raft_log = log;
    }
    auto initial = std::make_shared<nuraft::cluster_config>(0, 0);
    // With 5 nodes and members at 3, nodes 1 to 3 start with the same three servers in their
    // configuration, and nodes 4 and 5 with none.
    const int members = options_.members > 0 ? options_.members : options_.nodes;
    // A node outside the cluster starts with an empty configuration, as a new machine would.
    for (int peer = 1; id <= members && peer <= members; ++peer) {
        const int priority = peer <= static_cast<int>(options_.priorities.size()) ? options_.priorities[peer - 1] : 1;
        initial->get_servers().push_back(
            std::make_shared<nuraft::srv_config>(peer, 0, "sim:" + std::to_string(peer), "", false, priority));
    }
    // A node that gives up stops like a crashed process, at once; the crash itself runs as
    // the world's next event, outside the node's own call.
    auto on_exit = [this, id](int code) {
        loop_.trace().begin(loop_.now(), id, "system-exit").kv_signed("code", code).end();
        // The node may have been crashed by something else before this event runs, hence the test.
        loop_.after(0, 0, [this, id] {
            if (up(id)) crash(id);
        });
    };
    auto mgr = std::make_shared<SimStateMgr>(*s.disk, id, initial, raft_log, on_exit);

    nuraft::raft_params params = nuraft::standard_raft_params();
    params.snapshot_distance = options_.snapshot_distance;
    params.snapshot_block_size = 1 << 20;
    params.stale_log_gap = options_.stale_log_gap;
    params.log_sync_batch_size = options_.log_sync_batch_size;
    // Zero leaves this and the next parameter as standard_raft_params returned them.
    if (options_.max_append_size > 0) params.max_append_size = options_.max_append_size;
    if (options_.max_appends_in_flight > 0) params.max_appends_in_flight = options_.max_appends_in_flight;
    auto ctx = std::make_shared<nuraft::context>(mgr, nullptr, network_.make_listener(id), nullptr,
                                                 network_.make_client_factory(id, *s.clock), s.scheduler, params);
    // An aliasing pointer without an owner: releasing the context does not delete the clock, which
    // the node's next start uses again.
    ctx->clock_ = nuraft::ptr<nuraft::raft_clock>(nuraft::ptr<void>(), s.clock.get());  // the world owns it
    // The start count gives a restarted node new random draws: node 2 uses 2000 at its first start
    // and 2001 at its second.
    ctx->random_ = std::make_shared<Random>(Random::derive(options_.seed, "node", id * 1000 + s.starts));
    ctx->commit_executor_ = std::make_shared<SimExecutor>(loop_, id);
    ctx->rpc_executor_ = std::make_shared<SimExecutor>(loop_, id);
    if (options_.durability_executor) ctx->durability_executor_ = std::make_shared<SimExecutor>(loop_, id);

    SimNodeEnv env{id,
                   options_.nodes,
                   members,
                   loop_,
                   *s.disk,
                   *s.clock,
                   s.scheduler,
                   log,
                   raft_log,
                   ctx,
                   options_.rho,
                   [this, id](std::uint64_t index, std::uint64_t term, std::uint64_t digest) {
                       // The observer is looked up at the time of the call, so it can be set after
                       // the node was built.
                       if (on_applied) on_applied(id, index, term, digest);
                   },
                   options_.bug};
    ++s.starts;
    s.node = factory_(env);
    network_.set_up(id, true);
}

void World::when(std::function<bool()> ready, std::function<void()> act) {
    watchers_.emplace_back(std::move(ready), std::move(act));
}

void World::run_watchers() {
    // The index stays put after an erase, because the next watcher has moved into its place.
    for (std::size_t i = 0; i < watchers_.size();) {
        if (!watchers_[i].first()) {
            ++i;
            continue;
        }
        // The action is moved out and its entry erased before the call, since it may itself call
        // when and reallocate the vector. A watcher added that way is looked at in this same pass.
        auto act = std::move(watchers_[i].second);
        watchers_.erase(watchers_.begin() + static_cast<std::ptrdiff_t>(i));
        act();
    }
}

void World::start_all() {
    // Everyone is up before anyone speaks.
    for (int id = 1; id <= options_.nodes; ++id) build(id);
    for (int id = 1; id <= options_.nodes; ++id) slots_[id].node->start();
}

void World::crash(int id) {
    Slot& s = slots_[id];
    // Crashing a node that is already down does nothing, and the observer is not called.
    if (!s.node) return;
    // The observer still finds the node in its slot, running.
    if (before_crash) before_crash(id);
    // Asked before the disk crashes, so the trace tells which kind of crash is about to happen.
    loop_.trace().begin(loop_.now(), id, "crash").word(s.disk->tear_next_crash() ? "torn" : "clean").end();
    s.node->stop();
    s.scheduler->stop();
    network_.set_up(id, false);
    network_.set_handler(id, nullptr);
    loop_.kill(id);
    s.node.reset();
    s.scheduler.reset();
    // Comes last, when the node and its scheduler have been stopped and released by the slot.
    s.disk->crash();
}

void World::restart(int id) {
    if (slots_[id].node) return;
    loop_.trace().begin(loop_.now(), id, "restart").end();
    build(id);
    // The other nodes may be running already, so there is nothing to wait for as in start_all.
    slots_[id].node->start();
    if (after_restart) after_restart(id);
}

// A paused node keeps its slot and its memory, so up still returns true for it.
void World::pause(int id) {
    loop_.trace().begin(loop_.now(), id, "pause").end();
    loop_.pause(id);
}

void World::resume(int id) {
    loop_.trace().begin(loop_.now(), id, "resume").end();
    loop_.resume(id);
}

void World::drift(int id, double rate) {
    // A rate of 1.02 becomes 1020000 parts per million.
    const auto ppm = static_cast<std::uint32_t>(std::llround(rate * 1e6));
    loop_.trace().begin(loop_.now(), id, "drift").kv("ppm", ppm).end();
    slots_[id].clock->set_rate_ppm(ppm);
}

}  // namespace murre::sim
