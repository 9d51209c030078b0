/*
 * Issues read leases to followers and holds the leader's writes back while such a lease may still
 * cover older data. A proof that this server leads with a fresh quorum is computed from the raft
 * server; grants are built on it, and a leader lease record can be published for readers that take
 * no lock. Granting notes an expiry and a log index per follower, and the write fence then waits
 * until the followers that lag behind the write have expired or acknowledged a revocation. The
 * holder table is guarded by the issuer's mutex, while an atomic fence deadline sums it up so that
 * a write with no lease out costs one load.
 */
#include "extensions/murre/runtime/adapter/lease_issuer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "extensions/murre/runtime/adapter/task_scheduler.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"

namespace duckdb {

namespace {

std::atomic<bool> g_legacy_leader_window{false};
std::atomic<bool> g_legacy_follower_grant{false};

// Saturates instead of wrapping: a wrapped deadline would be a small number and look long expired.
std::uint64_t SatAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Holder expiries, fences and the proof cache are timed by this clock, while leader lease proofs
// and records use MurreRaftCoreSteadyMicros. Compare a deadline with the clock it was made from.
std::uint64_t Now() {
    return MurreFollowerReadLeaseSteadyMicros();
}

// Moves the cell up to value and leaves it alone if it is already there or higher. A failed
// exchange reloads cur, so the loop also ends when another thread has raised the cell far enough.
void RaiseAtomic(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
    std::uint64_t cur = cell.load(std::memory_order_acquire);
    while (cur < value && !cell.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
    }
}

std::vector<std::int32_t> Voters(const nuraft::raft_server& server) {
    std::vector<nuraft::ptr<nuraft::srv_config>> all;
    server.get_srv_config_all(all);
    std::vector<std::int32_t> voters;
    for (const auto& s : all)
        if (s && !s->is_learner()) voters.push_back(s->get_id());
    return voters;
}

// The lease window of the older form: 2 x (lower - heartbeat / 2), at least one heartbeat.
std::uint64_t LegacyWindowMicros(const nuraft::raft_params& p) {
    // With a lower bound of 200 ms and a heartbeat of 100 ms, d is 200 - 50 = 150 and the window
    // 300000 microseconds. With both at 100 ms, d is 50, is lifted to the heartbeat of 100, and
    // the window is 200000.
    std::int64_t d = p.election_timeout_lower_bound_ms - p.heartbeat_interval_ms / 2;
    if (p.heartbeat_interval_ms > d) d = p.heartbeat_interval_ms;
    // Keeps d positive, so the cast to unsigned below cannot turn a negative setting into a huge
    // window.
    d = std::max<std::int64_t>(d, 1);
    return static_cast<std::uint64_t>(d) * 2000;
}

bool GrantComplete(const MurreFollowerReadLeaseGrant& g) {
    return g.version == 2 && g.term && g.committed_index && g.issued_at_unix_micros &&
           g.duration_micros == MURRE_FOLLOWER_LEASE_DURATION_MICROS;
}

}  // namespace

void MurreSetLeaseFaultSwitchesForTesting(const MurreLeaseFaultSwitches& s) {
    g_legacy_leader_window.store(s.legacy_leader_window);
    g_legacy_follower_grant.store(s.legacy_follower_grant);
    // Without an echo the follower can only time the grant by the leader's wall clock.
    MurreSetFollowerReadLeaseLegacyExpiryForTesting(s.legacy_follower_grant);
}

// The switches are two separate atomics, so a call that overlaps a change may see one new and one
// old value.
MurreLeaseFaultSwitches MurreLeaseFaultSwitchesInUse() {
    return {g_legacy_leader_window.load(), g_legacy_follower_grant.load()};
}

std::uint64_t MurreRaftCoreSteadyMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Uses the sequence protocol that MurreReadLeaderLeaseRecord relies on: the counter is odd while
// the words change and even again afterwards. The mutex keeps two writers apart, since their
// overlapping increments would make the counter even in the middle of a write. A zeroed record
// fails the generation check in MurreReadPublishedLeaderLease.
void MurreConsensusServerPublication::InvalidateLease() {
    std::lock_guard lock(lease_mutex);
    lease_sequence.fetch_add(1, std::memory_order_acq_rel);
    for (auto& w : lease_record) w.store(0, std::memory_order_release);
    lease_sequence.fetch_add(1, std::memory_order_release);
}

bool MurreServerLeads(const nuraft::raft_server& server) {
    return server.get_leader() == server.get_id() && server.is_leader();
}

// Returns a proof with leader unset if the server is null, does not lead, is not a voter, or has
// not yet applied the log up to where its leadership began. The term is read first and compared
// again at the end, so a change of term or leader during the computation clears the leader flag.
MurreLeaderLeaseProof MurreComputeLeaderLeaseProof(const nuraft::ptr<nuraft::raft_server>& server) {
    MurreLeaderLeaseProof proof;
    if (!server) return proof;
    proof.term = server->get_term();
    if (!MurreServerLeads(*server)) return proof;
    const std::uint64_t begun = server->get_index_at_becoming_leader();
    const std::uint64_t applied = server->get_sm_commit_idx();
    // Until the entry at which leadership began is applied, the state machine may lack entries
    // committed under earlier terms. An index of 0 skips this check.
    if (begun != 0 && applied < begun) return proof;
    const auto voters = Voters(*server);
    if (std::find(voters.begin(), voters.end(), server->get_id()) == voters.end()) return proof;
    const std::uint64_t now = MurreRaftCoreSteadyMicros();
    std::int64_t delta = 0;
    const bool shifted = MurreReadLeasePeerFreshnessDeltaForTesting(delta);
    if (MurreLeaseFaultSwitchesInUse().legacy_leader_window) {
        const std::uint64_t window = LegacyWindowMicros(server->get_current_params());
        std::vector<std::uint64_t> ages;
        for (const auto& info : server->get_peer_info_all()) {
            if (std::find(voters.begin(), voters.end(), info.id_) == voters.end()) continue;
            std::uint64_t age = info.last_succ_resp_us_;
            if (shifted) {
                // A negative shift as large as the window would give an age of zero or less, which
                // the range check below drops, so the age becomes 1. With a window of 300000 and a
                // delta of -100000 the age is 200000; a positive delta exceeds the window and
                // makes the peer count as stale.
                if (delta < 0 && static_cast<std::uint64_t>(-delta) >= window)
                    age = 1;
                else
                    age = static_cast<std::uint64_t>(static_cast<std::int64_t>(window) + delta);
            }
            if (age >= 1 && age <= window) ages.push_back(age);
        }
        proof.leader = server->get_term() == proof.term && MurreServerLeads(*server);
        const std::size_t f = voters.size();
        // Together with this server, f / 2 fresh peers form a majority: one peer of three voters,
        // two of five.
        if (ages.size() < f / 2) return proof;
        std::sort(ages.begin(), ages.end());
        // After sorting, this is the age of the oldest answer still needed for the majority. With
        // five voters and ages 10, 20 and 400 it is 20, so the lease ends at now + window - 20. A
        // single voter needs no peer and gets the full window.
        const std::uint64_t g = f == 1 ? 0 : ages[f / 2 - 1];
        proof.expiry = now + (window - g);
        proof.quorum_fresh = proof.leader;
        if (proof.leader) proof.commit_index = applied;
        return proof;
    }
    // No other leader can exist before the core's lease expiry.
    std::uint64_t expiry = server->leader_lease_expiry_us();
    if (shifted && expiry != 0 && voters.size() > 1) {
        // Test override: every peer's base is moved by the delta, then the quorum base is taken again.
        const auto& p = server->get_current_params();
        const std::uint64_t window =
            static_cast<std::uint64_t>(static_cast<double>(p.election_timeout_lower_bound_ms) * 1000.0 *
                                       (1 - 2 * nuraft::raft_server::clock_drift_bound)) -
            1000;
        std::vector<std::uint64_t> bases;
        for (const auto& info : server->get_peer_info_all()) {
            if (std::find(voters.begin(), voters.end(), info.id_) == voters.end()) continue;
            // A peer with no answer on record, or with an age larger than the clock value itself,
            // gets base 0 instead of letting the subtraction below wrap.
            if (info.last_succ_resp_us_ == 0 || info.last_succ_resp_us_ > now) {
                bases.push_back(0);
                continue;
            }
            // The base is the time of the peer's last answer moved back by delta: now 1000000, age
            // 20000 and delta 50000 give 930000. The clamp keeps a negative delta from placing an
            // answer in the future.
            std::int64_t base = static_cast<std::int64_t>(now - info.last_succ_resp_us_) - delta;
            base = std::clamp<std::int64_t>(base, 0, static_cast<std::int64_t>(now));
            bases.push_back(static_cast<std::uint64_t>(base));
        }
        const std::uint64_t base = nuraft::raft_server::lease_quorum_base(bases, now);
        // Taking the minimum means the override can shorten the core's lease but not extend it; a
        // quorum base of 0 means no lease.
        expiry = base ? std::min(expiry, base + window) : 0;
    }
    proof.leader = server->get_term() == proof.term && MurreServerLeads(*server);
    // The expiry is filled in even when leadership was lost meanwhile, so callers have to look at
    // leader or quorum_fresh and not at the expiry alone.
    proof.expiry = expiry;
    proof.quorum_fresh = proof.leader && expiry > now;
    if (proof.leader) proof.commit_index = applied;
    return proof;
}

// Reads the record without a lock. An odd counter means a write is under way, and a counter that
// changed means the words may come from two records; both use up one of the two attempts. After
// that it returns false rather than spin, and out is written only on success.
bool MurreReadLeaderLeaseRecord(const MurreConsensusServerPublication& publication, MurreLeaderLeaseRecord& out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t before = publication.lease_sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        MurreLeaderLeaseRecord r;
        // Acquire loads keep the second sequence read after the words.
        r.generation = publication.lease_record[0].load(std::memory_order_acquire);
        r.term = publication.lease_record[1].load(std::memory_order_acquire);
        r.commit_index = publication.lease_record[2].load(std::memory_order_acquire);
        r.membership_config_index = publication.lease_record[3].load(std::memory_order_acquire);
        r.expiry = publication.lease_record[4].load(std::memory_order_acquire);
        if (publication.lease_sequence.load(std::memory_order_acquire) != before) continue;
        if (!r.Valid()) return false;
        out = r;
        return true;
    }
    return false;
}

