// raft_core: three in-process Raft servers on real threads over an in-memory transport.
// Prints the cost of the lock-free status reads, of the asynchronous append_entries call,
// and committed 1 KiB batches per second on one group.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "extensions/murre/testing/core/threaded_cluster.hpp"

using namespace nuraft;
using namespace nuraft::testing;

namespace {

double ns_since(Clock::time_point t, std::uint64_t n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t).count() / static_cast<double>(n);
}

// Committed 1 KiB batches per second on a fresh group, with up to 1,000 batches outstanding,
// each message taking `one_way` to arrive.
double committed_per_second(int window, std::chrono::microseconds one_way = std::chrono::microseconds(0)) {
    ThreadedCluster cluster(3, window, one_way);
    ptr<raft_server> leader = cluster.leader();
    if (!leader) {
        std::printf("no leader within 5 s\n");
        return 0;
    }
    // Shared with the completions, which may run after this returns; each one tells the waiter
    // under the lock, so no wake-up is lost and the condition outlives its last use.
    struct Tally {
        std::atomic<std::uint64_t> committed{0}, failed{0};
        std::atomic<int> last_failure{0};
        std::mutex mu;
        std::condition_variable cv;
        int outstanding = 0;
    };
    auto tally = std::make_shared<Tally>();
    const std::string kib(1024, 'x');
    std::uint64_t calls = 0;
    double call_ns = 0;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(2);
    while (Clock::now() < stop) {
        {
            std::unique_lock lk(tally->mu);
            tally->cv.wait(lk, [&] { return tally->outstanding < 1000; });
            ++tally->outstanding;
        }
        const auto c0 = Clock::now();
        auto r = leader->append_entries({buffer::from_string(kib)});
        call_ns += std::chrono::duration<double, std::nano>(Clock::now() - c0).count();
        ++calls;
        r->when_ready([tally, r](ptr<buffer>&, ptr<std::exception>&) {
            const auto code = r->get_result_code();
            (code == OK ? tally->committed : tally->failed)++;
            if (code != OK) tally->last_failure = code;
            std::lock_guard lk(tally->mu);
            --tally->outstanding;
            tally->cv.notify_one();
        });
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("append_entries call (1 KiB, asynchronous): %.2f us\n", call_ns / static_cast<double>(calls) / 1000);
    std::printf(
        "committed 1 KiB batches, %d appends in flight per follower, %lld us links: %.0f per second (%llu "
        "committed, %llu failed in %.1f s)\n",
        window, static_cast<long long>(one_way.count()), static_cast<double>(tally->committed.load()) / secs,
        static_cast<unsigned long long>(tally->committed.load()), static_cast<unsigned long long>(tally->failed.load()),
        secs);
    if (tally->failed.load())
        std::printf("last failure: %s\n",
                    cmd_result_code_text(static_cast<cmd_result_code>(tally->last_failure.load())));
    {
        std::unique_lock lk(tally->mu);
        tally->cv.wait_for(lk, std::chrono::seconds(5), [&] { return tally->outstanding == 0; });
    }
    cluster.stop();
    return static_cast<double>(tally->committed.load()) / secs;
}

}  // namespace

int main() {
    {
        std::ifstream in("/proc/loadavg");
        double load = 0;
        in >> load;
        std::printf("load average %.2f\n", load);
    }
    ThreadedCluster cluster;
    const auto t0 = Clock::now();
    ptr<raft_server> leader = cluster.leader();
    if (!leader) {
        std::printf("no leader within 5 s\n");
        return 1;
    }
    std::printf("leader %d elected with a lease after %.0f ms\n", leader->get_id(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    // Lock-free reads: leader id, role and commit index, as a read path checks them.
    constexpr std::uint64_t kReads = 20000000;
    std::uint64_t sink = 0;
    auto t = Clock::now();
    for (std::uint64_t i = 0; i < kReads; ++i)
        sink +=
            static_cast<std::uint64_t>(leader->get_leader()) + leader->is_leader() + leader->get_committed_log_idx();
    std::printf("status read (leader, role, commit index): %.1f ns\n", ns_since(t, kReads));
    constexpr std::uint64_t kLease = 2000000;
    t = Clock::now();
    for (std::uint64_t i = 0; i < kLease; ++i) sink += leader->leader_lease_expiry_us();
    std::printf("leader_lease_expiry_us: %.1f ns\n", ns_since(t, kLease));

    cluster.stop();
    // Window 1 and window 8 take turns, three rounds each, so that a change in the machine's
    // load falls on both; the ratio is of the medians. In memory a round trip is a few thread
    // hand-offs; the second pair gives each message the 0.25 ms of a loopback connection
    // carrying TLS, where the round trip and not the caller bounds window 1.
    for (const auto one_way : {std::chrono::microseconds(0), std::chrono::microseconds(250)}) {
        std::vector<double> ones, eights;
        for (int round = 0; round < 3; ++round) {
            ones.push_back(committed_per_second(1, one_way));
            eights.push_back(committed_per_second(8, one_way));
        }
        std::sort(ones.begin(), ones.end());
        std::sort(eights.begin(), eights.end());
        const double one = ones[1], eight = eights[1];
        std::printf(
            "committed 1 KiB batches, %lld us links, medians of 3 rounds: window 1 %.0f per second, window 8 %.0f: "
            "%.2fx\n",
            static_cast<long long>(one_way.count()), one, eight, one > 0 ? eight / one : 0);
    }
    {
        std::ifstream in("/proc/loadavg");
        double load = 0;
        in >> load;
        std::printf("load average %.2f\n", load);
    }
    return sink == 42 ? 2 : 0;
}
