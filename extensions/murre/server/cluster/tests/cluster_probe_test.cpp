// The asynchronous target-group probes: eight at most until drained, results and status.
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace murre_cluster_test {
namespace {

// The limit counts probes started since the last drain, while count in the answers runs on over
// the node's life.
TEST_F(ClusterNodeTest, ANinthProbeWaitsForADrainAndResultsAreRecorded) {
    // Only the snapshot call gets a scripted answer.
    Make(std::string(kTwoMembers) + "answer CreateRaftSnapshotProbe ok,snapshot,7\n");
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(node->StartTargetGroupReadBarrierForTesting("msg"),
                  "started,group=msg,operation=read_barrier,count=" + std::to_string(i));
    }
    EXPECT_EQ(node->StartTargetGroupSnapshotForTesting("msg"), "probe_overloaded,max=8");
    // Draining waits for the probe threads, which makes the status below exact and frees the eight
    // places.
    node->DrainTargetGroupAsyncProbesForTesting();
    // The leader's barrier answers empty: reported as "ok".
    EXPECT_EQ(node->TargetGroupAsyncProbeStatusForTesting(),
              "started=8,completed=8,last_group=msg,last_operation=read_barrier,last=ok");
    // The count is 9 and not 10, so the overloaded attempt was not counted as started.
    EXPECT_EQ(node->StartTargetGroupSnapshotForTesting("msg"), "started,group=msg,operation=create_snapshot,count=9");
    node->DrainTargetGroupAsyncProbesForTesting();
    EXPECT_EQ(node->TargetGroupAsyncProbeStatusForTesting(),
              "started=9,completed=9,last_group=msg,last_operation=create_snapshot,last=ok,snapshot,7");
    // An exception must be caught on the probe thread, where it would otherwise end the process;
    // it becomes the last result as exception plus its text.
    EXPECT_EQ(node->StartTargetGroupAsyncProbeForTesting("msg", "boom",
                                                         []() -> std::string { throw std::runtime_error("it broke"); })
                  .substr(0, 8),
              "started,");
    node->DrainTargetGroupAsyncProbesForTesting();
    EXPECT_NE(node->TargetGroupAsyncProbeStatusForTesting().find("last=exception,it broke"), std::string::npos);
    EXPECT_EQ(node->StartTargetGroupReadBarrierForTesting(""), "target_group_required");
}

// Both refusals happen in the caller: a wrong payload type is answered as text, and bytes that
// cannot be decoded throw.
TEST_F(ClusterNodeTest, DirectEntriesAreCheckedBeforeAThreadStarts) {
    Make();
    MurreReplicatedEntry entry;
    entry.group_id = "msg";
    entry.catalog_id = "c";
    entry.tenant_id = "1";
    entry.request_id = "r";
    entry.payload_type = 12;  // DELETE_ROWS
    entry.payload = "x";
    EXPECT_EQ(node->StartTargetGroupDirectEntryForTesting(MurreEncodeReplicatedEntry(entry)),
              "direct_probe_requires_replace_rows_or_append_chunk");
    EXPECT_THROW(node->StartTargetGroupDirectEntryForTesting("not an entry"), std::exception);
    // Still zero started, so neither refused entry took a place or left a last group behind.
    EXPECT_EQ(node->TargetGroupAsyncProbeStatusForTesting(), "started=0,completed=0,last_group=,last_operation=,last=");
    entry.payload_type = 3;  // APPEND_CHUNK
    EXPECT_EQ(node->StartTargetGroupDirectEntryForTesting(MurreEncodeReplicatedEntry(entry)),
              "started,group=msg,operation=direct_append_chunk,count=1");
    // Stopping the listener drains the probe threads first.
    node->StopRaftListener();
    EXPECT_EQ(node->TargetGroupAsyncProbeStatusForTesting(),
              "started=1,completed=1,last_group=msg,last_operation=direct_append_chunk,last=ok,appended");
    // The old results stay readable after the stop, but a new probe is refused.
    EXPECT_EQ(node->StartTargetGroupReadBarrierForTesting("msg"), "raft_not_started");
}

}  // namespace
}  // namespace murre_cluster_test
