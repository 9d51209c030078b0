#include "extensions/murre/transport/raft_completion_dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/brief_spin.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

namespace {

constexpr uint8_t kForwardTransportFailedClass = 9;
constexpr const char* kInvalidReservation = "Raft completion dispatch received an invalid or duplicate reservation";
constexpr const char* kOccupancyUnderflow = "Raft completion occupancy accounting underflow";

MurreRaftTransportCounters& DispatcherCounters() {
    return GetMurreRaftTransportCounters();
}

// The packed occupancy word: total in the low half, data in the high half.
constexpr uint64_t kOccupancyDataUnit = uint64_t(1) << 32;
constexpr uint64_t kOccupancyTotalMask = kOccupancyDataUnit - 1;

uint64_t OccupancyUnit(bool data_class) {
    return data_class ? 1 + kOccupancyDataUnit : 1;
}

}  // namespace

unsigned MurreRaftCompletionDataWorkers(unsigned hardware_threads) {
    unsigned half = std::min(hardware_threads, 16u) / 2;
    return std::max(half, 4u) - 2;
}

MurreRaftCompletionReservation::~MurreRaftCompletionReservation() {
    if (held.load() && dispatcher) {
        dispatcher->ReleaseHeld(*this);
    }
}

MurreRaftCompletionDispatcher::MurreRaftCompletionDispatcher() {
    for (auto& shard : shards_) {
        shard.control.max_load_factor(1.0f);
        shard.data.max_load_factor(1.0f);
    }
    for (unsigned i = 0; i < kMurreRaftCompletionControlWorkers; i++) {
        StartWorker(false);
    }
    unsigned data_workers = MurreRaftCompletionDataWorkers(std::thread::hardware_concurrency());
    for (unsigned i = 0; i < data_workers; i++) {
        StartWorker(true);
    }
}

MurreRaftCompletionDispatcher& MurreRaftCompletionDispatcherInstance() {
    static MurreRaftCompletionDispatcher* instance = new MurreRaftCompletionDispatcher();
    return *instance;
}

void MurreRaftCompletionDispatcher::StartWorker(bool data_class) {
    // Counted before the thread runs, so that a replacement is never missed by LiveWorkers.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (data_class ? live_data_workers_ : live_control_workers_)++;
    }
    try {
        std::thread([this, data_class] { RunWorker(data_class); }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        (data_class ? live_data_workers_ : live_control_workers_)--;
        throw;
    }
}

// A lane leaves its table only once it holds no reservation, and a key is mapped to a new lane
// only after its old one left, so the lane's own flag says whether the table maps its key to it.
bool MurreRaftCompletionDispatcher::IsLive(const MurreRaftCompletionReservation& reservation) const {
    return reservation.dispatcher == this && reservation.lane && reservation.held.load() &&
           reservation.lane->in_table.load();
}

// Gauges are written under the mutex and only read for status, so their stores need no fence.
void MurreRaftCompletionDispatcher::StoreQueueGaugesLocked() {
    auto& counters = DispatcherCounters();
    counters.completion_queue_depth.store(queued_total_, std::memory_order_relaxed);
    counters.completion_control_queue_depth.store(queued_control_, std::memory_order_relaxed);
    counters.completion_data_queue_depth.store(queued_total_ - queued_control_, std::memory_order_relaxed);
    MurreRaiseRaftCounterMax(counters.completion_queue_max_depth, queued_total_);
}

