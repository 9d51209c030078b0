/*
 * Reserves a group's completion lane, dispatches a task that holds it, and returns once that task
 * reports through shared state that it has started. The hold itself may still be running when the
 * caller gets its answer.
 */
#include "extensions/murre/probes/raft/completion_stop_hold.hpp"

#include <chrono>
#include <memory>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/transport/raft_transport_probes.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"

namespace duckdb {

std::string ProbeMurreRaftCompletionStopHold(const std::string& group, std::uint64_t hold_ms) {
    if (group.empty() || hold_ms < 1 || hold_ms > 5000) {
        throw InvalidInputException("completion stop hold requires a group id and hold_ms in 1..5000");
    }
    auto state = std::make_shared<MurreRaftCompletionHoldState>();
    auto reservation = MurreReserveRaftCompletion(group, true);
    if (!reservation) throw IOException("completion stop hold could not reserve the addressed group lane");
    auto task = MurreRaftCompletionStopHoldTask(state, hold_ms);
    MurreDispatchReservedRaftCompletion(reservation, task);
    reservation.reset();
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate is tested under the mutex before the first wait, so a task that started before
    // the lock was taken is not missed, and a spurious wake-up does not end the wait.
    if (!state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state->started; })) {
        throw IOException("completion stop hold task did not start");
    }
    return "armed,group=" + group + ",hold_ms=" + std::to_string(hold_ms);
}

}  // namespace duckdb
