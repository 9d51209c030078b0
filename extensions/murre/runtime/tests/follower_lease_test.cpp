// Follower read leases: grant validation, the published credential, the responder-stamp echo,
// and the runtime's grant, revocation, request and lock-free read paths in virtual time.
#include <gtest/gtest.h>

#include <functional>

#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/runtime/tests/runtime_fixture.hpp"
#include "extensions/murre/testing/runtime/lease_scenario.hpp"

namespace duckdb {
namespace {

// Builds up from pure checks to whole runs: the validators are handed every clock reading as an
// argument, the publication is tested through its tokens, and then a runtime on a fake adapter and
// a virtual clock goes through the same rules end to end. The baseline grant, input and follower
// agree on leader, term, index and membership, so one edit is enough to provoke one refusal. Times
// are microseconds, on a wall clock and a steady clock that are checked against each other. The
// installed clock and the testing switches live outside the test objects, so a test that sets one
// also puts it back.
constexpr std::uint64_t kSteady = 5000000, kUnix = 1700000000000000ULL;

// Builds an echo as the responder would: incarnation in the top 16 bits, steady time in the low
// 48. The time is not masked, so it must stay below 2^48 or it would corrupt the incarnation.
std::uint64_t StampAt(std::uint64_t steady) {
    return (std::uint64_t{MurreFollowerReadLeaseIncarnation()} << 48) | steady;
}

// The positional fields are version, generation, term, committed index, membership config index,
// issue time and duration. Input() and Follower repeat term 3, index 10 and config 5, so change
// them together.
MurreFollowerReadLeaseGrant Grant() {
    return {2, 7, 3, 10, 5, kUnix, 100000};
}

// A state in which Grant() is valid: observed 1 ms after issue, with both clocks 1 ms further on
// since. The echo is 20 ms older than the observation, which would allow kSteady + 69000, so the
// given expiry of kSteady + 50000 lies within that bound.
MurreFollowerReadLeaseValidationInput Input() {
    MurreFollowerReadLeaseValidationInput i;
    i.leader_raft_id = 2;
    i.local_raft_id = 1;
    i.current_term = 3;
    i.current_leader_raft_id = 2;
    i.membership_config_index = 5;
    i.applied_index = 10;
    i.observed_unix_micros = kUnix + 1000;
    i.observed_steady_micros = kSteady;
    i.expiry_steady_micros = kSteady + 50000;
    i.now_unix_micros = kUnix + 2000;
    i.now_steady_micros = kSteady + 1000;
    i.leader_is_voter = i.local_is_voter = true;
    i.responder_echo = StampAt(kSteady - 20000);
    return i;
}

TEST(FollowerLease, ValidationRulesInOrder) {
    using G = MurreFollowerReadLeaseGrant;
    using I = MurreFollowerReadLeaseValidationInput;
    struct Case {
        std::function<void(G&, I&)> edit;
        const char* reason;
    };
    // Several rows break more than one rule and so pin which reason wins. A wall clock at kUnix +
    // 100000 has also drifted far from the steady clock, yet expiry is reported. An issue time of
    // UINT64_MAX - 99999 plus the 100000 duration wraps past the maximum, hence malformed. An
    // issue time of kUnix + 6001 is 5001 ahead of the observation, one more than is tolerated.
    const Case cases[] = {
        {[](G&, I&) {}, "follower_lease_valid"},
        {[](G& g, I&) { g = {}; }, "follower_lease_absent"},
        {[](G& g, I&) { g.generation = 0; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.version = 1; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.term = 0; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.committed_index = 0; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.issued_at_unix_micros = 0; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.duration_micros = 99999; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.duration_micros = 100001; }, "follower_lease_malformed"},
        {[](G& g, I& i) {
             // Version 0 with the other fields still set counts as malformed, not absent, and that
             // is found before the quarantine flag is considered.
             g.version = 0;
             i.quarantined = true;
         },
         "follower_lease_malformed"},
        {[](G&, I& i) {
             // With both flags up, quarantine is the reason reported.
             i.quarantined = true;
             i.quiesced = true;
         },
         "follower_lease_quarantined"},
        {[](G&, I& i) { i.quiesced = true; }, "follower_lease_quiesced"},
        {[](G&, I& i) { i.leader_raft_id = 0; }, "follower_lease_invalid_peer"},
        {[](G&, I& i) { i.local_raft_id = 2; }, "follower_lease_invalid_peer"},
        {[](G&, I& i) { i.leader_is_voter = false; }, "follower_lease_membership_changed"},
        {[](G&, I& i) { i.membership_config_index = 6; }, "follower_lease_membership_changed"},
        {[](G&, I& i) { i.current_term = 4; }, "follower_lease_term_changed"},
        {[](G&, I& i) { i.current_leader_raft_id = -1; }, "follower_lease_leader_changed"},
        {[](G&, I& i) { i.current_leader_raft_id = 3; }, "follower_lease_leader_changed"},
        {[](G& g, I&) { g.issued_at_unix_micros = UINT64_MAX - 99999; }, "follower_lease_malformed"},
        {[](G& g, I&) { g.issued_at_unix_micros = kUnix + 6001; }, "follower_lease_clock_skew"},
        {[](G&, I& i) { i.expiry_steady_micros = 0; }, "follower_lease_expired"},
        {[](G&, I& i) { i.now_steady_micros = i.expiry_steady_micros; }, "follower_lease_expired"},
        {[](G&, I& i) { i.now_unix_micros = kUnix + 100000; }, "follower_lease_expired"},
        {[](G&, I& i) { i.now_unix_micros = i.observed_unix_micros - 1; }, "follower_lease_clock_skew"},
        {[](G&, I& i) { i.now_unix_micros += 5001; }, "follower_lease_clock_skew"},
        {[](G&, I& i) { i.now_unix_micros += 5000; }, "follower_lease_valid"},
        {[](G&, I& i) { i.applied_index = 9; }, "follower_lease_applied_lag"},
    };
    // Each row starts from a fresh grant and input, so edits cannot pile up from one row to the
    // next.
    for (const auto& k : cases) {
        auto g = Grant();
        auto i = Input();
        k.edit(g, i);
        EXPECT_STREQ(MurreValidateFollowerReadLease(g, i).reason, k.reason);
    }
}

TEST(FollowerLease, TheEchoBoundsExpiryOnThisNodesClock) {
    const auto g = Grant();
    // At this observation the wall clock leaves 99000 of the 100000 duration, the looser limit
    // that the echo has to tighten.
    const std::uint64_t u = kUnix + 1000, s = kSteady;
    // Issued 5 ms ahead of this node's wall clock is still accepted; more is not.
    auto ahead = g;
    ahead.issued_at_unix_micros = u + 5000;
    EXPECT_NE(MurreFollowerReadLeaseLocalExpirySteadyMicros(ahead, u, s, StampAt(s - 1)), 0u);
    ahead.issued_at_unix_micros = u + 5001;
    EXPECT_EQ(MurreFollowerReadLeaseLocalExpirySteadyMicros(ahead, u, s, StampAt(s - 1)), 0u);
    // Observed exactly at the leader's expiry: the lease ends at once.
    EXPECT_EQ(MurreFollowerReadLeaseLocalExpirySteadyMicros(g, kUnix + 100000, s, StampAt(s - 1)), s);

    struct Case {
        std::uint64_t echo;
        std::uint64_t expiry;
        const char* what;
    };
    // An accepted echo ends the lease at echo + 89000: s - 1000 gives s + 88000. The 2 s old echo
    // yields a time already past, which differs from 0, the answer for an echo that cannot be
    // used. The cast to 16 bits lets the neighbouring incarnation wrap instead of overflowing the
    // shift.
    const Case cases[] = {
        {StampAt(s - 1000), s - 1000 + 89000, "a recent echo bounds the lease"},
        {StampAt(s - 50000), s - 50000 + 89000, "an older echo bounds it more"},
        {StampAt(s - 2000000), s - 2000000 + 89000, "an echo 2 s old gives a lease already over"},
        {StampAt(s), s + 89000, "an echo of the observing moment"},
        {StampAt(s + 1), 0, "an echo from the future"},
        {(std::uint64_t{static_cast<std::uint16_t>(MurreFollowerReadLeaseIncarnation() + 1)} << 48) | (s - 1000), 0,
         "another incarnation"},
        {0, 0, "no echo"},
    };
    for (const auto& k : cases) {
        // Zero means refusal and must not go through the minimum. The other rows are capped by the
        // 99000 left on the wall clock.
        const std::uint64_t want = k.expiry == 0 ? 0 : std::min(k.expiry, s + 99000);
        EXPECT_EQ(MurreFollowerReadLeaseLocalExpirySteadyMicros(g, u, s, k.echo), want) << k.what;
    }
    // The validator examines the echo itself, so a ready-made expiry in the input does not rescue
    // a grant whose echo is in the future or missing.
    auto i = Input();
    i.responder_echo = StampAt(kSteady + 1);
    EXPECT_STREQ(MurreValidateFollowerReadLease(g, i).reason, "follower_lease_clock_skew");
    i.responder_echo = 0;
    EXPECT_STREQ(MurreValidateFollowerReadLease(g, i).reason, "follower_lease_clock_skew");
    // The legacy form, kept for negative controls only, takes the wall-clock expiry alone.
    MurreSetFollowerReadLeaseLegacyExpiryForTesting(true);
    // With no echo at all, the old rule still grants the full 99000, and the input refused just
    // above becomes valid.
    EXPECT_EQ(MurreFollowerReadLeaseLocalExpirySteadyMicros(g, u, s, 0), s + 99000);
    EXPECT_STREQ(MurreValidateFollowerReadLease(g, i).reason, "follower_lease_valid");
    // The switch has to go back, or later tests in this process would run without the echo bound.
    MurreSetFollowerReadLeaseLegacyExpiryForTesting(false);
}

TEST(FollowerLease, StampCarriesThisIncarnationAndSteadyTime) {
    MurreVirtualLeaseClock clock(123456, kUnix);
    MurreSetLeaseClockForTesting(&clock);
    // The stamp reads the installed clock, so it is taken before the clock is removed. The clock
    // is a local object and must not stay installed after the test returns.
    const std::uint64_t stamp = MurreFollowerReadLeaseResponderStamp();
    MurreSetLeaseClockForTesting(nullptr);
    EXPECT_EQ(stamp >> 48, MurreFollowerReadLeaseIncarnation());
    // A nonzero incarnation keeps an echo of 0 from ever matching a real stamp, so 0 can stand for
    // no echo.
    EXPECT_NE(MurreFollowerReadLeaseIncarnation(), 0);
    EXPECT_EQ(stamp & ((std::uint64_t{1} << 48) - 1), 123456u);
    EXPECT_EQ(MurreFollowerReadLeaseEchoSteadyMicros(stamp, 200000), 123456u);
}

TEST(FollowerLease, PublishedCredentialRules) {
    const MurreFollowerReadLeaseCredential c{2, 7, 3, 5, 10, kUnix, kSteady, kUnix + 100000, kSteady + 80000};
    struct Case {
        // The edit receives the credential, the applied index, the wall time and the steady time,
        // in that order.
        std::function<void(MurreFollowerReadLeaseCredential&, std::uint64_t&, std::uint64_t&, std::uint64_t&)> edit;
        const char* reason;
    };
    // The steady expiry is exclusive: reaching kSteady + 80000 exactly is already too late. That
    // row also leaves the clocks 75 ms apart, so expiry is decided before skew.
    const Case cases[] = {
        {[](auto&, auto&, auto&, auto&) {}, "follower_lease_valid"},
        {[](auto& c, auto&, auto&, auto&) { c.term = 0; }, "follower_lease_absent"},
        {[](auto&, auto&, auto&, auto& ns) { ns = kSteady + 80000; }, "follower_lease_expired"},
        {[](auto&, auto&, auto& nu, auto&) { nu = kUnix + 100000; }, "follower_lease_expired"},
        {[](auto&, auto&, auto& nu, auto&) { nu = kUnix - 1; }, "follower_lease_clock_skew"},
        {[](auto&, auto&, auto& nu, auto&) { nu += 10001; }, "follower_lease_clock_skew"},
        {[](auto&, auto&, auto& nu, auto&) { nu -= 5001; }, "follower_lease_clock_skew"},
        {[](auto&, auto& a, auto&, auto&) { a = 9; }, "follower_lease_applied_lag"},
    };
    for (const auto& k : cases) {
        auto cc = c;
        // Both clocks stand 5 ms after the observation. Adding 10001 to the wall time alone makes
        // 15001 elapsed there against 5000 on the steady clock.
        std::uint64_t a = 10, nu = kUnix + 5000, ns = kSteady + 5000;
        k.edit(cc, a, nu, ns);
        EXPECT_STREQ(MurreValidatePublishedFollowerReadLease(cc, a, nu, ns).reason, k.reason);
    }
}

// A reader keeps the token from Read and asks StillValid after using the data. The token must fail
// after any withdrawal in between, even if an equal credential is back in place by then.
TEST(FollowerLease, PublicationWithdrawalOutlivesRepublication) {
    MurreFollowerReadLeaseCredentialPublication p;
    MurreFollowerReadLeaseCredential out;
    std::uint64_t g = 0;
    EXPECT_FALSE(p.Read(out, g));
    const MurreFollowerReadLeaseCredential c{2, 7, 3, 5, 10, kUnix, kSteady, kUnix + 100000, kSteady + 80000};
    p.Publish(c);
    ASSERT_TRUE(p.Read(out, g));
    EXPECT_EQ(out.committed_index, 10u);
    EXPECT_TRUE(p.StillValid(g));
    p.Invalidate();
    p.Publish(c);
    EXPECT_FALSE(p.StillValid(g));  // the same credential again does not revive the old token
    std::uint64_t g2 = 0;
    ASSERT_TRUE(p.Read(out, g2));
    // One withdrawal followed by one publication moves the token on by exactly 2, so the two reads
    // can be told apart although the credentials are equal.
    EXPECT_EQ(g2, g + 2);
    auto newer = c;
    newer.generation = 8;
    p.Publish(newer);
    EXPECT_TRUE(p.StillValid(g2));  // a newer grant leaves holders of the older one alone
}

// A follower (raft id 1) of leader 2 in virtual time.
struct Follower {
    // Declared before the group so that it is destroyed after it: the runtime reads this clock for
    // as long as it lives.
    MurreVirtualLeaseClock clock{kSteady, kUnix};
    runtime_test::Group g;
    Follower() {
        MurreSetLeaseClockForTesting(&clock);
        g.config.peers = {{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}};
        g.adapter->SetCommittedPeers(g.config.peers, 5);
        // Leader 2 in term 3, with config 5 above and commit index 10 below, mirrors Grant().
        // Without this match the observed grants would be refused for reasons the tests are not
        // about.
        g.adapter->SetLeader(2, 3);
        g.adapter->SetCommitIndex(10);
        g.Started();
        // This follower has applied through index 10, the index the grants below cover.
        MurreMultiRaftAppliedCommand c;
        c.log_index = 10;
        c.request_id = "seed";
        c.payload = "P seed 1";
        g.target->Apply(c);
    }
    ~Follower() {
        // The runtime is destroyed while the virtual clock is still installed, so its shutdown
        // does not switch to another time source.
        g.runtime.reset();
        MurreSetLeaseClockForTesting(nullptr);
    }
    MurreMultiRaftGroupRuntime& rt() { return *g.runtime; }
    // The issue time is always replaced by the current wall time, whatever the caller put there.
    // The echo is 1 ms old, so the lease ends 88 ms from now (-1000 + 89000), before the grant's
    // own 100 ms.
    void Observe(MurreFollowerReadLeaseGrant grant) {
        grant.issued_at_unix_micros = clock.UnixMicros();
        rt().ObserveFollowerReadLease(2, grant, StampAt(clock.SteadyMicros() - 1000));
    }
    // Follows the order of a real read: obtain a result, then revalidate its token. Disposition 1
    // means served locally, and both steps must succeed.
    bool Serve() {
        const auto r = rt().TryServeFollowerReadLeaseLockFree();
        return r.disposition == 1 && rt().RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r));
    }
};

