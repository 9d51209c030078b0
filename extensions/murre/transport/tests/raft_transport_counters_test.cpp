/*
 * Tests the transport counters, the latency histogram and the byte budget that limits how much
 * request data may be held at once. The counters belong to the whole process, so a test takes a
 * snapshot first and then looks at differences by key, never at absolute values. A reservation
 * that succeeded must be released with the same size and class, or the budget stays partly used.
 * Budgets are local to a test except in the last one, which gets them from the shared registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/transport/raft_request_byte_budget.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"

using namespace duckdb;

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr auto kControl = MurreRaftTrafficClass::control;
constexpr auto kData = MurreRaftTrafficClass::data;
constexpr auto kBulk = MurreRaftTrafficClass::bulk;

// Every counter of the block, to compare what an operation changed.
std::vector<uint64_t> snapshot() {
    // Values stand in the order of the field table, which lets delta use one index for both. The
    // counters are loaded one after another, so the result is only consistent while no other
    // thread changes them.
    std::vector<uint64_t> values;
    auto& block = GetMurreRaftTransportCounters();
    for (const auto& f : MurreRaftTransportCounterFields()) {
        values.push_back((block.*(f.field)).load());
    }
    return values;
}

// The subtraction is unsigned: a gauge that fell from 5 to 4 gives 2^64 - 1, not -1, and so fails
// a comparison with a small number. An unknown key fails the test instead of passing as 0.
uint64_t delta(const std::vector<uint64_t>& before, const std::string& key) {
    auto now = snapshot();
    const auto& fields = MurreRaftTransportCounterFields();
    for (size_t i = 0; i < fields.size(); i++) {
        if (key == fields[i].key) {
            return now[i] - before[i];
        }
    }
    ADD_FAILURE() << "no counter " << key;
    return 0;
}

}  // namespace

// Four fixed positions pin the row order: a field put in before one of them shifts it and fails
// here.
TEST(RaftTransportCounters, BlockHoldsSixtyTwoDistinctKeysInRowOrder) {
    const auto& fields = MurreRaftTransportCounterFields();
    std::set<std::string> keys;
    for (const auto& f : fields) {
        keys.insert(f.key);
    }
    EXPECT_EQ(keys.size(), 62u);
    EXPECT_STREQ(fields[0].key, "raft_transport_rpc_sent");
    EXPECT_STREQ(fields[14].key, "raft_transport_http_multi_request_bytes_current");
    EXPECT_STREQ(fields[45].key, "raft_transport_inflight");
    EXPECT_STREQ(fields[61].key, "raft_transport_snapshot_received");
    EXPECT_EQ(&GetMurreRaftTransportCounters(), &GetMurreRaftTransportCounters());
}

TEST(RaftTransportCounters, P99IsTheBoundOfTheRankBucket) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, int>> samples;  // (micros, count)
        uint64_t p99;
    };
    // The result is the upper bound of the bucket that holds the sample of rank 99 in 100. With 99
    // samples of 50 that rank is still fast and gives 100, whatever the last one is. With 98 fast
    // ones it falls on a 3000, whose bucket ends at 5000.
    const Case cases[] = {
        {"empty", {}, 0},
        {"one sample of 150", {{150, 1}}, 250},
        {"bound is inclusive", {{100, 1}}, 100},
        {"99 fast, one beyond every bound", {{50, 99}, {20000000, 1}}, 100},
        {"98 fast, two slow", {{50, 98}, {3000, 2}}, 5000},
        {"all above 10 s", {{10000001, 100}}, kMurreRaftLatencyUnbounded},
        {"exactly 10 s", {{10000000, 3}}, 10000000},
        {"zero", {{0, 1}}, 100},
    };
    for (const auto& c : cases) {
        MurreRaftLatencyHistogram h;
        for (auto [micros, count] : c.samples) {
            for (int i = 0; i < count; i++) {
                h.Record(micros);
            }
        }
        EXPECT_EQ(h.P99(), c.p99) << c.name;
    }
}

TEST(RaftRequestByteBudget, ControlKeepsEightMiBThatDataCannotTake) {
    auto before = snapshot();
    {
        // Control on its own may fill the whole 64 MiB; the limit of 56 MiB binds only the other
        // two classes.
        MurreRaftRequestByteBudgetState budget;
        EXPECT_TRUE(budget.TryReserve(64 * MiB, kControl));
        EXPECT_FALSE(budget.TryReserve(1, kControl));
        budget.Release(64 * MiB, kControl);
        EXPECT_EQ(budget.total.load(), 0u);
        // The maximum is a high-water mark and does not fall with the release.
        EXPECT_EQ(budget.total_max.load(), 64 * MiB);
    }
    EXPECT_EQ(delta(before, "raft_transport_http_multi_control_byte_rejections"), 1u);

    MurreRaftRequestByteBudgetState budget;
    before = snapshot();
    // A refused request leaves nothing reserved, and is counted twice: in the total of rejections
    // and in that of its class.
    EXPECT_FALSE(budget.TryReserve(56 * MiB + 1, kData));
    EXPECT_EQ(delta(before, "raft_transport_http_multi_byte_budget_rejections"), 1u);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_normal_byte_rejections"), 1u);
    EXPECT_EQ(budget.non_control.load(), 0u);

    // 40 + 16 reach the 56 MiB shared by data and bulk, so one more byte of either is refused. The
    // 8 MiB left can go to control only.
    EXPECT_TRUE(budget.TryReserve(40 * MiB, kData));
    EXPECT_TRUE(budget.TryReserve(16 * MiB, kBulk));
    EXPECT_FALSE(budget.TryReserve(1, kData));
    EXPECT_FALSE(budget.TryReserve(1, kBulk));
    EXPECT_TRUE(budget.TryReserve(8 * MiB, kControl));
    EXPECT_FALSE(budget.TryReserve(1, kControl));
    EXPECT_EQ(budget.total.load(), 64 * MiB);
    EXPECT_EQ(budget.non_control.load(), 56 * MiB);
    // The four are the oversized request at the start and the single bytes of data, bulk and
    // control.
    EXPECT_EQ(delta(before, "raft_transport_http_multi_byte_budget_rejections"), 4u);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_bulk_byte_rejections"), 1u);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_request_bytes_current"), 64 * MiB);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_bulk_bytes_current"), 16 * MiB);

    // Control has room again once data gives bytes back, but data never passes 56 MiB.
    budget.Release(40 * MiB, kData);
    // After the release 16 MiB of bulk and 8 of control remain, and 24 + 40 fills the total of 64.
    // The single byte of data is now refused by the total, although its own share has room.
    EXPECT_TRUE(budget.TryReserve(40 * MiB, kControl));
    EXPECT_FALSE(budget.TryReserve(1, kData));
    budget.Release(40 * MiB, kControl);
    budget.Release(16 * MiB, kBulk);
    budget.Release(8 * MiB, kControl);
    EXPECT_EQ(budget.total.load(), 0u);
    EXPECT_EQ(budget.non_control.load(), 0u);
    EXPECT_EQ(budget.data_max.load(), 40 * MiB);
    // 8 MiB and 40 MiB of control were held together.
    EXPECT_EQ(budget.control_max.load(), 48 * MiB);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_request_bytes_current"), 0u);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_byte_accounting_underflows"), 0u);
}

TEST(RaftRequestByteBudget, OverReleaseChangesNothingAndZeroIsFree) {
    MurreRaftRequestByteBudgetState budget;
    ASSERT_TRUE(budget.TryReserve(100, kData));
    auto before = snapshot();
    // One byte more than is held: the release is refused as a whole, not cut down to the 100 that
    // are there.
    budget.Release(101, kData);
    EXPECT_EQ(budget.total.load(), 100u);
    EXPECT_EQ(budget.non_control.load(), 100u);
    EXPECT_EQ(budget.data.load(), 100u);
    EXPECT_GE(delta(before, "raft_transport_http_multi_byte_accounting_underflows"), 1u);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_normal_bytes_current"), 0u);

    budget.Release(100, kData);
    EXPECT_EQ(budget.total.load(), 0u);
    before = snapshot();
    EXPECT_TRUE(budget.TryReserve(0, kBulk));
    EXPECT_EQ(budget.total.load(), 0u);
    EXPECT_EQ(budget.bulk.load(), 0u);
    budget.Release(0, kBulk);
    EXPECT_EQ(delta(before, "raft_transport_http_multi_byte_accounting_underflows"), 0u);
}

TEST(RaftRequestByteBudget, ConcurrentReservationsNeverPassTheLimits) {
    MurreRaftRequestByteBudgetState budget;
    std::atomic<uint64_t> over{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            // Four threads reserve for control, threads 1 and 5 for data, 3 and 7 for bulk.
            auto cls = t % 2 == 0 ? kControl : (t % 4 == 1 ? kData : kBulk);
            for (int i = 0; i < 2000; i++) {
                uint64_t bytes = MiB * (1 + (i + t) % 7);
                if (budget.TryReserve(bytes, cls)) {
                    // Read while this thread still holds its bytes, so that the sums include them.
                    if (budget.total.load() > 64 * MiB || budget.non_control.load() > 56 * MiB) {
                        over.fetch_add(1);
                    }
                    budget.Release(bytes, cls);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(over.load(), 0u);
    EXPECT_EQ(budget.total.load(), 0u);
    EXPECT_EQ(budget.non_control.load(), 0u);
    EXPECT_LE(budget.total_max.load(), 64 * MiB);
}

TEST(RaftRequestByteBudget, ClientsOfOnePeerAndIdentityShareOneBudget) {
    // Other tests may have left entries, so sizes are compared with this one.
    size_t before = MurreSharedRaftByteBudgetRegistrySize();
    auto first = MurreSharedRaftByteBudgetForPeer("r1", "c.pem", "k.pem", "ca.pem");
    auto second = MurreSharedRaftByteBudgetForPeer("r1", "c.pem", "k.pem", "ca.pem");
    EXPECT_EQ(first, second);
    ASSERT_TRUE(first->TryReserve(100, kData));
    EXPECT_EQ(second->data.load(), 100u);
    first->Release(100, kData);

    // The same texts split differently are another identity.
    auto ab = MurreSharedRaftByteBudgetForPeer("ab", "c", "k", "ca");
    // Both would give "abc" if peer and certificate were simply joined.
    auto a = MurreSharedRaftByteBudgetForPeer("a", "bc", "k", "ca");
    EXPECT_NE(ab, a);
    EXPECT_NE(MurreSharedRaftByteBudgetForPeer("r1", "c.pem", "other.pem", "ca.pem"), first);
    // Four identities were looked up. The one with other.pem has already lost its budget, but its
    // entry still counts because no lookup came after it; another lookup before this line would
    // sweep it away.
    EXPECT_EQ(MurreSharedRaftByteBudgetRegistrySize(), before + 4);

    // The registry never keeps a budget alive; the next lookup sweeps what has gone.
    first.reset();
    second.reset();
    ab.reset();
    a.reset();
    EXPECT_EQ(MurreSharedRaftByteBudgetRegistrySize(), before + 4);
    auto fresh = MurreSharedRaftByteBudgetForPeer("r1", "c.pem", "k.pem", "ca.pem");
    EXPECT_EQ(fresh->total.load(), 0u);
    // The lookup removed the four dead entries and added one, with nothing reserved in it.
    EXPECT_EQ(MurreSharedRaftByteBudgetRegistrySize(), before + 1);
}
