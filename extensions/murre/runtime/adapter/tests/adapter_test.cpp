// The adapter's own tables: its server parameters, pending results, the lease proof against the
// core's lease, the issuer's bookkeeping, membership texts and start refusals.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/runtime/adapter/membership.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/runtime/adapter/propose.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/testing/adapter/group_cluster.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using namespace std::chrono_literals;

TEST(Params, StartParametersPassTheCoresCheck) {
    struct Case {
        std::uint64_t batch, distance;
        std::int32_t append, snapshot;
    } cases[] = {{0, 0, 1, 0}, {64, 100, 64, 100}, {5000, 3000000000ULL, 1024, 2147483647}};
    for (const auto& c : cases) {
        MurreMultiRaftGroupConfig config;
        config.max_batch_size = c.batch;
        config.snapshot_distance = c.distance;
        const auto p = MurreBuildNuRaftParams(config);
        EXPECT_NO_THROW(nuraft::raft_server::check_params(p));
        EXPECT_EQ(p.max_append_size, c.append);
        EXPECT_EQ(p.snapshot_distance, c.snapshot);
        EXPECT_EQ(p.election_timeout_lower_bound_ms, 200);
        EXPECT_EQ(p.heartbeat_interval_ms, 50);
        EXPECT_EQ(p.return_method, nuraft::raft_params::async_handler);
    }
}

TEST(PendingResults, ImmediateFailuresAndOutcomeUnknown) {
    MurreImmediateFailedConsensus failed({"a", "b", "c"}, "leader unavailable");
    EXPECT_TRUE(failed.IsReady());
    bool ran = false;
    failed.OnReady([&] { ran = true; });
    EXPECT_TRUE(ran);
    const auto r = failed.Results();
    ASSERT_EQ(r.size(), 3u);
    const auto again = failed.Results();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2].message, r[2].message);
    EXPECT_EQ(r[1].code, MurreMultiRaftProposalCode::admission_rejected);
    const auto rejection = MurreExtractRejection(r[1].message);
    EXPECT_TRUE(rejection.present);
    EXPECT_EQ(rejection.rejection_class, 12);
    EXPECT_EQ(MurreFindRejectionDetail(rejection, "reason"), "leader unavailable");
    EXPECT_EQ(MurreFindRejectionDetail(rejection, "outcome"), "");
    // A timed-out or cancelled append may still commit.
    const auto unknown = MurreBuildFailedProposalResults({"a"}, "TIMEOUT", true);
    EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(unknown[0].message), "outcome"), "unknown");
}

TEST(PendingResults, TrackerArmsOnceAndReleasesTheWindowOnce) {
    auto engine = MurreMakeMemoryLogEngine();
    auto sm = std::make_shared<MurreMultiRaftStateMachine>("g1", "g1", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr);
    auto result = nuraft::cs_new<MurreNuRaftAppendResult>();
    const auto token = sm->OpenResultCursor();
    {
        PendingNuRaftConsensus p(std::make_shared<MurreNuRaftAppendTracker>(result), sm, nullptr, "g1", {"a"}, token);
        EXPECT_FALSE(p.IsReady());
        int first = 0, second = 0;
        p.OnReady([&] { ++first; });
        p.OnReady([&] { ++second; });
        nuraft::ptr<nuraft::buffer> none;
        nuraft::ptr<std::exception> err;
        result->set_result(none, err, nuraft::TIMEOUT);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 0);
        EXPECT_TRUE(p.IsReady());
        const auto r = p.Results();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(r[0].message), "outcome"), "unknown");
    }
    // Released by the resolved handle once; a second release finds nothing.
    sm->ReleaseResultCursor(token);
    EXPECT_EQ(sm->RetainedResults(), 0u);
    // A result present before the tracker is made: ready at once, the callback runs here.
    auto done = nuraft::cs_new<MurreNuRaftAppendResult>();
    nuraft::ptr<nuraft::buffer> none;
    nuraft::ptr<std::exception> err;
    done->set_result(none, err, nuraft::OK);
    PendingNuRaftConsensus q(std::make_shared<MurreNuRaftAppendTracker>(done), sm, nullptr, "g1", {},
                             sm->OpenResultCursor());
    EXPECT_TRUE(q.IsReady());
    bool here = false;
    q.OnReady([&] { here = true; });
    EXPECT_TRUE(here);
}

