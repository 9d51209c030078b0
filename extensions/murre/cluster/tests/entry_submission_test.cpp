/*
 * Follows a replicated entry from its proposal fields through the checks before routing to a local
 * leader's apply or a forward to another node. Node supplies the activation with fakes;
 * FollowerNode adds a second peer and replaces the forwarding function, recording its calls and
 * giving scripted answers. The routing tests measure time, so their bounds depend on the 100 ms
 * retry spacing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/entry_submission.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using activation_test::Node;
using Code = MurreMultiRaftProposalCode;
// The largest time-out a caller can pass; added to a clock value as it is, it would overflow.
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// The default type 14 is one whose proposal carries no data, as the proposal test shows; type 3 is
// used there for one that does.
MurreReplicatedEntry Entry(const std::string& group, const std::string& request_id, std::uint32_t type = 14) {
    MurreReplicatedEntry e;
    e.group_id = group;
    e.catalog_id = "00000000-0000-4000-8000-000000000001";
    e.tenant_id = "1";
    e.session_id = "s";
    e.payload_type = type;
    e.request_id = request_id;
    return e;
}

std::string Encoded(const std::string& group, const std::string& request_id) {
    return MurreEncodeReplicatedEntry(Entry(group, request_id));
}

// Builds a refusal text with a class and no details, so the retry cases depend on the class alone.
std::string Rejection(std::uint8_t rejection_class) {
    std::vector<MurreRejectionDetail> details;
    return MurreFormatRejection(rejection_class, details);
}

TEST(EntrySubmissionProposal, FieldsFromTheEntry) {
    auto e = Entry("g", "r1", 3);
    auto p = MurreBuildReplicatedEntryProposal(e, "BYTES", "shard", true);
    EXPECT_EQ(p.command_version, 1u);
    // The table id is the catalog id, a dot and a fixed name. Without a catalog id the dot goes
    // too, as checked further down.
    EXPECT_EQ(p.table_id, e.catalog_id + ".__murre_replicated_entry");
    EXPECT_EQ(p.shard_epoch, 1u);
    EXPECT_EQ(p.bucket_id, 0u);
    EXPECT_EQ(p.shard_id, "shard");
    EXPECT_EQ(p.raft_group_id, "g");
    EXPECT_EQ(p.request_id, "r1");
    EXPECT_EQ(p.payload_type, "murre.replicated_entry.v1");
    EXPECT_EQ(p.payload, "BYTES");
    EXPECT_TRUE(p.prepared && p.carries_data && p.cached_entry);

    // An epoch without a sequence does not count: the proposal stays at version 1 and the epoch is
    // left out. Once the sequence is 9, both are copied and the version becomes 2.
    e.request_epoch = "ep";
    EXPECT_EQ(MurreBuildReplicatedEntryProposal(e, "", "s", true).command_version, 1u);
    EXPECT_TRUE(MurreBuildReplicatedEntryProposal(e, "", "s", true).request_epoch.empty());
    e.request_sequence = 9;
    p = MurreBuildReplicatedEntryProposal(e, "", "s", true);
    EXPECT_EQ(p.command_version, 2u);
    EXPECT_EQ(p.request_epoch, "ep");
    EXPECT_EQ(p.request_sequence, 9u);

    e.catalog_id.clear();
    e.payload_type = 14;
    p = MurreBuildReplicatedEntryProposal(e, "", "s", true);
    EXPECT_EQ(p.table_id, "__murre_replicated_entry");
    EXPECT_FALSE(p.carries_data);
    EXPECT_FALSE(p.coalescible);
    // Only extracted, not decoded: the group runtime classifies it itself.
    p = MurreBuildReplicatedEntryProposal(e, "", "s", false);
    EXPECT_FALSE(p.prepared);
    EXPECT_FALSE(p.cached_entry);
}

TEST(EntrySubmissionProposal, RetryRuleAndDeadline) {
    struct Case {
        std::string reason;
        bool retry;
    };
    // Classes 0, 9 and 12 may be retried, 1 and 6 may not. Plain texts are matched without regard
    // to case and anywhere in the reason, hence the mixed capitals and the leading x. The code is
    // the same in each case, so the reason decides.
    const std::vector<Case> cases = {
        {Rejection(0), true},
        {Rejection(9), true},
        {Rejection(12), true},
        {Rejection(6), false},
        {Rejection(1), false},
        {"Raft Is Not Initialized yet", true},
        {"listener is not registered", true},
        {"x raft_group_id is not registered", true},
        {"boom", false},
    };
    for (const auto& c : cases) {
        MurreMultiRaftProposalResult r;
        r.code = Code::group_stopped;
        r.reason = c.reason;
        EXPECT_EQ(MurreProposalRoutingRetryable(r), c.retry) << c.reason;
    }
    const auto now = std::chrono::steady_clock::now();
    // The endless time-out maps to the latest time point instead of a sum that wraps into the
    // past.
    EXPECT_EQ(MurreRoutingDeadline(now, kForever), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(MurreRoutingDeadline(now, 5), now + std::chrono::milliseconds(5));
}

TEST(EntrySubmission, RefusalsBeforeRouting) {
    Node node;
    auto a = node.Activate(node.Params(1));
    const std::string g = "c1_0";
    struct Case {
        std::string group, payload;
        std::uint64_t timeout;
        Code code;
        std::string result_group, request_id, reason;
    };
    const std::string undecodable = "not an entry";
    // The order of the checks shows in the request id. An unknown group is refused before the
    // payload is read, so its id is empty; group names match exactly, so capitals or a trailing
    // space make them unknown. A wrong target or a zero time-out is found after decoding, so r2
    // and r4 are filled in.
    const std::vector<Case> cases = {
        {"C1_0", Encoded(g, "r"), 1000, Code::group_not_found, "C1_0", "", "raft_group_id is not registered"},
        {g + " ", Encoded(g, "r"), 1000, Code::group_not_found, g + " ", "", "raft_group_id is not registered"},
        {g, Encoded("other", "r2"), 1000, Code::invalid_command, g, "r2",
         "ReplicatedEntry targets a different raft group"},
        {g, Encoded(g, "r4"), 0, Code::admission_rejected, g, "r4", MURRE_ROUTING_TIMED_OUT_REASON},
    };
    for (const auto& c : cases) {
        const auto r = a->SubmitReplicatedEntryToGroup(c.group, c.payload, c.timeout);
        EXPECT_EQ(r.code, c.code) << c.reason;
        EXPECT_EQ(r.raft_group_id, c.result_group) << c.reason;
        EXPECT_EQ(r.request_id, c.request_id) << c.reason;
        EXPECT_EQ(r.reason, c.reason);
    }
    // Passes a decoded entry because this call takes it as given: the text "bytes" is not decoded,
    // and the missing request id is what gets refused.
    const auto unnamed = a->SubmitDecodedReplicatedEntryToGroup(g, "bytes", Entry(g, ""), 1000);
    EXPECT_EQ(unnamed.code, Code::invalid_command);
    EXPECT_EQ(unnamed.reason, "ReplicatedEntry request_id is required");
    const auto bad = a->SubmitReplicatedEntryToGroup(g, undecodable, 1000);
    EXPECT_EQ(bad.code, Code::invalid_command);
    EXPECT_EQ(bad.reason.rfind("failed to decode ReplicatedEntry: ", 0), 0u) << bad.reason;
    // None of the refusals may reach the apply target.
    EXPECT_EQ(node.Target(0)->AppliedCount(), 0u);
}

TEST(EntrySubmission, LiveDmlModeRefusesEntries) {
    Node node;
    auto p = node.Params(1);
    p.replicated_entry_apply = false;
    p.live_dml_routing = true;
    auto a = node.Activate(p);
    const auto r = a->SubmitReplicatedEntryToGroup("c1_0", Encoded("c1_0", "r"), 1000);
    EXPECT_EQ(r.code, Code::invalid_command);
    // The refusal comes before the group is looked at, so the result carries no group id, unlike
    // the refusals in the test above.
    EXPECT_EQ(r.raft_group_id, "");
    EXPECT_EQ(r.reason, "runtime activation is not configured for ReplicatedEntry apply");
}

TEST(EntrySubmission, LocalLeaderAppliesOnceAndWaitsForever) {
    Node node;
    auto a = node.Activate(node.Params(1));
    const std::string g = "c1_0";
    const auto first = a->SubmitReplicatedEntryToGroup(g, Encoded(g, "r1"), 5000);
    EXPECT_EQ(first.code, Code::accepted) << first.reason;
    EXPECT_GT(first.applied_index, 0u);
    // The same request again is answered from the group's completed results, applied once.
    const auto again = a->SubmitReplicatedEntryToGroup(g, Encoded(g, "r1"), 5000);
    EXPECT_TRUE(again.code == Code::accepted || again.code == Code::duplicate_request);
    // The repeat must report the first run's index, so a client that retries after a lost answer
    // learns where its entry was applied.
    EXPECT_EQ(again.applied_index, first.applied_index);
    EXPECT_EQ(node.Target(0)->AppliedCount(), 1u);
    // A time-out near 2^64 ms waits as long as needed instead of wrapping.
    EXPECT_EQ(a->SubmitReplicatedEntryToGroup(g, Encoded(g, "r2"), kForever).code, Code::accepted);
    // The caller's decoded entry is used as it is.
    const auto e = Entry(g, "r3");
    EXPECT_EQ(a->SubmitDecodedReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(e), e, 5000).code, Code::accepted);
    // Intact but refused alike everywhere: still proposed, the replicas record the refusal.
    const auto unsupported = MurreBuildUnsupportedEntryForTest(g, e.catalog_id, "1", "r5");
    EXPECT_EQ(a->SubmitReplicatedEntryToGroup(g, unsupported, 5000).request_id, "r5");
    // r1, r2, r3 and r5 make four; the repeated r1 adds nothing, while the unsupported entry does
    // count.
    EXPECT_EQ(node.Target(0)->AppliedCount(), 4u);
    // Pins the total after five submissions, so an additional config load on the submit path shows
    // up here.
    EXPECT_EQ(a->HotPathMetrics().immutable_config_loads, 10u);
}

TEST(EntrySubmission, AnEndlessTimeOutWaitsForALateCommit) {
    Node node;
    auto a = node.Activate(node.Params(1));
    const std::string g = "c1_0";
    auto adapter = node.Adapter(g);
    const auto before = adapter->PendingCount();
    // Must be off before the submission, or the entry would commit at once. The pending count is
    // taken first, as the baseline for spotting the new entry.
    adapter->SetAutoCommit(false);
    // The submission blocks this test's thread, so the commit has to come from another one. It
    // waits until the entry is pending and then 50 ms more, so the submitter is really waiting
    // when the commit arrives.
    std::thread committer([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (adapter->PendingCount() == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (adapter->PendingCount() > before) adapter->CommitPending(before);
    });
    const auto r = a->SubmitReplicatedEntryToGroup(g, Encoded(g, "late"), kForever);
    committer.join();
    EXPECT_EQ(r.code, Code::accepted) << r.reason;
}

// The mutex guards the two lists, which the forwarding function fills. answer is not guarded and
// must be set before the first submission, since calling an empty function throws.
struct Forwarded {
    std::mutex mutex;
    std::vector<std::uint64_t> timeouts;
    std::vector<std::string> leaders;
    std::function<MurreMultiRaftProposalResult(const MurreMultiRaftProposalInput&)> answer;
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return timeouts.size();
    }
};

// The activation is declared last and so released first, while the node and the record its
// forwarding function points to still exist. That function captures this, so the object must stay
// where it was built.
struct FollowerNode {
    Node node;
    Forwarded forwarded;
    std::shared_ptr<MurreMultiGroupRuntimeActivation> a;
    explicit FollowerNode(std::int64_t leader) {
        // Has to be set before activation. With 2 the leader is the peer n2 added below; with -1
        // there is none.
        node.leader = leader;
        auto p = node.Params(1);
        p.peers.push_back({"n2", "murre://n2:2", 2, false, 1});
        auto f = node.Factories();
        f.forward_proposal = [this](const MurreMultiRaftPeer& peer, const std::string& local, const std::string&,
                                    const std::string&, const std::string&, const MurreMultiRaftProposalInput& in,
                                    std::uint64_t timeout) {
            {
                // Held for the recording only; the scripted answer runs after the lock is
                // released.
                std::lock_guard lock(forwarded.mutex);
                forwarded.timeouts.push_back(timeout);
                forwarded.leaders.push_back(peer.node_id + "<-" + local);
            }
            return forwarded.answer(in);
        };
        a = node.Activate(p, std::move(f));
    }
};

MurreMultiRaftProposalResult Answer(Code code, std::string reason, const MurreMultiRaftProposalInput& in) {
    MurreMultiRaftProposalResult r;
    r.code = code;
    r.raft_group_id = in.raft_group_id;
    r.request_id = in.request_id;
    // The 77 marks an accepted result as coming from the forward, as opposed to a local apply.
    r.applied_index = code == Code::accepted ? 77 : 0;
    r.reason = std::move(reason);
    return r;
}

TEST(EntrySubmissionRouting, FollowerForwardsToTheKnownLeader) {
    FollowerNode f(2);
    f.forwarded.answer = [](const auto& in) { return Answer(Code::accepted, "", in); };
    const auto r = f.a->SubmitReplicatedEntryToGroup("c1_0", Encoded("c1_0", "r1"), 5000);
    EXPECT_EQ(r.code, Code::accepted);
    EXPECT_EQ(r.applied_index, 77u);
    ASSERT_EQ(f.forwarded.Count(), 1u);
    EXPECT_EQ(f.forwarded.leaders[0], "n2<-n1");
    // The caller allows 5000 ms, but one forward gets no more than the cap, so a peer that hangs
    // cannot use up time beyond it in a single attempt.
    EXPECT_LE(f.forwarded.timeouts[0], MURRE_ROUTING_FORWARD_CAP_MS);
    EXPECT_EQ(f.node.Target(0)->AppliedCount(), 0u);
}

TEST(EntrySubmissionRouting, RetryClassesOfForwardedResults) {
    struct Case {
        std::string reason;
        bool retried;
    };
    const std::vector<Case> cases = {
        {Rejection(9), true},  {Rejection(12), true},    {"RAFT IS NOT INITIALIZED", true},
        {Rejection(6), false}, {"apply refused", false},
    };
    for (const auto& c : cases) {
        // A new follower for each case, so the forward count starts at zero.
        FollowerNode f(2);
        f.forwarded.answer = [&](const auto& in) { return Answer(Code::group_stopped, c.reason, in); };
        const auto started = std::chrono::steady_clock::now();
        // With 450 ms and 100 ms between attempts, a retryable answer is tried at about 0, 100,
        // 200, 300 and 400 ms. Five are expected, and the range of 4 to 6 below allows for timing.
        // An answer that is not retryable returns after the first.
        const auto r = f.a->SubmitReplicatedEntryToGroup("c1_0", Encoded("c1_0", "r1"), 450);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.reason, c.reason);
        if (c.retried) {
            // Spaced by 100 ms up to the deadline.
            EXPECT_GE(f.forwarded.Count(), 4u) << c.reason;
            EXPECT_LE(f.forwarded.Count(), 6u) << c.reason;
            EXPECT_GE(elapsed, std::chrono::milliseconds(400));
        } else {
            EXPECT_EQ(f.forwarded.Count(), 1u) << c.reason;
            EXPECT_LT(elapsed, std::chrono::milliseconds(100));
        }
        EXPECT_LT(elapsed, std::chrono::milliseconds(900));
    }
}

TEST(EntrySubmissionRouting, NoLeaderRetriesToTheDeadlineWithTheResolverText) {
    FollowerNode f(-1);
    // Would accept if it were called, so the failed result and the count of 0 together show that
    // nothing is forwarded without a leader.
    f.forwarded.answer = [](const auto& in) { return Answer(Code::accepted, "", in); };
    const auto started = std::chrono::steady_clock::now();
    const auto r = f.a->SubmitReplicatedEntryToGroup("c1_0", Encoded("c1_0", "r1"), 350);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.code, Code::group_stopped);
    const auto rejection = MurreExtractRejection(r.reason);
    // Class 0 is among the retryable ones, which is why the submission goes on until its 350 ms
    // have passed and then returns this last refusal.
    EXPECT_TRUE(rejection.present && rejection.rejection_class == 0) << r.reason;
    EXPECT_EQ(f.forwarded.Count(), 0u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(340));
    EXPECT_LT(elapsed, std::chrono::milliseconds(800));
}

TEST(EntrySubmissionRouting, SixtyAttemptsAtMost) {
    FollowerNode f(2);
    f.forwarded.answer = [](const auto& in) { return Answer(Code::group_stopped, Rejection(9), in); };
    // Sixty attempts 100 ms apart take about six seconds, far less than the 60 s allowed, so the
    // attempt limit ends the loop and not the deadline. The last answer is returned as it came.
    const auto r = f.a->SubmitReplicatedEntryToGroup("c1_0", Encoded("c1_0", "r1"), 60000);
    EXPECT_EQ(f.forwarded.Count(), 60u);
    EXPECT_EQ(r.reason, Rejection(9));
}

}  // namespace
}  // namespace duckdb
