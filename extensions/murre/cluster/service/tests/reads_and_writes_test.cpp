// Barriers, read indexes, lease tokens and the catalog mutex; submissions, forwarding and the
// durable outcome lookup; the committed-peer check; probe arguments.
#include <thread>

#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/cluster/service/reads.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/tests/service_fixture.hpp"
#include "extensions/murre/cluster/service/writes.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using namespace std::chrono_literals;

// Up to 10 s: the waits here are for other threads of this process to get that far.
void WaitUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
}

class BarrierFixture : public ServiceFixture {
   protected:
    MurreSharedRuntimeClusterRaftService& Leader() {
        auto& s = Started();
        runtime->SetLeader("base", true, 1);
        runtime->outcome.code = MurreMultiRaftProposalCode::accepted;
        runtime->outcome.applied_index = 5;
        runtime->applied["base"] = 5;
        return s;
    }
};

TEST_F(BarrierFixture, ConcurrentReadersShareOneBarrier) {
    auto& s = Leader();
    runtime->hold_submissions = true;
    std::string a, b;
    std::thread first([&] { a = s.LinearizableReadBarrier("base"); });
    WaitUntil([&] { return runtime->waiting.load() == 1; });
    std::thread second([&] { b = s.LinearizableReadBarrier("base"); });
    WaitUntil([&] { return s.CountersForTesting().read_barrier_waiters.load() == 1; });
    runtime->Release();
    first.join();
    second.join();
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "");
    EXPECT_EQ(runtime->submissions.load(), 1);
    EXPECT_EQ(s.CountersForTesting().read_barrier_requests.load(), 2u);
    EXPECT_EQ(s.CountersForTesting().read_barrier_proposals.load(), 1u);
    EXPECT_EQ(s.CountersForTesting().read_barrier_waiters.load(), 0u);
    // A finished barrier is not joined.
    EXPECT_EQ(s.LinearizableReadBarrier("base"), "");
    EXPECT_EQ(runtime->submissions.load(), 2);
}

TEST_F(BarrierFixture, AWriteBetweenReadersStartsANewBarrier) {
    auto& s = Leader();
    runtime->hold_submissions = true;
    std::thread first([&] { (void)s.LinearizableReadBarrier("base"); });
    WaitUntil([&] { return runtime->waiting.load() == 1; });
    s.NoteWriteSubmission("base");
    std::thread second([&] { (void)s.LinearizableReadBarrier("base"); });
    WaitUntil([&] { return runtime->waiting.load() == 2; });
    EXPECT_EQ(s.CountersForTesting().read_barrier_waiters.load(), 0u);
    runtime->Release();
    first.join();
    second.join();
    EXPECT_EQ(s.CountersForTesting().read_barrier_proposals.load(), 2u);
}

