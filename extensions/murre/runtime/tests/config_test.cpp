// Configuration checks, peer resolution and the start, stop and teardown lifecycle.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/runtime/tests/runtime_fixture.hpp"

namespace duckdb {
namespace {

using runtime_test::BaseConfig;
using runtime_test::Group;
using runtime_test::Put;

// Constructs without starting, so only the constructor's checks run. Gives the refusal text, or an
// empty string if the configuration is accepted.
std::string ConstructError(const MurreMultiRaftGroupConfig& c) {
    try {
        MurreMultiRaftGroupRuntime rt(c);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Most rows break two settings at once: the text then shows which check comes first. The id limit
// is tried on both sides, 2147483648 refused and 2147483647 accepted, the largest signed 32-bit
// value. The last row shows that zero is allowed for the two request-history limits.
TEST(Config, ChecksRunInOrder) {
    struct Case {
        std::function<void(MurreMultiRaftGroupConfig&)> edit;
        const char* text;
    };
    const Case cases[] = {
        {[](auto& c) {
             c.raft_group_id = "";
             c.local_raft_id = 0;
         },
         "raft_group_id is required"},
        {[](auto& c) {
             c.local_raft_id = 0;
             c.max_batch_size = 0;
         },
         "local_raft_id must be greater than zero"},
        {[](auto& c) { c.local_raft_id = 2147483648ULL; }, "local_raft_id exceeds NuRaft server id range"},
        {[](auto& c) {
             c.max_batch_size = 0;
             c.max_batch_bytes = 0;
         },
         "max_batch_size must be greater than zero"},
        {[](auto& c) {
             c.max_batch_bytes = 0;
             c.max_inflight_batches = 0;
         },
         "max_batch_bytes must be greater than zero"},
        {[](auto& c) {
             c.max_pending_proposals = 0;
             c.max_inflight_batches = 0;
         },
         "max_pending_proposals must be greater than zero"},
        {[](auto& c) { c.max_inflight_batches = 0; }, "max_inflight_batches must be greater than zero"},
        {[](auto& c) { c.local_raft_id = 2147483647ULL; }, ""},
        {[](auto& c) {
             c.max_completed_request_results = 0;
             c.max_applied_request_ids = 0;
         },
         ""},
    };
    for (const auto& k : cases) {
        // A fresh configuration for each row, so edits don't add up.
        auto c = BaseConfig();
        k.edit(c);
        EXPECT_EQ(ConstructError(c), k.text);
    }
}

// Catches `std::runtime_error`, which peer resolution throws, whereas the constructor throws
// `std::invalid_argument`. The two aren't related, so a switch from one to the other would fail
// these tests.
std::string ResolveError(const MurreMultiRaftGroupConfig& c) {
    try {
        MurreResolveGroupPeers(c);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(Config, PeerChecksReportTheFirstFailure) {
    // A valid pair. Each refused row below spoils one field of it or leaves out the local node.
    const MurreMultiRaftPeer a{"n1", "raft://n1", 1, false, 1}, b{"n2", "raft://n2", 2, false, 1};
    struct Case {
        std::vector<MurreMultiRaftPeer> peers;
        const char* text;
    };
    const Case cases[] = {
        {{a, b}, ""},
        {{a, {"n2", "raft://n2", 0, false, 1}}, "multi-raft group peer requires raft_id, node_id, and endpoint"},
        {{a, {"", "raft://n2", 2, false, 1}}, "multi-raft group peer requires raft_id, node_id, and endpoint"},
        {{a, {"n2", "", 2, false, 1}}, "multi-raft group peer requires raft_id, node_id, and endpoint"},
        {{a, {"n2", "raft://n2", 2147483648ULL, false, 1}},
         "multi-raft group peer raft_id exceeds NuRaft server id range"},
        {{a, {"n2", "raft://n2", 1, false, 1}}, "multi-raft group peer raft_id is duplicated"},
        {{a, {"n1", "raft://n2", 2, false, 1}}, "multi-raft group peer node_id is duplicated"},
        {{a, {"n2", "raft://n1", 2, false, 1}}, "multi-raft group peer endpoint is duplicated"},
        {{{"other", "raft://n1", 1, false, 1}, b}, "multi-raft local peer node_id does not match local_node_id"},
        {{b}, "multi-raft group peers do not include local_raft_id"},
    };
    for (const auto& k : cases) {
        auto c = BaseConfig();
        c.peers = k.peers;
        EXPECT_EQ(ResolveError(c), k.text);
    }
    // The base configuration lists no peers, so these two refusals show that the local id is
    // checked even then.
    auto c = BaseConfig();
    c.local_raft_id = 0;
    EXPECT_EQ(ResolveError(c), "multi-raft group requires non-zero local_raft_id");
    c.local_raft_id = 2147483648ULL;
    EXPECT_EQ(ResolveError(c), "multi-raft local_raft_id exceeds NuRaft server id range");
}

TEST(Config, NoPeersMeansThisNodeAlone) {
    auto c = BaseConfig("orders");
    c.local_node_id = "";
    c.local_endpoint = "";
    c.local_raft_id = 7;
    const auto peers = MurreResolveGroupPeers(c);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0], (MurreMultiRaftPeer{"local", "local://orders", 7, false, 1}));
}

TEST(Lifecycle, StartRefusals) {
    {
        auto c = BaseConfig();
        // Construction accepts this; only `Start` looks at the dependencies.
        c.apply_target_ref.group_id = "";
        Group g(c);
        EXPECT_THROW(
            {
                try {
                    g.Make().Start();
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "multi-raft group dependencies are not ready");
                    // Thrown again so that the outer macro checks the type after the text has been
                    // checked here.
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        Group g;
        g.config.consensus = nullptr;
        try {
            g.Make().Start();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "multi-raft group requires a consensus adapter");
        }
    }
}

// The residency ceiling is tested before anything else is touched: the log, transport and adapter
// see no call, and the resident count stays at 2 because the refused group never took a slot.
TEST(Lifecycle, CeilingRefusalRegistersNothing) {
    Group g;
    g.residency->ceiling = 2;
    g.residency->resident = 2;
    try {
        g.Make().Start();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "active_group_ceiling,resident=2,ceiling=2");
    }
    EXPECT_TRUE(g.log->Log().empty());
    EXPECT_FALSE(g.transport->Has("g1"));
    EXPECT_TRUE(g.adapter->Calls().empty());
    EXPECT_EQ(g.residency->resident.load(), 2u);
}

// A failed log recovery doesn't make `Start` throw. The group ends up stopped and quarantined,
// with its slot and log registration given back, and later submissions are answered with the
// reason.
TEST(Lifecycle, LogRecoveryFailureLeavesTheGroupQuarantined) {
    Group g;
    g.log->FailRecoveryOf("g1");
    auto& rt = g.Make();
    rt.Start();
    const auto s = rt.Status();
    EXPECT_EQ(s.state, MurreMultiRaftGroupState::stopped);
    EXPECT_TRUE(s.quarantine.quarantined);
    EXPECT_EQ(s.quarantine.kind, "log_recovery");
    EXPECT_EQ(s.quarantine.reason, "durable log recovery failed");
    EXPECT_EQ(g.residency->resident.load(), 0u);
    EXPECT_FALSE(g.log->Registered("g1"));
    EXPECT_EQ(rt.StopDisposition(), MurreGroupStopDisposition::safety_quarantined);
    const auto r = rt.Submit(Put("r1", "k", 1));
    EXPECT_EQ(r.code, MurreMultiRaftProposalCode::group_stopped);
    EXPECT_EQ(r.reason, "group is quarantined: durable log recovery failed");
}

// The quarantine is in the log before the start, as after a process restart. `Start` must carry it
// over to the adapter and the status, with index 9 and its reason.
TEST(Lifecycle, ApplyFailureQuarantineLatchesTheAdapter) {
    Group g;
    g.log->Quarantine("g1", "apply_failure", "apply failed at 9", 9);
    auto& rt = g.Make();
    rt.Start();
    EXPECT_TRUE(g.adapter->ApplyQuarantined());
    EXPECT_TRUE(rt.ApplyQuarantined());
    const auto s = rt.Status();
    EXPECT_EQ(s.apply_failure_index, 9u);
    EXPECT_EQ(s.apply_failure_reason, "apply failed at 9");
}

// A start may clear a quarantine only if its kind is `apply_failure` and its reason contains the
// system's text for a full disk or an exceeded quota. The third row has the right kind with
// another reason, the fourth the right reason with another kind, and both stay quarantined.
TEST(Lifecycle, AStartLiftsOnlyAnApplyQuarantineOfAFullDisk) {
    struct Case {
        std::string kind, reason;
        bool lifted;
    };
    // Built with `strerror`, since the wording depends on the platform.
    const std::string full = std::string("Could not write file \"g.duckdb.wal\": ") + std::strerror(ENOSPC);
    const Case cases[] = {
        {"apply_failure", "committed apply failed at index 9: " + full, true},
        {"apply_failure", "snapshot install incomplete at index 9: " + std::string(std::strerror(EDQUOT)), true},
        {"apply_failure", "committed apply failed at index 9: constraint violated", false},
        {"log_recovery", full, false},
    };
    for (const auto& c : cases) {
        Group g;
        g.log->Quarantine("g1", c.kind, c.reason, 9);
        auto& rt = g.Make();
        rt.Start();
        EXPECT_EQ(rt.Status().quarantine.quarantined, !c.lifted) << c.reason;
        EXPECT_EQ(rt.Status().state == MurreMultiRaftGroupState::running, c.lifted) << c.reason;
        // The log's own record must be cleared too, or the next start would find the quarantine
        // again.
        EXPECT_EQ(g.log->GroupQuarantine("g1").quarantined, !c.lifted) << c.reason;
    }
}

// The adapter reports a stop while its own start is still running. The runtime has to notice that
// before it calls itself running, and then undo every step: adapter, target, log, transport and
// slot.
TEST(Lifecycle, StopPublishedDuringStartFailsTheStart) {
    Group g;
    g.adapter->SetPublishStopDuringStart(true);
    auto& rt = g.Make();
    try {
        rt.Start();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "multi-raft group fail-stopped during startup");
    }
    EXPECT_EQ(rt.PublishedLifecycleState(), MurreMultiRaftPublishedLifecycleState::stopped);
    EXPECT_FALSE(g.adapter->StartedNow());
    EXPECT_FALSE(g.target->IsOpen());
    EXPECT_FALSE(g.log->Registered("g1"));
    EXPECT_FALSE(g.transport->Has("g1"));
    EXPECT_EQ(g.residency->resident.load(), 0u);
}

TEST(Lifecycle, IncompleteTeardownBlocksRestartUntilARetrySucceeds) {
    Group g;
    auto& rt = g.Started();
    EXPECT_EQ(g.residency->resident.load(), 1u);
    // One injected failure, which the first teardown uses up.
    MurreSetResidentTeardownFailuresForTesting(1);
    EXPECT_FALSE(rt.StopAndReportTeardown());
    EXPECT_FALSE(g.adapter->StartedNow());
    EXPECT_FALSE(g.target->IsOpen());
    EXPECT_FALSE(g.transport->Has("g1"));
    // The log registration and the slot are still held, while the adapter, target and transport
    // are already released. That half-released state is why the restart below is refused.
    EXPECT_TRUE(g.log->Registered("g1"));
    EXPECT_EQ(g.residency->resident.load(), 1u);
    EXPECT_TRUE(rt.Status().resident);
    try {
        rt.Start();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "group restart requires completed dependency teardown");
    }
    // The retry finishes what was left, after which a start is allowed again.
    EXPECT_TRUE(rt.StopAndReportTeardown());
    EXPECT_FALSE(g.log->Registered("g1"));
    EXPECT_EQ(g.residency->resident.load(), 0u);
    rt.Start();
    EXPECT_EQ(rt.Status().state, MurreMultiRaftGroupState::running);
}

// An adapter that fails to stop doesn't keep the target open or the transport registered, but the
// teardown counts as incomplete and the slot stays taken.
TEST(Lifecycle, AFailingAdapterStopStillReleasesTheRest) {
    Group g;
    auto& rt = g.Started();
    g.adapter->SetStopFailures(1);
    EXPECT_FALSE(rt.StopAndReportTeardown());
    EXPECT_FALSE(g.target->IsOpen());
    EXPECT_FALSE(g.transport->Has("g1"));
    EXPECT_EQ(g.residency->resident.load(), 1u);
    // A restart keeps its slot, so it never fails on the ceiling.
    g.residency->ceiling = 1;
    // The injected stop failure is used up, so this retry completes.
    EXPECT_TRUE(rt.StopAndReportTeardown());
    rt.Start();
    EXPECT_EQ(g.residency->resident.load(), 1u);
}

TEST(Lifecycle, StartIsIdempotentAndStopOfAStoppedGroupStillTearsDown) {
    Group g;
    auto& rt = g.Make();
    // The group was never started, yet the teardown runs and succeeds.
    EXPECT_TRUE(rt.StopAndReportTeardown());
    rt.Start();
    rt.Start();
    EXPECT_EQ(g.residency->resident.load(), 1u);
    // One "stop" from the teardown and one "start": the second `Start` on a running group didn't
    // reach the adapter.
    EXPECT_EQ(g.adapter->Calls(), (std::vector<std::string>{"stop", "start"}));
}

// The worker thread fails to start after the group has taken its slot. The failed start cleans up
// after itself, so the next `Start` works without a stop in between.
TEST(Lifecycle, WorkerStartFailureTearsDown) {
    auto c = BaseConfig();
    c.start_proposal_worker = true;
    Group g(c);
    MurreSetProposalWorkerStartFailuresForTesting(1);
    auto& rt = g.Make();
    try {
        rt.Start();
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("injected proposal worker start failure"), std::string::npos);
    }
    EXPECT_EQ(g.residency->resident.load(), 0u);
    rt.Start();
    EXPECT_EQ(rt.Status().state, MurreMultiRaftGroupState::running);
}

TEST(Lifecycle, RestartAndVoterTransition) {
    Group g;
    auto& rt = g.Started();
    std::string reason;
    // On a running group this has nothing to do and answers true.
    EXPECT_TRUE(rt.RestartIfNeeded(reason));
    g.adapter->Stop();  // the consensus died under the runtime
    // The runtime tells a consensus that died from a requested stop: the group counts as
    // restartable, and goes back to `none` once restarted.
    EXPECT_EQ(rt.StopDisposition(), MurreGroupStopDisposition::restartable);
    EXPECT_TRUE(rt.RestartIfNeeded(reason)) << reason;
    EXPECT_EQ(rt.StopDisposition(), MurreGroupStopDisposition::none);

    // Committed as a learner: not a voter.
    g.adapter->SetCommittedPeers({{"n1", "raft://n1", 1, true, 0}}, 3);
    EXPECT_FALSE(rt.EnsureLocalVoterRuntime(reason));
    EXPECT_EQ(reason, "local committed membership is not voter");
    // The node is now committed as a voter, so the runtime is brought up with the new list of two
    // peers. Calling it again changes nothing and still answers true.
    g.adapter->SetCommittedPeers({{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}}, 4);
    EXPECT_TRUE(rt.EnsureLocalVoterRuntime(reason)) << reason;
    EXPECT_EQ(rt.Status().peers.size(), 2u);
    EXPECT_TRUE(rt.EnsureLocalVoterRuntime(reason));
}

// Asks for 5000 ms and gets 1000. The upper bound of 3000 leaves room for a slow machine but still
// fails if the full time is held.
TEST(Lifecycle, HoldRuntimeMutexIsClamped) {
    Group g;
    auto& rt = g.Started();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = rt.HoldRuntimeMutexForTesting(5000);
    const auto held = std::chrono::steady_clock::now() - t0;
    // Searching backwards from position 0 makes this a prefix test, as the generation number
    // varies between runs.
    EXPECT_EQ(text.rfind("group=g1,hold_ms=1000,generation=", 0), 0u) << text;
    EXPECT_GE(held, std::chrono::milliseconds(1000));
    EXPECT_LT(held, std::chrono::milliseconds(3000));
    // The status keeps the last hold's values after it has ended.
    EXPECT_NE(MurreGroupRuntimeMutexHoldStatusForTesting().find("hold_ms=1000"), std::string::npos);
}

TEST(LifecyclePublication, GenerationFenceAndClose) {
    MurreMultiRaftLifecyclePublication p;
    EXPECT_EQ(p.Generation(), 1u);
    p.Publish(MurreMultiRaftPublishedLifecycleState::stopped);
    p.Publish(MurreMultiRaftPublishedLifecycleState::stopped);
    // Each published stop raises the generation, a repeated one too: 1, 2, 3.
    EXPECT_EQ(p.Generation(), 3u);
    // A zero residency generation is refused before the state is looked at, as the lifecycle is
    // stopped here.
    EXPECT_THROW(p.PublishWarmAdmissionFence(0, 1), std::invalid_argument);
    EXPECT_FALSE(p.PublishWarmAdmissionFence(4, 10));  // not running
    p.Publish(MurreMultiRaftPublishedLifecycleState::running);
    EXPECT_TRUE(p.PublishWarmAdmissionFence(4, 10));
    const auto f = p.ReadWarmAdmissionFence();
    EXPECT_EQ(f.residency_generation, 4u);
    EXPECT_EQ(f.index, 10u);
    // Still 3, so going to running didn't raise it. The fence records the generation it was
    // published under.
    EXPECT_EQ(f.lifecycle_generation, 3u);
    p.Publish(MurreMultiRaftPublishedLifecycleState::stopped);
    EXPECT_EQ(p.ReadWarmAdmissionFence().index, 0u);  // a stop ends the fence
    p.Publish(MurreMultiRaftPublishedLifecycleState::closed);
    // Closed is final: a later publication is ignored.
    p.Publish(MurreMultiRaftPublishedLifecycleState::running);
    EXPECT_EQ(p.State(), MurreMultiRaftPublishedLifecycleState::closed);
}

}  // namespace
}  // namespace duckdb
