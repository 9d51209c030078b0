// The status rows: column table, copied and computed values, live readings and their failures;
// and the process-wide test hooks that are plain flags and texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/runtime/status_rows.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/runtime/tests/runtime_fixture.hpp"

namespace duckdb {
namespace {

using runtime_test::Group;
using runtime_test::Put;

TEST(StatusRows, ColumnTable) {
    const auto& names = MurreMultiRaftRuntimeStatusColumnNames();
    const auto& types = MurreMultiRaftRuntimeStatusColumnTypes();
    EXPECT_STREQ(names[0], "raft_group_id");
    EXPECT_STREQ(names[43], "leader_raft_id");
    EXPECT_STREQ(types[43], "BIGINT");
    EXPECT_STREQ(types[40], "UTINYINT");
    EXPECT_STREQ(names[99], "async_worker_failure_count");
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), 100u);
}

TEST(StatusRows, ValuesAndLiveReadings) {
    Group g;
    auto& rt = g.Started();
    rt.SubmitAndWait(Put("a", "k", 1), 1000);
    rt.SubmitAndWait(Put("b", "k", 2), 1000);
    rt.Submit(Put("bad", "k", 1, "other"));
    const auto rows = MurreBuildMultiRaftRuntimeStatusRows({rt.Status()});
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.raft_group_id, "g1");
    EXPECT_EQ(r.state, "running");
    EXPECT_EQ(r.apply_count, 2u);
    EXPECT_EQ(r.reject_count, 1u);
    EXPECT_EQ(r.leader_raft_id, 1);
    EXPECT_TRUE(r.is_leader);
    EXPECT_EQ(r.last_log_index, 0u);  // the fake engine holds no entries
    EXPECT_EQ(r.log_start_index, 1u);
    EXPECT_EQ(r.applied_lag, 0u);  // a log behind the applied index is no lag
    EXPECT_EQ(r.governor_level, "");
    EXPECT_EQ(r.follower_read_lease_last_refusal, "follower_lease_absent");
    EXPECT_EQ(r.avg_proposal_latency_micros, rt.Status().proposal_latency_total_micros / 2);

    // A group without dependencies gives zero live columns and the status's leader.
    MurreMultiRaftGroupStatus bare;
    bare.raft_group_id = "bare";
    const auto b = MurreBuildMultiRaftRuntimeStatusRows({bare})[0];
    EXPECT_EQ(b.state, "stopped");
    EXPECT_EQ(b.leader_raft_id, -1);
    EXPECT_EQ(b.durable_index, 0u);
    EXPECT_EQ(b.last_snapshot_index, 0u);
}

// Pages cover the groups registered when they were made, in order, each read when its page is
// built; a group removed meanwhile is left out and one added is not seen.
TEST(StatusRows, PagesOfARegistrysGroups) {
    Group g;
    MurreMultiRaftRuntimeRegistry reg;
    for (auto id : {"g1", "g2", "g3", "g4", "g5"}) {
        auto c = g.config;
        c.raft_group_id = id;
        c.apply_target_ref.group_id = id;
        reg.CreateGroup(c);
    }
    MurreMultiRaftRuntimeStatusPages pages(reg);
    EXPECT_EQ(pages.Size(), 5u);
    std::vector<MurreMultiRaftRuntimeStatusRow> out;
    pages.Next(2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].raft_group_id, "g2");
    ASSERT_TRUE(reg.StopGroup("g3"));
    ASSERT_TRUE(reg.RemoveGroup("g4"));
    auto c = g.config;
    c.raft_group_id = "g6";
    c.apply_target_ref.group_id = "g6";
    reg.CreateGroup(c);
    pages.Next(10, out);
    std::vector<std::string> ids, states;
    for (auto& row : out) {
        ids.push_back(row.raft_group_id);
        states.push_back(row.state);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"g1", "g2", "g3", "g5"}));
    EXPECT_EQ(states[2], "stopped");
    pages.Next(10, out);
    EXPECT_EQ(out.size(), 4u);
}