// The lane bound is checked and taken under the shard lock, which every raise of a lane's
// occupancy holds; both global bounds are checked and taken by one exchange of the packed word.
// Lowering either concurrently only makes room, so a refusal always saw a full count.
MurreRaftCompletionHandle MurreRaftCompletionDispatcher::Reserve(const std::string& key, bool data_class) {
    const HashedKey hashed{key, KeyHash{}(std::string_view(key))};
    auto& shard = ShardOf(hashed.hash);
    auto lock = qm::LockAfterBriefSpin(shard.mutex);
    auto& table = shard.Of(data_class);
    auto found = table.find(hashed);
    if (found != table.end() && found->second->occupancy.load() >= kMurreRaftCompletionMaxPerLane) {
        DispatcherCounters().completion_lane_overflow_rejections.fetch_add(1);
        return nullptr;
    }
    auto reservation = std::make_shared<MurreRaftCompletionReservation>();
    std::shared_ptr<MurreRaftCompletionLane> lane;
    if (found == table.end()) {
        lane = std::make_shared<MurreRaftCompletionLane>();
        lane->key = key;
        lane->key_hash = hashed.hash;
        lane->data_class = data_class;
    } else {
        lane = found->second;
    }
    uint64_t seen = occupancy_.load();
    do {
        if ((seen & kOccupancyTotalMask) >= kMurreRaftCompletionMaxTotal ||
            (data_class && (seen >> 32) >= kMurreRaftCompletionMaxData)) {
            DispatcherCounters().completion_global_overflow_rejections.fetch_add(1);
            return nullptr;
        }
    } while (!occupancy_.compare_exchange_weak(seen, seen + OccupancyUnit(data_class)));
    if (found == table.end()) {
        try {
            table.emplace(key, lane);
        } catch (...) {
            occupancy_.fetch_sub(OccupancyUnit(data_class));
            throw;
        }
        lane->in_table.store(true);
        DispatcherCounters().completion_lane_count.fetch_add(1);
    }
    reservation->dispatcher = this;
    reservation->lane = lane;
    lane->reserved.fetch_add(1);
    const uint64_t occupancy = lane->occupancy.fetch_add(1) + 1;
    DispatcherCounters().completion_reservations_current.fetch_add(1);
    MurreRaiseRaftCounterMax(DispatcherCounters().completion_lane_max_depth, occupancy);
    reservation->held.store(true);
    return reservation;
}

void MurreRaftCompletionDispatcher::ConsumeLocked(MurreRaftCompletionReservation& reservation) {
    auto& lane = *reservation.lane;
    if (lane.reserved.load() == 0) {
        throw IOException("Raft completion reservation count underflow");
    }
    lane.reserved.fetch_sub(1);
    MurreSubtractRaftCounter(DispatcherCounters().completion_reservations_current, 1);
}

void MurreRaftCompletionDispatcher::ReleaseOccupancyLocked(MurreRaftCompletionLane& lane) {
    const uint64_t unit = OccupancyUnit(lane.data_class);
    uint64_t seen = occupancy_.load();
    do {
        if ((seen & kOccupancyTotalMask) == 0 || (lane.data_class && (seen >> 32) == 0)) {
            throw IOException(kOccupancyUnderflow);
        }
    } while (!occupancy_.compare_exchange_weak(seen, seen - unit));
    MurreSubtractRaftCounter(lane.occupancy, 1);
}

// The shard lock keeps reserves of the key out while the lane's reserved count is read.
void MurreRaftCompletionDispatcher::RemoveIfIdleLocked(const std::shared_ptr<MurreRaftCompletionLane>& lane) {
    if (lane->running || lane->in_ready_list || lane->queued != 0 || lane->reserved.load() != 0) {
        return;
    }
    auto& shard = ShardOf(lane->key_hash);
    auto shard_lock = qm::LockAfterBriefSpin(shard.mutex);
    if (lane->reserved.load() != 0) {
        return;
    }
    auto& table = shard.Of(lane->data_class);
    auto found = table.find(HashedKey{lane->key, lane->key_hash});
    if (found != table.end() && found->second == lane) {
        lane->in_table.store(false);
        table.erase(found);
        MurreSubtractRaftCounter(DispatcherCounters().completion_lane_count, 1);
    }
}

bool MurreRaftCompletionDispatcher::HasLaneLocked(const std::string& key, bool data_class) {
    const HashedKey hashed{key, KeyHash{}(std::string_view(key))};
    auto& shard = ShardOf(hashed.hash);
    std::lock_guard<std::mutex> shard_lock(shard.mutex);
    return shard.Of(data_class).count(hashed) != 0;
}

// Only for a live reservation; a dispatch that took it first leaves it alone.
void MurreRaftCompletionDispatcher::AbandonLocked(MurreRaftCompletionReservation& reservation) {
    if (!reservation.held.exchange(false)) {
        return;
    }
    ConsumeLocked(reservation);
    auto lane = reservation.lane;
    ReleaseOccupancyLocked(*lane);
    RemoveIfIdleLocked(lane);
    state_changed_.notify_all();
}

