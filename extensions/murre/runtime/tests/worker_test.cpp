// The batch step and the worker: batch sizes, direct and pipelined modes, completion order,
// stop, failure, automatic transaction batches, coalescing, tuning and the completion wake-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/runtime/tests/runtime_fixture.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using runtime_test::BaseConfig;
using runtime_test::Group;
using runtime_test::Put;
using Code = MurreMultiRaftProposalCode;
using namespace std::chrono_literals;

// Polls f about once a millisecond until it holds or the limit passes. The extra call after the
// deadline decides the answer, so a condition that came true during the last sleep is not reported
// as a failure. f is called many times and must bear that.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

// Builds a proposal around a replicated entry of type 3, the type that the transaction plan below
// agrees to merge. The id is part of the payload, so two chunks differ in bytes, and another
// tenant keeps a chunk out of its neighbours' transaction.
MurreMultiRaftProposalInput Chunk(const std::string& id, const std::string& tenant = "t") {
    MurreReplicatedEntry e;
    e.group_id = "g1";
    e.catalog_id = "c";
    e.tenant_id = tenant;
    e.request_id = id;
    e.payload_type = 3;
    e.payload = "chunk " + id;
    auto p = MurreMakeReplicatedEntryRequestIdentity(e, "c.__murre_replicated_entry", "g1");
    p.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    p.payload = MurreEncodeReplicatedEntry(e);
    return p;
}

// Makes the answer of a committed batch by hand: one result per id in the given order, all at one
// log index. The order matters because the runtime compares the ids with the batch it sent.
std::vector<MurreMultiRaftConsensusResult> Applied(const std::vector<std::string>& ids, std::uint64_t index) {
    std::vector<MurreMultiRaftConsensusResult> out;
    for (const auto& id : ids) {
        MurreMultiRaftConsensusResult r;
        r.request_id = id;
        r.log_index = r.applied_index = index;
        r.outcome = "ok";
        out.push_back(r);
    }
    return out;
}

// Computes the key afresh from the proposal, so an equal copy finds the result as well as the
// submitted object does. The fallback is a default-constructed result.
MurreMultiRaftProposalResult Await(MurreMultiRaftGroupRuntime& rt, const MurreMultiRaftProposalInput& p,
                                   std::uint64_t ms = 5000) {
    return rt.WaitForCompletedResult(MurreProposalRequestKey(p), p.request_id, ms, {});
}

TEST(Batches, HeadBatchSizes) {
    const std::uint64_t e = MurreProposalByteEstimate(Put("r0", "k", 0));  // every Put("rN") below is this size
    struct Case {
        std::uint64_t max_size, max_bytes, queued;
        std::vector<std::uint64_t> batches;
    };
    // batches lists the sizes in flush order. The first two rows run into the count limit, the
    // other three into the byte limit. With 2.5 e as the limit, two proposals take 2 e and a third
    // would make 3 e, so it is left for the next batch.
    const Case cases[] = {
        {4, 1 << 20, 6, {4, 2}},        {3, 1 << 20, 5, {3, 2}},
        {64, 2 * e, 3, {2, 1}},          // the first two reach the byte limit exactly
        {64, 2 * e + e / 2, 3, {2, 1}},  // the third would go past it
        {64, e / 2, 2, {1, 1}},          // a proposal larger than the limit still goes, alone
    };
    for (const auto& k : cases) {
        auto c = BaseConfig();
        c.max_batch_size = k.max_size;
        c.max_batch_bytes = k.max_bytes;
        Group g(c);
        auto& rt = g.Started();
        for (std::uint64_t i = 0; i < k.queued; ++i)
            ASSERT_EQ(rt.Submit(Put("r" + std::to_string(i), "k", 0)).code, Code::accepted);
        std::vector<std::uint64_t> sizes;
        while (rt.Status().pending_count > 0) sizes.push_back(rt.FlushOneBatch().size());
        EXPECT_EQ(sizes, k.batches) << k.max_size << "/" << k.max_bytes;
        // Counts batches and not proposals: the first case queues 6 and must read 2.
        EXPECT_EQ(rt.Status().committed_batch_count, k.batches.size());
        EXPECT_TRUE(rt.ProposalCoalescerIdle());
    }
}

