/*
 * Checks lane classification, scheduling, admission limits and byte accounting in memory, without
 * opening a socket. Each scheduling check builds a Phase with an executor of its own, fills
 * workers with blocking jobs, then submits marker jobs and looks at which were accepted and which
 * ran. The jobs and the checking thread meet through the mutex and condition variable of that
 * Phase. The checks run in sequence and the first failure ends the run. The two message builders
 * at the top also supply the request bodies of the live probe.
 */
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/net/murre_http2_handler_executor.hpp"
#include "extensions/murre/net/murre_ng_http2_connection.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

// The 512 bytes are just the starting capacity, and the stream grows as needed. The length comes
// from the write position, since the buffer behind it may be larger. The result is a copy that
// outlives the stream.
std::string SerializeMurreMessageToString(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// The bulk flag is set independently of rpc_type and payload size, which lets LanesHold pair a
// tiny append with the flag and a huge group id without it.
RaftRpcRequestMessage MurreProbeRaftRpc(std::string group, std::string rpc_type, std::string payload, bool bulk) {
    RaftRpcRequestMessage m;
    m.group_id = std::move(group);
    m.source_raft_id = 1;
    m.target_raft_id = 2;
    m.rpc_type = std::move(rpc_type);
    m.payload = std::move(payload);
    m.bulk_rpc = bulk;
    m.source_cluster_abi = MurreReplicatedEntryClusterAbiVersion();
    return m;
}

namespace {

using Lane = MurreHttp2HandlerLane;

// Pins the lane to the bulk flag and not to size: the 6-byte payload "append" with the flag must
// be BULK, while a batch around a message with a 65536-byte group id must stay CONTROL.
bool LanesHold() {
    const auto a = SerializeMurreMessageToString(MurreProbeRaftRpc("g", "append_entries_request", "heartbeat", false));
    const auto wide = SerializeMurreMessageToString(
        MurreProbeRaftRpc(std::string(65536, 'g'), "append_entries_request", "heartbeat", false));
    ForwardedReadIndexRequestMessage g;
    g.origin_node_id = "origin";
    const std::pair<std::string, Lane> cases[] = {
        {a, Lane::CONTROL},
        {SerializeMurreMessageToString(RaftRpcBatchRequestMessage({a})), Lane::CONTROL},
        {SerializeMurreMessageToString(RaftRpcBatchRequestMessage({wide})), Lane::CONTROL},
        {SerializeMurreMessageToString(MurreProbeRaftRpc("g", "append_entries_request", std::string(65536, 'a'), true)),
         Lane::BULK},
        {SerializeMurreMessageToString(MurreProbeRaftRpc("g", "append_entries_request", "append", true)), Lane::BULK},
        {SerializeMurreMessageToString(MurreProbeRaftRpc("g", "install_snapshot_request", "snapshot", true)),
         Lane::BULK},
        {SerializeMurreMessageToString(g), Lane::CONTROL},
    };
    for (auto& [body, lane] : cases) {
        if (ClassifyMurreHttp2HandlerLane(body) != lane) return false;
    }
    return true;
}

// The probe's jobs and their flags. Whatever a phase returns, its blocked jobs are released
// before its executor stops, so no worker is left waiting.
struct Phase {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
    // Indexed by the id given to Marker, so ids must lie between 0 and 10.
    bool ran[11] = {};
    bool ran_before_2 = false;
    // Declared last and therefore destroyed first, while the mutex and condition variable that its
    // jobs use still exist.
    std::unique_ptr<MurreNgHttp2HandlerExecutor> executor;

    ~Phase() {
        Release();
        if (executor) executor->Stop();
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    std::function<void()> Blocker() {
        return [this] {
            std::unique_lock lock(mutex);
            ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        };
    }
    std::function<void()> Marker(int id) {
        return [this, id] {
            std::lock_guard lock(mutex);
            ran[id] = true;
            // Records whether job 1 had already run at the moment job 2 ran; looking at ran[1]
            // later could not tell the order.
            if (id == 2) ran_before_2 = ran[1];
            cv.notify_all();
        };
    }
    // The predicate runs with the mutex held, so it may read the flags directly but must not call
    // Release, which takes the same mutex.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(5), done);
    }
    bool Submit(Lane lane, uint64_t size, std::function<void()> job) {
        return executor->TrySubmit(lane, size, std::move(job));
    }
};

uint64_t EnvironmentBytes() {
    return MurreHandlerQueueBytesFromText(std::getenv("MURRE_HTTP2_MAX_HANDLER_QUEUE_BYTES_FOR_TESTS"));
}

bool ControlOvertakesBulk() {
    Phase p;
    const uint64_t bytes = EnvironmentBytes();
    p.executor = std::make_unique<MurreNgHttp2HandlerExecutor>(4, 1, 16, bytes, MurreControlByteReserve(bytes));
    for (int i = 0; i < 3; ++i) {
        if (!p.Submit(Lane::BULK, 0, p.Blocker())) return false;
    }
    // The three blockers must be running, not merely queued, before the next jobs go in, or the
    // counts below would vary with timing.
    if (!p.WaitFor([&] { return p.started == 3; })) return false;
    if (!p.Submit(Lane::BULK, 0, p.Marker(1)) || !p.Submit(Lane::CONTROL, 0, p.Marker(2))) return false;
    if (!p.WaitFor([&] { return p.ran[2]; })) return false;
    auto c = p.executor->Snapshot();
    // Job 1 is still queued behind three blocked bulk jobs while job 2 has run. The active control
    // count may be 0 or 1, because a marker notifies before its job has returned to the executor.
    return c.queue_bulk == 1 && c.active_normal == 0 && c.active_bulk == 3 && c.max_active_control == 1 &&
           c.max_active_bulk == 3 && c.active_control < 2 && !p.ran_before_2;
}

bool QueueCapacity() {
    Phase p;
    const uint64_t bytes = EnvironmentBytes();
    p.executor = std::make_unique<MurreNgHttp2HandlerExecutor>(1, 1, 1, bytes, MurreControlByteReserve(bytes));
    // Waiting for the blocker to start empties the single queue slot. Job 4 then fills it, the
    // third submission must be refused, and after the release job 4 must still run.
    if (!p.Submit(Lane::NORMAL, 0, p.Blocker()) || !p.WaitFor([&] { return p.started == 1; })) return false;
    if (!p.Submit(Lane::NORMAL, 0, p.Marker(4))) return false;
    if (p.Submit(Lane::NORMAL, 0, [] {})) return false;
    p.Release();
    return p.WaitFor([&] { return p.ran[4]; });
}

bool ByteLimits() {
    Phase p;
    p.executor = std::make_unique<MurreNgHttp2HandlerExecutor>(1, 1, 64, 1048576, 131072);
    if (!p.Submit(Lane::BULK, 1024, p.Blocker()) || !p.WaitFor([&] { return p.started == 1; })) return false;
    if (!p.Submit(Lane::BULK, 524288, [] {})) return false;
    // Two jobs of 524288 bytes would take the full 1048576 and leave nothing of the 131072 set
    // aside for control, so the second is refused while a control job of 65536 still fits.
    if (p.Submit(Lane::BULK, 524288, [] {})) return false;
    if (!p.Submit(Lane::CONTROL, 65536, p.Marker(9))) return false;
    if (p.Submit(Lane::CONTROL, 1048576, [] {})) return false;
    auto c = p.executor->Snapshot();
    // A lower bound is enough for the queued bytes: the accepted bulk job accounts for 524288,
    // whether or not the control job still counts.
    if (c.byte_rejections != 2 || c.byte_capacity != 1048576 || c.queued_bytes < 524288) return false;
    p.Release();
    return p.WaitFor([&] { return p.ran[9]; });
}

bool ConnectionBudget() {
    std::atomic<bool> stop{false};
    MurreNgHttp2Connection connection(nullptr, stop, "", nullptr);
    MurreNgHttp2Connection::Stream stream;
    if (!connection.Reserve(67108863)) return false;
    // Reserve is called on the connection alone, so the charge is noted on the stream by hand for
    // GiveBackCharges to return. The refused request for 2 more bytes, which would have made
    // 67108865, must leave nothing behind in the total.
    stream.request_bytes_charged = 67108863;
    if (connection.Reserve(2)) return false;
    connection.GiveBackCharges(stream);
    if (connection.BufferedBytes() != 0) return false;
    connection.SetResponse(stream, 200, "text/plain", std::string(1024, 'r'));
    if (stream.response_bytes_charged.load() != 1024 || connection.BufferedBytes() != 1024) return false;
    connection.GiveBackCharges(stream);
    return connection.BufferedBytes() == 0;
}

bool ProbeInternal() {
    return LanesHold() && ControlOvertakesBulk() && QueueCapacity() && ByteLimits() && ConnectionBudget();
}

}  // namespace

bool ProbeMurreNgHttp2HandlerPriorityScheduler() {
    try {
        return ProbeInternal();
    } catch (...) {
        return false;
    }
}

}  // namespace duckdb
