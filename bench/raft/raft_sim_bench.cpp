// Figures for the Raft simulator: the Raft core's commit latency and throughput in simulated
// time with one append and with a window of appends in flight per follower, simulated
// seconds per wall second with every check on, the linearizability checker on a large
// history, and a seed sweep.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "extensions/murre/testing/check/linearizability.hpp"
#include "extensions/murre/testing/sim/core_node.hpp"
#include "extensions/murre/testing/sim/kv_payload.hpp"
#include "extensions/murre/testing/sim/random.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"
#include "extensions/murre/testing/sim/world.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Processor time of the whole process, not wall time. Dividing by it gives a rate that depends
// less on other load on the machine.
double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Results of one run. The figures stay 0 when no leader appears or no put succeeds, so callers
// must guard a division by them.
struct Drive {
    double mean_latency_ms = 0;
    double entries_per_sim_s = 0;
    double entries_per_cpu_s = 0;
    std::size_t entry_bytes = 0;
};

// A cluster of Raft cores without faults; `outstanding` writers each keep one put of an
// entry of about `entry_bytes` waiting at the leader, for `seconds` of simulated time.
Drive drive(int nodes, int window, int outstanding, double seconds, std::size_t entry_bytes) {
    using namespace murre::sim;
    WorldOptions o;
    o.nodes = nodes;
    o.seed = 7;
    o.max_appends_in_flight = window;
    World w(o, make_core_node);
    w.start_all();
    int leader = 0;
    // Runs up to 5 simulated seconds (the loop counts microseconds) until some node is leader and
    // has committed something. Node ids start at 1, which leaves 0 to mean that no leader is known
    // yet. A negative result from step ends the wait.
    while (!leader && w.loop().step(5000000) >= 0)
        for (int i = 1; i <= nodes; ++i)
            if (w.node(i)->role() == Role::leader && w.node(i)->commit_index() > 0) leader = i;
    Drive d;
    if (!leader) return d;
    ClientOp op{ClientOp::put, 0, "", 1, 0};
    // Pads the key until the encoded put reaches the wanted size. If the put with an empty key
    // took 40 bytes and 100 were asked for, the key would get 60 letters. The min keeps the
    // unsigned subtraction from wrapping when the bare put is already larger than the target.
    op.key = std::string(entry_bytes - std::min(entry_bytes, encode_client_op(op).size()), 'k');
    // Measured again rather than assumed, since encoding a longer key may take a few bytes more
    // than the estimate.
    d.entry_bytes = encode_client_op(op).size();
    // The window opens after the election, so the time spent finding a leader is in neither the
    // latency nor the rate.
    const std::uint64_t start = w.loop().now(), end = start + static_cast<std::uint64_t>(seconds * 1e6);
    std::uint64_t done = 0, latency_us = 0, next_id = 1;
    // A closed loop: each reply issues the next put, which holds the number of waiting puts at
    // `outstanding`. The callbacks keep references to `issue` and the counters, so the simulation
    // may only be stepped while this frame is alive. Once `end` is reached a writer simply stops.
    std::function<void()> issue = [&] {
        if (w.loop().now() >= end) return;
        ClientOp put = op;
        put.id = next_id++;
        const std::uint64_t at = w.loop().now();
        // `at` is captured by value because each put has its own start time. A failed reply adds
        // to no figure, yet its writer still goes on with a new put.
        w.node(leader)->client_request(put, [&, at](const ClientReply& r) {
            if (r.ok) ++done, latency_us += w.loop().now() - at;
            issue();
        });
    };
    for (int i = 0; i < outstanding; ++i) issue();
    const double cpu0 = cpu_seconds();
    while (w.loop().step(end) >= 0) {
    }
    const double cpu = cpu_seconds() - cpu0;
    // The sum is in microseconds: 3 puts taking 6,000 in all give 2 ms. With no finished put the
    // mean is reported as 0.
    d.mean_latency_ms = done ? static_cast<double>(latency_us) / static_cast<double>(done) / 1000.0 : 0;
    d.entries_per_sim_s = static_cast<double>(done) / seconds;
    // The processor clock may not have advanced over a very short run, hence the test before
    // dividing.
    d.entries_per_cpu_s = cpu > 0 ? static_cast<double>(done) / cpu : 0;
    return d;
}

