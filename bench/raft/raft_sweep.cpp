// raft_sweep: every simulator scenario over a range of seeds on all cores. Prints seeds per
// wall second for each scenario and every failing seed with the check that caught it.
// Usage: raft_sweep [SEEDS [THREADS [FIRST_SEED]]] (20,000 seeds from seed 1 on every core).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/testing/sim/scenario.hpp"

namespace {

double load_average() {
    // If this can't be opened the printed load is 0.
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

// Arguments are positional and fall back one by one: "raft_sweep 500 8" runs 500 seeds on 8
// threads from seed 1.
std::uint64_t arg(int argc, char** argv, int i, std::uint64_t fallback) {
    return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murre::sim;
    const std::uint64_t seeds = arg(argc, argv, 1, 20000);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    const auto threads = static_cast<unsigned>(arg(argc, argv, 2, std::max(1u, std::thread::hardware_concurrency())));
    const std::uint64_t first = arg(argc, argv, 3, 1);
    std::printf("load average %.2f; %llu seeds from %llu on %u threads\n", load_average(),
                static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first), threads);
    std::fflush(stdout);
    std::mutex out;
    // Needs no lock or atomic: the main thread alone adds to it, after the workers of a scenario
    // have been joined.
    int failing = 0;
    double total_wall = 0;
    for (const std::string& name : scenario_names()) {
        const ScenarioSpec* spec = find_scenario(name);
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> failed{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // fetch_add hands each index to exactly one worker, so fast and slow seeds balance
                // out by themselves. With a first seed of 101, index 4 runs seed 105.
                for (std::uint64_t i; (i = next.fetch_add(1)) < seeds;) {
                    RunOptions o;
                    o.seed = first + i;
                    const RunResult r = run_scenario(*spec, o);
                    if (r.ok) continue;
                    ++failed;
                    // Taken for failures only, so passing seeds never wait on each other; it keeps
                    // the lines of several workers from mixing.
                    std::lock_guard lk(out);
                    std::printf("FAIL %s --seed %llu: %s: %s\n", name.c_str(), static_cast<unsigned long long>(o.seed),
                                r.check.c_str(), r.message.c_str());
                }
            });
        // The workers hold references to `next`, `failed` and `spec`, which end with this
        // iteration, and the count is final only after the join.
        for (auto& t : pool) t.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total_wall += wall;
        failing += static_cast<int>(failed.load());
        std::printf("%-28s %8.0f seeds/s  %6.1f s  %llu failed\n", name.c_str(), static_cast<double>(seeds) / wall,
                    wall, static_cast<unsigned long long>(failed.load()));
        std::fflush(stdout);
    }
    std::printf("all scenarios: %.1f s, %d failing seeds, load average %.2f\n", total_wall, failing, load_average());
    // A failing seed shows in the exit status, so a script can act on it.
    return failing ? 1 : 0;
}