// A published record is not enough by itself, so it is compared with the live state before use:
// membership, expiry, server, generation, term, applied index and leadership. If a check fails,
// out keeps its old value.
bool MurreReadPublishedLeaderLease(const MurreConsensusServerPublication& publication, std::uint64_t generation,
                                   const MurreCommittedPeersPublication& peers, const nuraft::raft_server* server,
                                   MurreLeaderLeaseRecord& out) {
    MurreLeaderLeaseRecord r;
    if (!server || generation == 0 || !MurreReadLeaderLeaseRecord(publication, r)) return false;
    if (r.generation != generation) return false;
    if (r.membership_config_index != peers.config_log_index.load(std::memory_order_acquire)) return false;
    const std::uint64_t now = MurreRaftCoreSteadyMicros();
    if (now >= r.expiry) return false;
    // The server's address is compared as a number, without following it. A later server object
    // could get the same address, so the generation has to match as well.
    if (publication.published_server.load(std::memory_order_acquire) != reinterpret_cast<std::uintptr_t>(server) ||
        publication.server_generation.load(std::memory_order_acquire) != generation)
        return false;
    if (server->get_term() != r.term) return false;
    const std::uint64_t applied = server->get_sm_commit_idx();
    // The record promises data up to its commit index, so a state machine that has not reached it
    // must not serve under the record.
    if (applied < r.commit_index) return false;
    const std::uint64_t begun = server->get_index_at_becoming_leader();
    if (begun != 0 && begun > applied) return false;
    if (!MurreServerLeads(*server)) return false;
    // A transfer or a lost quorum ends the core's lease at once; the record must not outlive it.
    if (!MurreLeaseFaultSwitchesInUse().legacy_leader_window && now >= server->leader_lease_expiry_us()) return false;
    out = r;
    return true;
}

