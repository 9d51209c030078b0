#pragma once
// The delayed-task scheduler of one group: one thread runs the Raft server's timers at their
// deadlines. A task rescheduled or cancelled after it was queued never runs from its stale
// entry (a generation per task), and while heartbeats are paused heartbeat timers are parked
// and released together when the pause ends.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class MurreMultiRaftTaskScheduler final : public nuraft::delayed_task_scheduler {
   public:
    // Starts the thread at once; a thread that cannot start throws std::system_error.
    MurreMultiRaftTaskScheduler();
    ~MurreMultiRaftTaskScheduler() override;
    MurreMultiRaftTaskScheduler(const MurreMultiRaftTaskScheduler&) = delete;
    MurreMultiRaftTaskScheduler& operator=(const MurreMultiRaftTaskScheduler&) = delete;

    void schedule(nuraft::ptr<nuraft::delayed_task>& task, std::int32_t milliseconds) override;

    // Idempotent; queued tasks are marked cancelled and never run.
    void Stop();
    void Join();
    bool Stopped();

    // Ending the pause makes every parked heartbeat due now.
    void SetHeartbeatPause(bool paused);
    bool HeartbeatPaused();
    // Every queued heartbeat whose deadline is later becomes due now.
    void ExpediteHeartbeats();

   protected:
    void cancel_impl(nuraft::ptr<nuraft::delayed_task>& task) override;

   private:
    struct Entry {
        std::int64_t deadline_ns;
        nuraft::ptr<nuraft::delayed_task> task;
        std::uint64_t generation;
    };
    struct Parked {
        std::int64_t parked_at_ns;
        nuraft::ptr<nuraft::delayed_task> task;
        std::uint64_t generation;
    };
    static std::int64_t NowNanos();
    void Run();

    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::deque<Entry> queue_;
    std::map<const nuraft::delayed_task*, std::uint64_t> generations_;
    std::map<const nuraft::delayed_task*, Parked> parked_heartbeats_;
    bool heartbeats_paused_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace duckdb
