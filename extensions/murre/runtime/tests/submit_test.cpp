// Submission: each refusal rule with its text and counter, the two bounded caches, the keys,
// and the helpers the consensus adapter uses.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/runtime/tests/runtime_fixture.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using runtime_test::BaseConfig;
using runtime_test::Group;
using runtime_test::Put;
using Code = MurreMultiRaftProposalCode;

// Builds a proposal that wraps a replicated entry for group g1. The entry is filled in before the
// identity helper and the encoder run, so the envelope and the encoded bytes carry the same
// request id. entry_type goes into the entry itself, while the proposal's own payload_type is the
// marker shared by all replicated entries.
MurreMultiRaftProposalInput Entry(const std::string& id, std::uint32_t entry_type) {
    MurreReplicatedEntry e;
    e.group_id = "g1";
    e.catalog_id = "c";
    e.tenant_id = "t";
    e.request_id = id;
    e.payload_type = entry_type;
    auto p = MurreMakeReplicatedEntryRequestIdentity(e, "c.__murre_replicated_entry", "g1");
    p.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    p.payload = MurreEncodeReplicatedEntry(e);
    return p;
}

// Parses the rejection text and looks up one key, so a test can check a single detail without
// pinning the order or the rest of the text.
std::string Detail(const std::string& reason, const std::string& key) {
    return MurreFindRejectionDetail(MurreExtractRejection(reason), key);
}

// Answers every admission request with whatever the test last put in next, and counts the
// completions reported back. Both are plain fields without a lock, so a test must touch them only
// while no other thread submits or flushes.
class ScriptedAdmission final : public MurreNodeAdmissionController {
   public:
    MurreAdmissionDecision next = MurreAdmissionDecision::ACCEPT;
    int completed = 0;
    MurreAdmissionDecision AdmitOrReject(const MurreAdmitRequest&) override { return next; }
    void NoteCompleted(const MurreAdmitRequest&) override { ++completed; }
};

