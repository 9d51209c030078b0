// An activation's groups merge appends of one scope, queued together, into one automatic
// transaction batch entry, and answer every submitter.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using activation_test::Node;
using Code = MurreMultiRaftProposalCode;

// Polls every millisecond for up to five seconds. The condition is evaluated once more after the
// loop, so it must have no side effects and must stay true once reached; a state that only flashes
// by could still be reported as false.
bool Eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// The number i makes the session, request id and payload distinct, and equal arguments give an
// equal entry, which is how the test below repeats an append exactly. The payload is plain text,
// not an encoded chunk, so these entries suit only a target that stores whatever it gets.
MurreReplicatedEntry Append(const std::string& group, const std::string& catalog_group, int i) {
    MurreReplicatedEntry e;
    e.group_id = group;
    e.catalog_group = catalog_group;
    e.catalog_id = "00000000-0000-4000-8000-000000000001";
    e.tenant_id = "1";
    e.session_id = "s" + std::to_string(i);
    e.payload_type = 3;
    e.request_id = "append-" + std::to_string(i);
    e.payload = "rows-" + std::to_string(i);
    return e;
}

TEST(ActivationBatches, AppendsQueuedTogetherApplyAsOneAutomaticBatch) {
    // Clears the plan first, so that the non-null check after activation shows that activating put
    // one in place.
    MurreSetAutomaticTransactionBatchPlan(nullptr);
    Node node;
    auto a = node.Activate(node.Params(1));
    ASSERT_TRUE(a);
    EXPECT_NE(MurreAutomaticTransactionBatchPlanInUse(), nullptr);
    const std::string g = "c1_0";
    ASSERT_TRUE(a->SetCoalescingWindowForGroupForTesting(g, 400000));
    // A lone proposal goes at once: the three appends queue behind one of another scope that is
    // not yet committed, and go together once it is.
    auto adapter = node.Adapter(g);
    ASSERT_TRUE(adapter);
    // From here a proposal stays uncommitted in the adapter until CommitPending names it, which
    // lets the lead hold up the group while the appends arrive.
    adapter->SetAutoCommit(false);
    MurreMultiRaftProposalResult lead;
    std::thread leader(
        [&] { lead = a->SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(Append(g, "other", 9)), 5000); });
    // The submitters may start only once the lead has reached the adapter; otherwise one of the
    // appends could be the lone proposal that goes at once, and the batch would hold two children
    // instead of three.
    ASSERT_TRUE(Eventually([&] { return adapter->PendingCount() == 1; }));
    constexpr int kAppends = 3;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed; the results are read after the joins.
    std::vector<MurreMultiRaftProposalResult> results(kAppends);
    std::vector<std::thread> submitters;
    for (int i = 0; i < kAppends; ++i) {
        // i is taken by value because the loop goes on changing it while the threads run.
        submitters.emplace_back([&, i] {
            results[i] = a->SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(Append(g, "sales", i)), 5000);
        });
    }
    // The lead counts as pending until it is answered.
    ASSERT_TRUE(Eventually([&] { return a->StatusForGroup(g)->pending_count == kAppends + 1; }));
    // Proposals are committed by position: 0 is the lead, and 1 is the batch that follows it.
    adapter->CommitPending(0);
    // Two rather than four, since the three appends reach the adapter as one proposal. The
    // committed lead is still part of this count, which is why the batch sits at position 1.
    EXPECT_TRUE(Eventually([&] { return adapter->PendingCount() == 2; }));
    adapter->CommitPending(1);
    leader.join();
    for (auto& t : submitters) t.join();
    EXPECT_EQ(lead.code, Code::accepted) << lead.reason;
    for (int i = 0; i < kAppends; ++i) {
        EXPECT_EQ(results[i].code, Code::accepted) << results[i].reason;
        EXPECT_EQ(results[i].request_id, "append-" + std::to_string(i));
        // The children share one log entry, so their submitters must all be given the same index,
        // while each still gets its own request id back.
        EXPECT_EQ(results[i].applied_index, results[0].applied_index);
    }

    const auto payloads = node.Target(0)->Payloads();
    // Four submissions leave two applied payloads, the lead at 0 and the batch at 1.
    ASSERT_EQ(payloads.size(), 2u);
    const auto batch = MurreDecodeReplicatedEntry(payloads[1]);
    EXPECT_EQ(batch.payload_type, 15u);
    EXPECT_EQ(batch.session_id, "__murre_auto_txn_batch");
    EXPECT_EQ(batch.catalog_group, "sales");
    const auto children = MurreDecodeTransactionBatchChildren(batch);
    ASSERT_EQ(children.size(), 3u);
    std::vector<std::string> encoded;
    for (const auto& child : children) {
        EXPECT_EQ(child.catalog_group, "sales");
        encoded.push_back(MurreEncodeReplicatedEntry(child));
    }
    // The threads race, so the order of the children is not fixed and is not checked. The batch's
    // id is computed from the encoded children as they stand in the batch, so encoding the decoded
    // ones again has to give the same id.
    EXPECT_EQ(batch.request_id, MurreAutomaticTransactionBatchRequestId(encoded));

    const auto status = a->StatusForGroup(g);
    ASSERT_TRUE(status);
    // One span with three proposals in it: the lead went alone and is not counted.
    EXPECT_EQ(status->auto_transaction_span_count, 1u);
    EXPECT_EQ(status->auto_transaction_proposal_count, 3u);

    // Each child was answered once: the same append again is not proposed a second time.
    const auto again = a->SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(Append(g, "sales", 1)), 5000);
    EXPECT_EQ(again.code, Code::accepted);
    // Auto commit is still off, so a fresh proposal would wait uncommitted; the answer carries the
    // batch's index instead, and the target's count stays at two.
    EXPECT_EQ(again.applied_index, results[1].applied_index);
    EXPECT_EQ(node.Target(0)->AppliedCount(), 2u);
}

