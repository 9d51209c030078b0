#include "extensions/murre/probes/transport/raft_completion_dispatch_probe.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

namespace {

constexpr uint8_t kForwardTransportFailedClass = 9;
constexpr auto kWait = std::chrono::seconds(5);
constexpr uint64_t kDrainWaitMs = 5000;

std::atomic<uint64_t> probe_runs{0};

// Shared by the probe and every completion it dispatches; a completion may outlive a failed run.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    bool victim_started = false;
    bool victim_release = false;
    bool sibling_done = false;
    bool control_done = false;
    bool control_victim_started = false;
    bool control_victim_release = false;
    bool control_sibling_done = false;
    uint64_t victim_count = 0;
    uint64_t control_victim_count = 0;

    // Waits up to the probe's deadline; the condition is checked once more at the deadline.
    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, condition);
    }
    void Set(bool Rendezvous::*flag) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
};

using Shared = std::shared_ptr<Rendezvous>;

// The blocked head of a victim lane: says it started, then holds its worker until released.
std::function<void()> Blocker(Shared r, bool Rendezvous::*started, bool Rendezvous::*release,
                              uint64_t Rendezvous::*count) {
    return [r, started, release, count] {
        std::unique_lock<std::mutex> lock(r->mutex);
        r.get()->*started = true;
        r->changed.notify_all();
        r->changed.wait(lock, [&] { return r.get()->*release; });
        (r.get()->*count)++;
        r->changed.notify_all();
    };
}

// A completion queued behind the blocked head.
std::function<void()> Filler(Shared r, uint64_t Rendezvous::*count) {
    return [r, count] {
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            (r.get()->*count)++;
        }
        r->changed.notify_all();
    };
}

std::function<void()> Done(Shared r, bool Rendezvous::*flag) {
    return [r, flag] { r->Set(flag); };
}

[[noreturn]] void Fail(const char* what) {
    throw IOException(what);
}

void Dispatch(const MurreRaftCompletionHandle& reservation, std::function<void()> completion) {
    MurreDispatchReservedRaftCompletion(reservation, completion);
}

// Fills `key` behind its blocked head; false when a reservation was refused before the bound.
bool FillBehindHead(const std::string& key, bool data_class, const Shared& r, uint64_t Rendezvous::*count) {
    for (uint64_t i = 1; i < kMurreRaftCompletionMaxPerLane; i++) {
        auto reservation = MurreReserveRaftCompletion(key, data_class);
        if (!reservation) {
            return false;
        }
        Dispatch(reservation, Filler(r, count));
    }
    return true;
}

// True when a reservation past the bound was refused; one that was granted is given back.
bool RefusedPastTheBound(const std::string& key, bool data_class) {
    auto extra = MurreReserveRaftCompletion(key, data_class);
    if (extra) {
        MurreAbandonRaftCompletionReservation(extra);
        return false;
    }
    return true;
}

}  // namespace