// The steps share one runtime and its counters add up, so their order matters: the final
// stopped_reject_count of 2 comes from the submit before Start and the one under quarantine.
TEST(Submit, RefusalRulesInOrder) {
    Group g;
    auto& rt = g.Make();
    auto r = rt.Submit(Put("r1", "k", 1));
    EXPECT_EQ(r.code, Code::group_stopped);
    EXPECT_EQ(r.reason, "group is stopped");
    EXPECT_EQ(r.raft_group_id, "g1");
    EXPECT_EQ(r.request_id, "r1");
    rt.Start();

    // Each edit breaks one rule of an otherwise valid Put, so the refusal text can come only from
    // the rule under test.
    struct Case {
        std::function<void(MurreMultiRaftProposalInput&)> edit;
        const char* reason;
    };
    // Versions 0 and 3 lie just outside both ends of the allowed range of 1 to 2.
    const Case envelope[] = {
        {[](auto& p) { p.table_id.clear(); }, "proposal envelope is incomplete"},
        {[](auto& p) { p.request_id.clear(); }, "proposal envelope is incomplete"},
        {[](auto& p) { p.raft_group_id.clear(); }, "proposal envelope is incomplete"},
        {[](auto& p) { p.raft_group_id = "g2"; }, "proposal targets a different raft_group_id"},
        {[](auto& p) { p.command_version = 0; }, "proposal command_version must be 1 or 2"},
        {[](auto& p) { p.command_version = 3; }, "proposal command_version must be 1 or 2"},
        {[](auto& p) {
             // Version 2 needs an epoch and a sequence together. This case gives only the epoch
             // and the next one only the sequence, and both must fail with the same text.
             p.command_version = 2;
             p.request_epoch = "e";
         },
         "multi-raft proposal v2 requires ordered request identity"},
        {[](auto& p) {
             p.command_version = 2;
             p.request_sequence = 4;
         },
         "multi-raft proposal v2 requires ordered request identity"},
    };
    std::uint64_t n = 0;
    for (const auto& k : envelope) {
        auto p = Put("bad", "k", 1);
        k.edit(p);
        r = rt.Submit(p);
        EXPECT_EQ(r.code, Code::invalid_command) << k.reason;
        EXPECT_EQ(r.reason, k.reason);
        // The pre-increment demands exactly one more count per case, from 1 up to 8. The earlier
        // group_stopped refusal must not be counted here, or the first case would already read 2.
        EXPECT_EQ(rt.Status().invalid_command_reject_count, ++n);
    }
    // None of the refusals may leave an entry in the queue or use up an index: the first accepted
    // proposal below gets pending_index 1.
    EXPECT_EQ(rt.Status().pending_count, 0u);

    r = rt.Submit(Put("r1", "k", 1));
    EXPECT_EQ(r.code, Code::accepted);
    EXPECT_EQ(r.pending_index, 1u);
    EXPECT_EQ(g.pending->pending_proposals.load(), 1u);
    // The first r1 is still queued, so the repeat is recognised from the pending proposals and
    // gets no second place in the queue.
    r = rt.Submit(Put("r1", "k", 1));
    EXPECT_EQ(r.code, Code::duplicate_request);
    EXPECT_EQ(r.reason, "");
    rt.FlushAll();
    EXPECT_EQ(g.pending->pending_proposals.load(), 0u);
    // The same bytes after the flush match a finished request, so the answer now carries the
    // applied_index of the first run. Duplicates of queued and of finished requests share one
    // counter, hence the 2 below.
    r = rt.Submit(Put("r1", "k", 1));
    EXPECT_EQ(r.code, Code::duplicate_request);
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.applied_index, 1u);
    EXPECT_EQ(rt.Status().duplicate_request_count, 2u);
    // Same id, other bytes: another key, so it is proposed (and the target refuses the reuse).
    r = rt.Submit(Put("r1", "k", 2));
    EXPECT_EQ(r.code, Code::accepted);
    auto done = rt.FlushAll();
    ASSERT_EQ(done.size(), 1u);
    // Accepted only means queued. The conflict is found when the entry is applied, so it arrives
    // as the outcome of a completed result and not as a refusal from Submit.
    EXPECT_EQ(done[0].outcome, "request_identity_conflict");

    // The group has not been stopped here; the adapter's quarantine alone makes Submit answer
    // group_stopped, and the refusal goes into the same counter as a submit to a stopped group.
    g.adapter->SetApplyQuarantined(true);
    r = rt.Submit(Put("r9", "k", 1));
    EXPECT_EQ(r.code, Code::group_stopped);
    EXPECT_EQ(r.reason, "group is quarantined: committed apply quarantine status unavailable");
    EXPECT_EQ(rt.Status().stopped_reject_count, 2u);
}

// The fence goes into the config before the runtime is started. Later Store calls act on the same
// shared object, so the runtime sees them without a restart.
TEST(Submit, MembershipLifecycleHoldsBackOnlyNewGroups) {
    Group g;
    g.config.membership_fence = std::make_shared<MurreMembershipLifecycleFence>();
    // The fence packs a generation and an active flag into one word: (5 << 1) | 1 is 11, which
    // reads back as generation 5 with a change active.
    g.config.membership_fence->Store((5 << 1) | 1);
    auto& rt = g.Started();
    // Writes and control entries go on while a change is active.
    for (auto p : {Entry("rb", MURRE_ENTRY_READ_BARRIER), Entry("ri", MURRE_ENTRY_CLUSTER_MEMBERSHIP_INTENT),
                   Entry("ra", 3), Put("rk", "k", 1)}) {
        EXPECT_EQ(rt.Submit(p).code, Code::accepted) << p.request_id;
    }
    // A new group would change the set of groups the change walks.
    const auto r = rt.Submit(Entry("rg", MURRE_ENTRY_DYNAMIC_GROUP_REGISTER));
    EXPECT_EQ(r.code, Code::admission_rejected);
    EXPECT_EQ(Detail(r.reason, "reason"), "membership_lifecycle_active");
    EXPECT_EQ(Detail(r.reason, "generation"), "5");
    // The refusal is not marked retry_later, unlike the serial epoch refusal, whose text carries
    // that mark.
    EXPECT_FALSE(MurreExtractRejection(r.reason).retry_later);
    // 6 << 1 is 12, whose low bit is clear: generation 6 with no change active, so registration is
    // let through again.
    g.config.membership_fence->Store(6 << 1);
    EXPECT_EQ(rt.Submit(Entry("rg2", MURRE_ENTRY_DYNAMIC_GROUP_REGISTER)).code, Code::accepted);
}