TEST(Batches, DirectFlushRejectsAnAdapterThatAnswersWrongly) {
    struct Case {
        // Alters the adapter's answer on its way back, so the runtime sees a result that does not
        // fit the batch it sent.
        std::function<void(std::vector<MurreMultiRaftConsensusResult>&)> lie;
        const char* text;
    };
    const Case cases[] = {
        {[](auto& out) { out.pop_back(); }, "multi-raft consensus adapter applied an unexpected batch size"},
        {[](auto& out) { out[0].request_id = "other"; }, "multi-raft consensus adapter applied proposals out of order"},
    };
    for (const auto& k : cases) {
        Group g;
        auto& rt = g.Started();
        g.adapter->SetAnswerHook(k.lie);
        // Two proposals are queued so that removing one result leaves an answer that is too short
        // but not empty.
        rt.Submit(Put("a", "k", 1));
        rt.Submit(Put("b", "k", 2));
        // There is no worker here, so the error reaches the caller of FlushOneBatch. FAIL returns
        // from the test, so the checks below run only after the expected exception.
        try {
            rt.FlushOneBatch();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), k.text);
        }
        // The runtime cannot tell which submitter a wrong answer belongs to, so it stops the group
        // and drops the whole batch. The failure is counted once for the batch, not once for each
        // of its two proposals.
        const auto s = rt.Status();
        EXPECT_EQ(s.state, MurreMultiRaftGroupState::stopped);
        EXPECT_EQ(s.pending_count, 0u);
        EXPECT_EQ(s.append_failure_count, 1u);
        EXPECT_EQ(g.pending->pending_proposals.load(), 0u);
        // The batch reached consensus before the answer was refused: it may have committed.
        const auto w = Await(rt, Put("a", "k", 1), 100);
        EXPECT_EQ(w.code, Code::group_stopped);
        EXPECT_EQ(w.reason, "group stopped before proposal completed; outcome unknown");
    }
}

TEST(Batches, AutomaticTransactionBatchAnswersEverySubmitter) {
    // A minimal plan: entries of type 3 may be merged when tenant and catalog agree, and the
    // merged entry joins the children's bytes in order.
    class Plan final : public MurreAutomaticTransactionBatchPlan {
       public:
        // Largest encoding the plan returns as it is; the test sets it to 0 to make every merged
        // entry too big.
        std::uint64_t limit = 1 << 24;
        bool CanUse(const MurreReplicatedEntry& e) override { return e.payload_type == 3; }
        bool ShareIdentity(const MurreReplicatedEntry& a, const MurreReplicatedEntry& b) override {
            return a.tenant_id == b.tenant_id && a.catalog_id == b.catalog_id;
        }
        std::string RequestId(const std::vector<std::string>& children) override {
            return "auto-" + std::to_string(children.size());
        }
        std::string Encode(const std::string& group, const std::string& catalog, const std::string& tenant,
                           const std::string& session, const std::string& request_id,
                           const std::vector<std::string>& children, const std::string&) override {
            MurreReplicatedEntry e;
            e.group_id = group;
            e.catalog_id = catalog;
            e.tenant_id = tenant;
            e.session_id = session;
            e.request_id = request_id;
            e.payload_type = 3;
            for (const auto& c : children) e.payload += c;
            const std::string bytes = MurreEncodeReplicatedEntry(e);
            // Above the limit the plan returns 16777217 bytes, one more than 16 MiB, and does not
            // throw. The runtime has to notice the size and propose the children unmerged.
            return bytes.size() > limit ? std::string(16777217, 'x') : bytes;
        }
    };
    auto plan = std::make_shared<Plan>();
    // The plan is set through a free function and not through a group's config, so it has to be
    // taken out again at the end or it would stay for later tests.
    MurreSetAutomaticTransactionBatchPlan(plan);
    for (bool oversized : {false, true}) {
        plan->limit = oversized ? 0 : 1 << 24;
        Group g;
        auto& rt = g.Started();
        // a, b and c share a tenant and d does not, so the merge gives one span of three and
        // leaves d alone: two log entries for four proposals.
        std::vector<MurreMultiRaftProposalInput> ps = {Chunk("a"), Chunk("b"), Chunk("c"), Chunk("d", "other")};
        for (const auto& p : ps) ASSERT_EQ(rt.Submit(p).code, Code::accepted);
        const auto results = rt.FlushAll();
        ASSERT_EQ(results.size(), 4u);
        const auto s = rt.Status();
        if (!oversized) {
            EXPECT_EQ(g.adapter->Calls().back(), "propose,2");
            EXPECT_EQ(s.auto_transaction_span_count, 1u);
            EXPECT_EQ(s.auto_transaction_proposal_count, 3u);
            EXPECT_EQ(s.log_append_count, 2u);
        } else {
            EXPECT_EQ(g.adapter->Calls().back(), "propose,4");
            EXPECT_EQ(s.auto_transaction_span_count, 0u);
        }
        // Applied proposals are counted per submitter, so the number is 4 whether or not they were
        // merged.
        EXPECT_EQ(s.apply_count, 4u);
        // Covers a, b and c in both rounds. Each result bears the id its submitter used, never the
        // id of the merged entry, while index and outcome are common to the three.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].request_id, ps[i].request_id);
            EXPECT_EQ(results[i].applied_index, results[0].applied_index);
            EXPECT_EQ(results[i].outcome, results[0].outcome);
        }
    }
    MurreSetAutomaticTransactionBatchPlan(nullptr);
}