TEST(FollowerLeaseRuntime, GrantServesUntilItsLocalExpiry) {
    Follower f;
    f.Observe(Grant());
    EXPECT_TRUE(f.Serve());
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::none);
    // At 87 ms the lease has 1 ms left. The next step lands exactly on the 88 ms expiry, which no
    // longer serves.
    f.clock.Advance(87000);
    EXPECT_TRUE(f.Serve());
    f.clock.Advance(1000);  // echo + 89 ms
    EXPECT_FALSE(f.Serve());
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::expired);
    const auto s = f.rt().Status();
    EXPECT_EQ(s.follower_read_lease_grants_received, 1u);
    // Only the two successful serves are counted; the refused attempt is not.
    EXPECT_EQ(s.follower_read_lease_local_serves, 2u);
    EXPECT_EQ(s.follower_read_lease_last_refusal, "follower_lease_expired");
}

TEST(FollowerLeaseRuntime, WallClockStepsBetweenObserveAndServe) {
    // Only the wall clock moves, so the step is the whole difference between the clocks: 5 ms is
    // tolerated, 10 ms either way is not. A new follower per step keeps the shifts from adding up.
    for (std::int64_t step : {-10000, 10000, 5000}) {
        Follower f;
        f.Observe(Grant());
        f.clock.StepUnix(step);
        EXPECT_EQ(f.Serve(), step == 5000) << step;
        if (step != 5000) {
            EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::clock_skew);
        }
    }
}