TEST(Submit, QueueLimits) {
    auto c = BaseConfig();
    c.max_pending_proposals = 2;
    Group g(c);
    auto& rt = g.Started();
    ASSERT_EQ(rt.Submit(Put("a", "k", 1)).code, Code::accepted);
    ASSERT_EQ(rt.Submit(Put("b", "k", 1)).code, Code::accepted);
    // The refused proposal is not part of the reported count: with two queued and a limit of 2,
    // the detail says pending 2, not 3.
    auto r = rt.Submit(Put("c", "k", 1));
    EXPECT_EQ(r.code, Code::admission_rejected);
    EXPECT_EQ(Detail(r.reason, "reason"), "proposal_queue_full");
    EXPECT_EQ(Detail(r.reason, "pending"), "2");
    EXPECT_EQ(Detail(r.reason, "max_pending"), "2");
    // Emptying the queue first makes sure the next refusal comes from the byte limit and not from
    // the count limit.
    rt.FlushAll();
    // An estimate of 64 MiB + 1 is refused even on an empty queue; 64 MiB exactly fits.
    auto big = Put("big", "k", 1);
    // The estimate covers more than the payload, so that overhead is taken off the payload length.
    // The whole estimate then lands on 67108864 + 1, one byte past the limit.
    big.payload.assign(MURRE_MAX_PENDING_PROPOSAL_BYTES + 1 - (MurreProposalByteEstimate(big) - big.payload.size()),
                       'x');
    ASSERT_EQ(MurreProposalByteEstimate(big), MURRE_MAX_PENDING_PROPOSAL_BYTES + 1);
    r = rt.Submit(big);
    EXPECT_EQ(r.code, Code::admission_rejected);
    EXPECT_EQ(Detail(r.reason, "reason"), "proposal_queue_byte_limit_exceeded");
    EXPECT_EQ(Detail(r.reason, "proposal_bytes"), "67108865");
    // Dropping one byte brings the estimate to the limit itself, which shows that the limit is
    // inclusive.
    big.payload.pop_back();
    EXPECT_EQ(rt.Submit(big).code, Code::accepted);
    // The count refusal and the byte refusal share one counter, one each.
    EXPECT_EQ(rt.Status().admission_reject_count, 2u);
}

TEST(Submit, SerialEpochOneInFlight) {
    Group g;
    auto& rt = g.Started();
    // Builds one step of a version 2 stream. The sequence is also the written value, so different
    // steps have different payloads.
    auto ordered = [](const std::string& id, std::uint64_t seq) {
        auto p = Put(id, "k", static_cast<long>(seq));
        p.command_version = 2;
        p.request_epoch = "stream";
        p.request_sequence = seq;
        return p;
    };
    EXPECT_EQ(rt.Submit(ordered("s1", 1)).code, Code::accepted);
    // s2 carries the right next sequence but is still refused, because s1 is queued and an epoch
    // may have only one proposal in flight.
    const auto r = rt.Submit(ordered("s2", 2));
    EXPECT_EQ(r.code, Code::admission_rejected);
    EXPECT_EQ(r.reason, MURRE_SERIAL_EPOCH_RETRY_REASON);
    // The full text is pinned next to the constant, since the check against the constant alone
    // would still pass if the constant changed.
    EXPECT_EQ(r.reason,
              "murre_rejection_v1,proposal_overloaded,retry_later,admission_lane=serial_epoch,"
              "contract=one_in_flight_per_epoch,reason=serial_epoch_out_of_order");
    // A repeat of the step in flight must be answered as a duplicate. If the one-in-flight rule
    // were tested first, a harmless retry would be turned away as out of order.
    EXPECT_EQ(rt.Submit(ordered("s1", 1)).code, Code::duplicate_request);
    // The tenant is part of the serial key, so the same epoch name under another tenant is a
    // separate stream and is not held up by s1.
    auto other_tenant = ordered("s2", 2);
    other_tenant.tenant_id = "other";
    EXPECT_EQ(rt.Submit(other_tenant).code, Code::accepted);
    rt.FlushAll();
    // The flush completed s1 and freed the stream, so the very proposal refused above is now
    // accepted; its refusal was not remembered against it.
    EXPECT_EQ(rt.Submit(ordered("s2", 2)).code, Code::accepted);
}

