/*
 * Turns command-line options into a run of one scenario over consecutive seeds, stopping at the
 * first failure. Each seed gets its own options and result, whose counts and digest are added to
 * totals for the closing line. The exit code is 0 when no check failed, 1 for a failed check and 2
 * for an unknown scenario or a run that threw; option parsing returns codes of its own.
 */
#include "extensions/murre/testing/sim/sim_cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "common/fnv1a.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"

namespace murre::sim {

int run_sim_cli(int argc, char** argv) {
    CLI::App app{"Deterministic Raft simulation"};
    std::string scenario, node, bug, trace, log_store = "file";
    std::vector<std::string> extra_checks;
    std::uint64_t seeds = 1, first = 1;
    double seconds = 0;
    app.add_option("--scenario", scenario, "scenario name")->required();
    app.add_option("--seeds", seeds, "how many seeds to run");
    app.add_option("--seed", first, "the first seed");
    app.add_option("--node", node, "node kind (default: the scenario's)");
    app.add_option("--bug", bug, "fault switch of the node under test");
    app.add_option("--trace", trace, "write every trace line to this file (first seed)");
    app.add_option("--seconds", seconds, "simulated seconds, in place of the scenario's");
    app.add_option("--check", extra_checks, "a further check by name (repeatable), e.g. \"members catch up\"");
    app.add_option("--log-store", log_store,
                   "where core nodes keep their log: file (their own) or engine (the shared log engine)")
        ->check(CLI::IsMember({"file", "engine"}));
    // This macro returns from the function itself on a bad option and also on --help, so nothing
    // below runs then.
    CLI11_PARSE(app, argc, argv);

    const ScenarioSpec* found = find_scenario(scenario);
    if (!found) {
        std::fprintf(stderr, "unknown scenario: %s (known:", scenario.c_str());
        for (const auto& n : scenario_names()) std::fprintf(stderr, " %s", n.c_str());
        std::fprintf(stderr, ")\n");
        return 2;
    }
    // Works on a copy because the found scenario is const; a check it already lists is not added a
    // second time.
    ScenarioSpec with_checks = *found;
    for (const auto& c : extra_checks)
        if (std::find(with_checks.invariants.begin(), with_checks.invariants.end(), c) == with_checks.invariants.end())
            with_checks.invariants.push_back(c);
    const ScenarioSpec* spec = &with_checks;
    // The hash depends on order, so combined digests compare only between runs of the same seeds
    // in the same sequence.
    qm::Fnv1a64 mixed;
    std::uint64_t combined = 0;
    std::uint64_t steps = 0, sim_us = 0, ok_ops = 0, unknown_ops = 0, undecided = 0;
    const auto start = std::chrono::steady_clock::now();
    // With --seeds 0 the loop is skipped and the summary shows zero counts and a zero digest.
    for (std::uint64_t i = 0; i < seeds; ++i) {
        RunOptions opt;
        // --seed 5 --seeds 3 runs seeds 5, 6 and 7.
        opt.seed = first + i;
        opt.node = node;
        opt.bug = bug;
        // For "file" the option keeps the default that RunOptions gives it.
        if (log_store == "engine") opt.log_store = "engine";
        if (i == 0) opt.trace_file = trace;
        // 2.5 becomes 2500000 microseconds; zero or a negative number leaves the scenario's own
        // duration.
        if (seconds > 0) opt.duration_us = static_cast<std::uint64_t>(seconds * 1e6);
        RunResult r;
        try {
            r = run_scenario(*spec, opt);
        } catch (const std::exception& e) {
            // An exception means the run could not be carried out, which the code 2 keeps apart
            // from a check that failed.
            std::fprintf(stderr, "%s\n", e.what());
            return 2;
        }
        // Later seeds are not run, and the printed seed is the one to pass to --seed to repeat the
        // failure.
        if (!r.ok) {
            std::printf("FAIL seed=%" PRIu64 " check=\"%s\" step=%" PRIu64 " time_us=%" PRIu64 "\n%s\n", opt.seed,
                        r.check.c_str(), r.failed_step, r.failed_time_us, r.message.c_str());
            std::printf("last %zu trace lines:\n", r.last_lines.size());
            for (const auto& l : r.last_lines) std::printf("  %s\n", l.c_str());
            return 1;
        }
        // An undecided check is reported and counted but does not fail the run, so the exit code
        // can still be 0.
        if (!r.undecided.empty()) {
            ++undecided;
            std::printf("unknown seed=%" PRIu64 " check=\"linearizability\" %s\n", opt.seed, r.undecided.c_str());
        }
        // One seed prints its own trace digest; several print a digest of theirs.
        if (seeds == 1)
            combined = r.digest;
        else
            mixed.add_u64(r.digest), combined = mixed.value();
        steps += r.steps;
        sim_us += r.sim_us;
        ok_ops += r.clients.ok;
        unknown_ops += r.clients.unknown;
    }
    // Taken from the steady clock, so a change of the system time does not distort it.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("ok scenario=%s seeds=%" PRIu64 " first=%" PRIu64 " steps=%" PRIu64
                " simulated_s=%.1f wall_s=%.2f ok_ops=%" PRIu64 " unknown_ops=%" PRIu64 " undecided_seeds=%" PRIu64
                " digest=%016" PRIx64 "\n",
                scenario.c_str(), seeds, first, steps, sim_us / 1e6, wall, ok_ops, unknown_ops, undecided, combined);
    return 0;
}

}  // namespace murre::sim
