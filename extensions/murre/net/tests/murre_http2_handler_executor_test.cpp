// The handler executor on private instances with blocking jobs, the lane rules and the test
// variable's reading.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/net/murre_http2_handler_executor.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using Lane = MurreHttp2HandlerLane;

// Jobs that hold a worker until released, and flags that record what ran.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
    std::vector<int> ran;

    // The wait gives up the mutex while it blocks, so several blockers can hold workers at once
    // and markers on other workers still record. Once released is set, a blocker that starts later
    // returns at once.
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
            ran.push_back(id);
            cv.notify_all();
        };
    }
    // The predicate runs with the mutex held, so it may read started and ran directly but must not
    // lock again. After 5 s without success it returns false, so the test fails at its ASSERT.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), done);
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        // Blockers and the waiting test thread share this condition variable, so every change
        // wakes all of them; waking just one could pick a thread whose predicate is still false.
        cv.notify_all();
    }
    // Takes no lock itself: call it inside a WaitFor predicate, under the mutex, or after Stop has
    // returned.
    bool Ran(int id) { return std::find(ran.begin(), ran.end(), id) != ran.end(); }
};

TEST(MurreHandlerExecutor, ControlOvertakesBulkWhileNonControlWorkersAreBusy) {
    // Declared before the executor, here and in the other tests, so that it is destroyed after it:
    // the jobs keep a pointer to the gate.
    Gate gate;
    // The arguments are workers, workers reserved for control, queued jobs, queued bytes and bytes
    // reserved for control. With 4 workers and 1 reserved, 3 may run other lanes, and the three
    // blockers take them all.
    MurreNgHttp2HandlerExecutor executor(4, 1, 16, 1 << 30, 1 << 20);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.TrySubmit(Lane::BULK, 0, gate.Blocker()));
    // Until all three have started, some could still sit in the queue, and the counts below would
    // not hold.
    ASSERT_TRUE(gate.WaitFor([&] { return gate.started == 3; }));
    ASSERT_TRUE(executor.TrySubmit(Lane::BULK, 0, gate.Marker(1)));
    ASSERT_TRUE(executor.TrySubmit(Lane::CONTROL, 0, gate.Marker(2)));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran(2); }));
    auto c = executor.Snapshot();
    EXPECT_EQ(c.queue_bulk, 1u);
    EXPECT_EQ(c.active_bulk, 3u);
    EXPECT_EQ(c.active_normal, 0u);
    // The peak is checked, not the active count: the marker signals from inside its job, so its
    // worker may or may not have finished with it by the time of the snapshot.
    EXPECT_EQ(c.max_active_control, 1u);
    EXPECT_EQ(c.max_active_bulk, 3u);
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_FALSE(gate.Ran(1));
    }
    gate.Release();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran(1); }));
}

TEST(MurreHandlerExecutor, QueueCapacityRefusesAndTheQueuedJobRunsLater) {
    Gate gate;
    // The reservation leaves at least one worker for other lanes, so this single worker still
    // takes the NORMAL blocker. A running job does not fill the queue: marker 4 takes its one
    // place and marker 5 is refused.
    MurreNgHttp2HandlerExecutor executor(1, 1, 1, 1 << 30, 1 << 20);
    ASSERT_TRUE(executor.TrySubmit(Lane::NORMAL, 0, gate.Blocker()));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.started == 1; }));
    EXPECT_TRUE(executor.TrySubmit(Lane::NORMAL, 0, gate.Marker(4)));
    EXPECT_FALSE(executor.TrySubmit(Lane::NORMAL, 0, gate.Marker(5)));
    EXPECT_EQ(executor.Snapshot().queue_rejections, 1u);
    gate.Release();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran(4); }));
    executor.Stop();
    EXPECT_FALSE(gate.Ran(5));
}