std::string ProbeMurreRaftCompletionDispatch() {
    const std::string n = std::to_string(probe_runs.fetch_add(1, std::memory_order_relaxed) + 1);
    const std::string victim = "completion-probe-victim-" + n;
    const std::string sibling = "completion-probe-sibling-" + n;
    const std::string control = "completion-probe-control-" + n;
    const std::string control_victim = "completion-probe-control-victim-" + n;
    const std::string control_sibling = "completion-probe-control-sibling-" + n;

    auto& dispatcher = MurreRaftCompletionDispatcherInstance();
    auto& counters = GetMurreRaftTransportCounters();
    const uint64_t overflows = counters.completion_lane_overflow_rejections.load();
    const uint64_t backpressure = counters.completion_queue_backpressure_waits.load();

    auto r = std::make_shared<Rendezvous>();
    // Whatever fails, no blocked completion keeps its worker after the probe returns: both
    // releases are set, and on a failure (its reservations given back first, as the handles
    // below go before this) the probe waits for its lanes to drain before the error leaves.
    struct ReleaseOnExit {
        Shared r;
        MurreRaftCompletionDispatcher& dispatcher;
        std::vector<std::pair<std::string, bool>> lanes;
        ~ReleaseOnExit() {
            {
                std::lock_guard<std::mutex> lock(r->mutex);
                r->victim_release = true;
                r->control_victim_release = true;
            }
            r->changed.notify_all();
            if (std::uncaught_exceptions() == 0) return;
            for (const auto& [key, data_class] : lanes) dispatcher.WaitForLaneDrain(key, data_class, kDrainWaitMs);
        }
    } release_on_exit{
        r,
        dispatcher,
        {{victim, true}, {sibling, true}, {control, false}, {control_victim, false}, {control_sibling, false}}};

    auto head = MurreReserveRaftCompletion(victim, true);
    if (!head) {
        Fail("completion dispatch probe could not reserve the victim lane");
    }
    Dispatch(head, Blocker(r, &Rendezvous::victim_started, &Rendezvous::victim_release, &Rendezvous::victim_count));
    if (!r->WaitFor([&] { return r->victim_started; })) {
        Fail("completion dispatch probe victim callback did not start");
    }
    if (!FillBehindHead(victim, true, r, &Rendezvous::victim_count)) {
        Fail("completion dispatch probe victim lane filled before its configured bound");
    }
    if (!RefusedPastTheBound(victim, true)) {
        Fail("completion dispatch probe accepted a victim lane beyond its configured bound");
    }
    const std::string overloaded = MurreRaftCompletionOverloadedError(victim, true);
    auto rejection = MurreDecodeRejection(overloaded.data(), overloaded.size());
    if (!rejection.present || !rejection.retry_later || rejection.rejection_class != kForwardTransportFailedClass ||
        MurreFindRejectionDetail(rejection, "reason") != "completion_dispatch_overloaded") {
        Fail("completion dispatch overflow did not produce a named retryable outcome");
    }

    auto sibling_lane = MurreReserveRaftCompletion(sibling, true);
    auto control_lane = MurreReserveRaftCompletion(control, false);
    if (!sibling_lane || !control_lane) {
        MurreAbandonRaftCompletionReservation(sibling_lane);
        MurreAbandonRaftCompletionReservation(control_lane);
        Fail("completion dispatch probe could not reserve independent lanes");
    }
    Dispatch(sibling_lane, Done(r, &Rendezvous::sibling_done));
    Dispatch(control_lane, Done(r, &Rendezvous::control_done));
    if (!r->WaitFor([&] { return r->sibling_done && r->control_done; })) {
        Fail("victim completion saturation blocked a sibling or control lane");
    }
    r->Set(&Rendezvous::victim_release);
    if (!r->WaitFor([&] { return r->victim_count == kMurreRaftCompletionMaxPerLane; })) {
        Fail("completion dispatch victim lane did not drain");
    }

    auto control_head = MurreReserveRaftCompletion(control_victim, false);
    if (!control_head) {
        Fail("completion dispatch probe could not reserve the control victim lane");
    }
    Dispatch(control_head, Blocker(r, &Rendezvous::control_victim_started, &Rendezvous::control_victim_release,
                                   &Rendezvous::control_victim_count));
    if (!r->WaitFor([&] { return r->control_victim_started; })) {
        Fail("completion dispatch probe control victim callback did not start");
    }
    if (!FillBehindHead(control_victim, false, r, &Rendezvous::control_victim_count)) {
        Fail("completion dispatch probe control lane filled before its configured bound");
    }
    if (!RefusedPastTheBound(control_victim, false)) {
        Fail("completion dispatch probe accepted a control lane beyond its configured bound");
    }
    auto control_sibling_lane = MurreReserveRaftCompletion(control_sibling, false);
    if (!control_sibling_lane) {
        Fail("completion dispatch probe could not reserve a sibling control lane");
    }
    Dispatch(control_sibling_lane, Done(r, &Rendezvous::control_sibling_done));
    if (!r->WaitFor([&] { return r->control_sibling_done; })) {
        Fail("victim control completion blocked a sibling control group");
    }
    r->Set(&Rendezvous::control_victim_release);
    if (!r->WaitFor([&] { return r->control_victim_count == kMurreRaftCompletionMaxPerLane; })) {
        Fail("completion dispatch control victim lane did not drain");
    }

    head.reset();
    sibling_lane.reset();
    control_lane.reset();
    control_head.reset();
    control_sibling_lane.reset();
    const std::pair<const std::string*, bool> lanes[] = {
        {&victim, true}, {&sibling, true}, {&control, false}, {&control_victim, false}, {&control_sibling, false}};
    for (const auto& lane : lanes) {
        if (!dispatcher.WaitForLaneDrain(*lane.first, lane.second, kDrainWaitMs)) {
            Fail("completion dispatch probe lanes retained state after their callbacks drained");
        }
    }
    if (counters.completion_lane_overflow_rejections.load() != overflows + 2 ||
        counters.completion_queue_backpressure_waits.load() != backpressure) {
        Fail("completion dispatch probe metrics do not match nonblocking lane overflow");
    }
    return "ok,victim_overflow_retryable,sibling_progress,control_progress,control_group_isolation,drained";
}

}  // namespace duckdb
