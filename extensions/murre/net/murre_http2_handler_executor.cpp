/*
 * Runs request handlers on a fixed pool of threads fed by control, normal and bulk queues.
 * ClassifyMurreHttp2HandlerLane derives a lane from a message's type and size, and TrySubmit
 * queues a job or refuses it when places or bytes run out. Workers take control jobs first and run
 * normal and bulk jobs only up to a shared limit. One mutex guards queues, byte totals and active
 * counts; the dispatch gauges are atomics outside it. Stop lets queued jobs finish before it joins
 * the workers. A single process-wide executor is built on first use.
 */
#include "extensions/murre/net/murre_http2_handler_executor.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "extensions/murre/wire/murre_message.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {
namespace {

constexpr uint64_t kLargeBody = 65536;

// The enum value is the array index. The code below relies on control being 0, normal 1 and bulk
// 2.
size_t LaneIndex(MurreHttp2HandlerLane lane) {
    return static_cast<size_t>(lane);
}

}  // namespace

MurreHttp2HandlerLane ClassifyMurreHttp2HandlerLane(std::string_view body) {
    const bool large = body.size() >= kLargeBody;
    auto data = reinterpret_cast<const_data_ptr_t>(body.data());
    MessageType type;
    // Reading the header is enough for most types and avoids decoding the body. When it cannot be
    // read, size alone decides between bulk and normal.
    try {
        MurreMessageDeserializer deserializer(data, body.size());
        type = MurreMessage::DeserializeHeader(deserializer).type;
    } catch (...) {
        return large ? MurreHttp2HandlerLane::BULK : MurreHttp2HandlerLane::NORMAL;
    }
    // Comes before the size test, so a Raft batch of 1 MB still counts as control. Any other type
    // of 65536 bytes or more goes to bulk, including those listed as control below.
    if (type == MessageType::RAFT_RPC_BATCH_REQUEST) return MurreHttp2HandlerLane::CONTROL;
    if (large) return MurreHttp2HandlerLane::BULK;
    switch (type) {
        case MessageType::CONNECTION_REQUEST:
        case MessageType::DISCONNECT_MESSAGE:
        case MessageType::FORWARDED_READ_INDEX_REQUEST:
        case MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST:
            return MurreHttp2HandlerLane::CONTROL;
        case MessageType::APPEND_REQUEST:
            return MurreHttp2HandlerLane::BULK;
        case MessageType::RAFT_RPC_REQUEST:
            // The bulk_rpc flag is not in the header, so the whole message is decoded. Larger
            // bodies have already returned, which keeps this to 65535 bytes at most.
            try {
                auto message = MurreMessage::FromBytes(data, body.size());
                return message->Cast<RaftRpcRequestMessage>().bulk_rpc ? MurreHttp2HandlerLane::BULK
                                                                       : MurreHttp2HandlerLane::CONTROL;
            } catch (...) {
                return MurreHttp2HandlerLane::NORMAL;
            }
        default:
            return MurreHttp2HandlerLane::NORMAL;
    }
}

std::vector<std::pair<const char*, uint64_t>> MurreNgHttp2HandlerExecutorCounters::Rows() const {
    return {
        {"murre_http2_handler_queue_depth", queue_depth},
        {"murre_http2_handler_queue_control", queue_control},
        {"murre_http2_handler_queue_normal", queue_normal},
        {"murre_http2_handler_queue_bulk", queue_bulk},
        {"murre_http2_handler_queue_max_depth", max_depth_observed},
        {"murre_http2_handler_queue_capacity", queue_capacity},
        {"murre_http2_handler_worker_count", worker_count},
        {"murre_http2_handler_non_control_limit", non_control_limit},
        {"murre_http2_handler_active_control", active_control},
        {"murre_http2_handler_active_normal", active_normal},
        {"murre_http2_handler_active_bulk", active_bulk},
        {"murre_http2_handler_max_active_control", max_active_control},
        {"murre_http2_handler_max_active_normal", max_active_normal},
        {"murre_http2_handler_max_active_bulk", max_active_bulk},
        {"murre_http2_handler_queue_rejections", queue_rejections},
        {"murre_http2_handler_queue_bytes", queued_bytes},
        {"murre_http2_handler_queue_max_bytes_observed", max_bytes_observed},
        {"murre_http2_handler_queue_byte_capacity", byte_capacity},
        {"murre_http2_handler_queue_byte_rejections", byte_rejections},
        {"murre_http2_dispatched_control", dispatched[0]},
        {"murre_http2_dispatched_normal", dispatched[1]},
        {"murre_http2_dispatched_bulk", dispatched[2]},
        {"murre_http2_max_dispatched_control", max_dispatched[0]},
        {"murre_http2_max_dispatched_normal", max_dispatched[1]},
        {"murre_http2_max_dispatched_bulk", max_dispatched[2]},
        {"murre_http2_connection_drains_waiting", connection_drains_waiting},
        {"murre_http2_max_connection_drains_waiting", max_connection_drains_waiting},
    };
}