// The batch size defaults to 1, so each proposal forms its own batch and a test can count batches
// by counting proposals. One batch in flight selects the direct mode, more than one the pipelined
// mode.
MurreMultiRaftGroupConfig WorkerConfig(std::uint64_t inflight, std::uint64_t batch = 1) {
    auto c = BaseConfig();
    c.start_proposal_worker = true;
    c.max_inflight_batches = inflight;
    c.max_batch_size = batch;
    return c;
}

TEST(Worker, DirectModeWithOneBatchInFlight) {
    Group g(WorkerConfig(1, 64));
    auto& rt = g.Started();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(rt.SubmitAndWait(Put("d" + std::to_string(i), "k", i), 5000).code, Code::accepted);
    // Each call waits for its answer before the next submit, so the values 0 to 49 are applied in
    // order and the last one stands.
    EXPECT_EQ(g.target->Register("k"), 49);
    EXPECT_EQ(rt.Status().apply_count, 50u);
}

TEST(Worker, PipelinedBatchesCompleteInSubmissionOrder) {
    Group g(WorkerConfig(3));
    // Without automatic commit, batches stay pending in the adapter until the test commits them by
    // position, which lets it choose the order.
    g.adapter->SetAutoCommit(false);
    auto& rt = g.Started();
    const std::vector<MurreMultiRaftProposalInput> ps = {Put("p1", "k", 1), Put("p2", "k", 2), Put("p3", "k", 3)};
    for (const auto& p : ps) rt.Submit(p);
    // All three batches have to be in flight together before the commits begin, or there would be
    // no order to get wrong.
    ASSERT_TRUE(Eventually([&] { return g.adapter->PendingCount() == 3; }));
    // The last batch commits first. The sleep gives the worker time to report it too early; the
    // count must stay 0, because results are released in submission order.
    g.adapter->CommitPending(2);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rt.Status().committed_batch_count, 0u);
    g.adapter->CommitPending(0);
    EXPECT_EQ(Await(rt, ps[0]).code, Code::accepted);
    // The first batch's count lands just after its answer; the third's must wait for the second.
    EXPECT_TRUE(Eventually([&] { return rt.Status().committed_batch_count >= 1; }));
    EXPECT_EQ(rt.Status().committed_batch_count, 1u);
    // Committing the second batch also releases the third, which has been ready since the start,
    // so both waits below succeed without another commit.
    g.adapter->CommitPending(1);
    EXPECT_EQ(Await(rt, ps[1]).pending_index, 2u);
    EXPECT_EQ(Await(rt, ps[2]).pending_index, 3u);
    EXPECT_TRUE(Eventually([&] { return rt.Status().committed_batch_count == 3; }));
    EXPECT_TRUE(rt.ProposalCoalescerIdle());
}

TEST(Worker, DirectStopFlushesForAQuarterSecondThenDrops) {
    Group g(WorkerConfig(1));
    // Each batch of one takes 60 ms, so ten need about 600 ms. A quarter of a second has room for
    // only about four, which leaves some to be applied and some to be dropped.
    g.adapter->SetAnswerHook([](auto&) { std::this_thread::sleep_for(60ms); });
    auto& rt = g.Started();
    std::vector<MurreMultiRaftProposalInput> ps;
    for (int i = 0; i < 10; ++i) {
        ps.push_back(Put("s" + std::to_string(i), "k", i));
        rt.Submit(ps.back());
    }
    const auto t0 = std::chrono::steady_clock::now();
    rt.Stop();
    // The bound is loose on purpose: the batch under way when the time runs out still has to
    // finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    // How many land on each side depends on timing, so only the sum is exact: a total of 10 shows
    // that every submitter got a definite answer.
    int applied = 0, stopped = 0;
    for (const auto& p : ps) {
        const auto r = Await(rt, p, 100);
        if (r.code == Code::accepted) ++applied;
        if (r.code == Code::group_stopped) {
            ++stopped;
            EXPECT_EQ(r.reason, "group stopped before proposal completed");  // never handed to consensus
        }
    }
    EXPECT_EQ(applied + stopped, 10);
    EXPECT_GT(applied, 0);
    EXPECT_GT(stopped, 0);
    EXPECT_EQ(g.pending->pending_proposals.load(), 0u);
}