// The server and generation are checked under the lease mutex, which InvalidateLease also takes. A
// record computed for a server that has since been replaced is therefore refused instead of
// overwriting newer state.
bool MurrePublishLeaderLease(MurreConsensusServerPublication& publication, const MurreLeaderLeaseRecord& record,
                             std::uintptr_t server, std::uint64_t generation) {
    if (!record.Valid()) return false;
    std::lock_guard lock(publication.lease_mutex);
    if (server == 0 || generation == 0 || publication.published_server.load(std::memory_order_acquire) != server ||
        publication.server_generation.load(std::memory_order_acquire) != generation || record.generation != generation)
        return false;
    publication.lease_sequence.fetch_add(1, std::memory_order_acq_rel);
    // The word order is shared with MurreReadLeaderLeaseRecord: generation, term, commit index,
    // membership index, expiry. Change both together.
    publication.lease_record[0].store(record.generation, std::memory_order_release);
    publication.lease_record[1].store(record.term, std::memory_order_release);
    publication.lease_record[2].store(record.commit_index, std::memory_order_release);
    publication.lease_record[3].store(record.membership_config_index, std::memory_order_release);
    publication.lease_record[4].store(record.expiry, std::memory_order_release);
    publication.lease_sequence.fetch_add(1, std::memory_order_release);
    return true;
}

// True if this server leads and the follower answered within the legacy window and holds the log
// at least up to the last index read here. Ids above 2147483647 are refused because raft ids are
// signed 32-bit values; an id that is not among the peers gives false.
bool MurreFollowerCaughtUpForLease(const nuraft::ptr<nuraft::raft_server>& server, std::uint64_t raft_id) {
    if (!server || !MurreServerLeads(*server) || raft_id < 1 || raft_id > 2147483647ULL) return false;
    const std::uint64_t window = LegacyWindowMicros(server->get_current_params());
    const std::uint64_t last = server->get_last_log_idx();
    for (const auto& info : server->get_peer_info_all()) {
        if (static_cast<std::uint64_t>(info.id_) != raft_id) continue;
        const bool fresh = info.last_succ_resp_us_ >= 1 && info.last_succ_resp_us_ <= window;
        return fresh && info.last_log_idx_ >= last;
    }
    return false;
}

// ---- issuer