MurreNgHttp2DispatchGauges& GetMurreNgHttp2DispatchGauges() {
    // Never destroyed: connections of detached stop threads may still move it at exit.
    static auto* gauges = new MurreNgHttp2DispatchGauges{};
    return *gauges;
}

void MurreRaisePeak(std::atomic<uint64_t>& peak, uint64_t value) {
    auto seen = peak.load();
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored
    // something at least as large. Raising 5 to 8 while another thread stores 9 leaves 9.
    while (seen < value && !peak.compare_exchange_weak(seen, value)) {
    }
}

void MurreGaugeIncrement(std::atomic<uint64_t>& gauge, std::atomic<uint64_t>& peak) {
    // fetch_add returns the old value, hence the + 1: a gauge going from 4 to 5 offers 5 as the
    // peak.
    MurreRaisePeak(peak, gauge.fetch_add(1) + 1);
}

namespace {

uint32_t NonControlLimitFor(uint32_t workers, uint32_t reserved) {
    workers = std::max<uint32_t>(workers, 1);
    const uint32_t kept = std::max<uint32_t>(reserved, 1);
    // 32 workers with 4 reserved leave 28 for normal and bulk jobs. With 4 and 4 the result is 1,
    // not 0, so such jobs still make progress in a small pool.
    return workers > kept ? workers - kept : 1;
}

}  // namespace