TEST(FollowerLeaseRuntime, IgnoredGrantsAndLockFreeRefusals) {
    Follower f;
    // Two wrong durations and a zero generation. The issue time of 1 has no effect, since Observe
    // overwrites it.
    for (auto bad :
         {MurreFollowerReadLeaseGrant{2, 7, 3, 10, 5, 1, 99999}, MurreFollowerReadLeaseGrant{2, 7, 3, 10, 5, 1, 100001},
          MurreFollowerReadLeaseGrant{2, 0, 3, 10, 5, 1, 100000}}) {
        f.Observe(bad);
        EXPECT_FALSE(f.Serve());
    }
    // A bad grant is dropped on arrival: it is not counted and nothing is published, so the read
    // path reports absent rather than malformed.
    EXPECT_EQ(f.rt().Status().follower_read_lease_grants_received, 0u);
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::absent);

    f.Observe(Grant());
    ASSERT_TRUE(f.Serve());
    // The lease itself is still good here; the state of the local data alone turns the read away.
    f.g.target->SetDegraded(true);
    auto r = f.rt().TryServeFollowerReadLeaseLockFree();
    EXPECT_EQ(r.disposition, 2);
    EXPECT_STREQ(r.label, "follower_lease_degraded");
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::degraded);
    f.g.target->SetDegraded(false);
    f.g.adapter->SetCommitIndex(9);  // the fence applied index is behind the lease
    EXPECT_FALSE(f.Serve());
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::applied_lag);
    f.g.adapter->SetCommitIndex(10);
    // A token taken before a withdrawal fails afterwards, even when the same grant comes back.
    r = f.rt().TryServeFollowerReadLeaseLockFree();
    ASSERT_EQ(r.disposition, 1);
    // Yielding withdraws the published credential even on a follower. Unlike a revocation, it does
    // not bar the generation, so observing the same grant again restores service for new tokens.
    f.rt().YieldLeadership();
    f.Observe(Grant());
    EXPECT_FALSE(f.rt().RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r)));
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::invalidated);
    EXPECT_TRUE(f.Serve());
    // Local data newer than the lease covers.
    f.g.adapter->SetAutoCommit(true);
    f.g.adapter->SetLeader(1, 3);
    // Each write is awaited, so the applied index is certainly beyond the 10 the grant covers.
    // Virtual time stands still meanwhile, so the lease cannot expire however long the writes
    // take.
    for (int i = 0; i < 11; ++i) f.rt().SubmitAndWait(runtime_test::Put("w" + std::to_string(i), "k", i), 1000);
    // The term stays 3, which leaves the newer local data as the reason for refusal.
    f.g.adapter->SetLeader(2, 3);
    EXPECT_FALSE(f.Serve());
    EXPECT_EQ(f.rt().LastFollowerLeaseRefusal(), MurreFollowerReadLeaseRefusalCode::applied_ahead);
}