TEST(Submit, NodeAdmission) {
    Group g;
    auto admission = std::make_shared<ScriptedAdmission>();
    g.config.admission_controller = admission;
    auto& rt = g.Started();
    admission->next = MurreAdmissionDecision::RETRYABLE_REJECT;
    EXPECT_EQ(rt.Submit(Put("a", "k", 1)).reason, "RETRYABLE_REJECT");
    admission->next = MurreAdmissionDecision::HARD_REJECT;
    EXPECT_EQ(rt.Submit(Put("b", "k", 1)).reason, "HARD_REJECT");
    // QUEUE lets the proposal in just as ACCEPT does and differs only in the counter it raises.
    admission->next = MurreAdmissionDecision::QUEUE;
    EXPECT_EQ(rt.Submit(Put("c", "k", 1)).code, Code::accepted);
    admission->next = MurreAdmissionDecision::ACCEPT;
    EXPECT_EQ(rt.Submit(Put("d", "k", 1)).code, Code::accepted);
    rt.FlushAll();
    const auto s = rt.Status();
    // Each of the four decisions has its own counter. The refused a and b must not report a
    // completion, so only c and d make up the 2 below.
    EXPECT_EQ(s.admission_reject_count, 1u);
    EXPECT_EQ(s.admission_hard_reject_count, 1u);
    EXPECT_EQ(s.admission_queue_count, 1u);
    EXPECT_EQ(s.admission_accept_count, 1u);
    // Each admitted proposal gives its unit back exactly once.
    EXPECT_EQ(admission->completed, 2);
    // e is accepted but not flushed by the test. Stop must still give its unit back, or the node's
    // budget would shrink with each restart.
    EXPECT_EQ(rt.Submit(Put("e", "k", 1)).code, Code::accepted);
    rt.Stop();
    EXPECT_EQ(admission->completed, 3);
}

TEST(Submit, BoundedCaches) {
    // results limits the stored answers and applied limits the remembered request keys. The two
    // are separate, so a key can outlive its answer.
    struct Case {
        std::uint64_t results, applied;
        Code retry_code;
        const char* retry_reason;
    };
    // After first and second have run, first is retried. Limits 100/100 still hold its answer.
    // 1/100 keeps only the answer of second but still knows the key of first, so the retry is a
    // duplicate with the eviction text. With 1/1 the key is gone too, and with 0/0 nothing was
    // kept, so the retry is proposed as new.
    const Case cases[] = {
        {100, 100, Code::duplicate_request, ""},
        {1, 100, Code::duplicate_request, "request result evicted from bounded cache"},
        {1, 1, Code::accepted, ""},
        {0, 0, Code::accepted, ""},
    };
    for (const auto& k : cases) {
        auto c = BaseConfig();
        c.max_completed_request_results = k.results;
        c.max_applied_request_ids = k.applied;
        Group g(c);
        auto& rt = g.Started();
        // A wait could not find a result that a zero limit keeps nowhere, so these flush directly.
        ASSERT_EQ(rt.Submit(Put("first", "a", 1)).code, Code::accepted);
        ASSERT_EQ(rt.FlushAll().size(), 1u);
        ASSERT_EQ(rt.Submit(Put("second", "b", 2)).code, Code::accepted);
        ASSERT_EQ(rt.FlushAll().size(), 1u);
        const auto r = rt.Submit(Put("first", "a", 1));
        EXPECT_EQ(r.code, k.retry_code) << k.results << "/" << k.applied;
        EXPECT_EQ(r.reason, k.retry_reason);
        // Two requests completed, so the count is the smaller of the limit and 2: 2, 1, 1 and 0
        // for the four cases. The retry adds nothing, as it has not been flushed.
        EXPECT_EQ(rt.Status().completed_request_result_count, std::min<std::uint64_t>(k.results, 2));
    }
}