// control_byte_reserve is computed from byte_capacity, so byte_capacity must stay declared before
// it. The limits are set before the first thread starts, because WorkerLoop reads them.
MurreNgHttp2HandlerExecutor::MurreNgHttp2HandlerExecutor(uint32_t worker_count, uint32_t reserved, uint64_t capacity,
                                                         uint64_t bytes, uint64_t reserve)
    : non_control_limit(NonControlLimitFor(worker_count, reserved)),
      reserved_control_workers(reserved),
      queue_capacity(capacity),
      byte_capacity(std::max<uint64_t>(bytes, 1)),
      control_byte_reserve(std::min(byte_capacity, reserve)) {
    const uint32_t count = std::max<uint32_t>(worker_count, 1);
    workers.reserve(count);
    try {
        for (uint32_t i = 0; i < count; ++i) workers.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        // The destructor does not run for a failed constructor, so the threads already started are
        // stopped and joined here.
        Stop();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
}

MurreNgHttp2HandlerExecutor::~MurreNgHttp2HandlerExecutor() {
    Stop();
}

// Never waits for room: false means the job was not queued and will not run, so the caller has to
// answer the request itself.
bool MurreNgHttp2HandlerExecutor::TrySubmit(MurreHttp2HandlerLane lane, uint64_t size, Job job) {
    std::unique_lock lock(mutex);
    const uint64_t non = queues[1].size() + queues[2].size();
    const uint64_t total = queues[0].size() + non;
    const bool control = lane == MurreHttp2HandlerLane::CONTROL;
    // With a capacity of 4096 and 4 reserved, normal and bulk jobs share 4092 places, and the last
    // 4 are open to control jobs only.
    const uint64_t non_slots =
        queue_capacity > reserved_control_workers ? queue_capacity - reserved_control_workers : 1;
    if (total >= queue_capacity || (!control && non >= non_slots)) {
        ++queue_rejections;
        return false;
    }
    // The same split for bytes: 1073741824 with a reserve of 67108864 leaves 1006632960 for normal
    // and bulk jobs. A job larger than the whole capacity is refused even when the queues are
    // empty.
    const uint64_t non_bytes = byte_capacity > control_byte_reserve ? byte_capacity - control_byte_reserve : 1;
    if (size > byte_capacity || queued_bytes + size > byte_capacity ||
        (!control && queued_non_control_bytes + size > non_bytes)) {
        ++byte_rejections;
        return false;
    }
    queues[LaneIndex(lane)].push_back(Entry{size, std::move(job)});
    queued_bytes += size;
    if (!control) queued_non_control_bytes += size;
    max_bytes_observed = std::max(max_bytes_observed, queued_bytes);
    max_depth_observed = std::max(max_depth_observed, total + 1);
    // One job needs one worker: waking the whole pool made every request pay for dozens of
    // threads fighting over this mutex. The wake-up comes after the unlock: a signal may wait for
    // workers woken earlier to be scheduled, and on a busy machine doing that under the mutex
    // held up every worker and every connection behind it.
    lock.unlock();
    cv.notify_one();
    return true;
}

// Call with the mutex held. Priority is strict: normal waits while control is queued, and bulk
// while normal is. An empty result can also mean that jobs are queued but the non-control limit is
// reached.
std::optional<MurreHttp2HandlerLane> MurreNgHttp2HandlerExecutor::NextLane() const {
    if (!queues[0].empty()) return MurreHttp2HandlerLane::CONTROL;
    if (active_non_control >= non_control_limit) return std::nullopt;
    if (!queues[1].empty()) return MurreHttp2HandlerLane::NORMAL;
    if (!queues[2].empty()) return MurreHttp2HandlerLane::BULK;
    return std::nullopt;
}

void MurreNgHttp2HandlerExecutor::WorkerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
        std::optional<MurreHttp2HandlerLane> lane;
        if (!stopping) {
            // The predicate stores the lane it found under the same hold of the mutex that takes
            // the job below, so no other worker can empty that queue in between.
            cv.wait(lock, [&] { return stopping || (lane = NextLane()).has_value(); });
        }
        if (!lane && stopping) {
            // While stopping, a worker leaves only once all three queues are empty, so jobs
            // already queued still run.
            if (queues[0].empty() && queues[1].empty() && queues[2].empty()) return;
            lane = NextLane();
            if (!lane) {
                // Only non-control work is left and its limit is reached: let a running job end.
                cv.wait_for(lock, std::chrono::milliseconds(1));
                continue;
            }
        }
        const size_t i = LaneIndex(*lane);
        Entry entry = std::move(queues[i].front());
        queues[i].pop_front();
        const bool control = i == 0;
        // Bytes count while a job is queued and are given back when it is taken, not when it ends.
        // Running jobs therefore do not use up the byte capacity.
        queued_bytes -= std::min(queued_bytes, entry.size);
        if (!control) {
            queued_non_control_bytes -= std::min(queued_non_control_bytes, entry.size);
            ++active_non_control;
        }
        max_active[i] = std::max(max_active[i], ++active[i]);
        lock.unlock();
        // The job runs without the mutex, so other workers and submitters go on. An exception is
        // dropped here to keep the worker alive, so a job has to report its own failures.
        try {
            entry.job();
        } catch (...) {
        }
        // Released before the mutex is taken again, because destroying what the job captured may
        // take time or run other code.
        entry.job = nullptr;
        lock.lock();
        --active[i];
        if (!control) --active_non_control;
        // This worker looks at the queues again itself; another is needed only when more than one
        // job may have become runnable, or a stop waits for the last job.
        if (stopping || queues[0].size() + queues[1].size() + queues[2].size() > 1) {
            lock.unlock();
            cv.notify_one();
            lock.lock();
        }
    }
}