// A one-node group on the memory engine, started through the adapter alone.
struct Solo {
    std::shared_ptr<MurreNuRaftConsensusAdapter> adapter = std::make_shared<MurreNuRaftConsensusAdapter>();
    MurreMultiRaftGroupConfig config;
    Solo() {
        config.raft_group_id = "g1";
        config.catalog_group = "g1";
        config.local_node_id = "n1";
        config.local_raft_id = 1;
        config.local_endpoint = "mem://n1";
        config.log_engine = MurreMakeMemoryLogEngine();
        config.apply_target = std::make_shared<MurreKvApplyTarget>();
        config.apply_target->Open({});
    }
    bool WaitLeader() {
        for (int i = 0; i < 500 && !(adapter->IsLeader() && adapter->ReadLeaseProof().valid); ++i)
            std::this_thread::sleep_for(5ms);
        return adapter->IsLeader();
    }
};

TEST(Adapter, StartRefusalsAndAOneNodeGroup) {
    struct Case {
        const char* name;
        std::function<void(MurreMultiRaftGroupConfig&)> change;
        std::string error;
    } cases[] = {
        {"no log engine", [](auto& c) { c.log_engine.reset(); }, "NuRaft consensus adapter requires a log engine"},
        {"no apply target", [](auto& c) { c.apply_target.reset(); },
         "NuRaft consensus adapter requires an apply target"},
        {"peer without endpoint",
         [](auto& c) {
             c.peers = {{"n1", "mem://n1", 1, false, 1}, {"n2", "", 2, false, 1}};
         },
         "multi-raft group peer requires raft_id, node_id, and endpoint"},
        {"one callback of a pair", [](auto& c) { c.load_state = [] { return std::string(); }; },
         "multi-raft state manager requires paired load/persist callbacks"},
        {"stored state of 13 bytes",
         [](auto& c) {
             c.load_state = [] { return std::string(13, '\1'); };
             c.persist_state = [](const std::string&) {};
         },
         "multi-raft durable server state is malformed"},
    };
    for (const auto& c : cases) {
        Solo s;
        c.change(s.config);
        std::string error;
        try {
            s.adapter->Start(s.config);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        s.adapter->Stop();
    }
    Solo s;
    s.adapter->Start(s.config);
    auto server = s.adapter->ServerForTesting();
    s.adapter->Start(s.config);  // a started adapter keeps its server
    EXPECT_EQ(s.adapter->ServerForTesting(), server);
    ASSERT_TRUE(s.WaitLeader());
    const auto r = s.adapter->Propose({MurreAdapterCluster::Put("g1", "a", "k", 1)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, MurreMultiRaftProposalCode::accepted) << r[0].message;
    EXPECT_TRUE(s.adapter->TryServeLeaderLeaseRead(0).lease_served);
    // The lease's commit index is above any stale minimum, so a read at the minimum still uses it.
    EXPECT_EQ(s.adapter->TryServeLeaderLeaseRead(1000).read_index, 1000u);
    // A one-voter quarantined leader never yields.
    s.adapter->SetApplyQuarantined(true);
    EXPECT_FALSE(s.adapter->YieldLeadershipIfQuarantined());
    EXPECT_FALSE(s.adapter->TryServeLeaderLeaseRead(0).lease_served);
    s.adapter->SetApplyQuarantined(false);
    const std::uint64_t snapshot = s.adapter->CreateSnapshotForProbe();
    EXPECT_GT(snapshot, 0u);
    EXPECT_EQ(s.adapter->LastSnapshotIndex(), snapshot);
    s.adapter->Stop();
    EXPECT_FALSE(s.adapter->IsRunning());
    EXPECT_EQ(s.adapter->PublishedLeaderId(), -1);
    EXPECT_EQ(s.adapter->PublishedCommitIndex(), 0u);
}

TEST(Adapter, ProposeTestSwitchesAndFollowerRefusals) {
    Solo s;
    s.adapter->Start(s.config);
    ASSERT_TRUE(s.WaitLeader());
    MurreSetProposalWorkerFlushFailuresForTesting("g1", 1);
    auto r = s.adapter->Propose({MurreAdapterCluster::Put("g1", "a", "k", 1)});
    EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(r[0].message), "reason"),
              "append_entries_exception,injected transient NuRaft append failure");
    r = s.adapter->Propose({MurreAdapterCluster::Put("g1", "a", "k", 1)});
    EXPECT_EQ(r[0].code, MurreMultiRaftProposalCode::accepted);
    s.adapter->Stop();

    // Three configured peers and no transport: no leader, and each batch waits about a second.
    Solo f;
    f.config.peers = {
        {"n1", "mem://n1", 1, false, 1}, {"n2", "mem://n2", 2, false, 1}, {"n3", "mem://n3", 3, false, 1}};
    f.adapter->Start(f.config);
    const auto t0 = std::chrono::steady_clock::now();
    r = f.adapter->Propose({MurreAdapterCluster::Put("g1", "a", "k", 1), MurreAdapterCluster::Put("g1", "b", "k", 1)});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(r[1].message), "reason"), "leader unavailable");
    const MurreMembershipContext c{f.adapter->ServerForTesting(), f.adapter->StateManagerForTesting(),
                                   f.adapter->IssuerForTesting(), "g1"};
    EXPECT_EQ(MurreExtractRejection(MurreAddLearner(c, {"n4", "mem://n4", 4, false, 1})).rejection_class, 0);
    EXPECT_EQ(MurreAddLearner({nullptr, nullptr, nullptr, "g1"}, {"n4", "mem://n4", 4, false, 1}), "raft_not_started");
    f.adapter->Stop();
}