TEST(Submit, CompletedResultLimitForTestingTrimsAtOnce) {
    Group g;
    auto& rt = g.Started();
    for (int i = 0; i < 3; ++i) rt.SubmitAndWait(Put("r" + std::to_string(i), "k", i), 1000);
    // No request completes after this call, so the setter itself must trim. It drops the oldest
    // answers first: r0 and r1 go and r2 stays. The key of r0 is still remembered, which gives its
    // retry the eviction text.
    rt.SetCompletedRequestResultLimitForTesting(1);
    EXPECT_EQ(rt.Status().completed_request_result_count, 1u);
    EXPECT_EQ(rt.Submit(Put("r0", "k", 0)).reason, "request result evicted from bounded cache");
    EXPECT_EQ(rt.Submit(Put("r2", "k", 2)).reason, "");
}

TEST(Submit, FailedAppendIsTheOnlyCachedResultARetryReplaces) {
    Group g;
    auto& rt = g.Started();
    // The replaced answer keeps the request id and the batch size, so the runtime takes it as a
    // valid report of a failed append and not as a broken adapter.
    g.adapter->SetAnswerHook([](std::vector<MurreMultiRaftConsensusResult>& out) {
        out = MurreFailedConsensusResults({out[0].request_id}, "not_leader");
    });
    const auto failed = rt.SubmitAndWait(Put("r1", "k", 1), 1000);
    EXPECT_EQ(failed.code, Code::admission_rejected);
    EXPECT_EQ(Detail(failed.reason, "reason"), "not_leader");
    EXPECT_EQ(rt.Status().append_failure_count, 1u);
    // The failed append must not be recorded as applied, or the retry below would be taken for a
    // duplicate.
    EXPECT_EQ(rt.Status().applied_request_count, 0u);
    g.adapter->SetAnswerHook(nullptr);
    // Same id and bytes, hence the same key. A cached success would make this a duplicate, but a
    // cached append failure lets the proposal through and gives way to the new answer.
    const auto retried = rt.SubmitAndWait(Put("r1", "k", 1), 1000);
    EXPECT_EQ(retried.code, Code::accepted);
    EXPECT_EQ(retried.outcome, "ok");
    EXPECT_EQ(g.target->Register("k"), 1);
}

TEST(Submit, WaitForCompletedResult) {
    Group g;
    auto& rt = g.Started();
    MurreMultiRaftProposalResult fallback;
    fallback.reason = "fallback";
    // Without a key or without a request id there is nothing to look up, so the caller's fallback
    // is returned.
    EXPECT_EQ(rt.WaitForCompletedResult("key", "", 1000, fallback).reason, "fallback");
    EXPECT_EQ(rt.WaitForCompletedResult("", "r", 1000, fallback).reason, "fallback");
    const auto p = Put("w1", "k", 1);
    rt.Submit(p);
    // Nothing flushes during these 20 ms, so the wait runs out. The proposal stays queued and may
    // still commit, which is why the text says outcome unknown and the second wait can still
    // collect the answer.
    const auto timed = rt.WaitForCompletedResult(MurreProposalRequestKey(p), "w1", 20, fallback);
    EXPECT_EQ(timed.code, Code::admission_rejected);
    EXPECT_EQ(timed.reason, "timed out waiting for proposal completion; outcome unknown");
    // This thread blocks in the wait, so the flush has to run on another. It may even finish
    // first; the stored result then answers the wait.
    std::thread flusher([&] { rt.FlushAll(); });
    const auto done = rt.WaitForCompletedResult(MurreProposalRequestKey(p), "w1", 5000, fallback);
    flusher.join();
    EXPECT_EQ(done.code, Code::accepted);
    EXPECT_EQ(done.outcome, "ok");
    EXPECT_EQ(done.applied_index, 1u);
}