TEST(Worker, PipelinedStopDropsUnreadyBatchesAsOutcomeUnknown) {
    Group g(WorkerConfig(4));
    g.adapter->SetAutoCommit(false);
    auto& rt = g.Started();
    const auto a = Put("a", "k", 1), b = Put("b", "k", 2);
    rt.Submit(a);
    rt.Submit(b);
    ASSERT_TRUE(Eventually([&] { return g.adapter->PendingCount() == 2; }));
    // Only a is committed, so b has been handed to the adapter but not committed when Stop runs.
    g.adapter->CommitPending(0);
    EXPECT_EQ(Await(rt, a).code, Code::accepted);
    rt.Stop();
    // b had already reached the adapter and could still commit, so the text ends in outcome
    // unknown, unlike that of a proposal dropped from the queue.
    const auto r = Await(rt, b, 100);
    EXPECT_EQ(r.code, Code::group_stopped);
    EXPECT_EQ(r.reason, "group stopped before proposal completed; outcome unknown");
    // Nothing was cached for it, so a retry after a restart is proposed again.
    g.adapter->SetAutoCommit(true);
    rt.Start();
    EXPECT_EQ(rt.SubmitAndWait(b, 5000).code, Code::accepted);
    // This time a success is cached, so the same bytes are a duplicate and are not proposed a
    // third time.
    EXPECT_EQ(rt.Submit(b).code, Code::duplicate_request);
    EXPECT_EQ(g.target->Register("k"), 2);
}

TEST(Worker, FailureFailsWaitersWithTheWorkerError) {
    Group g(WorkerConfig(4));
    // An emptied answer can never match a batch of one, so the worker fails on the first batch it
    // handles.
    g.adapter->SetAnswerHook([](auto& out) { out.clear(); });
    auto& rt = g.Started();
    const auto p = Put("f", "k", 1);
    // The error arises on the worker thread, where no caller can catch it. It is therefore kept in
    // last_worker_error and added to the reason that the waiter receives.
    const auto r = rt.SubmitAndWait(p, 5000);
    EXPECT_EQ(r.code, Code::group_stopped);
    EXPECT_EQ(r.reason,
              "group stopped before proposal completed; outcome unknown: "
              "multi-raft consensus pipeline applied an unexpected batch size");
    const auto s = rt.Status();
    EXPECT_EQ(s.async_worker_failure_count, 1u);
    EXPECT_EQ(s.last_worker_error, "multi-raft consensus pipeline applied an unexpected batch size");
    EXPECT_EQ(rt.PublishedLifecycleState(), MurreMultiRaftPublishedLifecycleState::stopped);
    // The adapter is stopped after the waiters are woken.
    EXPECT_TRUE(Eventually([&] { return !g.adapter->StartedNow(); }));
    // Later submits get the ordinary text for a stopped group; the worker's error goes only to
    // those who were waiting and into the status.
    EXPECT_EQ(rt.Submit(Put("g", "k", 1)).reason, "group is stopped");
}

TEST(Worker, EncoderRefusalIsAWorkerFailureNotALogEntry) {
    // Submission refuses such a proposal; a span built from one must still never be appended.
    Group g(WorkerConfig(4));
    auto& rt = g.Started();
    MurreMultiRaftProposalInput bad = Put("v", "k", 1);
    bad.command_version = 7;
    EXPECT_EQ(rt.Submit(bad).code, Code::invalid_command);
    // Calls the adapter directly to get past the check in Submit. The exception has to come before
    // anything is appended, so the log index is still 0.
    EXPECT_THROW(g.adapter->BeginPropose({bad}), std::runtime_error);
    EXPECT_EQ(g.adapter->LastLogIndex(), 0u);
}