MurreFollowerReadLeaseCell MurreFollowerReadLeaseIssuerState::DemandCell(std::uint64_t raft_id) {
    if (raft_id == 0) return nullptr;
    std::lock_guard lock(mutex);
    // The lookup creates the holder on first use. RecordLease, ArmSafeWindow and granting use find
    // instead, so they fail for a follower that has no holder yet.
    auto& h = holders[raft_id];
    if (!h.demand_deadline) h.demand_deadline = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Ownership of the cell is shared, so a caller can go on using it after Prune has erased the
    // holder.
    return h.demand_deadline;
}

// Works like DemandCell. A holder without this cell cannot be revoked, because
// StartRevocationLocked has nowhere to announce the request.
MurreFollowerReadLeaseCell MurreFollowerReadLeaseIssuerState::RevocationCell(std::uint64_t raft_id) {
    if (raft_id == 0) return nullptr;
    std::lock_guard lock(mutex);
    auto& h = holders[raft_id];
    if (!h.published_revocation) h.published_revocation = std::make_shared<std::atomic<std::uint64_t>>(0);
    return h.published_revocation;
}

bool MurreFollowerReadLeaseIssuerState::RecordLease(std::uint64_t raft_id, std::uint64_t index,
                                                    std::uint64_t duration_micros) {
    const std::uint64_t now = Now();
    // A single call extends the lease by one second at most, which also bounds how long a write
    // can be held up by it.
    const std::uint64_t expiry = SatAdd(now, std::min<std::uint64_t>(duration_micros, 1000000));
    std::lock_guard lock(mutex);
    auto it = holders.find(raft_id);
    if (it == holders.end() || duration_micros == 0) return false;
    auto& h = it->second;
    // While the earlier lease still runs, the lower index is kept. If 10 is held and 15 comes in,
    // the index stays 10, so a write at 12 still waits for this follower.
    if (now < h.lease_expiry) index = std::min(index, h.lease_index);
    h.lease_index = index;
    // A shorter new lease must not cut off a longer one the follower may still be using.
    h.lease_expiry = std::max(h.lease_expiry, expiry);
    RaiseAtomic(fence_deadline, expiry);
    return true;
}

// Ends the holder's lease and any revocation; the caller holds the mutex. Generation and responder
// stamp are kept, so the next grant continues the numbering.
void MurreFollowerReadLeaseIssuerState::ClearHolderLocked(MurreFollowerLeaseHolder& h) {
    if (h.raised_demand && h.demand_deadline) {
        std::uint64_t expected = h.raised_demand;
        const std::uint64_t back = h.prior_demand > Now() ? h.prior_demand : 0;
        // Takes back the demand that StartRevocationLocked raised, but only if the cell still has
        // that value; a demand written since then stays. A prior demand that has run out is not
        // restored: prior 100, raised 500 and now 200 leave 0.
        h.demand_deadline->compare_exchange_strong(expected, back, std::memory_order_acq_rel);
    }
    h.lease_index = 0;
    h.lease_expiry = 0;
    h.active_revocation = {};
    h.raised_demand = 0;
    h.prior_demand = 0;
    h.revocation_acknowledged = false;
    if (h.published_revocation) h.published_revocation->store(0, std::memory_order_release);
}

// Returns true only when a new revocation begins, which WaitForWriteFence relies on to avoid
// looping. Generation, term and membership index must be non-zero; they are set when a grant is
// recorded, so a holder that has had none simply has to run out. The caller holds the mutex.
bool MurreFollowerReadLeaseIssuerState::StartRevocationLocked(MurreFollowerLeaseHolder& h) {
    if (h.active_revocation.version != 0 || !h.published_revocation || !h.generation || !h.term ||
        !h.membership_config_index)
        return false;
    h.active_revocation = {2, h.generation, h.term, h.membership_config_index};
    h.revocation_acknowledged = false;
    if (h.demand_deadline) {
        std::uint64_t old = h.demand_deadline->load(std::memory_order_acquire);
        // Demand is lifted to the end of the lease, and both values are remembered so that
        // ClearHolderLocked can undo it. There is one try: if the cell changes at the same moment,
        // the newer value stands.
        if (old < h.lease_expiry && h.demand_deadline->compare_exchange_strong(old, h.lease_expiry)) {
            h.raised_demand = h.lease_expiry;
            h.prior_demand = old;
        }
    }
    h.published_revocation->store(h.generation, std::memory_order_release);
    revocations_requested.fetch_add(1);
    return true;
}

// While the lease runs, returns the active revocation, starting one first if issue is set. Once
// the lease has run out there is nothing left to revoke, so the holder is cleared, the fence
// recomputed and waiting writers woken. An empty result means no revocation is pending.
MurreFollowerReadLeaseRevocation MurreFollowerReadLeaseIssuerState::RevocationFor(std::uint64_t raft_id, bool issue) {
    const std::uint64_t now = Now();
    std::lock_guard lock(mutex);
    auto it = holders.find(raft_id);
    if (it == holders.end()) return {};
    auto& h = it->second;
    if (now < h.lease_expiry) {
        if (issue && h.active_revocation.version == 0 && !StartRevocationLocked(h)) return {};
        const auto& r = h.active_revocation;
        if (r.generation && r.term && r.membership_config_index) return r;
        return {};
    }
    // Counts a revocation that ended because the lease ran out and not because the follower
    // answered.
    if (h.active_revocation.version != 0 && !h.revocation_acknowledged) revocation_expiry_fallbacks.fetch_add(1);
    ClearHolderLocked(h);
    RecomputeFenceDeadlineLocked();
    changed.notify_all();
    return {};
}