TEST_F(BarrierFixture, ReadWaitsForItsOwnBarrierToApply) {
    auto& s = Leader();
    runtime->outcome.applied_index = 0;
    runtime->outcome.pending_index = 9;
    const auto start = std::chrono::steady_clock::now();
    std::thread applier([&] {
        std::this_thread::sleep_for(60ms);
        std::lock_guard<std::mutex> lock(runtime->mutex);
        runtime->applied["base"] = 9;
    });
    EXPECT_EQ(s.LinearizableReadBarrier("base"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
    applier.join();
    // Applied below the barrier's own entry for the whole wait: the read is refused, although
    // the index this node had already applied is not 0.
    runtime->outcome.pending_index = 12;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(s.LinearizableReadBarrier("base"),
              "linearizable replicated read barrier committed but local apply did not reach the barrier");
    EXPECT_GE(std::chrono::steady_clock::now() - again, 3900ms);
}

TEST_F(BarrierFixture, RefusalsAndFailures) {
    auto& s = Leader();
    EXPECT_EQ(s.LinearizableReadBarrier(""), "target_group_required");
    runtime->SetLeader("base", false, -1);
    EXPECT_EQ(s.LinearizableReadBarrier("base"), "Raft is not initialized");
    runtime->SetLeader("g", false, -1);
    EXPECT_EQ(s.LinearizableReadBarrier("g"), MurreMakeNotLeaderError("", "g"));
    runtime->SetLeader("g", false, 3);
    EXPECT_EQ(s.LinearizableReadBarrier("g"), MurreMakeNotLeaderError("3", "g"));
    runtime->SetLeader("g", true, 1);
    // A group whose catalog group is unknown fails without proposing.
    EXPECT_EQ(s.LinearizableReadBarrier("g"),
              "linearizable replicated read barrier failed: catalog_group_binding_missing");
    runtime->SetLeader("base", true, 1);
    runtime->outcome.code = MurreMultiRaftProposalCode::invalid_command;
    runtime->outcome.reason = MurreMakeNotLeaderError("2", "base");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.LinearizableReadBarrier("base"),
              "linearizable replicated read barrier failed: " + runtime->outcome.reason);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    runtime->outcome.reason = "";
    EXPECT_EQ(s.LinearizableReadBarrier("base"), "linearizable replicated read barrier failed");
    runtime->outcome = {};
    runtime->outcome.applied_index = 5;
    runtime->fence_holds = false;
    EXPECT_EQ(s.LinearizableReadBarrier("base"),
              "linearizable replicated read barrier follower-lease response fence failed");
}

TEST_F(ServiceFixture, LeaseTokensAreCheckedBeforeTheRuntime) {
    auto& s = Started();
    MurreClusterReadLeaseToken token;
    EXPECT_FALSE(s.RevalidateFollowerReadLease("base", token));
    auto& c = token.lease.credential;
    c = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    token.lease.credential_generation = 10;
    token.lease.visibility_version = 11;  // odd: a write was in progress
    EXPECT_FALSE(s.RevalidateFollowerReadLease("base", token));
    token.lease.visibility_version = 12;
    EXPECT_FALSE(s.RevalidateFollowerReadLease("", token));
    EXPECT_EQ(runtime->revalidations.load(), 0);
    EXPECT_TRUE(s.RevalidateFollowerReadLease("base", token));
    EXPECT_EQ(runtime->revalidations.load(), 1);
    c.term = 0;
    EXPECT_FALSE(s.RevalidateFollowerReadLease("base", token));
    EXPECT_EQ(s.TryServeFollowerRead("", token), "target_group_required");
    EXPECT_EQ(s.TryServeFollowerRead("base", token), "readindex_fallback");
}

TEST_F(ServiceFixture, ALeaderServedReadAsksForTheResponseFenceWhichHoldsOnlyOnAReadableGroup) {
    auto& s = Started();
    runtime->SetLeader("base", true, 1);
    MurreClusterReadLeaseToken token;
    EXPECT_EQ(s.TryServeFollowerRead("base", token), "readindex_fallback");
    EXPECT_FALSE(token.response_fence);
    runtime->leader_read.disposition = 1;
    EXPECT_EQ(s.TryServeFollowerRead("base", token), "");
    EXPECT_TRUE(token.response_fence);
    EXPECT_EQ(token.generation, 0u);

    EXPECT_EQ(s.FenceFollowerReadLeaseReadAcknowledgement("base"), "");
    runtime->fence_holds = false;
    EXPECT_EQ(s.FenceFollowerReadLeaseReadAcknowledgement("base"), "leader follower-read-lease response fence failed");
    // The fence held, but the group lost its leader meanwhile: its read refusal is the answer.
    runtime->fence_holds = true;
    runtime->SetLeader("base", false, -1);
    EXPECT_EQ(s.FenceFollowerReadLeaseReadAcknowledgement("base"), "Raft is not initialized");
    s.Stop();
    EXPECT_EQ(s.FenceFollowerReadLeaseReadAcknowledgement("base"), "leader follower-read-lease response fence failed");
}

TEST(CatalogMutex, OnePerDatabaseWhileHeld) {
    DuckDB a(nullptr), b(nullptr);
    auto first = MurreDatabaseCatalogMutex(*a.instance);
    EXPECT_EQ(MurreDatabaseCatalogMutex(*a.instance), first);
    auto other = MurreDatabaseCatalogMutex(*b.instance);
    EXPECT_NE(other, first);
    const auto* address = first.get();
    first.reset();
    other.reset();
    auto fresh = MurreDatabaseCatalogMutex(*a.instance);
    EXPECT_NE(fresh, nullptr);
    (void)address;
    EXPECT_EQ(MurreDatabaseCatalogMutexEntriesForTesting(), 1u);  // b's released entry was swept
}

class ScriptedSender : public MurreClusterMessageSender {
   public:
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    std::atomic<int> sends{0};
    std::string answer = "ok";
    std::uint64_t last_message_timeout = 0;
    unique_ptr<MurreMessage> reply;

    std::string Send(const std::string&, const std::string&, MemoryStream& request, std::uint64_t,
                     const Decoder& decoder) override {
        sends.fetch_add(1);
        MemoryStream copy(request.GetData(), request.GetPosition());
        auto message = MurreMessage::FromMemoryStream(copy);
        if (message->header.type == MessageType::FORWARDED_TYPED_MUTATION_REQUEST) {
            last_message_timeout = static_cast<ForwardedTypedMutationRequestMessage&>(*message).timeout_ms;
        }
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return !hold; });
        if (reply) return decoder(*reply);
        return answer;
    }
};

