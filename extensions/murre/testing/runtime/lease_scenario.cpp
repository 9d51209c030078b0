/*
 * Drives a real follower runtime over fakes and a virtual clock, playing the leader's part by
 * hand. It seeds the follower's state, builds a grant that agrees with it, moves the clock across
 * both transits and then tries a read at each millisecond. The clock and the expiry mode are hooks
 * set outside the runtime, so they are installed before it is built and reset after it is
 * destroyed.
 */
#include "extensions/murre/testing/runtime/lease_scenario.hpp"

#include <memory>

#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/testing/runtime/fake_log_engine.hpp"
#include "extensions/murre/testing/runtime/fake_transport.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

namespace duckdb {

MurreLeaseScenarioResult MurreRunLeaseScenario(const MurreLeaseScenario& sc) {
    constexpr std::uint64_t kSteady0 = 7000000, kUnix0 = 1700000000000000ULL;
    MurreVirtualLeaseClock clock(kSteady0, kUnix0);
    MurreSetLeaseClockForTesting(&clock);
    MurreSetFollowerReadLeaseLegacyExpiryForTesting(sc.legacy_expiry);
    MurreLeaseScenarioResult out;
    {
        auto adapter = std::make_shared<MurreScriptedConsensusAdapter>();
        // The grant below has to match this setup: leader 2, term 3, commit index 10 and
        // membership index 5.
        adapter->SetCommittedPeers({{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}}, 5);
        adapter->SetLeader(2, 3);
        adapter->SetCommitIndex(10);
        MurreMultiRaftGroupConfig c;
        c.raft_group_id = c.catalog_group = "g1";
        c.local_node_id = "n1";
        c.local_raft_id = 1;
        c.local_endpoint = "raft://n1";
        c.peers = {{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}};
        c.apply_target_ref.group_id = "g1";
        c.consensus = adapter;
        auto target = std::make_shared<MurreKvApplyTarget>();
        c.apply_target = target;
        c.log_engine = std::make_shared<MurreFakeLogEngine>();
        c.transport = std::make_shared<MurreFakeRuntimeTransport>();
        c.read_gate = std::make_shared<MurreGroupReadGate>("g1");
        MurreMultiRaftGroupRuntime follower(c);
        follower.Start();
        // The follower has applied through index 10, the index the grant covers.
        MurreMultiRaftAppliedCommand applied;
        applied.log_index = 10;
        applied.request_id = "seed";
        applied.payload = "P seed 1";
        target->Apply(applied);

        // t = 0: the follower answers the leader and stamps the response.
        const std::uint64_t stamp = MurreFollowerReadLeaseResponderStamp();
        // It reaches the leader, which starts the grant there and fences writes from then on.
        const std::uint64_t start = sc.transit_us;
        // With a transit of 20000 the grant starts at 20000 and the fence ends at 125000, which is
        // 5000 after the 100000 the grant lasts.
        out.fence_end_us = start + 105000;
        MurreFollowerReadLeaseGrant g;
        g.version = 2;
        g.generation = 1;
        g.term = 3;
        g.committed_index = 10;
        g.membership_config_index = 5;
        // The sum is done in signed arithmetic so that an offset below zero works: -3000000 dates
        // the grant three seconds early.
        g.issued_at_unix_micros =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnix0 + start) + sc.leader_unix_offset_us);
        g.duration_micros = 100000;
        // The grant travels back.
        clock.Advance(start + sc.transit_us);
        follower.ObserveFollowerReadLease(2, g, stamp);
        // t and the virtual clock advance together. In the same example t runs from 40000 to
        // 290000, well past the fence end at 125000, so a read served too late would show up.
        for (std::uint64_t t = start + sc.transit_us; t <= start + sc.transit_us + 250000; t += 1000) {
            const auto r = follower.TryServeFollowerReadLeaseLockFree();
            // A read counts only if its token still holds on a second look, as a caller would
            // check before answering.
            if (r.disposition == 1 &&
                follower.RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r))) {
                ++out.served;
                out.last_served_us = t;
                // A read at exactly fence_end_us is still inside the fence.
                if (t > out.fence_end_us) ++out.served_after_fence;
            }
            clock.Advance(1000);
        }
        out.last_refusal = MurreFollowerReadLeaseRefusalName(follower.LastFollowerLeaseRefusal());
    }
    // The follower went out of scope with the block above. The clock is a local variable, so its
    // pointer has to be withdrawn before returning.
    MurreSetFollowerReadLeaseLegacyExpiryForTesting(false);
    MurreSetLeaseClockForTesting(nullptr);
    return out;
}

}  // namespace duckdb