TEST(Submit, WriteFenceFailureIsOutcomeUnknown) {
    Group g;
    auto& rt = g.Started();
    // The fence comes after the commit, so its failure cannot undo the write. The caller gets a
    // refusal code, but the text says that the proposal did commit.
    g.adapter->SetWriteFenceAnswer(false);
    const auto r = rt.SubmitAndWait(Put("f1", "k", 1), 1000);
    EXPECT_EQ(r.code, Code::admission_rejected);
    EXPECT_EQ(r.reason, "proposal committed but follower read lease term fence failed; outcome unknown");
    // A read barrier carries no data, so it needs no fence.
    EXPECT_EQ(rt.SubmitAndWait(Entry("rb", MURRE_ENTRY_READ_BARRIER), 1000).code, Code::accepted);
}

TEST(Submit, AcceptedWriteWakesAQuiescedGate) {
    Group g;
    auto& rt = g.Started();
    // Idle evaluations take the gate to quiesced. The assertion below is needed because a gate
    // that never went to sleep would make the wake-up check meaningless.
    for (int t = 0; t < 8; ++t) rt.EvaluateQuiesce(0);
    ASSERT_EQ(g.gate->State(), MurreQuiesceState::quiesced);
    // Submit alone must start the wake-up; no flush follows that could have done it.
    rt.Submit(Put("w", "k", 1));
    EXPECT_EQ(g.gate->State(), MurreQuiesceState::waking);
    EXPECT_EQ(rt.Status().runtime_wake_count, 1u);
}

// Each key part is written as its length, a colon, its bytes and a bar, so different splits of the
// same characters cannot give the same key.
TEST(ProposalKeys, GoldenBytes) {
    auto p = Put("r1", "a", 1);
    p.catalog_id = "c";
    p.tenant_id = "t";
    p.payload_type = "kv";
    // With no payload_identity set, the last part is derived from the payload: 23 is the length of
    // the text from 2: to the final digit.
    EXPECT_EQ(MurreProposalRequestKey(p), "2:g1|1:c|1:t|2:r1|23:2:5:5988439948459728545|");
    // An explicit identity replaces the derived part, so the key no longer depends on the payload
    // bytes.
    p.payload_identity = "fixed";
    EXPECT_EQ(MurreProposalRequestKey(p), "2:g1|1:c|1:t|2:r1|5:fixed|");
    EXPECT_EQ(MurreProposalSerialKey(p), "");
    p.command_version = 2;
    p.request_epoch = "ep";
    p.request_sequence = 1;
    // The serial key leaves out the request id and the sequence, so all steps of one stream share
    // it. That is what makes one in flight per epoch possible to enforce.
    EXPECT_EQ(MurreProposalSerialKey(p), "2:g1|1:c|1:t|2:ep|");
    // Sequence 0 means unset: even with version 2 and an epoch there is no serial key.
    p.request_sequence = 0;
    EXPECT_EQ(MurreProposalSerialKey(p), "");
    std::string key;
    // An empty part still leaves 0:| behind, so a missing field cannot make the following ones
    // move up into its place.
    MurreAppendLengthPrefixedKeyPart(key, "");
    EXPECT_EQ(key, "0:|");
}