TEST(FollowerLeaseRuntime, Revocations) {
    Follower f;
    auto g8 = Grant();
    g8.generation = 8;
    f.Observe(g8);
    ASSERT_TRUE(f.Serve());
    // The fields are version, generation, term and membership config index. A reply of version 0
    // means that nothing was revoked.
    const MurreFollowerReadLeaseRevocation older{2, 7, 3, 5};
    const auto empty = f.rt().RevokeFollowerReadLease(2, older);
    EXPECT_EQ(empty.version, 0u);  // a newer grant already replaced generation 7
    EXPECT_TRUE(f.Serve());
    // Each one spoils a single field: generation, version, term, then config index.
    for (auto bad : {MurreFollowerReadLeaseRevocation{2, 0, 3, 5}, MurreFollowerReadLeaseRevocation{1, 8, 3, 5},
                     MurreFollowerReadLeaseRevocation{2, 8, 4, 5}, MurreFollowerReadLeaseRevocation{2, 8, 3, 6}})
        EXPECT_EQ(f.rt().RevokeFollowerReadLease(2, bad).version, 0u);
    EXPECT_EQ(f.rt().RevokeFollowerReadLease(3, {2, 8, 3, 5}).version, 0u);  // not the leader
    const MurreFollowerReadLeaseRevocation r{2, 8, 3, 5};
    const auto ack = f.rt().RevokeFollowerReadLease(2, r);
    EXPECT_EQ(ack.version, 2u);
    EXPECT_EQ(ack.generation, 8u);
    EXPECT_FALSE(f.Serve());
    // A grant at or below the revoked generation is ignored; a new term is recorded.
    f.Observe(g8);
    // The revoked generation 8 stays barred, so a delayed copy of the grant cannot bring the lease
    // back. Generation 9 is accepted.
    EXPECT_FALSE(f.Serve());
    auto next = Grant();
    next.generation = 9;
    f.Observe(next);
    EXPECT_TRUE(f.Serve());
    f.g.adapter->SetLeader(2, 4);
    auto term4 = Grant();
    term4.term = 4;
    // Generations are compared only within a term: 1 is accepted in term 4 although 9 was reached
    // in term 3.
    term4.generation = 1;
    f.Observe(term4);
    EXPECT_TRUE(f.Serve());
}

