/*
 * Decides whether a follower may serve reads under a lease granted by the leader, and publishes
 * the accepted lease to concurrent readers. A stamp from this process's steady clock comes back as
 * an echo and bounds how long a grant can last here, independently of the wall clocks. The
 * computed expiry feeds the full validation of a grant; a shorter check covers the credential
 * readers hold. That credential is shared through atomics guarded by a sequence counter, while a
 * separate generation counter tells readers that a lease they already read was withdrawn.
 */
#include "extensions/murre/runtime/follower_lease.hpp"

#include <random>

#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"

namespace duckdb {
namespace {

// Ties the window to the drift bound at compile time: changing the duration or the bound without
// the window breaks the build. Purely as an illustration, a duration of 1,000,000 and a bound of
// 0.1 would require 800,000 - 1,000 = 799,000.
static_assert(MURRE_FOLLOWER_LEASE_ECHO_WINDOW_MICROS ==
                  static_cast<std::uint64_t>(MURRE_FOLLOWER_LEASE_DURATION_MICROS *
                                             (1.0 - 2 * nuraft::raft_server::clock_drift_bound)) -
                      1000,
              "the echo window follows the drift bound");

constexpr std::uint64_t kMax = UINT64_MAX;
// Keeps 48 bits of a microsecond clock, which repeat after roughly 8.9 years.
constexpr std::uint64_t kLow48 = (std::uint64_t{1} << 48) - 1;
std::atomic<bool> g_legacy{false};

// Zero is drawn again so that a stamp carrying this value in its top bits can never be 0, which
// the echo check takes as no stamp.
std::uint16_t DrawIncarnation() {
    std::random_device rd;
    std::uint16_t v = 0;
    while (v == 0) v = static_cast<std::uint16_t>(rd());
    return v;
}

MurreFollowerReadLeaseValidation Invalid(const char* reason) {
    return {false, reason};
}

std::uint64_t AbsDiff(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

const char* MurreFollowerReadLeaseRefusalName(MurreFollowerReadLeaseRefusalCode code) {
    switch (code) {
        case MurreFollowerReadLeaseRefusalCode::none:
            return "";
        case MurreFollowerReadLeaseRefusalCode::runtime_unavailable:
            return "follower_lease_runtime_unavailable";
        case MurreFollowerReadLeaseRefusalCode::quiesced:
            return "follower_lease_quiesced";
        case MurreFollowerReadLeaseRefusalCode::quarantined:
            return "follower_lease_quarantined";
        case MurreFollowerReadLeaseRefusalCode::degraded:
            return "follower_lease_degraded";
        case MurreFollowerReadLeaseRefusalCode::absent:
            return "follower_lease_absent";
        case MurreFollowerReadLeaseRefusalCode::expired:
            return "follower_lease_expired";
        case MurreFollowerReadLeaseRefusalCode::clock_skew:
            return "follower_lease_clock_skew";
        case MurreFollowerReadLeaseRefusalCode::applied_lag:
            return "follower_lease_applied_lag";
        case MurreFollowerReadLeaseRefusalCode::applied_ahead:
            return "follower_lease_applied_ahead";
        default:
            return "follower_lease_invalidated";
    }
}

// Matches on the exact reason text, so the strings here and in the validators must stay identical.
// A reason not listed, such as follower_lease_term_changed, becomes `invalidated`.
MurreFollowerReadLeaseRefusalCode MurreFollowerReadLeaseRefusalForValidation(
    const MurreFollowerReadLeaseValidation& v) {
    using C = MurreFollowerReadLeaseRefusalCode;
    if (v.valid) return C::none;
    const std::string_view r = v.reason;
    if (r == "follower_lease_expired") return C::expired;
    if (r == "follower_lease_clock_skew") return C::clock_skew;
    if (r == "follower_lease_applied_lag") return C::applied_lag;
    if (r == "follower_lease_applied_ahead") return C::applied_ahead;
    if (r == "follower_lease_absent") return C::absent;
    return C::invalidated;
}

std::uint64_t MurreFollowerReadLeaseUnixMicros() {
    return MurreLeaseUnixMicros();
}

std::uint16_t MurreFollowerReadLeaseIncarnation() {
    // Drawn once, on first use, and then constant for the life of the process; the initialisation
    // of a local static is thread-safe.
    static const std::uint16_t incarnation = DrawIncarnation();
    return incarnation;
}

std::uint64_t MurreFollowerReadLeaseResponderStamp() {
    return (std::uint64_t{MurreFollowerReadLeaseIncarnation()} << 48) | (MurreLeaseSteadyMicros() & kLow48);
}

// Recovers the full steady time at which an echoed stamp was made, or 0 if it is missing or
// carries another incarnation. The modulo handles a wrap of the low bits: a stamp at 2^48 - 50
// read when the low bits are at 100 has an age of 150.
std::uint64_t MurreFollowerReadLeaseEchoSteadyMicros(std::uint64_t echo, std::uint64_t now_steady) {
    if (echo == 0 || (echo >> 48) != MurreFollowerReadLeaseIncarnation()) return 0;
    // Ages are taken modulo 2^48; half the range and more reads as the future.
    const std::uint64_t age = ((now_steady & kLow48) - (echo & kLow48)) & kLow48;
    // A stamp 10 microseconds ahead yields an age of 2^48 - 10 and is refused by the first test.
    // The second refuses an age greater than the clock's own reading, which would make the
    // subtraction below wrap.
    if (age >= (std::uint64_t{1} << 47) || age > now_steady) return 0;
    const std::uint64_t at = now_steady - age;
    return at == 0 ? 0 : at;
}

void MurreSetFollowerReadLeaseLegacyExpiryForTesting(bool legacy) {
    g_legacy.store(legacy);
}
bool MurreFollowerReadLeaseLegacyExpiry() {
    return g_legacy.load();
}

// Returns the steady-clock time at which the grant ends on this node, or 0 for a grant that gives
// no lease; validation treats 0 as expired. `u` and `s` are the wall and steady readings taken
// when the grant was observed.
std::uint64_t MurreFollowerReadLeaseLocalExpirySteadyMicros(const MurreFollowerReadLeaseGrant& g, std::uint64_t u,
                                                            std::uint64_t s, std::uint64_t echo) {
    const std::uint64_t issued = g.issued_at_unix_micros;
    if (g.version != 2 || !g.generation || !g.term || !g.committed_index || !issued ||
        g.duration_micros != MURRE_FOLLOWER_LEASE_DURATION_MICROS || !u || !s)
        return 0;
    // Rules out wrap-around in the two sums compared next.
    if (u > kMax - MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS || issued > kMax - MURRE_FOLLOWER_LEASE_DURATION_MICROS)
        return 0;
    if (issued > u + MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS || issued + MURRE_FOLLOWER_LEASE_DURATION_MICROS < u)
        return 0;
    // If the duration has just run out, `left` is 0 and the expiry equals `s`, which validation
    // already counts as expired.
    const std::uint64_t left = issued + MURRE_FOLLOWER_LEASE_DURATION_MICROS - u;
    const std::uint64_t wall_form = s > kMax - left ? kMax : s + left;
    if (MurreFollowerReadLeaseLegacyExpiry()) return wall_form;
    const std::uint64_t echo_at = MurreFollowerReadLeaseEchoSteadyMicros(echo, s);
    if (echo_at == 0) return 0;
    // The earlier bound wins. As an illustration with a duration of 1,000,000 and a window of
    // 799,000: issued 5,000,000, `u` 5,300,000 and `s` 70,000,000 give a wall form of 70,700,000;
    // an echo from 69,900,000 gives 70,699,000, which is returned.
    return std::min(wall_form, echo_at + MURRE_FOLLOWER_LEASE_ECHO_WINDOW_MICROS);
}

// The first failing test names the reason, so the order matters to whoever reads it: identity and
// membership come before timing, and the applied index comes last.
MurreFollowerReadLeaseValidation MurreValidateFollowerReadLease(const MurreFollowerReadLeaseGrant& g,
                                                                const MurreFollowerReadLeaseValidationInput& i) {
    if (g.generation == 0) return Invalid(MurreFollowerReadLeaseIsZero(g) ? "follower_lease_absent" : "follower_lease_malformed");
    if (g.version != 2 || !g.term || !g.committed_index || !g.issued_at_unix_micros ||
        g.duration_micros != MURRE_FOLLOWER_LEASE_DURATION_MICROS)
        return Invalid("follower_lease_malformed");
    if (i.quarantined) return Invalid("follower_lease_quarantined");
    if (i.quiesced) return Invalid("follower_lease_quiesced");
    if (!i.leader_raft_id || !i.local_raft_id || i.leader_raft_id == i.local_raft_id)
        return Invalid("follower_lease_invalid_peer");
    if (!(i.leader_is_voter && i.local_is_voter && g.membership_config_index == i.membership_config_index))
        return Invalid("follower_lease_membership_changed");
    if (g.term != i.current_term) return Invalid("follower_lease_term_changed");
    // The sign is tested before the cast, since a negative id would otherwise turn into a huge
    // unsigned one.
    if (i.current_leader_raft_id < 0 || static_cast<std::uint64_t>(i.current_leader_raft_id) != i.leader_raft_id)
        return Invalid("follower_lease_leader_changed");
    const std::uint64_t issued = g.issued_at_unix_micros;
    if (issued > kMax - MURRE_FOLLOWER_LEASE_DURATION_MICROS) return Invalid("follower_lease_malformed");
    if (i.observed_unix_micros <= kMax - MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS &&
        issued > i.observed_unix_micros + MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS)
        return Invalid("follower_lease_clock_skew");
    // Without a stamp of this process that is not from the future nothing bounds the grant's
    // start on this node's clock.
    if (!MurreFollowerReadLeaseLegacyExpiry() &&
        MurreFollowerReadLeaseEchoSteadyMicros(i.responder_echo, i.observed_steady_micros) == 0)
        return Invalid("follower_lease_clock_skew");
    // Either clock can end the lease. The wall-clock sum cannot wrap because an oversized issue
    // time was refused above.
    if (i.expiry_steady_micros == 0 || i.now_steady_micros >= i.expiry_steady_micros ||
        i.now_unix_micros >= issued + MURRE_FOLLOWER_LEASE_DURATION_MICROS)
        return Invalid("follower_lease_expired");
    // Both clocks must have moved forward, and by nearly the same amount, since the grant was
    // observed. If the wall clock advanced 500 and the steady clock 200, the difference of 300 is
    // held against the tolerance. Testing for backward steps first keeps the subtractions from
    // wrapping.
    if (i.now_unix_micros < i.observed_unix_micros || i.now_steady_micros < i.observed_steady_micros ||
        AbsDiff(i.now_unix_micros - i.observed_unix_micros, i.now_steady_micros - i.observed_steady_micros) >
            MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS)
        return Invalid("follower_lease_clock_skew");
    // Until this node has applied everything the grant counts as committed, a local read could
    // miss a committed write.
    if (i.applied_index < g.committed_index) return Invalid("follower_lease_applied_lag");
    return {true, "follower_lease_valid"};
}

// The shorter check, using the applied index `a`, wall time `nu` and steady time `ns`. It does not
// compare term, leader or membership.
MurreFollowerReadLeaseValidation MurreValidatePublishedFollowerReadLease(const MurreFollowerReadLeaseCredential& c,
                                                                         std::uint64_t a, std::uint64_t nu,
                                                                         std::uint64_t ns) {
    if (!c.Complete()) return Invalid("follower_lease_absent");
    if (ns >= c.expiry_steady_micros || nu >= c.expiry_unix_micros) return Invalid("follower_lease_expired");
    if (nu < c.observed_unix_micros || ns < c.observed_steady_micros ||
        AbsDiff(nu - c.observed_unix_micros, ns - c.observed_steady_micros) >
            MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS)
        return Invalid("follower_lease_clock_skew");
    if (a < c.committed_index) return Invalid("follower_lease_applied_lag");
    return {true, "follower_lease_valid"};
}

// The word order has to match the positional initialisation in Read. Relaxed stores suffice
// because the callers' sequence updates and fences supply the ordering.
void MurreFollowerReadLeaseCredentialPublication::Store(const MurreFollowerReadLeaseCredential& c) {
    const std::uint64_t w[9] = {c.leader_raft_id,          c.generation,         c.term,
                                c.membership_config_index, c.committed_index,    c.observed_unix_micros,
                                c.observed_steady_micros,  c.expiry_unix_micros, c.expiry_steady_micros};
    for (int k = 0; k < 9; ++k) words_[k].store(w[k], std::memory_order_relaxed);
}

// The sequence is odd while the words change and even once they are complete. Writers must be
// serialised by the caller: two overlapping ones would make it even in mid-write. The generation
// stays as it is, so replacing a credential does not withdraw the one read before.
void MurreFollowerReadLeaseCredentialPublication::Publish(const MurreFollowerReadLeaseCredential& c) {
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    Store(c);
    sequence_.fetch_add(1, std::memory_order_release);
}

void MurreFollowerReadLeaseCredentialPublication::Invalidate() {
    // Going odd before the words are cleared makes StillValid fail at once for earlier readers.
    // The final increment leaves a new even value, for example 4, then 5, then 6, so an old
    // generation never matches again short of a full wrap of the counter.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    Store({});
    sequence_.fetch_add(1, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
}

bool MurreFollowerReadLeaseCredentialPublication::Read(MurreFollowerReadLeaseCredential& out,
                                                       std::uint64_t& generation) const {
    // Tries twice and then reports failure instead of spinning, so a reader is never held up by a
    // writer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t g1 = generation_.load(std::memory_order_acquire);
        if (g1 == 0 || g1 % 2 != 0) continue;
        const std::uint64_t s1 = sequence_.load(std::memory_order_acquire);
        if (s1 % 2 != 0) continue;
        std::uint64_t w[9];
        for (int k = 0; k < 9; ++k) w[k] = words_[k].load(std::memory_order_relaxed);
        // Keeps the word loads ahead of the second look at the counters. If the sequence was 8
        // before and is 10 now, the words may be a mixture of two credentials and are dropped.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) != s1 || generation_.load(std::memory_order_relaxed) != g1)
            continue;
        out = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]};
        generation = g1;
        return out.Complete();
    }
    out = {};
    generation = 0;
    return false;
}

// Lets a reader confirm, after using a credential, that no invalidation began since Read returned
// this generation. Zero and odd values are never valid.
bool MurreFollowerReadLeaseCredentialPublication::StillValid(std::uint64_t generation) const {
    return generation != 0 && generation % 2 == 0 && generation == generation_.load(std::memory_order_acquire);
}

}  // namespace duckdb