// The hand-over takes no lock while a worker watches the class: the reservation is taken by
// exchanging its held flag and pushed on the class's hand-over stack, and the watcher, or the
// next worker pass, moves it onto its lane under the mutex. With nobody watching, the sender
// moves it itself and wakes a worker. Either way a watcher that stops watching looks at the
// stack again after it has said so, so a hand-over is never left behind.
void MurreRaftCompletionDispatcher::Dispatch(const MurreRaftCompletionHandle& reservation,
                                             std::function<void()>& completion) {
    if (!completion) {
        Abandon(reservation);
        return;
    }
    // The dispatcher and held flag are set before the handle leaves Reserve; the lane is read
    // only once this call owns the reservation.
    if (!reservation || reservation->dispatcher != this || !reservation->held.exchange(false)) {
        MurreSetRaftTransportLastFailure(kInvalidReservation);
        throw IOException(kInvalidReservation);
    }
    reservation->completion = std::move(completion);
    completion = nullptr;
    auto& ready = reservation->lane->data_class ? data_ready_ : control_ready_;
    auto& work = reservation->lane->data_class ? data_work_ : control_work_;
    reservation->handed_self = reservation;
    auto* handed = reservation.get();
    handed->handed_next = ready.handed.load(std::memory_order_relaxed);
    while (!ready.handed.compare_exchange_weak(handed->handed_next, handed, std::memory_order_seq_cst)) {
    }
    if (ready.watching.load(std::memory_order_seq_cst) != 0) {
        return;
    }
    bool became_ready;
    {
        auto lock = qm::LockAfterBriefSpin(mutex_);
        became_ready = TakeHandedLocked(ready);
    }
    if (became_ready && ready.watching.load() == 0) {
        work.notify_one();
    }
}

bool MurreRaftCompletionDispatcher::TakeHandedLocked(ReadyList& ready) {
    if (ready.handed.load(std::memory_order_seq_cst) == nullptr) {
        return false;
    }
    auto* newest = ready.handed.exchange(nullptr, std::memory_order_seq_cst);
    MurreRaftCompletionReservation* oldest = nullptr;
    while (newest) {
        auto* next = newest->handed_next;
        newest->handed_next = oldest;
        oldest = newest;
        newest = next;
    }
    bool became_ready = false;
    for (auto* item = oldest; item;) {
        auto* next = item->handed_next;
        item->handed_next = nullptr;
        auto reservation = std::move(item->handed_self);
        item = next;
        auto lane = std::move(reservation->lane);
        if (lane->reserved.load() == 0) {
            // Not reachable while the counts hold; the completion still runs.
            MurreSetRaftTransportLastFailure("Raft completion reservation count underflow");
        } else {
            lane->reserved.fetch_sub(1);
        }
        MurreSubtractRaftCounter(DispatcherCounters().completion_reservations_current, 1);
        reservation->next = nullptr;
        if (lane->tail) {
            lane->tail->next = reservation;
        } else {
            lane->head = reservation;
        }
        lane->tail = std::move(reservation);
        lane->queued++;
        if (!lane->running && !lane->in_ready_list) {
            ready.PushLocked(lane);
            became_ready = true;
        }
        queued_total_++;
        if (!lane->data_class) {
            queued_control_++;
        }
    }
    StoreQueueGaugesLocked();
    return became_ready;
}

void MurreRaftCompletionDispatcher::Abandon(const MurreRaftCompletionHandle& reservation) {
    if (!reservation) {
        return;
    }
    auto lock = qm::LockAfterBriefSpin(mutex_);
    if (IsLive(*reservation)) {
        AbandonLocked(*reservation);
    }
}

void MurreRaftCompletionDispatcher::ReleaseHeld(MurreRaftCompletionReservation& reservation) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (IsLive(reservation)) {
            AbandonLocked(reservation);
        }
    } catch (...) {
        MurreSetRaftTransportLastFailure("abandoned completion reservation cleanup failed");
    }
}

bool MurreRaftCompletionDispatcher::WaitForLaneDrain(const std::string& key, bool data_class, uint64_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // Saturates: a time-out too long for the clock waits without a deadline.
    constexpr uint64_t kMaxWaitMs = uint64_t(365) * 24 * 3600 * 1000;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs));
    std::unique_lock<std::mutex> lock(mutex_);
    while (HasLaneLocked(key, data_class)) {
        if (state_changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return !HasLaneLocked(key, data_class);
        }
    }
    return true;
}

void MurreRaftCompletionDispatcher::WaitForKeyDrained(const std::string& key) {
    std::unique_lock<std::mutex> lock(mutex_);
    state_changed_.wait(lock, [&] { return !HasLaneLocked(key, false) && !HasLaneLocked(key, true); });
}