TEST(Worker, InjectedAppendFailureCompletesWithARetryableRejection) {
    Group g(WorkerConfig(4));
    auto& rt = g.Started();
    // Arms a single failure for the group with this id. The first append uses it up, so the second
    // submit below goes through.
    MurreSetProposalWorkerFlushFailuresForTesting("g1", 1);
    const auto r = rt.SubmitAndWait(Put("i", "k", 1), 5000);
    EXPECT_EQ(r.code, Code::admission_rejected);
    const auto rejection = MurreExtractRejection(r.reason);
    EXPECT_EQ(rejection.rejection_class, 12);
    EXPECT_EQ(MurreFindRejectionDetail(rejection, "reason"), "injected transient NuRaft append failure");
    // A failed append is not a broken adapter: the group keeps running, no worker error stops it,
    // and the same proposal may simply be sent again.
    EXPECT_EQ(rt.Status().state, MurreMultiRaftGroupState::running);
    EXPECT_EQ(rt.SubmitAndWait(Put("i", "k", 1), 5000).code, Code::accepted);
}

TEST(Worker, CoalescingWaitsOnlyWithCompany) {
    // An idle worker sends a lone proposal at once, a replicated entry as much as a plain one:
    // neither waits out a window far longer than the wait for its answer.
    auto direct = WorkerConfig(1, 64);
    // 100000000 microseconds are 100 s, twenty times the 5000 ms wait below, so a proposal held
    // for the window would time out and fail the check.
    direct.coalescing_window_us = 100000000;
    Group d(direct);
    auto& rt = d.Started();
    for (const auto& p : {Put("plain", "k", 1), Chunk("entry")})
        EXPECT_EQ(rt.SubmitAndWait(p, 5000).code, Code::accepted);
    // Entries that queued together behind a batch wait for more until the window ends, or until
    // it is set to 0.
    auto held = WorkerConfig(1, 64);
    held.coalescing_window_us = 100000000;
    Group g(held);
    // Leaving the first batch uncommitted keeps the only in-flight slot busy, so second and third
    // have to queue up together.
    g.adapter->SetAutoCommit(false);
    auto& hrt = g.Started();
    hrt.Submit(Chunk("first"));
    ASSERT_TRUE(Eventually([&] { return g.adapter->PendingCount() == 1; }));
    const auto second = Chunk("second"), third = Chunk("third");
    hrt.Submit(second);
    hrt.Submit(third);
    g.adapter->CommitPending(0);
    // The first batch done, the worker holds the two in its queue rather than proposing them.
    EXPECT_TRUE(Eventually([&] {
        const auto st = hrt.Status();
        return st.inflight_batch_count == 0 && st.pending_count == 2;
    })) << "the worker did not hold the two entries after the first batch";
    // Committed batches stay in this count, so 1 means that nothing has been proposed since first.
    // The next batch will therefore be at position 1, not 0.
    EXPECT_EQ(g.adapter->PendingCount(), 1u);
    // The worker is already waiting in the old window. The setter has to wake it, or it would
    // sleep on for the rest of the 100 s.
    hrt.SetCoalescingWindow(0);
    ASSERT_TRUE(Eventually([&] { return g.adapter->PendingCount() == 2; }));
    // One commit answers both waits, because second and third went out as a single batch.
    g.adapter->CommitPending(1);
    EXPECT_EQ(Await(hrt, second).code, Code::accepted);
    EXPECT_EQ(Await(hrt, third).code, Code::accepted);
}

