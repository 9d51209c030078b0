// The per-peer byte budget at its 8 MiB edges, and its registry after many short-lived peers.
#include <gtest/gtest.h>

#include "extensions/murre/transport/raft_request_byte_budget.hpp"

namespace raft_probe_test {
namespace {

using duckdb::MurreRaftTrafficClass;

constexpr std::uint64_t kMiB = 1048576;

// Bulk and data share one cap of 7 * 8 = 56 MiB, so an eighth reservation by either is refused
// although 8 MiB of the total is free. Control traffic can take that rest, and then not even one
// more byte fits.
TEST(raft_transport_edges, EightMiBReservationsStopAtTheDataCapAndTheControlReserve) {
    duckdb::MurreRaftRequestByteBudgetState budget;
    struct Step {
        std::uint64_t bytes;
        MurreRaftTrafficClass cls;
        bool granted;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 7; i++) steps.push_back({8 * kMiB, MurreRaftTrafficClass::bulk, true});
    steps.push_back({8 * kMiB, MurreRaftTrafficClass::bulk, false});
    steps.push_back({8 * kMiB, MurreRaftTrafficClass::data, false});
    steps.push_back({8 * kMiB, MurreRaftTrafficClass::control, true});
    steps.push_back({1, MurreRaftTrafficClass::control, false});
    for (std::size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(budget.TryReserve(steps[i].bytes, steps[i].cls), steps[i].granted) << "step " << i;
    // The refused steps must leave no trace: 56 MiB of bulk and 8 MiB of control make 64.
    EXPECT_EQ(budget.total.load(), 64 * kMiB);
    EXPECT_EQ(budget.non_control.load(), 56 * kMiB);
    // Only granted steps are released, each with its own class, so both counters must return to
    // exactly zero.
    for (const auto& s : steps)
        if (s.granted) budget.Release(s.bytes, s.cls);
    EXPECT_EQ(budget.total.load(), 0u);
    EXPECT_EQ(budget.non_control.load(), 0u);
}

TEST(raft_transport_edges, BudgetsOfGonePeersLeaveAtMostOneEntry) {
    // The registry is shared, so growth is measured from here and not from zero.
    const std::size_t before = duckdb::MurreSharedRaftByteBudgetRegistrySize();
    for (int i = 0; i < 32; i++) {
        // The handle dies at the end of each round, so entries of earlier peers can be dropped
        // while the last one may linger.
        auto budget =
            duckdb::MurreSharedRaftByteBudgetForPeer("edge-peer-" + std::to_string(i), "c.pem", "k.pem", "ca.pem");
        ASSERT_TRUE(budget->TryReserve(kMiB, MurreRaftTrafficClass::data));
        budget->Release(kMiB, MurreRaftTrafficClass::data);
    }
    EXPECT_LE(duckdb::MurreSharedRaftByteBudgetRegistrySize(), before + 1);
}

}  // namespace
}  // namespace raft_probe_test
