#pragma once
// The process-wide pool that runs HTTP/2 request handlers. Requests wait in one of three lanes;
// control traffic (sessions, Raft heartbeats and votes) always runs first and keeps workers, queue
// slots and queue bytes of its own, so data transfers can never starve it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace duckdb {

enum class MurreHttp2HandlerLane : uint8_t { CONTROL = 0, NORMAL = 1, BULK = 2 };

// Never throws: a body that does not decode goes by its size.
MurreHttp2HandlerLane ClassifyMurreHttp2HandlerLane(std::string_view body);

struct MurreNgHttp2HandlerExecutorCounters {
    uint64_t queue_depth = 0;
    uint64_t queue_control = 0;
    uint64_t queue_normal = 0;
    uint64_t queue_bulk = 0;
    uint64_t max_depth_observed = 0;
    uint64_t queue_capacity = 0;
    uint64_t worker_count = 0;
    uint64_t non_control_limit = 0;
    uint64_t active_control = 0;
    uint64_t active_normal = 0;
    uint64_t active_bulk = 0;
    uint64_t max_active_control = 0;
    uint64_t max_active_normal = 0;
    uint64_t max_active_bulk = 0;
    uint64_t queue_rejections = 0;
    uint64_t queued_bytes = 0;
    uint64_t max_bytes_observed = 0;
    uint64_t byte_capacity = 0;
    uint64_t byte_rejections = 0;
    uint64_t dispatched[3] = {0, 0, 0};
    uint64_t max_dispatched[3] = {0, 0, 0};
    uint64_t connection_drains_waiting = 0;
    uint64_t max_connection_drains_waiting = 0;

    // (status key, value) in report order.
    std::vector<std::pair<const char*, uint64_t>> Rows() const;
};

// Moved by the connections, read by every snapshot.
struct MurreNgHttp2DispatchGauges {
    std::atomic<uint64_t> dispatched[3];
    std::atomic<uint64_t> max_dispatched[3];
    std::atomic<uint64_t> drains_waiting;
    std::atomic<uint64_t> max_drains_waiting;
};
MurreNgHttp2DispatchGauges& GetMurreNgHttp2DispatchGauges();
// Raises a high-water mark; never lowers it.
void MurreRaisePeak(std::atomic<uint64_t>& peak, uint64_t value);
void MurreGaugeIncrement(std::atomic<uint64_t>& gauge, std::atomic<uint64_t>& peak);

class MurreNgHttp2HandlerExecutor {
   public:
    using Job = std::function<void()>;

    MurreNgHttp2HandlerExecutor(uint32_t workers, uint32_t reserved, uint64_t capacity, uint64_t bytes,
                                uint64_t reserve);
    ~MurreNgHttp2HandlerExecutor();
    MurreNgHttp2HandlerExecutor(const MurreNgHttp2HandlerExecutor&) = delete;
    MurreNgHttp2HandlerExecutor& operator=(const MurreNgHttp2HandlerExecutor&) = delete;

    // False when refused; the job is then never run.
    bool TrySubmit(MurreHttp2HandlerLane lane, uint64_t size, Job job);
    // Runs what is queued, then joins the workers. Idempotent.
    void Stop();
    MurreNgHttp2HandlerExecutorCounters Snapshot();

    uint32_t NonControlLimit() const { return non_control_limit; }
    uint64_t ByteCapacity() const { return byte_capacity; }
    uint64_t ControlByteReserve() const { return control_byte_reserve; }

   private:
    struct Entry {
        uint64_t size;
        Job job;
    };

    const uint32_t non_control_limit;
    const uint32_t reserved_control_workers;
    const uint64_t queue_capacity;
    const uint64_t byte_capacity;
    const uint64_t control_byte_reserve;
    uint64_t max_depth_observed = 0;
    uint64_t max_bytes_observed = 0;
    uint64_t queued_bytes = 0;
    uint64_t queued_non_control_bytes = 0;
    uint64_t queue_rejections = 0;
    uint64_t byte_rejections = 0;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Entry> queues[3];
    uint32_t active_non_control = 0;
    uint32_t active[3] = {0, 0, 0};
    uint32_t max_active[3] = {0, 0, 0};
    std::vector<std::thread> workers;

    void WorkerLoop();
    // Front of the first lane allowed to run now; caller holds the mutex.
    std::optional<MurreHttp2HandlerLane> NextLane() const;
};

// Queue byte capacity from the test variable's text (absent, empty, 0 or not a number: 1 GiB).
uint64_t MurreHandlerQueueBytesFromText(const char* text);
// Worker count for this many hardware threads: clamp(4 × h, 32, 128).
uint32_t MurreHandlerWorkerCount(unsigned hardware_threads);
// min(64 MiB, max(bytes, 15) / 8).
uint64_t MurreControlByteReserve(uint64_t bytes);

MurreNgHttp2HandlerExecutor& GetMurreNgHttp2HandlerExecutor();
MurreNgHttp2HandlerExecutorCounters MurreNgHttp2HandlerExecutorStats();

}  // namespace duckdb