// The acknowledgement has to match the active revocation in all fields, so a late answer to an
// earlier one is refused. It only marks the holder: a waiting write clears it when woken, or it is
// cleared after expiry. A repeated match returns true but is counted once.
bool MurreFollowerReadLeaseIssuerState::AcknowledgeRevocation(std::uint64_t raft_id,
                                                              const MurreFollowerReadLeaseRevocationAck& ack) {
    if (ack.version != 2 || !ack.generation || !ack.term || !ack.membership_config_index) return false;
    std::lock_guard lock(mutex);
    auto it = holders.find(raft_id);
    if (it == holders.end()) return false;
    auto& h = it->second;
    const auto& r = h.active_revocation;
    if (r.version != ack.version || r.generation != ack.generation || r.term != ack.term ||
        r.membership_config_index != ack.membership_config_index)
        return false;
    if (!h.revocation_acknowledged) {
        h.revocation_acknowledged = true;
        revocations_acknowledged.fetch_add(1);
    }
    changed.notify_all();
    return true;
}

void MurreFollowerReadLeaseIssuerState::NoteResponderStamp(std::uint64_t raft_id, std::uint64_t stamp) {
    if (raft_id == 0 || stamp == 0) return;
    std::lock_guard lock(mutex);
    auto it = holders.find(raft_id);
    if (it == holders.end()) return;
    // A stamp of another incarnation starts over; within one, only newer stamps count.
    const auto incarnation = [](std::uint64_t s) { return s >> 48; };
    // The top 16 bits of a stamp name the incarnation. With (5 << 48) + 900 held, (5 << 48) + 800
    // is ignored as older, while (4 << 48) + 1 replaces it because its incarnation differs.
    auto& held = it->second.responder_stamp;
    if (held == 0 || incarnation(held) != incarnation(stamp) || stamp > held) held = stamp;
}

// Sets the deadline to the latest of the term grace, the grants in flight and the running leases.
// Unlike RaiseAtomic this can also lower it, so the mutex must be held for the holders and grants
// to stay still.
void MurreFollowerReadLeaseIssuerState::RecomputeFenceDeadlineLocked() {
    const std::uint64_t now = Now();
    const std::uint64_t grace = term_grace_until.load(std::memory_order_acquire);
    std::uint64_t deadline = grace > now ? grace : 0;
    if (!grants_in_flight.empty()) deadline = std::max(deadline, *grants_in_flight.rbegin());
    for (const auto& [id, h] : holders)
        if (h.lease_expiry > now) deadline = std::max(deadline, h.lease_expiry);
    fence_deadline.store(deadline, std::memory_order_release);
}

// Blocks until a write at this index cannot be contradicted by a follower reading under an older
// lease. With revoke_all, running leases are revoked whatever their index. It returns false if the
// mutex cannot be taken at the start.
bool MurreFollowerReadLeaseIssuerState::WaitForWriteFence(std::uint64_t index, bool revoke_all) {
    const std::uint64_t read = fence_deadline.load(std::memory_order_acquire);
    if (read == 0 && !revoke_all) return true;  // no lease out: one load
    const std::uint64_t start = Now();
    if (revoke_all || start < read) {
        write_fence_slow_path_count.fetch_add(1);
        std::unique_lock lock(mutex, std::defer_lock);
        try {
            lock.lock();
        } catch (...) {
            return false;
        }
        for (;;) {
            const std::uint64_t now = Now();
            std::uint64_t horizon = term_grace_until.load(std::memory_order_acquire);
            // Term grace and grants in flight belong to no holder that could be revoked, so they
            // hold back writes at any index. A grant in flight may end early, and its removal
            // notifies the waiters.
            bool must_wait = now < horizon;
            if (!grants_in_flight.empty()) {
                const std::uint64_t g = *grants_in_flight.rbegin();
                horizon = std::max(horizon, g);
                if (now < g) must_wait = true;
            }
            bool progress = false;
            for (auto& [id, h] : holders) {
                if (h.lease_expiry == 0) continue;
                if (now >= h.lease_expiry) {
                    if (h.active_revocation.version != 0 && !h.revocation_acknowledged)
                        revocation_expiry_fallbacks.fetch_add(1);
                    ClearHolderLocked(h);
                } else if (h.revocation_acknowledged) {
                    // An acknowledged revocation frees the write before the lease would have
                    // expired.
                    ClearHolderLocked(h);
                    progress = true;
                } else if (revoke_all || h.lease_index < index) {
                    // A lease at index 10 holds back a write at 12, while a lease at 12 or above
                    // does not. Revoking is an attempt to shorten the wait; if it cannot be
                    // started, the expiry bounds it.
                    horizon = std::max(horizon, h.lease_expiry);
                    if (StartRevocationLocked(h)) progress = true;
                    must_wait = true;
                }
            }
            RecomputeFenceDeadlineLocked();
            if (progress) {
                // The scheduler is called without the mutex. Holders and grants may change
                // meanwhile, so the loop starts over instead of using the values computed above.
                lock.unlock();
                if (auto s = scheduler.lock()) s->ExpediteHeartbeats();
                lock.lock();
                continue;
            }
            if (!must_wait || now >= horizon) break;
            // Waits until the latest relevant deadline at most. Acknowledgements, finished grants
            // and pruning wake it earlier, and a spurious wake-up does no harm because the
            // conditions are computed again.
            changed.wait_for(lock, std::chrono::microseconds(horizon - now));
        }
        lock.unlock();
        const std::uint64_t end = Now();
        if (end > start) {
            write_fence_wait_count.fetch_add(1);
            write_fence_wait_micros.fetch_add(end - start);
            // The deadline read on entry has not passed yet, or revoke_all was asked for, so the
            // cell is left as last recomputed.
            if (end < read || revoke_all) return true;
        } else {
            return true;
        }
    }
    std::uint64_t expected = read;
    // Resets the deadline so that later writes take the one-load path. The exchange succeeds only
    // if the cell still has the value read on entry; a deadline set by a newer lease stays.
    fence_deadline.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    return true;
}