// The snapshot export columns are the node executor's counters at the time of the status: one
// export running, one waiting, a third refused; all zero for a group without an executor.
TEST(StatusRows, SnapshotExportsAreTheExecutorsCounters) {
    auto config = runtime_test::BaseConfig();
    auto executor = std::make_shared<MurreMultiRaftSnapshotExecutor>(1);
    config.snapshot_executor = executor;
    Group g(config);
    auto& rt = g.Started();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    ASSERT_TRUE(executor->Submit(
        [&, released] {
            entered.set_value();
            released.wait();
        },
        [] {}));
    entered.get_future().wait();
    ASSERT_TRUE(executor->Submit([] {}, [] {}));
    EXPECT_FALSE(executor->Submit([] {}, [] {}));
    const auto r = MurreBuildMultiRaftRuntimeStatusRows({rt.Status()})[0];
    EXPECT_EQ(r.snapshot_exports_active, 1u);
    EXPECT_EQ(r.snapshot_exports_queued, 1u);
    EXPECT_EQ(r.snapshot_exports_peak_active, 1u);
    EXPECT_EQ(r.snapshot_exports_peak_queued, 1u);
    EXPECT_EQ(r.snapshot_exports_submitted, 2u);
    EXPECT_EQ(r.snapshot_exports_rejected, 1u);
    release.set_value();
    executor->Stop();
    const auto after = MurreBuildMultiRaftRuntimeStatusRows({rt.Status()})[0];
    EXPECT_EQ(after.snapshot_exports_active, 0u);
    EXPECT_EQ(after.snapshot_exports_queued, 0u);
    EXPECT_EQ(after.snapshot_exports_submitted, 2u);

    Group none;
    const auto z = MurreBuildMultiRaftRuntimeStatusRows({none.Started().Status()})[0];
    EXPECT_EQ(z.snapshot_exports_submitted, 0u);
    EXPECT_EQ(z.snapshot_exports_rejected, 0u);
}

TEST(TestHooks, FlagsCountsAndTexts) {
    EXPECT_EQ(MurreSetProposalWorkerStartFailuresForTesting(3), 0u);
    EXPECT_EQ(MurreSetProposalWorkerStartFailuresForTesting(0), 3u);
    EXPECT_EQ(MurreSetProposalWorkerFlushFailuresForTesting("g", 2), 0u);
    EXPECT_TRUE(MurreTakeProposalWorkerFlushFailure("g"));
    EXPECT_FALSE(MurreTakeProposalWorkerFlushFailure("h"));
    EXPECT_TRUE(MurreTakeProposalWorkerFlushFailure("g"));
    EXPECT_FALSE(MurreTakeProposalWorkerFlushFailure("g"));  // disarmed at 0
    EXPECT_FALSE(MurreSetFollowerReadLeaseRevocationAckDropForTesting(true));
    EXPECT_TRUE(MurreFollowerReadLeaseRevocationAckDropForTesting());
    EXPECT_TRUE(MurreSetFollowerReadLeaseRevocationAckDropForTesting(false));
    EXPECT_EQ(MurreSetReadLeasePeerFreshnessDeltaForTesting(-250, true), "enabled=true,delta_micros=-250");
    std::int64_t delta = 0;
    EXPECT_TRUE(MurreReadLeasePeerFreshnessDeltaForTesting(delta));
    EXPECT_EQ(delta, -250);
    MurreSetReadLeasePeerFreshnessDeltaForTesting(0, false);
    EXPECT_FALSE(MurreReadLeasePeerFreshnessDeltaForTesting(delta));
}

TEST(TestHooks, ResidencyProposalHoldParksTheBatchUntilReleased) {
    const auto dir = std::filesystem::temp_directory_path() / ("murre-residency-hold-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "hold").string();
    Group g;
    auto& rt = g.Started();
    MurreReplicatedEntry e;
    e.group_id = "g1";
    e.catalog_id = "c";
    e.tenant_id = "t";
    e.request_id = "res";
    e.payload_type = MURRE_ENTRY_DYNAMIC_GROUP_RESIDENCY;
    auto p = MurreMakeReplicatedEntryRequestIdentity(e, "c.__murre_replicated_entry", "g1");
    p.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    p.payload = MurreEncodeReplicatedEntry(e);
    MurreSetDynamicGroupResidencyProposalHoldForTesting(prefix);
    auto done = std::async(std::launch::async, [&] { return rt.SubmitAndWait(p, 10000); });
    for (int i = 0; i < 2000 && !std::filesystem::exists(prefix + ".entered"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(std::filesystem::exists(prefix + ".entered"));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::ofstream(prefix + ".release") << "go";
    EXPECT_EQ(done.get().code, MurreMultiRaftProposalCode::accepted);
    MurreSetDynamicGroupResidencyProposalHoldForTesting("");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace duckdb