TEST(MurreHandlerExecutor, ByteLimitsKeepAReserveForControl) {
    Gate gate;
    MurreNgHttp2HandlerExecutor executor(1, 1, 64, 1048576, 131072);
    ASSERT_TRUE(executor.TrySubmit(Lane::BULK, 1024, gate.Blocker()));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.started == 1; }));
    EXPECT_TRUE(executor.TrySubmit(Lane::BULK, 524288, gate.Marker(7)));
    // Other lanes may queue 1048576 - 131072 = 917504 bytes. Two jobs of 524288 make 1048576,
    // which would just fit without the reserve.
    EXPECT_FALSE(executor.TrySubmit(Lane::BULK, 524288, gate.Marker(8)));
    EXPECT_TRUE(executor.TrySubmit(Lane::CONTROL, 65536, gate.Marker(9)));
    // Control may use the whole capacity but not pass it: 524288 + 65536 + 1048576 is too much.
    EXPECT_FALSE(executor.TrySubmit(Lane::CONTROL, 1048576, gate.Marker(10)));
    auto c = executor.Snapshot();
    EXPECT_EQ(c.byte_rejections, 2u);
    EXPECT_EQ(c.queue_rejections, 0u);
    EXPECT_EQ(c.byte_capacity, 1048576u);
    // The blocker's 1024 bytes left the count when it started to run.
    EXPECT_EQ(c.queued_bytes, 524288u + 65536u);
    gate.Release();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran(7) && gate.Ran(9); }));
    std::lock_guard lock(gate.mutex);
    // The single worker makes the order certain: control job 9 runs before bulk job 7, though it
    // was queued later.
    EXPECT_EQ(gate.ran, (std::vector<int>{9, 7}));
}

TEST(MurreHandlerExecutor, CountRefusalComesFirstAndIsCountedOnce) {
    Gate gate;
    MurreNgHttp2HandlerExecutor executor(1, 1, 1, 8, 1);
    ASSERT_TRUE(executor.TrySubmit(Lane::NORMAL, 0, gate.Blocker()));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.started == 1; }));
    ASSERT_TRUE(executor.TrySubmit(Lane::NORMAL, 0, gate.Marker(1)));
    // This job breaks both limits, with the queue full and 100 bytes against a capacity of 8, yet
    // only the queue counter moves.
    EXPECT_FALSE(executor.TrySubmit(Lane::NORMAL, 100, gate.Marker(2)));
    auto c = executor.Snapshot();
    EXPECT_EQ(c.queue_rejections, 1u);
    EXPECT_EQ(c.byte_rejections, 0u);
    gate.Release();
}

