/*
 * Tracks how long a group has been quiet and decides whether a read may be served under its lease.
 * Events and reads pass through the gate, which takes its lock and drives the machine; the machine
 * has no lock, so shared use has to go through the gate. Evaluate moves a quiet group towards
 * quiescing, FinishQuiesce and FinishWake confirm the steps that the owner completes, and Wake
 * turns the group back from any of the quiet states.
 */
#include "extensions/murre/runtime/quiesce.hpp"

#include <cstdlib>
#include <cstring>

namespace duckdb {

void MurreQuiesceMachine::Wake(MurreWakeTrigger trigger, std::uint64_t now) {
    switch (state) {
        // An idle group returns straight to active, but one that has begun to quiesce must pass
        // through waking until FinishWake. Only leaving quiesced raises wake_count; an interrupted
        // quiesce does not.
        case MurreQuiesceState::idle:
            state = MurreQuiesceState::active;
            break;
        case MurreQuiesceState::quiescing:
            state = MurreQuiesceState::waking;
            break;
        case MurreQuiesceState::quiesced:
            state = MurreQuiesceState::waking;
            ++wake_count;
            break;
        default:
            break;
    }
    last_activity = now;
    last_trigger = trigger;
}

bool MurreQuiesceMachine::TryLinearizableRead(std::uint64_t now) {
    Wake(MurreWakeTrigger::read, now);
    return !lease_valid;
}

void MurreQuiesceMachine::SetLeaseValid(bool valid, std::uint64_t now) {
    const bool was = lease_valid;
    lease_valid = valid;
    // Only the change from valid to invalid wakes the group, so repeating an invalid lease does
    // not keep it awake. lease_valid starts true, so a first invalid lease counts as a loss.
    if (was && !valid) Wake(MurreWakeTrigger::lease_lost, now);
}

MurreQuiesceState MurreQuiesceMachine::Evaluate(std::uint64_t now) {
    // An earlier time than the last event would wrap the unsigned subtraction and look like a huge
    // quiet period.
    if (now < last_activity) return state;
    const std::uint64_t quiet = now - last_activity;
    if (state == MurreQuiesceState::active) {
        if (quiet < idle_after) return state;
        state = MurreQuiesceState::idle;
    }
    if (state == MurreQuiesceState::idle) {
        // Both bounds count from the last activity. With the defaults 2 and 4 and activity at 10,
        // the group is idle at 12 and quiescing at 16; one late call can take both steps. The sum
        // saturates instead of wrapping to a small bound.
        const std::uint64_t bound = idle_after > UINT64_MAX - quiesce_after ? UINT64_MAX : idle_after + quiesce_after;
        if (quiet < bound) return state;
        state = MurreQuiesceState::quiescing;
    }
    return state;
}

void MurreQuiesceMachine::FinishQuiesce() {
    if (state == MurreQuiesceState::quiescing) state = MurreQuiesceState::quiesced;
}

void MurreQuiesceMachine::FinishWake(std::uint64_t now) {
    if (state == MurreQuiesceState::waking) {
        state = MurreQuiesceState::active;
        last_activity = now;
    }
}

void MurreGroupReadGate::SetLease(const MurreGroupLease& lease, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    lease_ = lease;
    machine_.SetLeaseValid((lease.leader || lease.follower) && lease.valid, now);
}

void MurreGroupReadGate::NoteEvent(MurreWakeTrigger trigger, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (trigger == MurreWakeTrigger::peer_failure)
        machine_.NotePeerFailure(now);
    else
        machine_.NoteActivity(trigger, now);
}

MurreQuiesceState MurreGroupReadGate::EvaluateQuiesce(std::uint64_t now, bool finish) {
    std::lock_guard lock(mutex_);
    MurreQuiesceState s = machine_.Evaluate(now);
    // Both steps run under one lock, so no event can slip in between quiescing and quiesced.
    if (s == MurreQuiesceState::quiescing && finish) {
        machine_.FinishQuiesce();
        s = machine_.state;
    }
    return s;
}

MurreQuiesceState MurreGroupReadGate::FinishWake(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    machine_.FinishWake(now);
    return machine_.state;
}

MurreReadServeResult MurreGroupReadGate::ServeRead(MurreReadMode mode, std::uint64_t read_index, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    MurreReadServeResult r;
    r.disposition = 2;
    r.read_index = read_index;
    if (mode == MurreReadMode::stale_local) {
        machine_.NoteActivity(MurreWakeTrigger::read, now);
        r.disposition = 0;
        r.label = "stale-local";
        ++stale_local_serve_count_;
        return r;
    }
    // Validity is recomputed for each lease read, because a follower lease also depends on the
    // read index: with min_read_index 50, a read at 49 falls back and one at 50 is served. The
    // result stays in the machine until the next read or SetLease.
    machine_.SetLeaseValid(
        (lease_.leader || lease_.follower) && lease_.valid && (!lease_.follower || read_index >= lease_.min_read_index),
        now);
    if (machine_.TryLinearizableRead(now)) {
        r.disposition = 2;
        r.label = "no-lease-fallback";
        ++fallback_count_;
    } else {
        r.disposition = 1;
        r.lease_served = true;
        r.label = lease_.follower ? "valid-follower-lease" : "valid-leader-lease";
        ++lease_serve_count_;
    }
    return r;
}

MurreQuiesceState MurreGroupReadGate::State() {
    std::lock_guard lock(mutex_);
    return machine_.state;
}
std::uint64_t MurreGroupReadGate::WakeCount() {
    std::lock_guard lock(mutex_);
    return machine_.wake_count;
}
std::uint64_t MurreGroupReadGate::LastActivity() {
    std::lock_guard lock(mutex_);
    return machine_.last_activity;
}
MurreGroupLease MurreGroupReadGate::Lease() {
    std::lock_guard lock(mutex_);
    return lease_;
}
std::uint64_t MurreGroupReadGate::LeaseServeCount() {
    std::lock_guard lock(mutex_);
    return lease_serve_count_;
}
std::uint64_t MurreGroupReadGate::FallbackCount() {
    std::lock_guard lock(mutex_);
    return fallback_count_;
}
std::uint64_t MurreGroupReadGate::StaleLocalServeCount() {
    std::lock_guard lock(mutex_);
    return stale_local_serve_count_;
}

bool MurreUnsafeHeartbeatPauseEnabled() {
    const char* v = std::getenv("MURRE_MULTIRAFT_ENABLE_UNSAFE_HEARTBEAT_PAUSE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace duckdb
