#pragma once
// The one process-wide place where the completions of Raft RPCs run: off the network thread,
// exactly once each, in order within a lane, control lanes apart from data lanes, and bounded.
//
// A sender reserves room on its lane before anything goes on the wire (a null handle means
// refused: fail with MurreRaftCompletionOverloadedError and send nothing), hands the completion
// over under that reservation when the transfer ends, and gives back a reservation it will never
// dispatch (abandon, or drop the last reference). Never drop the last reference to a held
// reservation while holding the dispatcher's mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace duckdb {

class MurreRaftCompletionDispatcher;
struct MurreRaftCompletionLane;

constexpr uint64_t kMurreRaftCompletionMaxPerLane = 64;
constexpr uint64_t kMurreRaftCompletionMaxTotal = 8192;
constexpr uint64_t kMurreRaftCompletionMaxData = 7680;
constexpr uint64_t kMurreRaftCompletionControlReserve = kMurreRaftCompletionMaxTotal - kMurreRaftCompletionMaxData;
constexpr unsigned kMurreRaftCompletionControlWorkers = 2;

// max(min(H, 16) / 2, 4) - 2 for H hardware threads (0 when unknown).
unsigned MurreRaftCompletionDataWorkers(unsigned hardware_threads);

struct MurreRaftCompletionReservation {
    MurreRaftCompletionDispatcher* dispatcher = nullptr;
    std::shared_ptr<MurreRaftCompletionLane> lane;  // cleared on dispatch
    std::shared_ptr<MurreRaftCompletionReservation> next;
    std::function<void()> completion;
    // Set from a granted reserve until dispatch or abandonment. Set under the mutex; cleared by
    // whichever of dispatch and abandonment exchanges it first.
    std::atomic<bool> held{false};
    // While handed over and not yet on its lane: the class's hand-over stack link, and the
    // reference that keeps the reservation alive there.
    MurreRaftCompletionReservation* handed_next = nullptr;
    std::shared_ptr<MurreRaftCompletionReservation> handed_self;

    MurreRaftCompletionReservation() = default;
    MurreRaftCompletionReservation(const MurreRaftCompletionReservation&) = delete;
    MurreRaftCompletionReservation& operator=(const MurreRaftCompletionReservation&) = delete;
    // A reservation still held when its last reference goes is abandoned.
    ~MurreRaftCompletionReservation();
};

using MurreRaftCompletionHandle = std::shared_ptr<MurreRaftCompletionReservation>;

struct MurreRaftCompletionLane {
    std::string key;
    size_t key_hash = 0;
    bool data_class = false;
    // The FIFO, the ready-list link, queued, running and in_ready_list are the dispatcher
    // mutex's.
    std::shared_ptr<MurreRaftCompletionReservation> head;
    std::shared_ptr<MurreRaftCompletionReservation> tail;
    std::shared_ptr<MurreRaftCompletionLane> ready_next;
    uint64_t queued = 0;
    bool running = false;
    bool in_ready_list = false;
    // Raised only under the lane's shard lock, lowered only under the dispatcher mutex.
    std::atomic<uint64_t> reserved{0};
    // reserved + queued + (1 while running), kept in step with its parts, so that a reserve
    // reads it under the shard lock alone.
    std::atomic<uint64_t> occupancy{0};
    // Mapped by its table under its key; changed under its shard lock only.
    std::atomic<bool> in_table{false};

    uint64_t Occupancy() const { return occupancy.load(); }
};

class MurreRaftCompletionDispatcher {
   public:
    MurreRaftCompletionDispatcher(const MurreRaftCompletionDispatcher&) = delete;
    MurreRaftCompletionDispatcher& operator=(const MurreRaftCompletionDispatcher&) = delete;

    // Null when the lane, the total or the data share is full. Never blocks but on the lock of
    // the key's shard of the lane tables; the dispatcher mutex is not taken.
    MurreRaftCompletionHandle Reserve(const std::string& key, bool data_class);
    // Takes the callable over. A reservation that is not live raises an IOException and leaves
    // the callable with the caller; an empty callable abandons the reservation.
    void Dispatch(const MurreRaftCompletionHandle& reservation, std::function<void()>& completion);
    // Does nothing for a reservation that is not live.
    void Abandon(const MurreRaftCompletionHandle& reservation);