// Peer n3 is a member without a vote. The leader may ask on behalf of another voter, but not for
// itself, a non-voter, an empty name or an unknown one.
TEST(FollowerLeaseRuntime, RequestsOnlyOnTheLeaderForAVoter) {
    runtime_test::Group g;
    g.config.peers = {
        {"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}, {"n3", "raft://n3", 3, true, 0}};
    g.adapter->SetCommittedPeers(g.config.peers, 5);
    g.adapter->SetLeader(1, 3);
    auto& rt = g.Started();
    EXPECT_TRUE(rt.RequestFollowerReadLease("n2"));
    EXPECT_FALSE(rt.RequestFollowerReadLease("n1"));
    EXPECT_FALSE(rt.RequestFollowerReadLease("n3"));
    EXPECT_FALSE(rt.RequestFollowerReadLease(""));
    EXPECT_FALSE(rt.RequestFollowerReadLease("n9"));
    g.adapter->SetLeader(2, 3);
    EXPECT_FALSE(rt.RequestFollowerReadLease("n2"));
    int demands = 0;
    // Counts recorded calls that begin with this name. Exactly one shows that the refused requests
    // never reached the adapter.
    for (const auto& call : g.adapter->Calls()) demands += call.rfind("lease_demand,", 0) == 0;
    EXPECT_EQ(demands, 1);
}

TEST(FollowerLeaseRuntime, LinearizableReads) {
    Follower f;
    f.Observe(Grant());
    auto r = f.rt().TryServeLinearizableRead();
    EXPECT_EQ(r.disposition, 1);
    EXPECT_STREQ(r.label, "valid-follower-lease");
    // Far beyond the 88 ms that the observed grant lasts, so the read must fall back.
    f.clock.Advance(200000);
    r = f.rt().TryServeLinearizableRead();
    EXPECT_EQ(r.disposition, 2);
    EXPECT_STREQ(r.label, "no-lease-fallback");
    const auto s = f.rt().Status();
    EXPECT_EQ(s.follower_read_lease_local_serves, 1u);
    EXPECT_EQ(s.follower_read_lease_fallbacks, 1u);
    // Repeated idle evaluations quiesce the group. The read is then not served locally, but it
    // does start the wake-up, as the gate state shows.
    for (int i = 0; i < 8; ++i) f.rt().EvaluateQuiesce(0);
    r = f.rt().TryServeLinearizableRead();
    EXPECT_STREQ(r.label, "quiesced-readindex-fallback");
    EXPECT_EQ(f.g.gate->State(), MurreQuiesceState::waking);
}

// The leader's wall clock 20 ms ahead and 40 ms each way: timed from the leader's clock the
// follower would serve past the leader's write fence.
TEST(FollowerLeaseRuntime, NoReadIsServedAfterTheLeadersFence) {
    const auto sound = MurreRunLeaseScenario({20000, 40000, false});
    // Without some served reads, the zero below would prove nothing.
    EXPECT_GT(sound.served, 0u);
    EXPECT_EQ(sound.served_after_fence, 0u);
    EXPECT_LE(sound.last_served_us, sound.fence_end_us);
    // A grant stamped 20 ms ahead and 40 ms on the way looks only 20 ms old on arrival. The limit
    // on issue times ahead of the local clock therefore does not catch it, and the wall clock
    // alone leaves 80 ms instead of 60.
    const auto legacy = MurreRunLeaseScenario({20000, 40000, true});
    EXPECT_GT(legacy.served_after_fence, 0u);  // the negative control shows the stale window
    // This grid checks only that no read is late. Some pairs, such as 20 ms ahead with no transit,
    // exceed the 5 ms tolerance, so a served read is not demanded.
    for (std::int64_t offset : {-5000, 0, 4000, 20000})
        for (std::uint64_t transit : {0, 1000, 10000, 40000})
            EXPECT_EQ(MurreRunLeaseScenario({offset, transit, false}).served_after_fence, 0u)
                << offset << "/" << transit;
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

// Takes one runtime through the states that decide a warm admission read. The steps build on each
// other, so their order matters.
TEST(WarmAdmission, LeaderLeaseFollowerLeaseAndRefusals) {
    runtime_test::Group g;
    auto& rt = g.Started();
    auto r = rt.TryServeWarmAdmissionReadLockFree();
    EXPECT_STREQ(r.label, "warm-admission-leader-lease-invalidated");  // no leader lease yet
    EXPECT_EQ(r.disposition, 2);
    g.adapter->SetLeaseProof({true, false, 1, true, 0});
    r = rt.TryServeWarmAdmissionReadLockFree();
    EXPECT_EQ(r.disposition, 1);
    EXPECT_STREQ(r.label, "valid-published-leader-lease");
    // The setter returns the previous value, hence false here and true when it is switched back.
    EXPECT_FALSE(MurreSetWarmAdmissionLeaderUnknownForTesting(true));
    EXPECT_STREQ(rt.TryServeWarmAdmissionReadLockFree().label, "warm-admission-leader-unknown");
    EXPECT_EQ(rt.PublishedWarmAdmissionLeaderId(), -1);
    // The read and the leader id query above each count as one observation.
    EXPECT_EQ(MurreWarmAdmissionLeaderUnknownObservationsForTesting(), 2u);
    EXPECT_TRUE(MurreSetWarmAdmissionLeaderUnknownForTesting(false));
    g.target->SetDegraded(true);
    EXPECT_STREQ(rt.TryServeWarmAdmissionReadLockFree().label, "warm-admission-read-unavailable");
    g.target->SetDegraded(false);
    for (int i = 0; i < 8; ++i) rt.EvaluateQuiesce(0);
    EXPECT_STREQ(rt.TryServeWarmAdmissionReadLockFree().label, "warm-admission-quiesced");
    g.adapter->SetLeader(2, 1);  // another node leads: the follower lease decides
    rt.EvaluateQuiesce(0);
    // The group is still quiesced from the loop above. Submitted work wakes it, so that the next
    // read gets as far as the follower lease, and no grant was ever observed.
    rt.Submit(runtime_test::Put("wake", "k", 1));
    rt.FlushAll();
    rt.EvaluateQuiesce(0);
    r = rt.TryServeWarmAdmissionReadLockFree();
    EXPECT_EQ(r.disposition, 2);
    EXPECT_STREQ(r.label, "follower-lease-unavailable");
    // A stopped runtime still answers the read with a refusal, under the same label as degraded
    // data.
    rt.Stop();
    EXPECT_STREQ(rt.TryServeWarmAdmissionReadLockFree().label, "warm-admission-read-unavailable");
}

}  // namespace
}  // namespace duckdb