double load_average() {
    // Where this file can't be opened the read fails and leaves the value at 0.
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

// A history of `ops` operations by `clients` concurrent clients over `keys` registers, each
// taking effect at a random instant inside its interval; `unknown_percent` of them end as
// "info", half of those having taken effect.
murre::check::History linearizable_history(int keys, int clients, int ops, int unknown_percent, std::uint64_t seed) {
    using namespace murre::check;
    // All randomness comes from this generator, so the same arguments and seed give the same
    // history.
    murre::sim::Random rng(seed);
    struct Pending {
        std::uint64_t at;
        int kind;  // 0 invoke, 1 effect, 2 complete
        int client;
    };
    // The operation a client is working on. The slot is reused for the client's next operation, so
    // the steps below have to set again whatever they rely on; only `process` carries over.
    struct Op {
        OpKind f;
        std::string key;
        std::int64_t a = 0, b = 0;
        std::optional<std::int64_t> result;
        bool ok = true, unknown = false, happened = true;
        std::int64_t process;
    };
    std::map<std::string, std::optional<std::int64_t>> reg;
    std::vector<Op> current(clients);
    // Events ordered by simulated time. Effects are applied to `reg` in this order, one at a time,
    // so that order is itself a valid linearization of the history.
    std::multimap<std::uint64_t, Pending> queue;
    History h;
    int started = 0;
    // Counts up and is never reused, so no two writes store the same value and a read can be
    // traced to one write. Starting at 1 leaves 0 as a value no operation writes.
    std::int64_t next_value = 1;
    for (int c = 0; c < clients; ++c) {
        current[c].process = c;
        queue.insert({rng.range(0, 100), Pending{0, 0, c}});
    }
    while (!queue.empty()) {
        // The binding copies the pair, so `t` and `p` remain valid after the erase.
        auto [t, p] = *queue.begin();
        queue.erase(queue.begin());
        Op& op = current[p.client];
        if (p.kind == 0) {
            // Once the limit is reached a client's next invocation is dropped and nothing new is
            // queued for it. Operations under way still finish, then the queue runs empty and the
            // loop ends.
            if (started == ops) continue;
            ++started;
            op.key = "k" + std::to_string(rng.below(keys));
            const auto roll = rng.below(100);
            // Rolls 0 to 49 are gets, 50 to 79 puts and 80 to 99 compare-and-sets: 50, 30 and 20
            // percent.
            op.f = roll < 50 ? OpKind::get : roll < 80 ? OpKind::put : OpKind::cas;
            // With next_value at 7, a put writes 7 and moves the counter to 9, since `b` takes a
            // number as well. A compare-and-set expects one of the lower numbers and would write
            // 7. Most such guesses miss, so failed compares are well represented.
            op.a = op.f == OpKind::cas ? static_cast<std::int64_t>(rng.below(next_value)) : next_value++;
            op.b = next_value++;
            op.unknown = rng.below(100) < static_cast<std::uint64_t>(unknown_percent);
            // A known outcome has always taken effect; for an unknown one a coin decides.
            op.happened = !op.unknown || rng.below(2) == 0;
            HistoryEvent e{op.process, EventType::invoke, op.f, op.key, std::nullopt, std::nullopt, false, t};
            if (op.f == OpKind::put) e.value = op.a;
            if (op.f == OpKind::cas) e.value = op.a, e.value2 = op.b;
            h.events.push_back(e);
            // The effect falls strictly after the invocation and the completion strictly after the
            // effect: invoked at 100 with draws 20 and 30, an operation takes effect at 120 and
            // completes at 150.
            const std::uint64_t effect = t + rng.range(1, 50);
            queue.insert({effect, Pending{0, 1, p.client}});
            queue.insert({effect + rng.range(1, 50), Pending{0, 2, p.client}});
        } else if (p.kind == 1) {
            // The first access to a key creates an empty optional, so a get of a register nobody
            // has written yet finds no value.
            auto& v = reg[op.key];
            op.ok = true;
            // The register stays as it was, but the completion is already queued and will report
            // the operation as unknown.
            if (!op.happened) continue;
            if (op.f == OpKind::put) v = op.a;
            if (op.f == OpKind::get) op.result = v;
            if (op.f == OpKind::cas) {
                // An empty register equals no value, so a compare-and-set on an unwritten key
                // fails.
                op.ok = v == op.a;
                if (op.ok) v = op.b;
            }
        } else {
            HistoryEvent e{op.process, EventType::ok, op.f, op.key, std::nullopt, std::nullopt, false, t};
            // Tested first, so an unknown operation reveals neither a read value nor a failed
            // compare, whatever really happened.
            if (op.unknown)
                e.type = EventType::info;
            else if (!op.ok)
                e.compare_failed = true;  // the compare ran and found another value
            else if (op.f == OpKind::get)
                e.value = op.result;
            h.events.push_back(e);
            // The client carries on under a new process id. With 5 clients, client 2 becomes 7,
            // then 12; the remainder by 5 stays 2, so ids of different clients never meet.
            if (op.unknown) op.process += clients;  // an unknown outcome stays open
            queue.insert({t + rng.range(1, 30), Pending{0, 0, p.client}});
        }
    }
    return h;
}

}  // namespace