unsigned MurreRaftCompletionDispatcher::LiveWorkers(bool data_class) {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_class ? live_data_workers_ : live_control_workers_;
}

void MurreRaftCompletionDispatcher::InjectWorkerFailureForTesting(bool data_class) {
    (data_class ? injected_data_failures_ : injected_control_failures_).fetch_add(1);
    // Wake a worker now if work is waiting; otherwise the next dispatch does.
    (data_class ? data_work_ : control_work_).notify_one();
}

void MurreRaftCompletionDispatcher::RunWorker(bool data_class) {
    std::string failure;
    try {
        WorkerPasses(data_class);
    } catch (const std::exception& error) {
        failure = std::string("Raft completion worker failed: ") + ErrorData(error).RawMessage();
    } catch (...) {
        failure = "Raft completion worker failed: unknown exception";
    }
    MurreSetRaftTransportLastFailure(failure);
    // The failed pass may have finished a lane without telling drain waiters.
    state_changed_.notify_all();
    // The worker's locks are released by now. A replacement keeps the class at full strength,
    // so completions already queued on it still run.
    try {
        StartWorker(data_class);
    } catch (const std::exception& error) {
        MurreSetRaftTransportLastFailure("Raft completion worker replacement failed", error);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    (data_class ? live_data_workers_ : live_control_workers_)--;
}

void MurreRaftCompletionDispatcher::ReadyList::PushLocked(const std::shared_ptr<MurreRaftCompletionLane>& lane) {
    lane->ready_next = nullptr;
    if (tail) {
        tail->ready_next = lane;
    } else {
        head = lane;
    }
    tail = lane;
    lane->in_ready_list = true;
    length.store(length.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::shared_ptr<MurreRaftCompletionLane> MurreRaftCompletionDispatcher::ReadyList::PopLocked() {
    auto lane = std::move(head);
    head = std::move(lane->ready_next);
    if (!head) {
        tail = nullptr;
    }
    length.store(length.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    lane->in_ready_list = false;
    return lane;
}

void MurreRaftCompletionDispatcher::FinishRunLocked(const std::shared_ptr<MurreRaftCompletionLane>& lane,
                                                    ReadyList& ready) {
    lane->running = false;
    if (running_ == 0) {
        throw IOException("Raft completion active-lane accounting underflow");
    }
    running_--;
    DispatcherCounters().completion_active_lanes.store(running_, std::memory_order_relaxed);
    ReleaseOccupancyLocked(*lane);
    if (lane->queued > 0) {
        ready.PushLocked(lane);
    } else {
        RemoveIfIdleLocked(lane);
    }
}

namespace {

// How long the watching worker waits for work on an empty list before it sleeps: a completion
// dispatched meanwhile then costs the sender no wake-up.
constexpr auto kIdleWatch = std::chrono::microseconds(20);
// How long the class's runners may take no completion while lanes wait before a watcher joins
// them: one of them may be stuck in a long completion.
constexpr auto kStalledRunners = std::chrono::microseconds(20);
// Ready lanes per runner beyond which a watcher joins at once.
constexpr uint64_t kBacklogPerRunner = 32;
// Workers of a class that watch at a time; the others sleep. Every watcher reads the line that
// each take writes, so more of them slow the runners and the senders down.
constexpr unsigned kMaxWatchers = 2;

}  // namespace

MurreRaftCompletionDispatcher::Watched MurreRaftCompletionDispatcher::WatchForWork(ReadyList& ready) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    auto idle_until = now + kIdleWatch;
    uint64_t seen_taken = ready.taken.load(std::memory_order_relaxed);
    auto progress_at = now;
    // Per batch, the owner's last start seen and when it was first seen.
    uint64_t seen_started[kBatchesPerClass];
    Clock::time_point started_at[kBatchesPerClass];
    for (unsigned b = 0; b < kBatchesPerClass; b++) {
        seen_started[b] = ready.batches[b].started.load(std::memory_order_relaxed);
        started_at[b] = now;
    }
    auto claim_join = [&ready] {
        return !ready.joining.load(std::memory_order_relaxed) &&
               !ready.joining.exchange(true, std::memory_order_relaxed);
    };
    while (true) {
        for (int i = 0; i < 32; i++) {
            qm::CpuRelax();
        }
        now = Clock::now();
        uint64_t length = ready.length.load(std::memory_order_relaxed);
        if (length == 0 && ready.handed.load(std::memory_order_relaxed) != nullptr) {
            length = 1;
        }
        if (length == 0) {
            bool waiting = false;
            bool stalled = false;
            for (unsigned b = 0; b < kBatchesPerClass; b++) {
                auto& batch = ready.batches[b];
                uint64_t started = batch.started.load(std::memory_order_relaxed);
                uint64_t end = batch.end.load(std::memory_order_relaxed);
                if (started != seen_started[b]) {
                    seen_started[b] = started;
                    started_at[b] = now;
                }
                if (end > started) {
                    waiting = true;
                    stalled = stalled || now - started_at[b] >= kStalledRunners;
                }
            }
            if (!waiting) {
                if (now >= idle_until) {
                    return Watched::kIdle;
                }
                continue;
            }
            idle_until = now + kIdleWatch;
            if (stalled && claim_join()) {
                return Watched::kTakeBack;
            }
            continue;
        }
        idle_until = now + kIdleWatch;
        unsigned runners = ready.runners.load(std::memory_order_relaxed);
        bool join = runners == 0 || length > kBacklogPerRunner * runners;
        uint64_t taken = ready.taken.load(std::memory_order_relaxed);
        if (taken != seen_taken) {
            seen_taken = taken;
            progress_at = now;
        } else if (now - progress_at >= kStalledRunners) {
            join = true;
        }
        // One watcher joins at a time, so a new lane draws one worker and not every watcher.
        if (join && claim_join()) {
            return Watched::kJoin;
        }
    }
}

// Takes from the end of each batch backwards, so that what is taken back never lies before what
// its owner has started; the owner finds those entries taken back and skips them.
unsigned MurreRaftCompletionDispatcher::TakeBackLocked(ReadyList& ready, Batch& own) {
    Batch::Entry* taken[Batch::kCapacity];
    unsigned count = 0;
    for (auto& batch : ready.batches) {
        if (&batch == &own || !batch.in_use) {
            continue;
        }
        const uint64_t started = batch.started.load(std::memory_order_acquire);
        uint64_t end = batch.end.load(std::memory_order_relaxed);
        while (end > started && count < Batch::kCapacity) {
            auto& entry = batch.entries[end - 1 - batch.first];
            uint8_t claimed = Batch::kClaimed;
            if (!entry.state.compare_exchange_strong(claimed, Batch::kTakenBack, std::memory_order_acq_rel)) {
                break;
            }
            taken[count++] = &entry;
            end--;
        }
        batch.end.store(end, std::memory_order_relaxed);
    }
    // Lanes are independent, but the ones taken keep their batch order where they can.
    for (unsigned i = 0; i < count; i++) {
        auto& from = *taken[count - 1 - i];
        auto& to = own.entries[i];
        to.lane = std::move(from.lane);
        to.reservation = std::move(from.reservation);
        to.completion = std::move(from.completion);
        to.state.store(Batch::kClaimed, std::memory_order_relaxed);
    }
    return count;
}

bool MurreRaftCompletionDispatcher::FinishBatchLocked(Batch& batch, ReadyList& ready) {
    bool finished = false;
    for (unsigned i = 0; i < batch.count; i++) {
        auto& entry = batch.entries[i];
        if (entry.state.load(std::memory_order_relaxed) == Batch::kStarted) {
            auto lane = std::move(entry.lane);
            FinishRunLocked(lane, ready);
            finished = true;
        }
        entry.lane.reset();
    }
    batch.first += batch.count;
    batch.count = 0;
    batch.started.store(batch.first, std::memory_order_relaxed);
    batch.end.store(batch.first, std::memory_order_relaxed);
    return finished;
}

// A worker is a runner while completions keep coming, and otherwise a watcher of its class or
// asleep. Runners serve the ready list, several lanes per hold of the mutex when it is long; a
// watcher joins them when there are none, when they fall behind, or when they stop taking
// completions, and takes back what waits behind a runner's long completion. A stream of short
// completions is then served by few threads that rarely meet on the mutex, and a lane waits
// behind a long completion only briefly while a worker is free.
void MurreRaftCompletionDispatcher::WorkerPasses(bool data_class) {
    auto& ready = data_class ? data_ready_ : control_ready_;
    auto& work = data_class ? data_work_ : control_work_;
    auto& injected = data_class ? injected_data_failures_ : injected_control_failures_;
    // A worker without a batch of its own takes one completion at a time, so none waits for it.
    Batch unlisted;
    Batch* batch = &unlisted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& candidate : ready.batches) {
            if (!candidate.in_use) {
                candidate.in_use = true;
                batch = &candidate;
                break;
            }
        }
    }
    const unsigned capacity = batch == &unlisted ? 1 : Batch::kCapacity;
    bool runner = false;
    try {
        while (true) {
            bool drained = false;
            bool more_ready;
            bool wake_watcher;
            {
                auto lock = qm::LockAfterBriefSpin(mutex_);
                // What this worker ran is finished under the same hold that takes the next.
                drained = FinishBatchLocked(*batch, ready);
                // After a watch that ended on an empty list the worker sleeps.
                bool watched = false;
                unsigned taken_back = 0;
                while (true) {
                    TakeHandedLocked(ready);
                    unsigned runners = ready.runners.load(std::memory_order_relaxed);
                    if (ready.head && (runner || runners == 0 || watched ||
                                       ready.length.load(std::memory_order_relaxed) > kBacklogPerRunner * runners)) {
                        break;
                    }
                    if (runner) {
                        runner = false;
                        ready.runners.store(runners - 1, std::memory_order_relaxed);
                    }
                    if (drained) {
                        lock.unlock();
                        state_changed_.notify_all();
                        drained = false;
                        qm::RelockAfterBriefSpin(lock);
                        continue;
                    }
                    if (!watched && ready.watching.load(std::memory_order_relaxed) < kMaxWatchers) {
                        ready.watching.store(ready.watching.load(std::memory_order_relaxed) + 1,
                                             std::memory_order_relaxed);
                        lock.unlock();
                        Watched result = WatchForWork(ready);
                        qm::RelockAfterBriefSpin(lock);
                        // Before the stack is looked at again: a sender that still saw this
                        // watcher left its completion there.
                        ready.watching.store(ready.watching.load(std::memory_order_relaxed) - 1,
                                             std::memory_order_seq_cst);
                        if (result != Watched::kIdle) {
                            ready.joining.store(false, std::memory_order_relaxed);
                        }
                        if (result == Watched::kTakeBack && batch != &unlisted &&
                            (taken_back = TakeBackLocked(ready, *batch)) > 0) {
                            break;
                        }
                        TakeHandedLocked(ready);
                        watched = result == Watched::kIdle || ready.head != nullptr;
                        continue;
                    }
                    work.wait(lock);
                    watched = false;
                }
                // Never with completions taken back, which only this worker would run.
                unsigned pending = taken_back == 0 ? injected.load() : 0;
                while (pending > 0 && !injected.compare_exchange_weak(pending, pending - 1)) {
                }
                if (pending > 0) {
                    work.notify_one();
                    throw std::runtime_error("injected worker failure");
                }
                if (!runner) {
                    runner = true;
                    ready.runners.store(ready.runners.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                }
                unsigned count = taken_back;
                if (count == 0) {
                    // Several lanes per hold only when more wait than the other runners would take.
                    uint64_t length = ready.length.load(std::memory_order_relaxed);
                    uint64_t share = length / (ready.runners.load(std::memory_order_relaxed) + 1);
                    unsigned want = static_cast<unsigned>(std::clamp<uint64_t>(share, 1, capacity));
                    while (count < want && ready.head) {
                        auto lane = ready.PopLocked();
                        if (lane->queued == 0 || lane->running) {
                            throw IOException("Raft completion ready-lane accounting is inconsistent");
                        }
                        lane->running = true;
                        auto& entry = batch->entries[count++];
                        entry.reservation = lane->head;
                        lane->head = entry.reservation->next;
                        entry.reservation->next = nullptr;
                        if (!lane->head) {
                            lane->tail = nullptr;
                        }
                        lane->queued--;
                        entry.completion = std::move(entry.reservation->completion);
                        entry.state.store(Batch::kClaimed, std::memory_order_relaxed);
                        entry.lane = std::move(lane);
                        queued_total_--;
                        if (!data_class) {
                            queued_control_--;
                        }
                        running_++;
                    }
                    ready.taken.store(ready.taken.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
                    DispatcherCounters().completion_active_lanes.store(running_, std::memory_order_relaxed);
                    StoreQueueGaugesLocked();
                }
                batch->count = count;
                batch->started.store(batch->first, std::memory_order_relaxed);
                batch->end.store(batch->first + count, std::memory_order_relaxed);
                more_ready = ready.head != nullptr;
                wake_watcher = (more_ready || count > 1) && ready.watching.load(std::memory_order_relaxed) == 0;
            }
            // With lanes left, or completions waiting behind this worker's, and nobody watching, a
            // sleeper is woken to watch them.
            if (wake_watcher) {
                work.notify_one();
            }
            if (drained) {
                state_changed_.notify_all();
            }
            for (unsigned i = 0; i < batch->count; i++) {
                auto& entry = batch->entries[i];
                uint8_t claimed = Batch::kClaimed;
                if (!entry.state.compare_exchange_strong(claimed, Batch::kStarted, std::memory_order_acq_rel)) {
                    continue;  // taken back
                }
                batch->started.store(batch->first + i + 1, std::memory_order_relaxed);
                try {
                    entry.completion();
                } catch (const std::exception& error) {
                    MurreSetRaftTransportLastFailure("Raft-over-Murre completion callback failed", error);
                } catch (...) {
                    MurreSetRaftTransportLastFailure("Raft-over-Murre completion callback failed: unknown exception");
                }
                // Whatever the callable holds goes before the lock is taken again.
                entry.completion = nullptr;
                entry.reservation.reset();
            }
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (runner) {
            ready.runners.store(ready.runners.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        }
        // Nothing of it is left to take back; a replacement may use it.
        for (unsigned i = 0; i < batch->count; i++) {
            batch->entries[i].lane.reset();
        }
        batch->first += batch->count;
        batch->count = 0;
        batch->started.store(batch->first, std::memory_order_relaxed);
        batch->end.store(batch->first, std::memory_order_relaxed);
        batch->in_use = false;
        throw;
    }
}

MurreRaftCompletionHandle MurreReserveRaftCompletion(const std::string& key, bool data_class) {
    return MurreRaftCompletionDispatcherInstance().Reserve(key, data_class);
}

void MurreDispatchReservedRaftCompletion(const MurreRaftCompletionHandle& reservation,
                                         std::function<void()>& completion) {
    MurreRaftCompletionDispatcherInstance().Dispatch(reservation, completion);
}

void MurreAbandonRaftCompletionReservation(const MurreRaftCompletionHandle& reservation) {
    MurreRaftCompletionDispatcherInstance().Abandon(reservation);
}

std::string MurreRaftCompletionOverloadedError(const std::string& key, bool data_class) {
    std::vector<MurreRejectionDetail> details = {{"reason", "completion_dispatch_overloaded"},
                                                 {"lane", key},
                                                 {"traffic_class", data_class ? "data" : "control"}};
    return MurreFormatRejection(kForwardTransportFailedClass, details);
}

namespace {

// One thread, started on first use and never joined, that runs what a failed hand-over left.
class RaftCompletionFallback {
   public:
    RaftCompletionFallback() {
        std::thread([this] { Run(); }).detach();
    }

    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

   private:
    void Run() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task();
            } catch (const std::exception& error) {
                MurreSetRaftTransportLastFailure("Raft-over-Murre completion callback failed", error);
            } catch (...) {
                MurreSetRaftTransportLastFailure("Raft-over-Murre completion callback failed: unknown exception");
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

void MurreRunOnRaftCompletionFallback(std::function<void()> task) {
    static auto* fallback = new RaftCompletionFallback();
    fallback->Post(std::move(task));
}

void MurreDispatchRaftCompletionOrFallback(const MurreRaftCompletionHandle& reservation,
                                           std::function<void()> completion,
                                           std::function<void(const std::string&)> on_failed) {
    std::string failure;
    try {
        MurreDispatchReservedRaftCompletion(reservation, completion);
        return;
    } catch (const std::exception& error) {
        failure = ErrorData(error).RawMessage();
    } catch (...) {
        failure = "Raft completion dispatch failed: unknown exception";
    }
    // What the completion holds goes on the fallback thread too, never on the caller's.
    MurreRunOnRaftCompletionFallback(
        [on_failed = std::move(on_failed), failure, left = std::move(completion)]() mutable {
            left = nullptr;
            on_failed(failure);
        });
}

}  // namespace duckdb