TEST_F(ServiceFixture, ForwardedReadIndexIsSingleFlight) {
    auto& s = Started();
    auto sender = std::make_shared<ScriptedSender>();
    sender->reply = make_uniq<ForwardedReadIndexResponse>(42);
    sender->hold = true;
    s.SetMessageSenderForTesting(sender);
    runtime->SetLeader("base", false, 2);
    runtime->leader_peers["base"] = {"n1", "murre:localhost:9", 2, false, 1};
    std::string a, b;
    std::thread first([&] { a = s.ForwardReadIndex("base"); });
    WaitUntil([&] { return sender->sends.load() == 1; });
    std::thread second([&] { b = s.ForwardReadIndex("base"); });
    WaitUntil([&] { return s.CountersForTesting().read_index_flight_joins.load() == 1; });
    {
        std::lock_guard<std::mutex> lock(sender->mutex);
        sender->hold = false;
    }
    sender->cv.notify_all();
    first.join();
    second.join();
    EXPECT_EQ(a, "ok,42");
    EXPECT_EQ(b, "ok,42");
    EXPECT_EQ(sender->sends.load(), 1);
    sender->reply = make_uniq<SuccessResponse>("x");
    EXPECT_NE(s.ForwardReadIndex("base").rfind("ok", 0), 0u);
    runtime->leader_peers.clear();
    EXPECT_EQ(s.ForwardReadIndex("base"), MurreMakeNotLeaderError("2", "base"));
    EXPECT_EQ(s.ServeReadIndex("base"), MurreMakeNotLeaderError("2", "base"));
}