// Like RecordLease, but it also raises the term grace, so writes at any index wait until the
// window ends and not just those above the lease index. The window is capped at one second, and a
// follower without a holder is refused.
bool MurreFollowerReadLeaseIssuerState::ArmSafeWindow(std::uint64_t raft_id, std::uint64_t index,
                                                      std::uint64_t micros) {
    if (micros == 0) return false;
    const std::uint64_t now = Now();
    const std::uint64_t until = SatAdd(now, std::min<std::uint64_t>(micros, 1000000));
    std::lock_guard lock(mutex);
    auto it = holders.find(raft_id);
    if (it == holders.end()) return false;
    auto& h = it->second;
    h.lease_index = now < h.lease_expiry ? std::min(h.lease_index, index) : index;
    h.lease_expiry = std::max(h.lease_expiry, until);
    RaiseAtomic(term_grace_until, until);
    RaiseAtomic(fence_deadline, until);
    return true;
}

// A null index removes every holder. The recomputed deadline then covers the remaining holders,
// the grace and the grants in flight, and waiters are woken to look again.
void MurreFollowerReadLeaseIssuerState::Prune(const MurreMultiRaftCommittedPeerIndex* index) {
    std::lock_guard lock(mutex);
    for (auto it = holders.begin(); it != holders.end();) {
        if (!index || !index->ByRaftId(it->first)) {
            // A removed peer's demand and revocation cells stop meaning anything.
            if (it->second.published_revocation) it->second.published_revocation->store(0);
            it = holders.erase(it);
        } else {
            ++it;
        }
    }
    RecomputeFenceDeadlineLocked();
    changed.notify_all();
}

void MurreFollowerReadLeaseIssuerState::RaiseTermGrace(std::uint64_t until) {
    // The grace is raised before the fence deadline. In the other order a write could see the
    // deadline, enter the slow path and find no grace to wait for.
    RaiseAtomic(term_grace_until, until);
    RaiseAtomic(fence_deadline, until);
}

void MurreFollowerReadLeaseIssuerState::BeginLeaderTermGrace() {
    std::lock_guard lock(mutex);
    // The holder table cannot tell which leases another leader handed out, so writes wait out one
    // full fence length when leadership begins.
    const std::uint64_t f = SatAdd(Now(), MURRE_LEASE_FENCE_MICROS);
    RaiseAtomic(leadership_fence, f);
    RaiseTermGrace(f);
    leader_term_grace_count.fetch_add(1);
}

// Holder counts are taken together under the mutex, but the counters are read one by one
// afterwards, so the totals may be slightly out of step with each other.
MurreFollowerReadLeaseIssuerStatus MurreFollowerReadLeaseIssuerState::Status() {
    MurreFollowerReadLeaseIssuerStatus s;
    const std::uint64_t now = Now();
    {
        std::lock_guard lock(mutex);
        s.holder_count = holders.size();
        for (const auto& [id, h] : holders) {
            if (h.demand_deadline && h.demand_deadline->load() >= now) ++s.active_demand_targets;
            if (h.active_revocation.version != 0) ++s.pending_revocations;
        }
    }
    s.grants_issued = grants_issued.load();
    s.leader_term_grace_count = leader_term_grace_count.load();
    s.write_fence_wait_count = write_fence_wait_count.load();
    s.write_fence_wait_micros = write_fence_wait_micros.load();
    s.write_fence_slow_path_count = write_fence_slow_path_count.load();
    s.grant_attempt_count = grant_attempt_count.load();
    s.proof_build_count = proof_build_count.load();
    s.proof_cache_hit_count = proof_cache_hit_count.load();
    s.revocations_requested = revocations_requested.load();
    s.revocations_acknowledged = revocations_acknowledged.load();
    s.revocation_expiry_fallbacks = revocation_expiry_fallbacks.load();
    return s;
}