    // True when no lane of the key is left in that class.
    bool WaitForLaneDrain(const std::string& key, bool data_class, uint64_t timeout_ms);
    // Until neither class holds a lane of the key.
    void WaitForKeyDrained(const std::string& key);

    // Worker threads of a class that are running their loop.
    unsigned LiveWorkers(bool data_class);
    // The next pass of a worker of that class that finds work fails outside any completion,
    // as an accounting failure would; the worker ends and is replaced.
    void InjectWorkerFailureForTesting(bool data_class);

   private:
    friend MurreRaftCompletionDispatcher& MurreRaftCompletionDispatcherInstance();
    friend struct MurreRaftCompletionReservation;

    // The completions a worker took in one hold of the mutex, one lane each, run in order. An
    // idle worker takes back those not started yet when their owner stays in one completion.
    struct alignas(64) Batch {
        static constexpr unsigned kCapacity = 8;
        enum : uint8_t { kClaimed, kStarted, kTakenBack };
        struct Entry {
            std::shared_ptr<MurreRaftCompletionLane> lane;
            std::shared_ptr<MurreRaftCompletionReservation> reservation;
            std::function<void()> completion;
            // Claimed to started by the owner, or claimed to taken back under the mutex.
            std::atomic<uint8_t> state{kClaimed};
        };
        // Under the mutex. Entries are numbered on from batch to batch; entries[0] is `first`.
        unsigned count = 0;
        uint64_t first = 0;
        bool in_use = false;
        // The numbers [started, end) have not been started; read by watchers without the mutex.
        // end is lowered by a take-back under the mutex; started is the owner's.
        alignas(64) std::atomic<uint64_t> end{0};
        std::atomic<uint64_t> started{0};
        Entry entries[kCapacity];
    };
    static constexpr unsigned kBatchesPerClass = 16;

    struct ReadyList {
        std::shared_ptr<MurreRaftCompletionLane> head;
        std::shared_ptr<MurreRaftCompletionLane> tail;
        // Mirrors for the worker that watches the list without the mutex, on a line of their own
        // so that watching costs the mutex's holder nothing. All are changed under the mutex.
        // Lanes in the list.
        alignas(64) std::atomic<uint64_t> length{0};
        // Completions taken by the class's workers so far.
        std::atomic<uint64_t> taken{0};
        // Workers between taking a completion and finding the list empty.
        std::atomic<unsigned> runners{0};
        // Workers watching the list before they sleep; one read after a push sees every watcher
        // that could have missed it.
        std::atomic<unsigned> watching{0};
        // Set by the one watcher on its way to take work, cleared under the mutex.
        std::atomic<bool> joining{false};
        // Completions handed over without the mutex, newest first; moved onto their lanes under
        // the mutex by the next worker pass (or by the sender when nobody watches).
        alignas(64) std::atomic<MurreRaftCompletionReservation*> handed{nullptr};

        // One per live worker of the class, at most.
        Batch batches[kBatchesPerClass];

        void PushLocked(const std::shared_ptr<MurreRaftCompletionLane>& lane);
        std::shared_ptr<MurreRaftCompletionLane> PopLocked();
    };
    enum class Watched { kIdle, kJoin, kTakeBack };
    // Watches `ready` until a completion there needs this worker (kJoin), a batch has waited
    // behind its owner's completion for a moment (kTakeBack; for both `joining` is now this
    // worker's to clear), or nothing has been waiting for a moment (kIdle).
    static Watched WatchForWork(ReadyList& ready);
    // Moves the entries of other workers' batches that have not started into `own`; their
    // count.
    static unsigned TakeBackLocked(ReadyList& ready, Batch& own);
    // Finishes the lanes of the entries `batch` started and empties it; true when it had any.
    bool FinishBatchLocked(Batch& batch, ReadyList& ready);
    // A lane key hashed before the mutex is taken.
    struct HashedKey {
        std::string_view key;
        size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
        size_t operator()(const std::string& key) const { return (*this)(std::string_view(key)); }
        size_t operator()(const HashedKey& key) const { return key.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        static std::string_view View(std::string_view key) { return key; }
        static std::string_view View(const HashedKey& key) { return key.key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return View(a) == View(b);
        }
    };
    using LaneTable = std::unordered_map<std::string, std::shared_ptr<MurreRaftCompletionLane>, KeyHash, KeyEqual>;
    // The lane tables are split by key hash, each part under a lock of its own, so that reserves
    // of different lanes neither meet each other nor the workers. Lock order: the dispatcher
    // mutex, then one shard lock.
    struct LaneShard {
        alignas(64) std::mutex mutex;
        LaneTable control;
        LaneTable data;
        LaneTable& Of(bool data_class) { return data_class ? data : control; }
    };
    static constexpr size_t kLaneShards = 64;
    LaneShard& ShardOf(size_t key_hash) { return shards_[key_hash % kLaneShards]; }
    bool HasLaneLocked(const std::string& key, bool data_class);