TEST_F(ServiceFixture, ForwardingAndItsCounters) {
    auto sender = std::make_shared<ScriptedSender>();
    auto& s = Make(TestClusterOptions("/x"));
    s.SetMessageSenderForTesting(sender);
    auto forward = [&](const std::string& group, std::uint64_t timeout = 5000) {
        return s.ForwardTypedMutationToLeader("c", "7", "s", 3, "r", "p", group, "", timeout);
    };
    const auto& counters = s.CountersForTesting();
    EXPECT_EQ(forward(""), "target_group_required");
    EXPECT_EQ(forward("base"), "raft_not_started");
    EXPECT_EQ(counters.forward_requests.load(), 1u);
    EXPECT_EQ(counters.forward_failures.load(), 1u);
    s.Start();
    runtime->SetLeader("g", true, 1);
    EXPECT_EQ(forward("g"), MurreMakeNotLeaderError("self", "g"));
    runtime->SetLeader("g", false, -1);
    EXPECT_EQ(forward("g"), MurreMakeNotLeaderError("", "g"));
    EXPECT_EQ(counters.forward_requests.load(), 1u);
    EXPECT_EQ(forward("base"), MurreMakeNotLeaderError("", ""));
    EXPECT_EQ(counters.forward_failures.load(), 1u);  // not_leader is no failure
    runtime->leader_peers["g"] = {"n1", "murre:localhost:9", 2, false, 1};
    sender->reply = make_uniq<SuccessResponse>("");
    EXPECT_EQ(forward("g"), "ok");
    EXPECT_EQ(sender->last_message_timeout, 4750u);
    EXPECT_EQ(forward("g", 251), "ok");
    EXPECT_EQ(sender->last_message_timeout, 1u);
    sender->reply.reset();
    sender->answer = MurreMakeRejection(MURRE_REJECT_FORWARD_TRANSPORT_FAILED, {{"reason", "refused"}});
    forward("g");
    EXPECT_EQ(counters.forward_failures.load(), 2u);
    sender->answer = MurreMakeNotLeaderError("3", "g");
    forward("g");
    EXPECT_EQ(counters.forward_failures.load(), 2u);
    EXPECT_EQ(counters.forward_requests.load(), 6u);
}

TEST_F(ServiceFixture, AppendRefusesBeforeProposing) {
    auto& s = Make(TestClusterOptions("/x"));
    auto barrier = MurreEncodeReplicatedReadBarrier("base", "00000000-0000-4000-8000-000000000001", "1", "s", "r", "");
    EXPECT_EQ(s.AppendReplicatedEntry(barrier, 1000), "raft_not_started");
    s.Start();
    runtime->SetLeader("base", true, 1);
    EXPECT_EQ(s.AppendReplicatedEntry("not an entry", 1000).rfind("invalid_replicated_entry,", 0), 0u);
    auto newer = MurreBuildUnsupportedEntryForTest("base", "00000000-0000-4000-8000-000000000001", "1", "r1");
    EXPECT_EQ(s.AppendReplicatedEntry(newer, 1000), "unsupported_cluster_abi_version,required=13,min=12");
    EXPECT_EQ(s.InjectUnsupportedEntryProbe("r1"), "unsupported_cluster_abi_version,required=13,min=12");
    EXPECT_EQ(runtime->submissions.load(), 0);
    runtime->outcome.applied_index = 8;
    EXPECT_EQ(s.AppendReplicatedEntry(barrier, 1000), "ok,applied_index=8");
    // An evicted duplicate without a durable row: the applied-index kinds cannot answer.
    runtime->outcome.code = MurreMultiRaftProposalCode::duplicate_request;
    runtime->outcome.reason = "request result evicted from bounded cache";
    auto evicted = Rejection(s.AppendReplicatedEntry(barrier, 1000));
    EXPECT_EQ(evicted.rejection_class, MURRE_REJECT_EVICTED_DUPLICATE);
    auto append = MurreEncodeReplicatedMutation("base", "11111111-1111-1111-1111-111111111111", "7", "s",
                                                MurreReplicatedPayloadType::APPEND_CHUNK, "r2", "rows", "");
    EXPECT_EQ(s.AppendReplicatedEntry(append, 1000), "ok");
}

