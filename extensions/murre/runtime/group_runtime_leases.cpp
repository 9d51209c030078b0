// The follower side of read leases inside a group runtime: recording grants, revocations,
// requests, the lock-free read check and the linearizable read decision.
#include <chrono>
#include <thread>

#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"

namespace duckdb {
namespace {

using LeaseRefusal = MurreFollowerReadLeaseRefusalCode;

// Screens a grant before the mutex is taken. The duration must equal the constant exactly, so a
// shorter grant is dropped just like a longer one, and a zero in any of the other tested fields
// counts as absent.
bool GrantUsable(std::uint64_t leader, const MurreFollowerReadLeaseGrant& g) {
    return g.version == 2 && g.generation && g.term && g.committed_index && g.issued_at_unix_micros && leader &&
           g.duration_micros == MURRE_FOLLOWER_LEASE_DURATION_MICROS;
}

// Zero and odd values are refused: 6 passes, 7 and 0 do not. A stable version alone does not prove
// that nothing changed, so the read checks also compare it with the version they started from.
bool StableVersion(std::uint64_t v) {
    return v != 0 && v % 2 == 0;
}

}  // namespace

// Judges the stored grant against the present term, leader, membership, quarantine state and
// clocks, then brings both the published credential and the read gate in line with the verdict.
// The caller holds runtime_mutex_. It runs when a grant is stored and before each follower read in
// TryServeLinearizableRead, so an expired lease is withdrawn at the next of these calls.
MurreFollowerReadLeaseValidation MurreMultiRaftGroupRuntime::RefreshFollowerReadLeaseLocked(std::uint64_t a) {
    if (!config_.read_gate || !config_.consensus) return {false, "follower_lease_runtime_unavailable"};
    auto& adapter = *config_.consensus;
    const auto index = adapter.CommittedPeerIndex();
    // Without a committed peer index, or with an id it does not hold, the pointer stays null and
    // the matching voter flag below becomes false.
    const MurreMultiRaftPeer* leader = index ? index->ByRaftId(lease_leader_raft_id_) : nullptr;
    const MurreMultiRaftPeer* local = index ? index->ByRaftId(config_.local_raft_id) : nullptr;
    MurreFollowerReadLeaseValidationInput in;
    in.leader_raft_id = lease_leader_raft_id_;
    in.local_raft_id = config_.local_raft_id;
    in.current_term = adapter.ConsensusStatus().term;
    in.current_leader_raft_id = adapter.LeaderId();
    in.membership_config_index = index ? index->membership_config_index : 0;
    in.applied_index = a;
    // These three values were saved when the grant arrived; only the two now values are fresh.
    // Taking new observation times here would hide how long the grant has been held.
    in.observed_unix_micros = lease_observed_unix_;
    in.observed_steady_micros = lease_observed_steady_;
    in.expiry_steady_micros = lease_expiry_steady_;
    in.now_unix_micros = MurreLeaseUnixMicros();
    in.now_steady_micros = MurreLeaseSteadyMicros();
    in.leader_is_voter = leader && !leader->learner;
    in.local_is_voter = local && !local->learner;
    in.quarantined = quarantine_.quarantined || adapter.ApplyQuarantineLatched();
    in.quiesced = config_.read_gate->State() == MurreQuiesceState::quiesced;
    in.responder_echo = lease_echo_;
    const auto v = MurreValidateFollowerReadLease(lease_grant_, in);
    const std::uint64_t committed = lease_grant_.committed_index;
    if (v.valid) {
        // The unix expiry is derived from the grant's own issue time plus its duration, while the
        // steady expiry was computed locally on arrival. The initializer order matters, because
        // swapped integers would still compile; TokenOf lists the same nine values in the same
        // order.
        credential_publication_.Publish(
            {lease_leader_raft_id_, lease_grant_.generation, lease_grant_.term, lease_grant_.membership_config_index,
             lease_grant_.committed_index, lease_observed_unix_, lease_observed_steady_,
             lease_grant_.issued_at_unix_micros + lease_grant_.duration_micros, lease_expiry_steady_});
    } else {
        WithdrawFollowerLeaseLocked();
    }
    Refuse(MurreFollowerReadLeaseRefusalForValidation(v));
    // The gate receives a committed index only together with a valid lease. Any other verdict
    // passes 0, so an old index cannot linger there.
    config_.read_gate->SetLease({false, v.valid, in.current_term, v.valid, v.valid ? committed : 0},
                                NextGateTimeLocked(0));
    return v;
}

// Stores the grant with the clock readings of its arrival, derives the local expiry from them and
// lets RefreshFollowerReadLeaseLocked decide whether it may be published. Storing a grant
// therefore does not yet mean that reads are served under it.
void MurreMultiRaftGroupRuntime::ObserveFollowerReadLease(std::uint64_t leader, const MurreFollowerReadLeaseGrant& g,
                                                          std::uint64_t echo) {
    if (!GrantUsable(leader, g)) return;
    Lock lk(runtime_mutex_);
    if (!running_) return;
    // A revocation covers its own generation and the lower ones of the same leader, term and
    // membership. After generation 7 is revoked, a late grant 5 or 7 is dropped and 8 is accepted;
    // without this a delayed message could revive a revoked lease.
    if (revoked_leader_raft_id_ == leader && revoked_term_ == g.term &&
        revoked_membership_config_index_ == g.membership_config_index && revoked_generation_ >= g.generation)
        return;
    // A grant of the same leader, term and membership renews the lease without a withdrawal in
    // between. If one of the three differs, the old lease is withdrawn before its fields are
    // overwritten.
    const bool continues = MurreFollowerReadLeaseIsZero(lease_grant_) || (lease_leader_raft_id_ == leader && lease_grant_.term == g.term &&
                                                     lease_grant_.membership_config_index == g.membership_config_index);
    if (!continues) WithdrawFollowerLeaseLocked();
    // Both clocks are read once and shared by the saved observation and the expiry computation, so
    // these agree with each other.
    const std::uint64_t steady = MurreLeaseSteadyMicros(), unix_now = MurreLeaseUnixMicros();
    lease_leader_raft_id_ = leader;
    lease_grant_ = g;
    lease_observed_steady_ = steady;
    lease_observed_unix_ = unix_now;
    lease_echo_ = echo;
    lease_expiry_steady_ = MurreFollowerReadLeaseLocalExpirySteadyMicros(g, unix_now, steady, echo);
    lease_grants_received_.fetch_add(1);
    // The higher of the two applied indexes is used, so one of them running behind does not lower
    // the value that is validated.
    RefreshFollowerReadLeaseLocked(
        std::max(applied_index_, config_.apply_target ? config_.apply_target->AppliedIndex() : 0));
    if (config_.read_gate) {
        // This follows the refresh, so the gate already holds the new lease when its state is read
        // for scheduling.
        NoteGateEventLocked(MurreWakeTrigger::lease_observed);
        ApplyQuiesceSchedulingLocked(config_.read_gate->State());
    }
}

// An empty acknowledgement means the revocation was not applied, and a filled one repeats its
// identity. A follower without a grant acknowledges too, since the recorded revocation stops a
// grant of that generation from being accepted later.
MurreFollowerReadLeaseRevocationAck MurreMultiRaftGroupRuntime::RevokeFollowerReadLease(
    std::uint64_t leader, const MurreFollowerReadLeaseRevocation& r) {
    if (r.version != 2 || !r.generation || !r.term || !r.membership_config_index || !leader) return {};
    Lock lk(runtime_mutex_);
    if (!running_ || !config_.consensus || quarantine_.quarantined || config_.consensus->ApplyQuarantineLatched())
        return {};
    auto& adapter = *config_.consensus;
    const auto index = adapter.CommittedPeerIndex();
    if (!index) return {};
    const std::int64_t current_leader = adapter.LeaderId();
    const MurreMultiRaftPeer* lp = index->ByRaftId(leader);
    const MurreMultiRaftPeer* me = index->ByRaftId(config_.local_raft_id);
    // The revocation must match the present membership, term and leader, and both ends must be
    // voters. The sign test comes before the cast because -1 would otherwise turn into a huge
    // unsigned id.
    if (index->membership_config_index != r.membership_config_index || adapter.ConsensusStatus().term != r.term ||
        current_leader < 0 || static_cast<std::uint64_t>(current_leader) != leader || !lp || !me || lp->learner ||
        me->learner)
        return {};
    const bool same = lease_leader_raft_id_ == leader && lease_grant_.term == r.term &&
                      lease_grant_.membership_config_index == r.membership_config_index;
    // A revocation of generation 7 that arrives while 8 is held leaves 8 in place and gets an
    // empty acknowledgement.
    if (same && lease_grant_.generation > r.generation) return {};
    // Within one leader, term and membership the recorded generation only rises: revoking 5 after
    // 7 keeps 7 and is still acknowledged. A different leader, term or membership replaces the
    // record.
    if (!(revoked_leader_raft_id_ == leader && revoked_term_ == r.term &&
          revoked_membership_config_index_ == r.membership_config_index && revoked_generation_ >= r.generation)) {
        revoked_leader_raft_id_ = leader;
        revoked_term_ = r.term;
        revoked_membership_config_index_ = r.membership_config_index;
        revoked_generation_ = r.generation;
    }
    // A held grant is withdrawn whatever its origin. One with the same identity has at most the
    // revoked generation here, and one with another identity does not fit the state checked above.
    // The withdrawal precedes the acknowledgement, so the reply is not returned while the lease is
    // still published.
    if (!MurreFollowerReadLeaseIsZero(lease_grant_)) {
        WithdrawFollowerLeaseLocked();
        if (config_.read_gate) config_.read_gate->SetLease({false, false, r.term, false, 0}, NextGateTimeLocked(0));
    }
    return {2, r.generation, r.term, r.membership_config_index};
}

// Runs on the leader and only notes the demand; true does not mean that a lease has been granted.
// Unknown nodes, learners and the local node are refused.
bool MurreMultiRaftGroupRuntime::RequestFollowerReadLease(const std::string& node_id) {
    Lock lk(runtime_mutex_);
    if (node_id.empty() || !config_.consensus || !config_.consensus->IsLeader()) return false;
    const auto index = config_.consensus->CommittedPeerIndex();
    const MurreMultiRaftPeer* p = index ? index->ByNodeId(node_id) : nullptr;
    if (!p || p->learner || p->raft_id == config_.local_raft_id) return false;
    config_.consensus->NoteLeaseDemand(p->raft_id);
    if (config_.read_gate) {
        NoteGateEventLocked(MurreWakeTrigger::read);
        ApplyQuiesceSchedulingLocked(config_.read_gate->State());
    }
    return true;
}

// Checks a follower read without runtime_mutex_. Since state can change between two loads, it
// takes the conditions once, validates the credential, and then takes the conditions again before
// it reports success. A null token means the currently published credential; otherwise the token's
// own copy is judged.
bool MurreMultiRaftGroupRuntime::ValidateFollowerReadLeaseLockFree(const MurreFollowerReadLeaseToken* t,
                                                                   MurreReadServeResult& r) {
    // Disposition 2 stands for refused and 1 for served. Setting the refusal first means that each
    // early return leaves a correct answer in the result.
    r.disposition = 2;
    r.label = "follower-lease-unavailable";
    auto refuse = [this](LeaseRefusal code) {
        Refuse(code);
        return false;
    };
    if (!lock_free_reads_enabled_.load(std::memory_order_acquire)) return refuse(LeaseRefusal::runtime_unavailable);
    if (quiesced_for_reads_.load(std::memory_order_acquire)) return refuse(LeaseRefusal::quiesced);
    auto* adapter = fence_consensus_.get();
    if (!adapter || adapter->ApplyQuarantineLatched()) return refuse(LeaseRefusal::quarantined);
    auto* target = config_.apply_target.get();
    if (!target || target->AuxiliaryCounterB() != 0) {
        r.label = "follower_lease_degraded";
        return refuse(LeaseRefusal::degraded);
    }
    // The version and the visible index come from one snapshot call. The version is kept for the
    // comparison at the end.
    const auto [v, visible] = target->ReadVisibilitySnapshotLockFree();
    if (!StableVersion(v)) return refuse(LeaseRefusal::invalidated);
    MurreFollowerReadLeaseCredential c;
    std::uint64_t g = 0;
    if (!t) {
        if (!credential_publication_.Read(c, g)) return refuse(LeaseRefusal::absent);
    } else {
        // A token is bound to the visibility version it was taken under. If that moves from 6 to
        // 8, the token is refused although 8 is stable as well.
        if (t->visibility_version != v || !t->credential.Complete() ||
            !credential_publication_.StillValid(t->credential_generation))
            return refuse(LeaseRefusal::invalidated);
        c = t->credential;
        // This generation counts publications and is what StillValid tests; the lease's own
        // generation is a separate field inside the credential.
        g = t->credential_generation;
    }
    // The credential reaches only to its committed index: with 100 committed, a visible index of
    // 100 passes and 101 is refused.
    if (visible > c.committed_index) return refuse(LeaseRefusal::applied_ahead);
    const std::uint64_t a = adapter->AppliedIndex();
    const auto pv = MurreValidatePublishedFollowerReadLease(c, a, MurreLeaseUnixMicros(), MurreLeaseSteadyMicros());
    if (!pv.valid) return refuse(MurreFollowerReadLeaseRefusalForValidation(pv));
    // Each of these could have flipped since its first check. Comparing with the first version
    // also catches a complete change in between, where both versions are even.
    if (!lock_free_reads_enabled_.load(std::memory_order_acquire) ||
        quiesced_for_reads_.load(std::memory_order_acquire) || adapter->ApplyQuarantineLatched() ||
        target->AuxiliaryCounterB() != 0 || !credential_publication_.StillValid(g) ||
        target->ReadVisibilitySnapshotLockFree().first != v)
        return refuse(LeaseRefusal::invalidated);
    Refuse(LeaseRefusal::none);
    r.disposition = 1;
    r.lease_served = true;
    r.read_index = a;
    // The result carries the whole credential, its publication generation and the visibility
    // version, which is what TokenOf needs to build a token for a later recheck.
    r.credential_generation = g;
    r.leader_raft_id = c.leader_raft_id;
    r.generation = c.generation;
    r.term = c.term;
    r.membership_config_index = c.membership_config_index;
    r.visibility_version = v;
    r.committed_index = c.committed_index;
    r.observed_unix_micros = c.observed_unix_micros;
    r.observed_steady_micros = c.observed_steady_micros;
    r.expiry_unix_micros = c.expiry_unix_micros;
    r.expiry_steady_micros = c.expiry_steady_micros;
    r.label = "valid-follower-lease";
    return true;
}

// The returned bool can be dropped because the result holds the outcome. No serve is counted here;
// RevalidateFollowerReadLeaseLockFree counts once a token passes.
MurreReadServeResult MurreMultiRaftGroupRuntime::TryServeFollowerReadLeaseLockFree() {
    MurreReadServeResult r;
    r.disposition = 2;
    ValidateFollowerReadLeaseLockFree(nullptr, r);
    return r;
}

MurreFollowerReadLeaseToken MurreMultiRaftGroupRuntime::TokenOf(const MurreReadServeResult& r) {
    MurreFollowerReadLeaseToken t;
    t.credential = {r.leader_raft_id,          r.generation,         r.term,
                    r.membership_config_index, r.committed_index,    r.observed_unix_micros,
                    r.observed_steady_micros,  r.expiry_unix_micros, r.expiry_steady_micros};
    t.credential_generation = r.credential_generation;
    t.visibility_version = r.visibility_version;
    return t;
}

// Tells a caller whether the credential and the visibility version of its token still hold, so
// data read since the token was taken can be kept or discarded. A malformed token returns false
// before a refusal is recorded, and only success raises the counters.
bool MurreMultiRaftGroupRuntime::RevalidateFollowerReadLeaseLockFree(const MurreFollowerReadLeaseToken& t) {
    if (!t.credential.Complete() || t.credential_generation == 0 || !StableVersion(t.visibility_version)) return false;
    MurreReadServeResult r;
    if (!ValidateFollowerReadLeaseLockFree(&t, r)) return false;
    lease_local_serves_.Add();
    lock_free_read_activity_.Add(std::memory_order_relaxed);
    return true;
}

// Blocks the calling thread, without holding runtime_mutex_, until the visible index is covered by
// the write fence. It first needs a stable version, because the index of an unstable snapshot is
// not used.
bool MurreMultiRaftGroupRuntime::FenceFollowerReadLeaseReadAcknowledgement() {
    auto adapter = fence_consensus_;
    auto target = config_.apply_target;
    if (!adapter || !target) return false;
    auto snap = target->ReadVisibilitySnapshotLockFree();
    for (int attempt = 0; !StableVersion(snap.first); ++attempt) {
        // With a sleep of at least 1 ms per attempt, 4000 attempts give up after no less than
        // about four seconds.
        if (attempt >= 4000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        snap = target->ReadVisibilitySnapshotLockFree();
    }
    // With a visible index of 0 there is nothing to wait for.
    if (snap.second == 0) return true;
    return adapter->WaitForWriteFence(snap.second);
}

// Decides under runtime_mutex_. The gate is first given the current lease, from consensus on a
// leader or through the refresh on a follower, and only then asked to serve; the reverse order
// would judge the read by an old lease.
MurreReadServeResult MurreMultiRaftGroupRuntime::TryServeLinearizableRead() {
    Lock lk(runtime_mutex_);
    MurreReadServeResult r;
    if (!running_ || !config_.read_gate) {
        r.label = "read-gate-unavailable";
        return r;
    }
    auto& gate = *config_.read_gate;
    // A quiesced gate is not asked to serve. The read is noted as a wake event and the label sends
    // the caller to the fallback.
    if (gate.State() == MurreQuiesceState::quiesced) {
        NoteGateEventLocked(MurreWakeTrigger::read);
        r.label = "quiesced-readindex-fallback";
        return r;
    }
    const std::uint64_t a = std::max(applied_index_, config_.apply_target ? config_.apply_target->AppliedIndex() : 0);
    const bool leader = config_.consensus && config_.consensus->IsLeader();
    if (leader) {
        const MurreGroupLease l = config_.consensus->LeaderReadLease();
        // On a change from term 4 to 5 the gate first gets an empty lease for 5, so nothing of
        // term 4 carries over into the new one.
        if (leader_lease_term_ != 0 && l.term != 0 && leader_lease_term_ != l.term)
            gate.SetLease({false, false, l.term, false, 0}, NextGateTimeLocked(0));
        // A zero term is not remembered, so the sequence 4, 0, 5 is still seen as a change from 4
        // to 5.
        if (l.term != 0) leader_lease_term_ = l.term;
        gate.SetLease(l, NextGateTimeLocked(0));
    } else {
        RefreshFollowerReadLeaseLocked(a);
    }
    r = gate.ServeRead(MurreReadMode::lease, a, NextGateTimeLocked(0));
    // Only follower reads are counted, as local serves or as fallbacks.
    if (!leader) {
        if (r.disposition == 1) {
            lease_local_serves_.Add();
        } else {
            lease_fallbacks_.fetch_add(1);
        }
    }
    return r;
}

std::int64_t MurreMultiRaftGroupRuntime::PublishedWarmAdmissionLeaderId() {
    if (runtime_test_hooks::ObserveWarmAdmissionLeaderUnknown()) return -1;
    return fence_consensus_ ? fence_consensus_->PublishedLeaderId() : -1;
}

// Answers without runtime_mutex_ on either role: a follower goes through the published lease
// credential, the leader through its own lease in consensus. The leader path repeats its
// conditions after the lease read, for the same reason as the follower check.
MurreReadServeResult MurreMultiRaftGroupRuntime::TryServeWarmAdmissionReadLockFree() {
    MurreReadServeResult r;
    auto answer = [&r](const char* label) {
        r.label = label;
        return r;
    };
    auto* adapter = fence_consensus_.get();
    auto* target = config_.apply_target.get();
    if (!lock_free_reads_enabled_.load(std::memory_order_acquire) || !adapter || adapter->ApplyQuarantineLatched() ||
        !target || target->AuxiliaryCounterB() != 0)
        return answer("warm-admission-read-unavailable");
    // The attempt counts as read activity even though it is not served.
    if (quiesced_for_reads_.load(std::memory_order_acquire)) {
        lock_free_read_activity_.Add(std::memory_order_relaxed);
        return answer("warm-admission-quiesced");
    }
    const std::uint64_t v = target->ReadVisibilitySnapshotLockFree().first;
    if (!StableVersion(v)) return answer("warm-admission-read-unavailable");
    const std::int64_t leader = PublishedWarmAdmissionLeaderId();
    // Both -1 and 0 mean that no leader is known, which also keeps negative values away from the
    // cast below.
    if (leader <= 0) return answer("warm-admission-leader-unknown");
    if (static_cast<std::uint64_t>(leader) != config_.local_raft_id) {
        MurreReadServeResult follower;
        ValidateFollowerReadLeaseLockFree(nullptr, follower);
        return follower;
    }
    const std::uint64_t a = adapter->AppliedIndex();
    const MurreReadServeResult x = adapter->ServeLeaderLeaseRead(a);
    const bool first = x.disposition == 1 && x.lease_served &&
                       lock_free_reads_enabled_.load(std::memory_order_acquire) &&
                       !quiesced_for_reads_.load(std::memory_order_acquire);
    // The lease answer stands only if the visibility version and the published leader are still
    // those seen before it was obtained.
    if (first && !adapter->ApplyQuarantineLatched() && target->AuxiliaryCounterB() == 0 &&
        target->ReadVisibilitySnapshotLockFree().first == v && PublishedWarmAdmissionLeaderId() == leader)
        return x;
    // Tells a group that quiesced during the check apart from other ways of losing the lease, and
    // records the read activity as the earlier quiesced branch does.
    if (!first && quiesced_for_reads_.load(std::memory_order_acquire)) {
        lock_free_read_activity_.Add(std::memory_order_relaxed);
        return answer("warm-admission-quiesced");
    }
    return answer("warm-admission-leader-lease-invalidated");
}

}  // namespace duckdb
