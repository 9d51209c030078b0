#include "extensions/murre/probes/knobs/batch_append.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

namespace duckdb {
namespace {

constexpr std::uint64_t kSubmitTimeoutMs = 60000;
constexpr std::uint8_t kAccepted = 0, kDuplicate = 1, kInvalidCommand = 4, kPlanRejected = 5;

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::thread MurreStartThread(std::function<void()> work) {
    return std::thread(std::move(work));
}

MurreBatchAppendOutcome MurreRunBatchAppend(MurreKnobActivation& activation, const std::string& raft_group_id,
                                            const std::vector<MurreBatchAppendChild>& children,
                                            const MurreThreadStarter& start, std::chrono::microseconds spin_limit) {
    const auto count = children.size();
    MurreBatchAppendOutcome out;
    out.answers.resize(count);
    out.latency_us.assign(count, 0);
    out.start_ns.assign(count, 0);
    // Threads fresh from creation crowd a few CPUs and start more slowly than any of them should
    // spin. So each child parks until all have started, and is woken by the child before it in a
    // binary tree: wakers on many CPUs spread the woken ones. Awake, a child yields until `go`,
    // and one store releases them all; one that yields past the spin limit sleeps on `go`.
    std::atomic<std::uint64_t> ready{0}, awake{0};
    std::vector<std::atomic<bool>> armed(count);
    std::atomic<bool> go{false}, abandon{false};
    auto arm = [&](size_t i) {
        if (i >= count) return;
        armed[i].store(true, std::memory_order_release);
        armed[i].notify_one();
    };
    auto child = [&](size_t i) {
        ready.fetch_add(1);
        armed[i].wait(false, std::memory_order_acquire);
        arm(2 * i + 1);
        arm(2 * i + 2);
        awake.fetch_add(1);
        const auto sleep_at = std::chrono::steady_clock::now() + spin_limit;
        while (!go.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() >= sleep_at) {
                go.wait(false, std::memory_order_acquire);
                break;
            }
            std::this_thread::yield();
        }
        if (abandon.load(std::memory_order_relaxed)) return;
        const auto begin = SteadyNanos();
        out.start_ns[i] = begin;
        try {
            out.answers[i] = activation.SubmitDecodedReplicatedEntryToGroup(raft_group_id, children[i].encoded,
                                                                            children[i].entry, kSubmitTimeoutMs);
            out.latency_us[i] = static_cast<std::uint64_t>(SteadyNanos() - begin) / 1000;
        } catch (std::exception& e) {
            out.answers[i] = {kInvalidCommand, e.what()};
        } catch (...) {
            out.answers[i] = {kInvalidCommand, "unknown batch append probe failure"};
        }
    };
    auto release = [&] {
        go.store(true, std::memory_order_release);
        go.notify_all();
    };
    std::vector<std::thread> threads;
    threads.reserve(count);
    try {
        for (size_t i = 0; i < count; ++i) threads.push_back(start([&child, i] { child(i); }));
    } catch (...) {
        // Release the started threads to return unsubmitted.
        abandon.store(true, std::memory_order_relaxed);
        release();
        for (size_t i = 0; i < threads.size(); ++i) arm(i);
        for (auto& thread : threads) thread.join();
        throw;
    }
    while (ready.load() < count) std::this_thread::yield();
    arm(0);
    while (awake.load() < count) std::this_thread::yield();
    release();
    for (auto& thread : threads) thread.join();

    for (auto& answer : out.answers) {
        if (answer.code == kAccepted || answer.code == kDuplicate) ++out.accepted;
        if (answer.code == kPlanRejected) ++out.rejected;
    }
    auto sorted = out.latency_us;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
        out.p50_us = sorted[(sorted.size() - 1) / 2];
        out.p99_us = sorted.back();
    }
    return out;
}

}  // namespace duckdb