// The same on the real apply target: the batch's children land as rows of their own.
TEST(ActivationBatches, TheApplyTargetStoresEveryChildOfAnAutomaticBatch) {
    Node node;
    auto a = node.ActivateOnTheRealApplyTarget();
    ASSERT_TRUE(a);
    const std::string g = "c1";
    const std::string catalog = "00000000-0000-4000-8000-000000000001";
    // The table is created while the adapter still commits by itself, so this call returns without
    // a CommitPending and the appends find the table in place.
    const auto create = a->SubmitReplicatedEntryToGroup(
        g,
        MurreEncodeReplicatedCreateTableMutation(g, catalog, "7", "s", "create", "main", "t", {"id"},
                                                 {LogicalType::BIGINT}, {""}, {1}, {}),
        5000);
    ASSERT_EQ(create.code, Code::accepted) << create.reason;
    ASSERT_TRUE(a->SetCoalescingWindowForGroupForTesting(g, 400000));
    auto submit = [&](int i) {
        // One row with the single column id set to i, so the sum at the end shows which rows
        // arrived.
        DataChunk chunk;
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT}, 1);
        chunk.SetValue(0, 0, Value::BIGINT(i));
        chunk.SetCardinality(1);
        return a->SubmitReplicatedEntryToGroup(
            g,
            MurreEncodeReplicatedMutation(g, catalog, "7", "s" + std::to_string(i),
                                          MurreReplicatedPayloadType::APPEND_CHUNK, "row-" + std::to_string(i),
                                          MurreEncodeAppendChunkPayload("main", "t", chunk), ""),
            5000);
    };
    // The three appends queue behind a lone one, which goes at once.
    auto adapter = node.Adapter(g);
    ASSERT_TRUE(adapter);
    // Earlier proposals such as the create may still be counted, so the lead is found relative to
    // this number: it raises the count to before + 1 and sits at position before.
    const auto before = adapter->PendingCount();
    adapter->SetAutoCommit(false);
    MurreMultiRaftProposalResult lead;
    std::thread leader([&] { lead = submit(100); });
    ASSERT_TRUE(Eventually([&] { return adapter->PendingCount() == before + 1; }));
    constexpr int kAppends = 3;
    std::vector<MurreMultiRaftProposalResult> results(kAppends);
    std::vector<std::thread> submitters;
    for (int i = 0; i < kAppends; ++i) submitters.emplace_back([&, i] { results[i] = submit(i); });
    // The lead counts as pending until it is answered.
    ASSERT_TRUE(Eventually([&] { return a->StatusForGroup(g)->pending_count == kAppends + 1; }));
    // Auto commit comes back on before the lead is released, so the batch proposed after it
    // commits by itself. In the opposite order the batch could be proposed while commits are still
    // held, and its submitters would wait for a commit that nobody triggers. The lead was proposed
    // earlier and still needs its own CommitPending.
    adapter->SetAutoCommit(true);
    adapter->CommitPending(before);
    leader.join();
    for (auto& t : submitters) t.join();
    EXPECT_EQ(lead.code, Code::accepted) << lead.reason;
    for (const auto& r : results) EXPECT_EQ(r.code, Code::accepted) << r.reason;
    const auto status = a->StatusForGroup(g);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->auto_transaction_span_count, 1u);
    EXPECT_FALSE(status->quarantine.quarantined);

    const auto lease = a->AcquirePhysicalCatalogReadLease(g);
    ASSERT_TRUE(lease);
    Connection conn(node.db);
    // The same catalog id and 7 that the entries carried, so that t names the table created above.
    lease->BindUserConnection(conn, catalog, 7);
    const auto rows = conn.Query("SELECT count(*), sum(id) FROM t");
    ASSERT_FALSE(rows->HasError()) << rows->GetError();
    // The lead's row and three children make 4 rows, and 100 + 0 + 1 + 2 gives 103; a lost or
    // doubled child would change the count, and a mixed-up value the sum.
    EXPECT_EQ(rows->GetValue(0, 0).GetValue<int64_t>(), 4);
    EXPECT_EQ(rows->GetValue(1, 0).GetValue<int64_t>(), 103);
}

}  // namespace
}  // namespace duckdb