TEST(Worker, Tuning) {
    struct Case {
        bool worker, log_engine;
        std::uint64_t window;
        const char* consumed;
    };
    // consumed names the knobs that took effect, in a fixed order. Batch size applies everywhere,
    // the coalescing window and pipeline depth need a worker, and the group commit window needs a
    // log engine.
    const Case cases[] = {
        {true, true, 1000, "batch_size,coalescing_window,pipeline_depth,group_commit_window"},
        {true, false, 1000, "batch_size,coalescing_window,pipeline_depth"},
        {false, true, 1000, "batch_size,group_commit_window"},
        {false, false, 1000, "batch_size"},
    };
    for (const auto& k : cases) {
        auto c = k.worker ? WorkerConfig(4) : BaseConfig();
        Group g(c);
        // Taking the engine away is not enough: the config must also mark it as optional, and both
        // changes have to come before the start.
        if (!k.log_engine) {
            g.config.log_engine = nullptr;
            g.config.log_engine_optional = true;
        }
        auto& rt = g.Started();
        // The fields are batch size, coalescing window in microseconds, pipeline depth and group
        // commit window in microseconds.
        MurreTuningKnobs knobs{8, 777, 2, k.window};
        const auto r = rt.ApplyRuntimeTuningKnobs(knobs);
        EXPECT_EQ(r.consumed, k.consumed);
        const auto s = rt.Status();
        EXPECT_EQ(s.configured_max_batch_size, 8u);
        // Without a worker the knobs that were not consumed leave the configured values alone: a
        // window of 0 and a depth of 4.
        EXPECT_EQ(s.configured_coalescing_window_us, k.worker ? 777u : 0u);
        EXPECT_EQ(s.configured_max_inflight_batches, k.worker ? 2u : 4u);
    }
    Group g;
    auto& rt = g.Started();
    // Each row sets one knob to zero and keeps the others valid, so the text shows which check
    // refused it.
    for (auto [knobs, text] :
         {std::pair{MurreTuningKnobs{0, 1, 1, 1}, "tuning batch_size must be greater than zero"},
          std::pair{MurreTuningKnobs{1, 1, 0, 1}, "tuning pipeline_depth must be greater than zero"},
          std::pair{MurreTuningKnobs{1, 1, 1, 0}, "tuning group_commit_window_us must be greater than zero"}}) {
        try {
            rt.ApplyRuntimeTuningKnobs(knobs);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // Still 64, although two of the refused rows carried a valid batch size of 1: all zero checks
    // run before the first knob is set.
    EXPECT_EQ(rt.Status().configured_max_batch_size, 64u);
    // The engine refuses a window above a second; what was set before it stays set.
    EXPECT_THROW(rt.ApplyRuntimeTuningKnobs({9, 1, 1, 2000000}), std::invalid_argument);
    EXPECT_EQ(rt.Status().configured_max_batch_size, 9u);
}

// A completion that lands between the worker's readiness test and its wait is picked up at once,
// not when the wait's bound (10 ms) runs out: forced on every round first, then raced from
// another thread on many more.
TEST(Worker, CompletionWakeUpIsNeverLost) {
    Group g(WorkerConfig(2));
    // Makes the completion arrive while the worker is testing for readiness. A signal sent then
    // comes before the wait begins, so it would be lost if the worker did not look again before
    // sleeping.
    g.adapter->SetCompleteDuringFirstTest(true);
    auto& rt = g.Started();
    const int forced = 200;
    std::vector<double> forced_ms;
    for (int i = 0; i < forced; ++i) {
        const auto p = Put("f" + std::to_string(i), "k", i);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(rt.Submit(p).code, Code::accepted);
        ASSERT_EQ(Await(rt, p, 2000).code, Code::accepted) << "round " << i;
        forced_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    // The median is used so that a few rounds slowed by a busy machine do not fail the test. If
    // the wake-up were lost each time, the rounds would take about the 10 ms bound, well over 5.
    std::sort(forced_ms.begin(), forced_ms.end());
    EXPECT_LT(forced_ms[forced_ms.size() / 2], 5.0);

    g.adapter->SetCompleteDuringFirstTest(false);
    // From here on this thread completes the batches itself. Those of the forced rounds are not in
    // the adapter's pending list, so the first raced batch is at position 0.
    g.adapter->SetAutoCommit(false);
    const int raced = 10000;
    for (int i = 0; i < raced; ++i) {
        const auto p = Put("w" + std::to_string(i), "k", i);
        ASSERT_EQ(rt.Submit(p).code, Code::accepted);
        // Spins until the batch of this round has reached the adapter. The deadline keeps a stuck
        // worker from hanging the loop.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (g.adapter->PendingCount() != static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // Completing at once, with no pause after the append, makes this race the worker's test
        // and wait. The index carries on after the forced rounds: the first raced batch gets 200 +
        // 0 + 1 = 201, so applied indexes keep rising.
        g.adapter->Pending(static_cast<std::size_t>(i))
            ->Complete(Applied({p.request_id}, static_cast<std::uint64_t>(forced + i + 1)));
        ASSERT_EQ(Await(rt, p, 2000).code, Code::accepted) << "round " << i;
    }
    // Each proposal was its own batch, so 200 + 10000 rounds must give 10200 commits, none lost
    // and none counted twice.
    EXPECT_EQ(rt.Status().committed_batch_count, static_cast<std::uint64_t>(forced + raced));
}

}  // namespace
}  // namespace duckdb