TEST(Membership, TextsOnTheLeader) {
    Solo s;
    s.adapter->Start(s.config);
    ASSERT_TRUE(s.WaitLeader());
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string text;
    } cases[] = {
        {"empty node id",
         [&] {
             return s.adapter->AddLearner({"", "mem://x", 0, false, 1});
         },
         "invalid_node_id"},
        {"raft id 0",
         [&] {
             return s.adapter->AddLearner({"n9", "mem://n9", 0, false, 1});
         },
         "invalid_raft_id,0"},
        {"existing voter",
         [&] {
             return s.adapter->AddLearner({"n1", "mem://n1", 1, false, 1});
         },
         "member_already_exists,n1,1"},
        {"unknown member", [&] { return s.adapter->PromoteServer("n7", 7); }, "unknown_member,n7,7"},
        {"identity mismatch", [&] { return s.adapter->RemoveServer("n2", 1); }, "member_identity_mismatch,n2,1,n1"},
        {"voter already promoted", [&] { return s.adapter->PromoteServer("n1", 1); }, "ok,promote_server,n1,1"},
        {"remove the leader", [&] { return s.adapter->RemoveServer("n1", 1); },
         "membership_rejected,remove_server,n1,1,CANNOT_REMOVE_LEADER"},
    };
    for (const auto& c : cases) {
        const std::string text = c.call();
        if (std::string(c.name) == "remove the leader")
            EXPECT_EQ(text.rfind("membership_rejected,remove_server,n1,1,", 0), 0u) << text;
        else
            EXPECT_EQ(text, c.text) << c.name;
        EXPECT_FALSE(s.adapter->IssuerForTesting()->membership_change_active.load()) << c.name;
    }
    s.adapter->Stop();
}

TEST(Issuer, LeasesRevocationsAndTheWriteFence) {
    MurreFollowerReadLeaseIssuerState issuer;
    // No lease ever granted: the fence passes at once, counting nothing.
    EXPECT_TRUE(issuer.WaitForWriteFence(10, false));
    EXPECT_EQ(issuer.write_fence_slow_path_count.load(), 0u);
    EXPECT_EQ(issuer.DemandCell(0), nullptr);
    auto demand = issuer.DemandCell(2);
    auto revocation = issuer.RevocationCell(2);
    EXPECT_FALSE(issuer.RecordLease(3, 5, 1000));  // no holder
    EXPECT_TRUE(issuer.RecordLease(2, 50, 5000000));
    EXPECT_LE(issuer.fence_deadline.load(), MurreFollowerReadLeaseSteadyMicros() + 1000000);
    EXPECT_TRUE(issuer.RecordLease(2, 40, 1000));
    {
        std::lock_guard lock(issuer.mutex);
        EXPECT_EQ(issuer.holders[2].lease_index, 40u);  // the lower index, the later expiry
        issuer.holders[2].generation = 3;
        issuer.holders[2].term = 4;
        issuer.holders[2].membership_config_index = 5;
    }
    // A write at or below the covered index is not held back by it.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(issuer.WaitForWriteFence(40, false));
    // One above: the lease is revoked; an acknowledgement ends the wait early.
    std::thread acker([&] {
        for (int i = 0; i < 200; ++i) {
            const auto r = issuer.RevocationFor(2, false);
            if (r.version == 2) {
                EXPECT_FALSE(issuer.AcknowledgeRevocation(2, {2, r.generation, r.term, 0}));
                EXPECT_TRUE(issuer.AcknowledgeRevocation(2, r));
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(issuer.WaitForWriteFence(41, false));
    acker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(issuer.revocations_acknowledged.load(), 1u);
    EXPECT_EQ(revocation->load(), 0u);
    (void)demand;
    // Without an acknowledgement the fence waits the lease out.
    EXPECT_TRUE(issuer.RecordLease(2, 1, 30000));
    {
        std::lock_guard lock(issuer.mutex);
        issuer.holders[2].generation = 4;
    }
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(issuer.WaitForWriteFence(100, false));
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 20ms);
    EXPECT_EQ(issuer.revocation_expiry_fallbacks.load(), 1u);
    // Pruning to a membership without the peer drops its holder.
    issuer.Prune(nullptr);
    EXPECT_EQ(issuer.Status().holder_count, 0u);
}

}  // namespace
}  // namespace duckdb