TEST_F(ServiceFixture, GroupMapRecords) {
    auto& s = Started();
    MurreSqlTableGrouping grouping;
    grouping.tenant_id = "7";
    grouping.catalog_id = "c";
    grouping.table_key = "main.t";
    grouping.mode = MurreSqlGroupMode::NAMED_GROUP;
    grouping.group_name = "g";
    const auto record = MurreMultiRaftSqlGroupRegistry::EncodeRecord(grouping);
    runtime->SetLeader("base", false, 2);
    EXPECT_EQ(s.AppendSqlGroupMapMutation("r", "7", "c", "garbage"), MurreMakeNotLeaderError("", ""));
    runtime->SetLeader("base", true, 1);
    EXPECT_EQ(s.AppendSqlGroupMapMutation("r", "7", "c", "garbage"), "malformed_group_map_record");
    EXPECT_EQ(s.AppendSqlGroupMapMutation("r", "7", "c", record + "x"), "malformed_group_map_record");
    EXPECT_EQ(s.AppendSqlGroupMapMutation("r", "7", "c", record.substr(0, record.size() - 1)),
              "malformed_group_map_record");
    EXPECT_EQ(s.AppendSqlGroupMapMutation("r", "8", "c", record), "group_map_scope_mismatch");
    EXPECT_EQ(runtime->submissions.load(), 0);
    runtime->outcome.applied_index = 4;
    EXPECT_EQ(s.AppendSqlGroupMapMutation("r", "7", "c", record), "ok,applied_index=4");
    MurreSqlTableGrouping decoded;
    ASSERT_TRUE(MurreMultiRaftSqlGroupRegistry::DecodeRecord(record, decoded));
    EXPECT_EQ(decoded.group_name, "g");
    EXPECT_EQ(decoded.mode, MurreSqlGroupMode::NAMED_GROUP);
}

TEST(DurableLookup, StoredOutcomesBecomeAnswers) {
    DuckDB db(nullptr);
    Connection connection(db);
    MurreEnsureReplicatedInternalTables(connection);
    auto entry = MurreDecodeReplicatedEntry(
        MurreEncodeReplicatedReadBarrier("g", "00000000-0000-4000-8000-000000000001", "1", "s", "r", ""));
    const std::string fallback = "fallback";
    EXPECT_EQ(MurreLookupDurableOutcomeText(connection, entry, fallback), fallback);
    auto store = [&](const std::string& outcome, const std::string& metadata, std::uint64_t applied) {
        connection.Query("DELETE FROM murre_internal.result_cache");
        auto r = connection.Query(StringUtil::Format(
            "INSERT INTO murre_internal.result_cache (group_id, catalog_id, tenant_id, request_id, entry_hash, "
            "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) "
            "VALUES ('g', '00000000-0000-4000-8000-000000000001', '1', 'r', %llu, %llu, 1, '%s', '%s', '', 'k')",
            (unsigned long long)MurreReplicatedEntryDedupHash(entry), (unsigned long long)applied, outcome, metadata));
        ASSERT_FALSE(r->HasError()) << r->GetError();
    };
    store("ok", "", 0);
    EXPECT_EQ(MurreLookupDurableOutcomeText(connection, entry, fallback), "ok");
    store("ok", "", 12);
    EXPECT_EQ(MurreLookupDurableOutcomeText(connection, entry, fallback), "ok,applied_index=12");
    store("conflict", "row 3", 12);
    EXPECT_EQ(MurreLookupDurableOutcomeText(connection, entry, fallback), "conflict,row 3");
    store("", "", 12);
    EXPECT_EQ(Rejection(MurreLookupDurableOutcomeText(connection, entry, fallback)).rejection_class,
              MURRE_REJECT_PROPOSAL_NOT_APPLIED);
    store("precondition_failed", "old-row precondition failed: 3", 12);
    EXPECT_EQ(Rejection(MurreLookupDurableOutcomeText(connection, entry, fallback)).rejection_class,
              MURRE_REJECT_REQUEST_REJECTED);
    // A precondition failure on every row of the mutation was committed before: nothing is
    // left to do for a three-row payload, but a two-row one had rows still to change.
    auto replace_rows = [](std::uint64_t rows) {
        DataChunk old_rows, new_rows;
        for (auto* chunk : {&old_rows, &new_rows}) {
            chunk->Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR});
            for (std::uint64_t i = 0; i < rows; ++i) {
                chunk->SetValue(0, i, Value::UBIGINT(i));
                chunk->SetValue(1, i, Value(chunk == &old_rows ? "old" : "new"));
            }
            chunk->SetCardinality(rows);
        }
        return MurreDecodeReplicatedEntry(MurreEncodeReplicatedReplaceRowsMutation(
            "g", "00000000-0000-4000-8000-000000000001", "1", "s", "r", "main", "t", old_rows, new_rows));
    };
    for (std::uint64_t rows : {3u, 2u}) {
        entry = replace_rows(rows);
        store("precondition_failed", "old-row precondition failed: 3", 12);
        auto text = MurreLookupDurableOutcomeText(connection, entry, fallback);
        if (rows == 3) {
            EXPECT_EQ(text, "ok,precondition_noop");
        } else {
            EXPECT_EQ(Rejection(text).rejection_class, MURRE_REJECT_REQUEST_REJECTED) << text;
            EXPECT_EQ(MurreFindRejectionDetail(Rejection(text), "reason"), "old-row precondition failed: 3");
        }
    }
    MurreSetEvictedDuplicateLookupFailuresForTesting(2);
    EXPECT_TRUE(MurreTakeEvictedDuplicateLookupFailure());
    EXPECT_TRUE(MurreTakeEvictedDuplicateLookupFailure());
    EXPECT_FALSE(MurreTakeEvictedDuplicateLookupFailure());
}