// ---- grants

namespace {

// Returns an empty grant as soon as a condition fails. The proof comes from a short-lived cache
// where possible, and since a cached answer may be out of date, term and leadership are checked
// again on the live server before a grant is filled in.
MurreFollowerReadLeaseGrant BuildGrant(const MurreLeaseGrantContext& c, std::uint64_t raft_id) {
    auto& issuer = *c.issuer;
    const std::uintptr_t published = c.publication->published_server.load(std::memory_order_acquire);
    auto server = c.publication->server.load();
    auto index = c.peers->peer_index.load();
    // The server pointer and the published address are loaded separately, so a server swap in
    // between shows up as a mismatch and no grant is built.
    if (!published || !server || reinterpret_cast<std::uintptr_t>(server.get()) != published || !index) return {};
    const std::uint64_t config = index->membership_config_index;
    if (config == 0) return {};
    const std::uint64_t g = server->get_term();
    const std::uint64_t now = Now();
    bool leader = false, fresh = false;
    std::uint64_t proof_term = 0;
    bool have = false;
    {
        std::lock_guard lock(issuer.mutex);
        if (issuer.cached_valid && issuer.cached_valid_until >= now && issuer.cached_for_term == g &&
            issuer.cached_for_config == config) {
            leader = issuer.cached_leader;
            fresh = issuer.cached_quorum_fresh;
            proof_term = issuer.cached_term;
            have = true;
            issuer.proof_cache_hit_count.fetch_add(1);
        }
    }
    if (!have) {
        std::unique_lock refresh(issuer.refresh_mutex, std::try_to_lock);
        // Another thread is already refreshing the cache. This one computes its own proof without
        // storing it rather than wait.
        if (!refresh.owns_lock()) {
            const auto proof = MurreComputeLeaderLeaseProof(server);
            issuer.proof_build_count.fetch_add(1);
            leader = proof.leader;
            fresh = proof.quorum_fresh;
            proof_term = proof.term;
        } else {
            {
                std::lock_guard lock(issuer.mutex);
                // Looks again under the refresh lock, because the thread that held it before may
                // just have filled the cache.
                if (issuer.cached_valid && issuer.cached_valid_until >= now && issuer.cached_for_term == g &&
                    issuer.cached_for_config == config) {
                    leader = issuer.cached_leader;
                    fresh = issuer.cached_quorum_fresh;
                    proof_term = issuer.cached_term;
                    have = true;
                    issuer.proof_cache_hit_count.fetch_add(1);
                }
            }
            if (!have) {
                // The proof is computed without the issuer's mutex, so writes and acknowledgements
                // are not held up by it.
                const auto proof = MurreComputeLeaderLeaseProof(server);
                issuer.proof_build_count.fetch_add(1);
                leader = proof.leader;
                fresh = proof.quorum_fresh;
                proof_term = proof.term;
                std::lock_guard lock(issuer.mutex);
                issuer.cached_leader = proof.leader;
                issuer.cached_term = proof.term;
                issuer.cached_quorum_fresh = proof.quorum_fresh;
                issuer.cached_for_term = g;
                issuer.cached_for_config = config;
                // A good proof is reused for 1 ms and a bad one for 50 ms: at now = 5000000 it is
                // valid until 5001000 or 5050000. Leadership gained within those 50 ms in the same
                // term and configuration is noticed only afterwards.
                issuer.cached_valid_until = SatAdd(now, proof.leader && proof.quorum_fresh ? 1000 : 50000);
                issuer.cached_valid = true;
            }
        }
    }
    if (!leader || !fresh || server->get_term() != g || proof_term != g || !MurreServerLeads(*server)) return {};
    const std::uint64_t applied = server->get_sm_commit_idx();
    // Nothing applied yet, or not up to where this leadership began, means the committed index is
    // no sound basis for follower reads.
    if (applied == 0 || applied < server->get_index_at_becoming_leader()) return {};
    const MurreMultiRaftPeer* follower = index->ByRaftId(raft_id);
    const MurreMultiRaftPeer* self = index->ByRaftId(c.local_raft_id);
    if (!follower || !self || follower->learner || self->learner) return {};
    MurreFollowerReadLeaseGrant grant;
    grant.version = 2;
    grant.term = proof_term;
    grant.committed_index = applied;
    grant.membership_config_index = config;
    grant.issued_at_unix_micros = MurreFollowerReadLeaseUnixMicros();
    grant.duration_micros = MURRE_FOLLOWER_LEASE_DURATION_MICROS;
    return grant;
}

}  // namespace

