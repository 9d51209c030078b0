#pragma once
// The node's snapshot exports: one worker thread and a bounded queue shared by every group, so
// exports run one after the other and a full queue refuses at once instead of piling up.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace duckdb {

struct MurreSnapshotExecutorCounters {
    std::uint64_t active = 0;
    std::uint64_t peak_active = 0;
    std::uint64_t queued = 0;
    std::uint64_t peak_queued = 0;
    std::uint64_t submitted = 0;
    std::uint64_t rejected = 0;
};

class MurreMultiRaftSnapshotExecutor {
   public:
    // A capacity below 2 means 1. Starts the worker (std::system_error when it cannot).
    explicit MurreMultiRaftSnapshotExecutor(std::uint64_t capacity = 1);
    ~MurreMultiRaftSnapshotExecutor();
    MurreMultiRaftSnapshotExecutor(const MurreMultiRaftSnapshotExecutor&) = delete;
    MurreMultiRaftSnapshotExecutor& operator=(const MurreMultiRaftSnapshotExecutor&) = delete;

    // False without queuing (and calling neither) when `work` is empty, when stopping or when
    // the queue is full; the last two count as rejected.
    bool Submit(std::function<void()> work, std::function<void()> on_drop);
    // Drops every waiting task (its `on_drop` runs here), then waits for a running one.
    void Stop();
    MurreSnapshotExecutorCounters Counters();

   private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace duckdb