TEST(MurreHandlerExecutor, StopRunsEverythingQueuedAndAThrowingJobLeavesNoTrace) {
    Gate gate;
    MurreNgHttp2HandlerExecutor executor(2, 1, 64, 1 << 30, 1 << 20);
    // An exception that escaped a worker thread would end the process, so the executor has to
    // contain it and still give the job's slot back.
    ASSERT_TRUE(executor.TrySubmit(Lane::NORMAL, 0, [] { throw std::runtime_error("job failed"); }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(executor.TrySubmit(Lane::BULK, 0, gate.Marker(i)));
    executor.Stop();
    // Stop returns only after the queued jobs have run, so ran is read without the lock.
    EXPECT_EQ(gate.ran.size(), 10u);
    auto c = executor.Snapshot();
    EXPECT_EQ(c.active_normal + c.active_bulk + c.queue_depth, 0u);
}

TEST(MurreHandlerExecutor, ConstructionClampsWorkersAndReserves) {
    struct Case {
        uint32_t workers, reserved;
        uint64_t bytes, reserve;
        uint32_t non_control;
        uint64_t capacity, kept;
    };
    // At least one worker stays for other lanes, even with 8 reserved out of 3, where an unsigned
    // subtraction would wrap. A capacity of 0 becomes 1, and the reserve never exceeds the
    // capacity: 80 of 50 becomes 50.
    for (const Case& c : {Case{4, 1, 100, 10, 3, 100, 10}, Case{1, 1, 0, 5, 1, 1, 1}, Case{0, 0, 50, 80, 1, 50, 50},
                          Case{3, 8, 16, 2, 1, 16, 2}}) {
        MurreNgHttp2HandlerExecutor executor(c.workers, c.reserved, 4, c.bytes, c.reserve);
        EXPECT_EQ(executor.NonControlLimit(), c.non_control) << c.workers << "/" << c.reserved;
        EXPECT_EQ(executor.ByteCapacity(), c.capacity);
        EXPECT_EQ(executor.ControlByteReserve(), c.kept);
    }
}

TEST(MurreHandlerExecutor, ProcessWideSizesFromTheMachineAndTheTestVariable) {
    // Four times the argument, held between 32 and 128: 15 gives 60, while 64 would give 256 and
    // is cut to 128.
    EXPECT_EQ(MurreHandlerWorkerCount(0), 32u);
    EXPECT_EQ(MurreHandlerWorkerCount(1), 32u);
    EXPECT_EQ(MurreHandlerWorkerCount(8), 32u);
    EXPECT_EQ(MurreHandlerWorkerCount(15), 60u);
    EXPECT_EQ(MurreHandlerWorkerCount(64), 128u);
    const uint64_t gib = 1073741824;
    struct Case {
        const char* text;
        uint64_t bytes;
    };
    // Absent, empty, zero, negative or non-numeric text gives the default of 1 GiB. Leading digits
    // count and the rest is ignored; a value past 64 bits saturates.
    for (const Case& c :
         {Case{nullptr, gib}, Case{"", gib}, Case{"0", gib}, Case{"x", gib}, Case{"-5", gib}, Case{"8", 8},
          Case{"12abc", 12}, Case{"1048576", 1048576}, Case{"18446744073709551616", UINT64_MAX}}) {
        EXPECT_EQ(MurreHandlerQueueBytesFromText(c.text), c.bytes) << (c.text ? c.text : "(absent)");
    }
    // An eighth of the capacity, at most 64 MiB: 1 GiB / 8 would be 134217728 and is cut to
    // 67108864.
    EXPECT_EQ(MurreControlByteReserve(8), 1u);
    EXPECT_EQ(MurreControlByteReserve(1048576), 131072u);
    EXPECT_EQ(MurreControlByteReserve(gib), 67108864u);
}

TEST(MurreHandlerLane, MessagesTakeTheirLanes) {
    const std::string heartbeat =
        SerializeMurreMessageToString(MurreProbeRaftRpc("g", "append_entries_request", "heartbeat", false));
    // Pushes the batch past 65536 bytes, the size at which an undecodable body turns BULK, to show
    // that a batch of heartbeats stays CONTROL whatever its size.
    const std::string wide_batch_child = SerializeMurreMessageToString(
        MurreProbeRaftRpc(std::string(65536, 'g'), "append_entries_request", "heartbeat", false));
    ForwardedReadIndexRequestMessage read_index;
    read_index.origin_node_id = "origin";
    struct Case {
        const char* name;
        std::string body;
        Lane lane;
    };
    const Case cases[] = {
        {"heartbeat", heartbeat, Lane::CONTROL},
        {"batch", SerializeMurreMessageToString(RaftRpcBatchRequestMessage({heartbeat})), Lane::CONTROL},
        {"wide batch", SerializeMurreMessageToString(RaftRpcBatchRequestMessage({wide_batch_child})), Lane::CONTROL},
        {"large append entries",
         SerializeMurreMessageToString(MurreProbeRaftRpc("g", "append_entries_request", std::string(65536, 'a'), true)),
         Lane::BULK},
        {"append entries",
         SerializeMurreMessageToString(MurreProbeRaftRpc("g", "append_entries_request", "append", true)), Lane::BULK},
        {"snapshot",
         SerializeMurreMessageToString(MurreProbeRaftRpc("g", "install_snapshot_request", "snapshot", true)),
         Lane::BULK},
        {"read index", SerializeMurreMessageToString(read_index), Lane::CONTROL},
        {"empty", "", Lane::NORMAL},
        {"garbage 65535", std::string(65535, '\x7f'), Lane::NORMAL},
        {"garbage 65536", std::string(65536, '\x7f'), Lane::BULK},
        // A RAFT_RPC_REQUEST header in front of a body that does not decode.
        {"undecodable rpc", heartbeat.substr(0, heartbeat.size() - 3), Lane::NORMAL},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyMurreHttp2HandlerLane(c.body), c.lane) << c.name;
}

}  // namespace
}  // namespace duckdb