TEST_F(ServiceFixture, CommittedPeerIdentity) {
    auto& s = Make(TestClusterOptions("/x"));
    EXPECT_EQ(s.CheckCommittedPeerIdentity("base", "n1", 0, 0, false).reason, "runtime_not_active");
    s.Start();
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    auto set_members = [&](std::vector<MurreMultiRaftPeer> peers, std::uint64_t local) {
        index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
        index->peers = std::move(peers);
        for (std::size_t i = 0; i < index->peers.size(); ++i) {
            index->positions_by_node_id[index->peers[i].node_id] = i;
            index->positions_by_raft_id[index->peers[i].raft_id] = i;
        }
        runtime->membership = {true, true, local, index};
    };
    set_members({{"n0", "e", 1, false, 1}, {"n1", "e", 2, false, 1}}, 1);
    struct Case {
        std::string group, node;
        std::uint64_t source, target;
        bool lone;
        bool authorized;
        std::string reason;
    };
    const Case cases[] = {
        {"", "n1", 0, 0, false, false, "group_id_required"},
        {"base", "", 0, 0, false, false, "mtls_identity_required"},
        {"base", "n1", 0, 0, false, true, ""},
        {"base", "n9", 0, 0, false, false, "node_not_committed"},
        {"base", "n1", 2, 1, false, true, ""},
        {"base", "n1", 2, 3, false, false, "target_raft_id_mismatch"},
        {"base", "n9", 2, 1, false, false, "raft_id_node_id_mismatch"},
        {"base", "n9", 9, 1, true, false, "node_not_committed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node + " " + std::to_string(c.source));
        auto auth = s.CheckCommittedPeerIdentity(c.group, c.node, c.source, c.target, c.lone);
        EXPECT_EQ(auth.authorized, c.authorized);
        EXPECT_EQ(auth.reason, c.reason);
    }
    // A lone learner (this node) is reached only by a base member or a configured peer.
    set_members({{"n0", "e", 1, true, 0}}, 1);
    EXPECT_EQ(s.CheckCommittedPeerIdentity("base", "n1", 2, 1, true).reason, "node_not_committed");
    EXPECT_FALSE(s.CheckCommittedPeerIdentity("base", "n1", 2, 1, false).authorized);
    EXPECT_FALSE(s.CheckCommittedPeerIdentity("base", "n0", 2, 1, true).authorized);
    runtime->membership = {true, false, 1, nullptr};
    EXPECT_EQ(s.CheckCommittedPeerIdentity("base", "n1", 0, 0, false).reason, "committed_membership_unavailable");
    runtime->membership = {};
    EXPECT_EQ(s.CheckCommittedPeerIdentity("base", "n1", 0, 0, false).reason, "group_not_found");
}

TEST_F(ServiceFixture, ProbeArguments) {
    auto& s = Started();
    runtime->SetLeader("base", false, 2);
    const auto bare = MurreMakeNotLeaderError("", "");
    EXPECT_EQ(s.AppendRaftProbeMany("x", 1000001, 1, 8), bare);  // before any argument check
    EXPECT_EQ(s.AppendRaftProbe("x"), bare);
    EXPECT_EQ(s.AppendRaftTransactionBatchProbe("c", "t", "s", "t", 1, 0), bare);
    EXPECT_EQ(s.LinearizableReadBarrierProbeMany(64), MurreMakeNotLeaderError("2", ""));
    EXPECT_THROW(s.LinearizableReadBarrierProbeMany(0), InvalidInputException);
    EXPECT_THROW(s.LinearizableReadBarrierProbeMany(129), InvalidInputException);
    runtime->SetLeader("base", true, 1);
    runtime->outcome.applied_index = 3;
    runtime->applied["base"] = 3;
    EXPECT_EQ(s.AppendRaftProbeMany("x", 0, 1, 8), "ok,0,0,0");
    EXPECT_THROW(s.AppendRaftProbeMany("x", 1000001, 1, 8), InvalidInputException);
    EXPECT_THROW(s.AppendRaftProbeCoalescedMany("x", 1000001, 1, 8), InvalidInputException);
    auto workers = [](const std::string& text) { return text.substr(text.rfind(',') + 1); };
    EXPECT_EQ(workers(s.AppendRaftProbeMany("x", 3, 1, 10)), "3");
    EXPECT_EQ(workers(s.AppendRaftProbeMany("x", 5, 1, 0)), "1");
    EXPECT_EQ(workers(s.AppendRaftProbeMany("x", 200, 1, 500)), "128");
    EXPECT_EQ(s.AppendRaftProbeMany("x", 100, 1, 8).rfind("ok,100,", 0), 0u);
    auto barriers = s.LinearizableReadBarrierProbeMany(64);
    EXPECT_EQ(barriers.rfind("ok,readers=64,requests=64,proposals=", 0), 0u) << barriers;
    EXPECT_EQ(s.CreateRaftSnapshotProbe(""), "target_group_required");
    EXPECT_EQ(s.CreateRaftSnapshotProbe("nope"), "group_not_found,nope");
    const std::string d = "33333333-3333-3333-3333-333333333333";
    const auto before = runtime->submissions.load();
    EXPECT_EQ(s.AppendRaftTransactionBatchProbe(d, "70", "s", "t", 1, 3).rfind("ok,2,3,", 0), 0u);
    EXPECT_EQ(runtime->submissions.load(), before + 2);  // the same batch twice
    EXPECT_THROW(s.AppendRaftTransactionBatchProbe(d, "70", "s", "t", 1, 0), InvalidInputException);
    EXPECT_THROW(s.AppendRaftTransactionBatchProbe(d, "70", "s", "t", 1, 2049), InvalidInputException);
    EXPECT_EQ(s.AppendRaftTransactionBatchProbe(d, "70", "s", "t", 1, 2048).rfind("ok,2,2048,", 0), 0u);
    EXPECT_THROW(s.ReplaceRaftTypedMutationProbe("s", "t", 1, 2049), InvalidInputException);
    EXPECT_EQ(s.ReplaceRaftTypedMutationProbe("s", "t", 1, 0).rfind("ok,1,", 0), 0u);
    runtime->outcome.code = MurreMultiRaftProposalCode::group_stopped;
    EXPECT_EQ(s.AppendRaftProbeMany("x", 10, 1, 2).rfind("append_failed,", 0), 0u);
    EXPECT_EQ(s.AppendRaftTransactionBatchProbe(d, "70", "s", "t", 1, 3), "proposal_rejected");
}

}  // namespace
}  // namespace duckdb
