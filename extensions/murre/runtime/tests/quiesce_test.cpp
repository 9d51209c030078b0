// The quiesce machine, the read gate, the runtime's evaluation and hibernation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/runtime/tests/runtime_fixture.hpp"

namespace duckdb {
namespace {

using runtime_test::Group;
using runtime_test::Put;
using Q = MurreQuiesceState;

TEST(Quiesce, MachineTransitions) {
    MurreQuiesceMachine m;
    m.NoteActivity(MurreWakeTrigger::write, 10);
    const std::pair<std::uint64_t, Q> steps[] = {{11, Q::active}, {12, Q::idle},      {15, Q::idle},
                                                 {9, Q::idle},    {16, Q::quiescing}, {100, Q::quiescing}};
    for (auto [now, want] : steps) EXPECT_EQ(m.Evaluate(now), want) << now;
    m.NoteActivity(MurreWakeTrigger::read, 101);  // quiescing wakes without counting a wake
    EXPECT_EQ(m.state, Q::waking);
    EXPECT_EQ(m.wake_count, 0u);
    m.FinishWake(102);
    EXPECT_EQ(m.state, Q::active);
    EXPECT_EQ(m.last_activity, 102u);
    EXPECT_EQ(m.Evaluate(108), Q::quiescing);
    m.FinishQuiesce();
    EXPECT_EQ(m.state, Q::quiesced);
    m.NoteActivity(MurreWakeTrigger::write, 109);
    m.NoteActivity(MurreWakeTrigger::write, 110);
    EXPECT_EQ(m.wake_count, 1u);  // two activities while waking count once
    EXPECT_EQ(m.last_trigger, MurreWakeTrigger::write);
}

TEST(Quiesce, LeaseLossWakesOnlyOnTheEdge) {
    MurreQuiesceMachine m;
    m.state = Q::quiesced;
    m.SetLeaseValid(false, 5);
    EXPECT_EQ(m.state, Q::waking);
    EXPECT_EQ(m.last_trigger, MurreWakeTrigger::lease_lost);
    m.state = Q::quiesced;
    m.SetLeaseValid(false, 6);  // already invalid: no wake
    EXPECT_EQ(m.state, Q::quiesced);
}

TEST(Quiesce, GateServesReads) {
    MurreGroupReadGate gate("g");
    gate.SetLease({false, true, 3, true, 50}, 1);
    auto r = gate.ServeRead(MurreReadMode::lease, 60, 2);
    EXPECT_EQ(r.disposition, 1);
    EXPECT_STREQ(r.label, "valid-follower-lease");
    for (std::uint64_t t = 3; t < 12; ++t) gate.EvaluateQuiesce(t, true);
    ASSERT_EQ(gate.State(), Q::quiesced);
    r = gate.ServeRead(MurreReadMode::lease, 40, 20);  // below the lease's floor
    EXPECT_EQ(r.disposition, 2);
    EXPECT_STREQ(r.label, "no-lease-fallback");
    EXPECT_EQ(gate.WakeCount(), 1u);
    r = gate.ServeRead(MurreReadMode::stale_local, 0, 21);
    EXPECT_EQ(r.disposition, 0);
    EXPECT_STREQ(r.label, "stale-local");
    gate.SetLease({true, false, 4, true, 0}, 22);
    EXPECT_STREQ(gate.ServeRead(MurreReadMode::lease, 1, 23).label, "valid-leader-lease");
    EXPECT_EQ(gate.LeaseServeCount(), 2u);
    EXPECT_EQ(gate.FallbackCount(), 1u);
    EXPECT_EQ(gate.StaleLocalServeCount(), 1u);
}

TEST(Quiesce, RuntimeReachesQuiescedInSixEvaluationsAndQueuedWorkHoldsIt) {
    Group g;
    auto& rt = g.Started();
    Q s = Q::active;
    int n = 0;
    while (s != Q::quiesced && n < 20) s = rt.EvaluateQuiesce(0), ++n;
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(rt.QuiescedForReads());
    rt.Submit(Put("w", "k", 1));
    EXPECT_EQ(rt.EvaluateQuiesce(0), Q::waking);  // queued work: no evaluation
    rt.FlushAll();
    EXPECT_EQ(rt.EvaluateQuiesce(0), Q::active);  // a wake finishes in the same evaluation
    EXPECT_FALSE(rt.QuiescedForReads());
    rt.NoteLockFreeReadActivity();
    for (int i = 0; i < 5; ++i) rt.EvaluateQuiesce(0);
    EXPECT_NE(g.gate->State(), Q::quiesced);  // the read counted as activity
}

TEST(Quiesce, HeartbeatPauseOnlyForExactlyOne) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"1 ", false}, {"true", false}, {"", false}, {nullptr, false}};
    for (auto [value, paused] : cases) {
        if (value)
            setenv("MURRE_MULTIRAFT_ENABLE_UNSAFE_HEARTBEAT_PAUSE", value, 1);
        else
            unsetenv("MURRE_MULTIRAFT_ENABLE_UNSAFE_HEARTBEAT_PAUSE");
        Group g;
        auto& rt = g.Started();
        for (int i = 0; i < 6; ++i) rt.EvaluateQuiesce(0);
        EXPECT_EQ(rt.Status().heartbeats_paused, paused) << (value ? value : "unset");
        EXPECT_EQ(g.transport->HeartbeatsActive("g1"), paused ? 0 : 1);
    }
    unsetenv("MURRE_MULTIRAFT_ENABLE_UNSAFE_HEARTBEAT_PAUSE");
}