    MurreRaftCompletionDispatcher();
    void StartWorker(bool data_class);
    void RunWorker(bool data_class);
    // The worker's passes, until one fails outside a completion.
    void WorkerPasses(bool data_class);
    // Ends the completion a worker ran on `lane`: its occupancy goes, and the lane takes its
    // turn at the tail of the ready list again or leaves its table.
    void FinishRunLocked(const std::shared_ptr<MurreRaftCompletionLane>& lane, ReadyList& ready);
    bool IsLive(const MurreRaftCompletionReservation& reservation) const;
    void ConsumeLocked(MurreRaftCompletionReservation& reservation);
    // Moves the completions handed over to `ready` onto their lanes, in hand-over order; true
    // when a lane joined the ready list.
    bool TakeHandedLocked(ReadyList& ready);
    void ReleaseOccupancyLocked(MurreRaftCompletionLane& lane);
    void RemoveIfIdleLocked(const std::shared_ptr<MurreRaftCompletionLane>& lane);
    void AbandonLocked(MurreRaftCompletionReservation& reservation);
    void ReleaseHeld(MurreRaftCompletionReservation& reservation);
    void StoreQueueGaugesLocked();

    std::mutex mutex_;
    std::condition_variable control_work_;
    std::condition_variable data_work_;
    std::condition_variable state_changed_;
    LaneShard shards_[kLaneShards];
    ReadyList control_ready_;
    ReadyList data_ready_;
    // Occupancy total in the low half, occupancy data in the high half, so that one exchange
    // checks and takes both bounds. Raised by reserves, lowered by finishes and abandonments.
    alignas(64) std::atomic<uint64_t> occupancy_{0};
    alignas(64) uint64_t queued_total_ = 0;
    uint64_t queued_control_ = 0;
    uint64_t running_ = 0;
    unsigned live_control_workers_ = 0;
    unsigned live_data_workers_ = 0;
    std::atomic<unsigned> injected_control_failures_{0};
    std::atomic<unsigned> injected_data_failures_{0};
};

// Created with its workers on first use; never destroyed.
MurreRaftCompletionDispatcher& MurreRaftCompletionDispatcherInstance();

MurreRaftCompletionHandle MurreReserveRaftCompletion(const std::string& key, bool data_class);
void MurreDispatchReservedRaftCompletion(const MurreRaftCompletionHandle& reservation,
                                         std::function<void()>& completion);
void MurreAbandonRaftCompletionReservation(const MurreRaftCompletionHandle& reservation);

// The retry_later rejection a sender reports when its reserve was refused.
std::string MurreRaftCompletionOverloadedError(const std::string& key, bool data_class);

// Runs `task` on the one completion fallback thread, in arrival order; what it throws is
// recorded as the last failure.
void MurreRunOnRaftCompletionFallback(std::function<void()> task);

// The hand-over of a finished transfer: dispatches `completion`, and when the hand-over fails,
// calls `on_failed` with the failure's text on the fallback thread, never on the caller's.
void MurreDispatchRaftCompletionOrFallback(const MurreRaftCompletionHandle& reservation,
                                           std::function<void()> completion,
                                           std::function<void(const std::string&)> on_failed);

}  // namespace duckdb