// Must not be called from a worker, which would then join itself. A second call finds no joinable
// thread and returns.
void MurreNgHttp2HandlerExecutor::Stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    // Every sleeping worker has to see the flag, so all are woken, unlike in TrySubmit.
    cv.notify_all();
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

MurreNgHttp2HandlerExecutorCounters MurreNgHttp2HandlerExecutor::Snapshot() {
    MurreNgHttp2HandlerExecutorCounters c;
    {
        // The numbers copied here fit together; the gauges further down are read after the unlock
        // and may already have moved on.
        std::lock_guard lock(mutex);
        c.queue_control = queues[0].size();
        c.queue_normal = queues[1].size();
        c.queue_bulk = queues[2].size();
        c.queue_depth = c.queue_control + c.queue_normal + c.queue_bulk;
        c.max_depth_observed = max_depth_observed;
        c.queue_capacity = queue_capacity;
        c.worker_count = workers.size();
        c.non_control_limit = non_control_limit;
        c.active_control = active[0];
        c.active_normal = active[1];
        c.active_bulk = active[2];
        c.max_active_control = max_active[0];
        c.max_active_normal = max_active[1];
        c.max_active_bulk = max_active[2];
        c.queue_rejections = queue_rejections;
        c.queued_bytes = queued_bytes;
        c.max_bytes_observed = max_bytes_observed;
        c.byte_capacity = byte_capacity;
        c.byte_rejections = byte_rejections;
    }
    auto& gauges = GetMurreNgHttp2DispatchGauges();
    for (int i = 0; i < 3; ++i) {
        c.dispatched[i] = gauges.dispatched[i].load();
        c.max_dispatched[i] = gauges.max_dispatched[i].load();
    }
    c.connection_drains_waiting = gauges.drains_waiting.load();
    c.max_connection_drains_waiting = gauges.max_drains_waiting.load();
    return c;
}

uint64_t MurreHandlerQueueBytesFromText(const char* text) {
    constexpr uint64_t kDefault = 1073741824;
    // Only text starting with a digit is parsed, because strtoull also accepts spaces and signs
    // and would turn -1 into a huge number. Parsing ends at the first other character, so 64k
    // gives 64.
    if (text == nullptr || *text < '0' || *text > '9') return kDefault;
    const uint64_t value = std::strtoull(text, nullptr, 10);
    return value == 0 ? kDefault : value;
}

uint32_t MurreHandlerWorkerCount(unsigned hardware_threads) {
    const uint64_t h = std::max(hardware_threads, 1U);
    // 4 hardware threads give 32, 16 give 64 and 64 give 128. hardware_concurrency may report 0
    // when it does not know, which counts as 1.
    return static_cast<uint32_t>(std::clamp<uint64_t>(4 * h, 32, 128));
}

uint64_t MurreControlByteReserve(uint64_t bytes) {
    // One eighth of the bytes, between 1 and 67108864. 1073741824 gives 134217728, which is cut to
    // 67108864; values under 15 are raised to 15, so the division yields 1 and not 0.
    return std::min<uint64_t>(67108864, std::max<uint64_t>(bytes, 15) / 8);
}

MurreNgHttp2HandlerExecutor& GetMurreNgHttp2HandlerExecutor() {
    // Never destroyed: handlers may still run while the process exits.
    static auto* executor = [] {
        const uint64_t bytes =
            MurreHandlerQueueBytesFromText(std::getenv("MURRE_HTTP2_MAX_HANDLER_QUEUE_BYTES_FOR_TESTS"));
        return new MurreNgHttp2HandlerExecutor(MurreHandlerWorkerCount(std::thread::hardware_concurrency()), 4, 4096,
                                               bytes, MurreControlByteReserve(bytes));
    }();
    return *executor;
}

MurreNgHttp2HandlerExecutorCounters MurreNgHttp2HandlerExecutorStats() {
    return GetMurreNgHttp2HandlerExecutor().Snapshot();
}

}  // namespace duckdb