// An empty proposal is charged a fixed 64 bytes; a tenant of 1 byte and a payload of 5 bring it to
// 64 + 1 + 5 = 70.
TEST(ProposalKeys, ByteEstimateSaturates) {
    MurreMultiRaftProposalInput p;
    EXPECT_EQ(MurreProposalByteEstimate(p), 64u);
    p.tenant_id = "t";
    p.payload = "12345";
    EXPECT_EQ(MurreProposalByteEstimate(p), 70u);
}

TEST(ProposalHelpers, ReplicatedEntryIdentity) {
    MurreReplicatedEntry e;
    e.group_id = "g";
    e.catalog_id = "c";
    e.tenant_id = "t";
    e.request_id = "r";
    auto p = MurreMakeReplicatedEntryRequestIdentity(e, "tab", "s");
    EXPECT_EQ(p.command_version, 1u);
    EXPECT_EQ(p.shard_epoch, 1u);
    EXPECT_EQ(p.raft_group_id, "g");
    e.request_epoch = "ep";
    p = MurreMakeReplicatedEntryRequestIdentity(e, "tab", "s");
    EXPECT_EQ(p.command_version, 1u);  // an epoch without a sequence is not ordered
    // Only now are both the epoch and a non-zero sequence present, so the helper switches from
    // version 1 to the ordered version 2.
    e.request_sequence = 3;
    p = MurreMakeReplicatedEntryRequestIdentity(e, "tab", "s");
    EXPECT_EQ(p.command_version, 2u);
    EXPECT_EQ(p.request_sequence, 3u);
}

TEST(ProposalHelpers, DescribeAppendResult) {
    using R = MurreNuRaftAppendResult;
    // An empty text means that the append succeeded, so a null handle has to yield some text.
    EXPECT_EQ(MurreDescribeRaftAppendResult(nullptr, true), "append_failed");
    auto pending = std::make_shared<R>();
    EXPECT_EQ(MurreDescribeRaftAppendResult(pending, true), nuraft::cmd_result_code_text(nuraft::RESULT_NOT_EXIST_YET));
    auto failed = std::make_shared<R>();
    failed->set_result(nullptr, nullptr, nuraft::NOT_LEADER);
    EXPECT_EQ(MurreDescribeRaftAppendResult(failed, false), nuraft::cmd_result_code_text(nuraft::NOT_LEADER));
    // The code is OK but accept has not been called. With the flag false the code alone decides
    // and the text is empty; with true, acceptance is required as well and its absence is
    // described.
    auto unaccepted = std::make_shared<R>();
    unaccepted->set_result(nullptr, nullptr, nuraft::OK);
    EXPECT_EQ(MurreDescribeRaftAppendResult(unaccepted, false), "");
    EXPECT_NE(MurreDescribeRaftAppendResult(unaccepted, true), "");
    unaccepted->accept();
    EXPECT_EQ(MurreDescribeRaftAppendResult(unaccepted, true), "");
}

TEST(ProposalHelpers, RetiredAppendResultsAreBounded) {
    // A weak pointer shows when the object is destroyed without keeping it alive. The inner block
    // gives up the test's own reference, so afterwards only the retired list can hold it.
    std::weak_ptr<MurreNuRaftAppendResult> first;
    {
        auto r = std::make_shared<MurreNuRaftAppendResult>();
        first = r;
        MurreRetireNuRaftAppendResult(std::move(r));
    }
    EXPECT_FALSE(first.expired());
    // The list keeps 1024 results, so 1100 more push out the oldest ones, first among them.
    for (int i = 0; i < 1100; ++i) MurreRetireNuRaftAppendResult(std::make_shared<MurreNuRaftAppendResult>());
    EXPECT_EQ(MurreRetiredNuRaftAppendResultCountForTesting(), 1024u);
    EXPECT_TRUE(first.expired());
    // A null result must be accepted quietly, and the count stays at the limit.
    MurreRetireNuRaftAppendResult(nullptr);
    EXPECT_EQ(MurreRetiredNuRaftAppendResultCountForTesting(), 1024u);
}

}  // namespace
}  // namespace duckdb