TEST(Hibernation, RefusalsThenHibernateRetryAndReactivate) {
    Group g;
    auto& rt = g.Started();
    std::string reason;
    EXPECT_FALSE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(reason, "hibernate deferred until group is quiesced");
    for (int i = 0; i < 6; ++i) rt.EvaluateQuiesce(0);
    g.adapter->SetListenerIdle(false);
    EXPECT_FALSE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(reason, "hibernate deferred while group has in-flight raft RPCs");
    g.adapter->SetListenerIdle(true);
    rt.NoteLockFreeReadActivity();
    EXPECT_FALSE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(reason, "hibernate deferred while group has in-flight work");
    for (int i = 0; i < 8; ++i) rt.EvaluateQuiesce(0);

    ASSERT_EQ(rt.SubmitAndWait(Put("h1", "k", 1), 1000).code, MurreMultiRaftProposalCode::accepted);
    for (int i = 0; i < 8; ++i) rt.EvaluateQuiesce(0);
    MurreSetResidentTeardownFailuresForTesting(1);
    EXPECT_FALSE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(reason, "hibernate teardown incomplete; retry required");
    EXPECT_TRUE(rt.Status().resident);
    // The retry needs no new quiesce.
    EXPECT_TRUE(rt.HibernateIfIdle(reason)) << reason;
    auto s = rt.Status();
    EXPECT_TRUE(s.hibernated);
    EXPECT_FALSE(s.resident);
    EXPECT_EQ(s.hibernation_count, 1u);
    EXPECT_EQ(s.completed_request_result_count, 0u);
    EXPECT_TRUE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(rt.Status().hibernation_count, 1u);

    rt.Start();
    s = rt.Status();
    EXPECT_FALSE(s.hibernated);
    EXPECT_EQ(s.reactivation_count, 1u);
    // The caches went with the hibernation: the retry is proposed again and the target's own
    // dedup keeps the apply exactly-once.
    EXPECT_EQ(rt.Submit(Put("h1", "k", 1)).code, MurreMultiRaftProposalCode::accepted);
    rt.FlushAll();
    EXPECT_EQ(g.target->AppliedCount(), 1u);
    EXPECT_EQ(g.target->DuplicateCount(), 1u);
}

TEST(Hibernation, QuarantinedOrStoppedGroupsAreNotHibernated) {
    Group g;
    auto& rt = g.Make();
    std::string reason;
    EXPECT_FALSE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(reason, "group is stopped for a non-hibernation lifecycle reason");
    rt.Start();
    g.adapter->SetApplyQuarantined(true);
    EXPECT_FALSE(rt.HibernateIfIdle(reason));
    EXPECT_EQ(reason, "safety-quarantined group cannot be reclassified as hibernated");
}

TEST(Hibernation, TestHoldIsConsumedOnce) {
    Group g;
    auto& rt = g.Started();
    for (int i = 0; i < 6; ++i) rt.EvaluateQuiesce(0);
    EXPECT_EQ(MurreSetGroupHibernationHoldForTesting("g1", 60000).find("group=g1,hold_ms=30000,armed=true,"), 0u);
    const std::string armed = MurreSetGroupHibernationHoldForTesting("g1", 30);
    EXPECT_EQ(armed.find("group=g1,hold_ms=30,armed=true,generation="), 0u) << armed;
    std::string reason;
    EXPECT_TRUE(rt.HibernateIfIdle(reason));
    const std::string status = MurreGroupHibernationHoldStatusForTesting();
    EXPECT_EQ(status.find("group=g1,hold_ms=30,armed=false,generation="), 0u) << status;
    EXPECT_NE(status.find(",entered=1,completed=1"), std::string::npos) << status;
}

}  // namespace
}  // namespace duckdb
