#pragma once
// How recently a group was used: active, idle, quiescing, quiesced, waking. The read gate wraps
// the machine with a lock, the group's lease and the read counters, and decides how a read is
// served.
#include <cstdint>
#include <mutex>
#include <string>

#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

enum class MurreQuiesceState : std::uint8_t { active = 0, idle = 1, quiescing = 2, quiesced = 3, waking = 4 };

enum class MurreWakeTrigger : std::uint8_t {
    write = 0,
    read = 1,
    lease_observed = 2,
    configuration_change = 3,
    lease_lost = 5,
    peer_failure = 6,
};

// No clock and no lock of its own; event time only has to grow.
struct MurreQuiesceMachine {
    MurreQuiesceState state = MurreQuiesceState::active;
    bool lease_valid = true;
    std::uint64_t idle_after = 2;
    std::uint64_t quiesce_after = 4;
    std::uint64_t last_activity = 0;
    std::uint64_t wake_count = 0;
    MurreWakeTrigger last_trigger = MurreWakeTrigger::write;

    void NoteActivity(MurreWakeTrigger trigger, std::uint64_t now) { Wake(trigger, now); }
    // True when the read must use a read index.
    bool TryLinearizableRead(std::uint64_t now);
    void NotePeerFailure(std::uint64_t now) { Wake(MurreWakeTrigger::peer_failure, now); }
    void SetLeaseValid(bool valid, std::uint64_t now);
    MurreQuiesceState Evaluate(std::uint64_t now);
    void FinishQuiesce();
    void FinishWake(std::uint64_t now);

   private:
    void Wake(MurreWakeTrigger trigger, std::uint64_t now);
};

enum class MurreReadMode : std::uint8_t { stale_local = 0, lease = 1 };

class MurreGroupReadGate {
   public:
    explicit MurreGroupReadGate(std::string group = {}) : group_(std::move(group)) {}

    void SetLease(const MurreGroupLease& lease, std::uint64_t now);
    void NoteEvent(MurreWakeTrigger trigger, std::uint64_t now);
    MurreQuiesceState EvaluateQuiesce(std::uint64_t now, bool finish);
    MurreQuiesceState FinishWake(std::uint64_t now);
    MurreReadServeResult ServeRead(MurreReadMode mode, std::uint64_t read_index, std::uint64_t now);
    MurreQuiesceState State();
    std::uint64_t WakeCount();
    std::uint64_t LastActivity();
    MurreGroupLease Lease();
    std::uint64_t LeaseServeCount();
    std::uint64_t FallbackCount();
    std::uint64_t StaleLocalServeCount();
    const std::string& Group() const { return group_; }

   private:
    const std::string group_;
    std::mutex mutex_;
    MurreQuiesceMachine machine_;
    MurreGroupLease lease_;
    std::uint64_t lease_serve_count_ = 0;
    std::uint64_t fallback_count_ = 0;
    std::uint64_t stale_local_serve_count_ = 0;
};

// Exactly "1" pauses the heartbeats of a quiesced group.
bool MurreUnsafeHeartbeatPauseEnabled();

}  // namespace duckdb