int main() {
    using namespace murre::sim;
    std::printf("load average %.2f\n", load_average());
    {
        // One entry at a time: the leader's append, the followers' durable writes and their
        // notices; the window cannot help here.
        const Drive one = drive(3, 1, 1, 5, 100), eight = drive(3, 8, 1, 5, 100);
        std::printf(
            "commit latency, one outstanding %zu-byte entry, 3 nodes, no faults (0.5-2 ms links, 0.5-5 ms syncs): "
            "%.2f simulated ms with window 8, %.2f with window 1\n",
            eight.entry_bytes, eight.mean_latency_ms, one.mean_latency_ms);
    }
    for (int nodes : {3, 5}) {
        // With 2,000 puts waiting there is nearly always more to send, so here the window can
        // decide the rate.
        const Drive one = drive(nodes, 1, 2000, 5, 100), eight = drive(nodes, 8, 2000, 5, 100);
        std::printf(
            "throughput, %d nodes, %zu-byte entries, 2,000 writers: window 8 %.0f entries per simulated s (%.0f per "
            "CPU s), window 1 %.0f (%.0f per CPU s): %.2fx\n",
            nodes, eight.entry_bytes, eight.entries_per_sim_s, eight.entries_per_cpu_s, one.entries_per_sim_s,
            one.entries_per_cpu_s, one.entries_per_sim_s > 0 ? eight.entries_per_sim_s / one.entries_per_sim_s : 0);
    }
    {
        const ScenarioSpec* spec = find_scenario("kv-linearizable");
        double sim = 0;
        const auto t0 = clock_type::now();
        const double cpu0 = cpu_seconds();
        for (std::uint64_t seed = 1; seed <= 40; ++seed) {
            RunOptions o;
            o.seed = seed;
            // Simulated time is summed over the seeds, which run one after another on this thread,
            // and then set against the wall and CPU time of the whole loop.
            sim += static_cast<double>(run_scenario(*spec, o).sim_us) / 1e6;
        }
        std::printf("kv-linearizable, 40 seeds, every check on: %.0f simulated s per wall s, %.0f per CPU s\n",
                    sim / seconds_since(t0), sim / (cpu_seconds() - cpu0));
    }
    {
        // A copy, because the client rate is changed for this run only and the scenario found by
        // name should keep its own.
        ScenarioSpec spec = *find_scenario("fake-nemesis");
        spec.clients.ops_per_second = 200;
        RunOptions o;
        o.seed = 1;
        // In microseconds: 300 simulated seconds.
        o.duration_us = 300000000;
        const auto t0 = clock_type::now();
        RunResult r = run_scenario(spec, o);
        const double wall = seconds_since(t0);
        std::printf(
            "nemesis run, 5 fake nodes, 50 ms heartbeats, 200 client ops/s offered, every check on: %.0f simulated "
            "s per wall s (%.1f s simulated in %.2f s, %llu steps, %.0f ops/s completed, %s)\n",
            r.sim_us / 1e6 / wall, r.sim_us / 1e6, wall, static_cast<unsigned long long>(r.steps),
            (r.clients.ok + r.clients.failed) / (r.sim_us / 1e6), r.ok ? "ok" : r.check.c_str());
    }
    {
        // Generated before the clock starts, so only the check is timed. The history is
        // linearizable by construction; any other verdict points at the checker or the generator.
        murre::check::History h = linearizable_history(10, 5, 10000, 5, 7);
        const auto t0 = clock_type::now();
        // The result holds either a verdict or an error, and the report prints the error's message
        // in place of a verdict.
        auto r = murre::check::check_history(h);
        const double wall = seconds_since(t0);
        std::printf("checker, 10 keys, 5 clients, 10,000 ops, 5%% unknown: %.3f s (%s, %llu search steps)\n", wall,
                    r ? (r->verdict == murre::check::Verdict::linearizable ? "linearizable" : "NOT linearizable")
                      : r.error().message.c_str(),
                    r ? static_cast<unsigned long long>(r->steps) : 0ULL);
    }
    {
        const ScenarioSpec* spec = find_scenario("fake-nemesis");
        const auto t0 = clock_type::now();
        int failed = 0;
        for (std::uint64_t seed = 1; seed <= 300; ++seed) {
            RunOptions o;
            o.seed = seed;
            // Adds 1 for a run that did not pass. Failures are counted and printed, and the sweep
            // goes on through all 300 seeds.
            failed += !run_scenario(*spec, o).ok;
        }
        std::printf("300 seeds x 60 simulated s: %.2f s (%d failed)\n", seconds_since(t0), failed);
    }
    return 0;
}
