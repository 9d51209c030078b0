/*
 * Runs four submitters and three readers against a four-group activation with its own scheduler,
 * drops the test's strong reference while they work, and checks where the teardown ran and that
 * the groups are gone from the registry. The threads keep only a weak reference and lock it afresh
 * each round, so any of them can turn out to be the last owner. One flag releases them together
 * and another ends them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

using activation_test::Node;
using namespace std::chrono_literals;

// Submitters, status and lease readers and the scheduler run together while the last strong
// reference goes away; whoever drops it last runs the teardown, never an activation thread.
TEST(ActivationConcurrency, SubmittersReadersSchedulerAndTeardown) {
    // The counter is shared by the process, so the test compares it with this starting value
    // rather than with zero.
    const auto own_thread_teardowns = MurreActivationTeardownsOnOwnThreadForTesting();
    Node node;
    auto f = node.Factories();
    f.start_runtime_scheduler = true;
    auto a = node.Activate(node.Params(4), std::move(f));
    ASSERT_TRUE(a);
    std::weak_ptr<MurreMultiGroupRuntimeActivation> weak = a;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<std::uint64_t> accepted{0}, reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            MurreReplicatedEntry e;
            e.catalog_id = "00000000-0000-4000-8000-000000000001";
            e.tenant_id = "1";
            e.session_id = "s";
            e.payload_type = 14;
            for (int i = 0;; ++i) {
                auto strong = weak.lock();
                if (!strong || stop.load()) return;
                e.group_id = "c1_" + std::to_string(i % 4);
                // The rounds go over the groups in turn, so i = 5 goes to c1_1. Thread and round
                // together make the request id unique, which keeps a submission from being taken
                // for a repeat.
                e.request_id = "t" + std::to_string(t) + "-" + std::to_string(i);
                const auto r = strong->SubmitReplicatedEntryToGroup(e.group_id, MurreEncodeReplicatedEntry(e), 2000);
                if (r.code == MurreMultiRaftProposalCode::accepted) accepted.fetch_add(1);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            bool leader = false, known = false;
            for (;;) {
                auto strong = weak.lock();
                if (!strong || stop.load()) return;
                for (const auto& g : strong->RegisteredGroupIds()) {
                    strong->MutationIngressStateForGroup(g, leader, known);
                    strong->AppliedIndexForGroup(g);
                    strong->TryServeFollowerReadLeaseForGroup(g);
                    strong->StatusForGroup(g);
                    strong->AcquirePhysicalCatalogReadLease(g);
                }
                strong->StatusesForService();
                strong->SchedulerMetrics();
                strong->RequestDurableRuntimeReconciliation();
                reads.fetch_add(1);
            }
        });
    }
    go.store(true);
    std::this_thread::sleep_for(300ms);
    // After this only the threads' short-lived locks hold the activation. Overlapping locks can
    // keep it alive indefinitely, which is why stop is set afterwards as well.
    a.reset();
    std::this_thread::sleep_for(50ms);
    stop.store(true);
    for (auto& t : threads) t.join();
    // The joins come first: a thread that drops the last reference runs the teardown before it
    // ends, so the checks from here on see it finished.
    EXPECT_TRUE(weak.expired());
    EXPECT_GT(accepted.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(MurreActivationTeardownsOnOwnThreadForTesting(), own_thread_teardowns);
    for (const char* g : {"c1_0", "c1_1", "c1_2", "c1_3"})
        EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting(g));
}

}  // namespace
}  // namespace duckdb
