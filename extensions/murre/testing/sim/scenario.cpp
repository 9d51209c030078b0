/*
 * Keeps the registries of node kinds and scenarios, and plays one seed of a scenario to a verdict.
 * run_scenario() builds a World from the spec and options, hooks the checks into its callbacks,
 * then steps the event loop and checks the node each step belonged to. The first failure ends the
 * run and is the one reported; only a run without one goes on to the closing checks and the client
 * history. Unknown names and bad scripts throw instead of giving a result.
 */
#include "extensions/murre/testing/sim/scenario.hpp"

#include <map>
#include <stdexcept>

#include "extensions/murre/testing/check/linearizability.hpp"
#include "extensions/murre/testing/sim/core_node.hpp"
#include "extensions/murre/testing/sim/fake_node.hpp"
#include "extensions/murre/testing/sim/faults.hpp"
#include "extensions/murre/testing/sim/invariants.hpp"

namespace murre::sim {

namespace {

// A function-local static is built on first use, so a registration made during another file's
// static initialization still finds the map ready.
std::map<std::string, SimNodeFactory>& node_kinds() {
    static std::map<std::string, SimNodeFactory> kinds = {{"fake", make_fake_node}, {"core", make_core_node}};
    return kinds;
}

// Built on first use like the node kinds. The initializer hands its own map to
// add_core_scenarios(); a call to register_scenario() from in there would re-enter this static
// while it is being initialized, which is undefined.
std::map<std::string, ScenarioSpec>& scenarios() {
    static std::map<std::string, ScenarioSpec> all = [] {
        std::map<std::string, ScenarioSpec> m;
        ScenarioSpec basic;
        basic.name = "fake-basic";
        basic.duration_us = 10000000;
        basic.script =
            "at 2.5s partition 1,2|3,4,5\n"
            "at 4s heal\n"
            "at 5s crash 3\n"
            "at 6s restart 3\n"
            "at 7s drift 2 1.04\n"
            "at 8s disk 4 torn\n"
            "at 8.5s crash 4\n"
            "at 9s restart 4\n";
        basic.invariants = raft_safety_invariants();
        m[basic.name] = basic;

        // Copies the checks and defaults of the basic scenario but clears its script, so that
        // faults come from the nemesis alone.
        ScenarioSpec nemesis = basic;
        nemesis.name = "fake-nemesis";
        nemesis.duration_us = 60000000;
        nemesis.script.clear();
        nemesis.nemesis = true;
        m[nemesis.name] = nemesis;
        add_core_scenarios(m);
        return m;
    }();
    return all;
}

}  // namespace

void register_node_kind(const std::string& name, SimNodeFactory factory) {
    // Registering a name again replaces its factory in place.
    node_kinds()[name] = std::move(factory);
}

const SimNodeFactory* find_node_kind(const std::string& name) {
    auto it = node_kinds().find(name);
    // The pointer stays valid while other kinds are added, since map nodes do not move;
    // registering the same name again changes what it points to.
    return it == node_kinds().end() ? nullptr : &it->second;
}

void register_scenario(ScenarioSpec spec) {
    scenarios()[spec.name] = std::move(spec);
}

const ScenarioSpec* find_scenario(const std::string& name) {
    auto it = scenarios().find(name);
    return it == scenarios().end() ? nullptr : &it->second;
}

std::vector<std::string> scenario_names() {
    std::vector<std::string> out;
    // Names come out sorted, by the map's order.
    for (const auto& [name, spec] : scenarios()) out.push_back(name);
    return out;
}

RunResult run_scenario(const ScenarioSpec& spec, const RunOptions& options) {
    const std::string& kind = options.node.empty() ? spec.node : options.node;
    const SimNodeFactory* factory = find_node_kind(kind);
    if (!factory) throw std::invalid_argument("unknown node kind: " + kind);
    std::vector<FaultAction> script;
    // Parsed before the World exists, so a bad script throws before any node is built.
    if (!spec.script.empty()) {
        auto parsed = parse_fault_script(spec.script, spec.nodes);
        if (!parsed) throw std::invalid_argument(parsed.error().message);
        script = std::move(*parsed);
    }
    const std::uint64_t duration = options.duration_us.value_or(spec.duration_us);

    WorldOptions wo;
    wo.nodes = spec.nodes;
    wo.seed = options.seed;
    wo.bug = options.bug;
    wo.log_store = options.log_store;
    wo.durability_executor = options.durability_executor;
    wo.rho = spec.rho;
    wo.network = spec.network;
    wo.disk_latency_min_us = spec.disk_latency_min_us;
    wo.disk_latency_max_us = spec.disk_latency_max_us;
    wo.priorities = spec.priorities;
    wo.members = spec.members;
    wo.snapshot_distance = spec.snapshot_distance;
    wo.stale_log_gap = spec.stale_log_gap;
    wo.log_sync_batch_size = spec.log_sync_batch_size;
    wo.max_append_size = spec.max_append_size;
    wo.max_appends_in_flight = spec.max_appends_in_flight;
    World world(wo, *factory);
    RunResult result;
    if (!options.trace_file.empty() && !world.loop().trace().open_file(options.trace_file))
        throw std::invalid_argument("cannot write trace file " + options.trace_file);

    LogTracker logs(spec.nodes);
    std::vector<std::unique_ptr<Invariant>> checks;
    for (const auto& name : spec.invariants) {
        auto c = make_invariant(name, spec.nodes);
        if (!c) throw std::invalid_argument("unknown check: " + name);
        checks.push_back(std::move(c));
    }
    std::optional<std::string> failed_check, failure;
    auto fail = [&](const std::string& check, const std::string& message) {
        // Later failures are dropped, so the result names the check that failed first even when
        // several fail on the same event.
        if (failure) return;
        failed_check = check;
        failure = message;
    };
    // The callbacks are set before start_all(), so entries applied during startup reach the checks
    // as well.
    world.on_applied = [&](int node, std::uint64_t index, std::uint64_t term, std::uint64_t digest) {
        for (auto& c : checks) c->applied(node, index, term, digest);
    };
    world.before_crash = [&](int node) {
        CheckContext ctx{world, logs, node, std::nullopt};
        for (auto& c : checks) c->crashed(ctx);
    };
    world.after_restart = [&](int node) {
        CheckContext ctx{world, logs, node, std::nullopt};
        // A failure found here does not interrupt the loop at once: the loop condition sees it at
        // its next test, and fail() keeps it over whatever the checks find in between.
        for (auto& c : checks)
            if (auto m = c->restarted(ctx)) fail(c->name(), *m);
    };

    Workload workload(world, options.seed, spec.clients);
    world.start_all();
    if (!script.empty()) schedule_faults(world, script);
    if (spec.nemesis) {
        NemesisOptions no;
        // Multiplying first avoids rounding: a 60000000 us run stops the nemesis at 54000000,
        // leaving 6 s to recover. A duration override moves this point too.
        no.stop_us = duration * 9 / 10;
        no.start_us = spec.nemesis_start_us;
        no.late_messages = spec.nemesis_late;
        no.settle_at_stop = spec.nemesis_settles;
        schedule_nemesis(world, options.seed, no);
    }
    // A client limit past the end is cut to the duration: 50 s in a run shortened to 10 s gives 10
    // s.
    if (spec.workload) workload.start(spec.clients_until_us ? std::min(spec.clients_until_us, duration) : duration);

    Loop& loop = world.loop();
    while (!failure) {
        const int node = loop.step(duration);
        if (node < 0) break;
        // Nodes count from 1, so step 0 belongs to none. Such steps, and those that leave their
        // node down, skip the watchers below as well as the checks.
        if (node == 0 || !world.up(node)) continue;
        // The tracker is updated once per step and the outcome shared through the context, so all
        // checks judge the same log change.
        CheckContext ctx{world, logs, node, logs.update(node, *world.node(node))};
        for (auto& c : checks) {
            if (auto m = c->after_step(ctx)) {
                fail(c->name(), *m);
                // Leaves only the loop over the checks; the watchers still run once before the
                // outer loop ends.
                break;
            }
        }
        world.run_watchers();
    }
    if (!failure) {
        // Node 0 and no log change: the closing checks look at the whole world, not at one node's
        // step.
        CheckContext ctx{world, logs, 0, std::nullopt};
        for (auto& c : checks)
            if (auto m = c->finished(ctx)) {
                fail(c->name(), *m);
                break;
            }
    }
    // A failed run skips the history search, so a linearizability verdict cannot hide the earlier
    // failure.
    if (failure) {
        result.failed_step = loop.steps();
        result.failed_time_us = loop.now();
    } else if (spec.workload && spec.linearizability) {
        auto verdict = check::check_history(workload.history());
        if (!verdict) {
            fail("linearizability", "history refused: " + verdict.error().message);
        } else if (verdict->verdict == check::Verdict::unknown) {
            // An undecided search is not a failure: `ok` stays true and callers must read
            // `undecided` to tell it from a proven history.
            result.undecided = check::describe(*verdict, workload.history());
        } else if (verdict->verdict != check::Verdict::linearizable) {
            fail("linearizability", check::describe(*verdict, workload.history()));
        }
        // The step and time were not filled in above, because this branch is entered without a
        // failure.
        if (failure) {
            result.failed_step = loop.steps();
            result.failed_time_us = loop.now();
        }
    }
    result.ok = !failure;
    if (failure) {
        result.check = *failed_check;
        result.message = *failure;
    }
    // Filled in for passed and failed runs alike.
    result.digest = loop.trace().digest();
    result.steps = loop.steps();
    result.trace_lines = loop.trace().lines();
    result.sim_us = loop.now();
    result.last_lines = loop.trace().last_lines();
    result.clients = workload.counts();
    result.network = world.network().counts();
    result.history = workload.history();
    return result;
}

}  // namespace murre::sim