// Works in three steps: it registers the fence under the mutex, builds the grant without it, and
// takes it again to record the result. Because state can change in the middle step, the conditions
// are checked once more before the grant is recorded. Followers without a live demand, or with a
// revocation under way, get an empty grant.
MurreFollowerReadLeaseGrant MurreGrantFollowerReadLease(const MurreLeaseGrantContext& c, std::uint64_t raft_id) {
    if (!c.issuer || !c.publication || !c.peers || raft_id == 0) return {};
    if (c.running && !c.running->load(std::memory_order_acquire)) return {};
    auto& issuer = *c.issuer;
    const bool legacy = MurreLeaseFaultSwitchesInUse().legacy_follower_grant;
    // Both clocks are read before the grant is built, so its lifetime and the fence count from the
    // earlier moment and building time does not extend them.
    const std::uint64_t issued_at = MurreFollowerReadLeaseUnixMicros();
    const std::uint64_t t0 = Now();
    const std::uint64_t fence = SatAdd(t0, MURRE_LEASE_FENCE_MICROS);
    std::uint64_t echo = 0;
    {
        std::lock_guard lock(issuer.mutex);
        if (issuer.membership_change_active.load(std::memory_order_acquire)) return {};
        auto it = issuer.holders.find(raft_id);
        if (it == issuer.holders.end()) return {};
        const auto& h = it->second;
        const std::uint64_t demand = h.demand_deadline ? h.demand_deadline->load(std::memory_order_acquire) : 0;
        if (demand == 0 || demand < t0 || h.active_revocation.version != 0) return {};
        // The grant starts no earlier than the newest stamp the follower sent: without one the
        // follower could not time it on its own clock.
        echo = h.responder_stamp;
        if (echo == 0 && !legacy) return {};
        // While it is built the grant's fence is in flight; once recorded, the follower's
        // expiry holds writes back. Raising the term grace here too would hold every write
        // for as long as followers keep asking.
        issuer.grants_in_flight.insert(fence);
        RaiseAtomic(issuer.fence_deadline, fence);
    }
    issuer.grant_attempt_count.fetch_add(1);
    // Used when building fails. Without it the abandoned fence would keep delaying writes, as the
    // in-flight set is not cleared by time.
    auto drop_fence = [&] {
        std::lock_guard lock(issuer.mutex);
        auto it = issuer.grants_in_flight.find(fence);
        if (it != issuer.grants_in_flight.end()) issuer.grants_in_flight.erase(it);
        issuer.RecomputeFenceDeadlineLocked();
        issuer.changed.notify_all();
    };
    MurreFollowerReadLeaseGrant grant;
    try {
        grant = BuildGrant(c, raft_id);
    } catch (...) {
        drop_fence();
        throw;
    }
    if (!GrantComplete(grant)) {
        drop_fence();
        return grant.version ? MurreFollowerReadLeaseGrant{} : grant;
    }
    const std::uint64_t t1 = Now();
    std::lock_guard lock(issuer.mutex);
    auto f = issuer.grants_in_flight.find(fence);
    // The in-flight fence goes away under the same lock hold that sets the holder's expiry below,
    // so a waiting write cannot slip in between the two.
    if (f != issuer.grants_in_flight.end()) issuer.grants_in_flight.erase(f);
    issuer.changed.notify_all();
    auto it = issuer.holders.find(raft_id);
    // Checks again what may have changed while the mutex was free: a membership change, a pruned
    // holder or a new revocation. A grant that took 100 ms or more to build is dropped as well.
    if (issuer.membership_change_active.load(std::memory_order_acquire) || t1 >= t0 + 100000 ||
        it == issuer.holders.end() || it->second.active_revocation.version != 0) {
        issuer.RecomputeFenceDeadlineLocked();
        return {};
    }
    auto& h = it->second;
    grant.issued_at_unix_micros = issued_at;
    // Generation 0 stands for no grant, so numbering starts at 1 and returns to 1 after the
    // maximum.
    grant.generation = (h.generation == 0 || h.generation == UINT64_MAX) ? 1 : h.generation + 1;
    grant.echo_stamp = legacy ? 0 : echo;
    h.generation = grant.generation;
    h.term = grant.term;
    h.membership_config_index = grant.membership_config_index;
    // Follows the rule of RecordLease: with an earlier lease still running, the lower index
    // counts, so writes keep waiting for reads under either grant.
    h.lease_index = h.lease_expiry > t1 ? std::min(h.lease_index, grant.committed_index) : grant.committed_index;
    // The leader's side runs until the fence computed from t0, and a later expiry already on
    // record is kept.
    h.lease_expiry = std::max(h.lease_expiry, fence);
    RaiseAtomic(issuer.fence_deadline, h.lease_expiry);
    issuer.RecomputeFenceDeadlineLocked();
    issuer.grants_issued.fetch_add(1);
    return grant;
}

}  // namespace duckdb
