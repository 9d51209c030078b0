// Raft transport figures: the completion dispatcher alone, reserve to run on 64 lanes, and the
// delay of a control completion while every data worker is busy.
//
// build/bench/raft_transport
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/transport/raft_completion_dispatcher.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

void dispatch(const MurreRaftCompletionHandle& handle, std::function<void()> completion) {
    MurreDispatchReservedRaftCompletion(handle, completion);
}

// Senders reserve and dispatch trivial completions round-robin over 64 data lanes; a full
// lane is retried.
void throughput(int senders, uint64_t per_sender) {
    std::vector<std::string> lanes;
    for (int i = 0; i < 64; i++) {
        lanes.push_back("bench-lane-" + std::to_string(i));
    }
    std::atomic<uint64_t> ran{0};
    uint64_t refused_total = 0;
    std::vector<uint64_t> refused(senders, 0);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; s++) {
        threads.emplace_back([&, s] {
            for (uint64_t i = 0; i < per_sender; i++) {
                const auto& lane = lanes[(i * senders + s) % lanes.size()];
                MurreRaftCompletionHandle handle;
                while (!(handle = MurreReserveRaftCompletion(lane, true))) {
                    refused[s]++;
                    std::this_thread::yield();
                }
                dispatch(handle, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    uint64_t total = per_sender * senders;
    while (ran.load() < total) {
        std::this_thread::yield();
    }
    double seconds = micros_since(start) / 1e6;
    for (auto r : refused) {
        refused_total += r;
    }
    std::printf("dispatcher: %d sender(s), 64 lanes: %.0f completions/s (%llu run, %llu full-lane retries)\n", senders,
                total / seconds, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(refused_total));
}

// Every data worker runs 10 ms completions while control completions are timed from dispatch
// to start.
void control_under_data_load(int samples) {
    std::atomic<bool> loading{true};
    std::atomic<int> busy{0};
    std::vector<std::thread> feeders;
    unsigned data_workers = MurreRaftCompletionDispatcherInstance().LiveWorkers(true);
    for (unsigned w = 0; w < data_workers; w++) {
        feeders.emplace_back([&, w] {
            std::string lane = "bench-busy-" + std::to_string(w);
            while (loading.load()) {
                auto handle = MurreReserveRaftCompletion(lane, true);
                if (!handle) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                dispatch(handle, [&busy] {
                    busy.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    busy.fetch_sub(1);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    while (busy.load() < static_cast<int>(data_workers)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint64_t> delays;
    int busy_seen = 0;
    for (int i = 0; i < samples; i++) {
        std::atomic<uint64_t> delay{UINT64_MAX};
        auto sent = Clock::now();
        auto handle = MurreReserveRaftCompletion("bench-control", false);
        dispatch(handle, [&] { delay = micros_since(sent); });
        busy_seen += busy.load() == static_cast<int>(data_workers);
        while (delay.load() == UINT64_MAX) {
            std::this_thread::yield();
        }
        delays.push_back(delay.load());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    loading = false;
    for (auto& t : feeders) {
        t.join();
    }
    MurreRaftCompletionDispatcherInstance().WaitForLaneDrain("bench-busy-0", true, 10000);
    std::sort(delays.begin(), delays.end());
    std::printf(
        "dispatcher: control completion with %u data workers in 10 ms completions (%d%% of samples): "
        "p50 %llu us, p99 %llu us, max %llu us over %d samples\n",
        data_workers, busy_seen * 100 / samples, static_cast<unsigned long long>(delays[delays.size() / 2]),
        static_cast<unsigned long long>(delays[delays.size() * 99 / 100]),
        static_cast<unsigned long long>(delays.back()), samples);
}

}  // namespace

int main() {
    MurreRaftCompletionDispatcherInstance();
    throughput(1, 1000000);
    throughput(4, 500000);
    control_under_data_load(2000);
    return 0;
}
