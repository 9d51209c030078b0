// Membership changes over scripted committed memberships and a scripted forwarder: the intent
// row lives in the test's own database and every begin or complete the service proposes is
// applied to it, as the base group's apply would.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/cluster/service/dynamic_groups.hpp"
#include "extensions/murre/cluster/service/membership_changes.hpp"
#include "extensions/murre/cluster/service/membership_orchestration.hpp"
#include "extensions/murre/cluster/service/tests/service_fixture.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using MemberList = std::vector<MurreMultiRaftPeer>;

// Builds an index the way readers expect it: both maps hold positions into peers. For n0 with id 1
// and n1 with id 2, "n1" and 2 both map to position 1. The list is taken by value, so the result
// is a snapshot that later changes to the caller's list do not reach.
std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> MemberIndex(MemberList peers) {
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    index->peers = std::move(peers);
    for (std::size_t i = 0; i < index->peers.size(); ++i) {
        index->positions_by_node_id[index->peers[i].node_id] = i;
        index->positions_by_raft_id[index->peers[i].raft_id] = i;
    }
    return index;
}

// The endpoint follows the raft id and not the node name: Voter("n1", 2) is at murre:h2:1. Tests
// that expect matching endpoints rely on this. A voter has priority 1.
MurreMultiRaftPeer Voter(const std::string& node, std::uint64_t id) {
    return {node, "murre:h" + std::to_string(id) + ":1", id, false, 1};
}
// Same endpoint rule as Voter, but with the learner flag set and priority 0, the pair that the
// membership plan also gives a learner.
MurreMultiRaftPeer Learner(const std::string& node, std::uint64_t id) {
    return {node, "murre:h" + std::to_string(id) + ":1", id, true, 0};
}

// Groups with memberships of their own; configuration changes take effect at once.
class MembershipRuntime : public FakeClusterRuntime {
   public:
    // Committed members by group. The overrides below read and change it under the inherited
    // mutex; a group without an entry has no committed membership at all.
    std::map<std::string, MemberList> members;
    // One "action group node" line per configuration change that reached the runtime, in call
    // order. Steps the service skips or refuses leave no line here.
    std::vector<std::string> log;
    // Plays the apply of an accepted entry and receives its payload. Left empty, proposals are
    // accepted but have no effect.
    std::function<void(const std::string&)> on_submit;
    std::set<std::string> request_ids;  // a repeated request id is a duplicate, applied once
    // Counts begins that were applied, not begins that were proposed: a duplicate request id does
    // not raise it.
    std::atomic<int> begins{0};
    // Held over both the duplicate check and the apply, so a concurrent duplicate cannot be
    // answered before the original has taken effect. It is separate from mutex, which guards the
    // members.
    std::mutex apply_mutex;
    // Runs after each removal with mutex released, so that the callback may call back into the
    // runtime.
    std::function<void()> on_remove;
    bool inert_promote = false;  // answers ok and changes nothing
    int lifecycle_state = 1;     // of every group; a restart sets 1 unless restart_error is set
    int restarts = 0;
    // When not empty, each restart fails with this text and lifecycle_state stays as it is.
    std::string restart_error;

    int PublishedGroupLifecycleState(const std::string&) override { return lifecycle_state; }
    bool RestartGroupIfNeeded(const std::string&, std::string& error) override {
        // Counted before the error check, so failed attempts are included.
        restarts++;
        if (!restart_error.empty()) {
            error = restart_error;
            return false;
        }
        lifecycle_state = 1;
        return true;
    }

    MurreCommittedMembershipAuthorization CommittedMembershipForGroup(const std::string& group) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = members.find(group);
        // The default answer for an unknown group is what the service later reports as
        // committed_membership_unavailable.
        if (it == members.end()) return {};
        // The second flag is false for a group that is known but has no members.
        return {true, !it->second.empty(), 1, MemberIndex(it->second)};
    }
    std::string AddLearnerToGroup(const std::string& group, const MurreMultiRaftPeer& peer) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("add " + group + " " + peer.node_id);
        // Does not look for an existing entry: an add repeated by the service would leave the peer
        // in the list twice, and the log would show it too.
        members[group].push_back(peer);
        return "ok,added";
    }
    std::string PromoteServerInGroup(const std::string& group, const std::string& node, std::uint64_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("promote " + group + " " + node);
        // Reached after the log line, so a test sees that the promotion was asked for although the
        // member stays a learner.
        if (inert_promote) return "ok,promoted";
        for (auto& p : members[group]) {
            // The comma joins both assignments into the body of the if. Role and priority have to
            // change together, since the exact-set check compares the priority too.
            if (p.raft_id == id) p.learner = false, p.priority = 1;
        }
        return "ok,promoted";
    }
    std::string RemoveServerFromGroup(const std::string& group, const std::string& node, std::uint64_t id) override {
        {
            // The inner block ends the lock before on_remove runs.
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back("remove " + group + " " + node);
            auto& v = members[group];
            // Removes by raft id alone; the node name only goes into the log. An id that is not
            // there leaves the list as it was.
            v.erase(std::remove_if(v.begin(), v.end(), [&](const MurreMultiRaftPeer& p) { return p.raft_id == id; }),
                    v.end());
        }
        if (on_remove) on_remove();
        return "ok,removed";
    }
    // Stands in for the whole path from proposal to apply. An accepted entry is applied once per
    // request id, then the scripted outcome is returned, also for duplicates and refusals.
    MurreMultiRaftProposalResult SubmitDecodedReplicatedEntryToGroup(const std::string& group, const std::string&,
                                                                     const MurreReplicatedEntry& decoded,
                                                                     std::uint64_t) override {
        // Counts each proposal, including refused and repeated ones, so tests can tell whether the
        // service proposed anything at all.
        submissions.fetch_add(1);
        // Applied before the answer, as a committed entry is; a duplicate answers after the original.
        if (on_submit && outcome.code == MurreMultiRaftProposalCode::accepted) {
            std::lock_guard<std::mutex> lock(apply_mutex);
            // The insert succeeds just for the first use of an id. It is skipped while on_submit
            // is empty, so an entry that was accepted but not applied can still be applied on a
            // later retry with the same id.
            if (request_ids.insert(decoded.request_id).second) {
                // Request ids look like "membership_intent:7:begin:" followed by a hash, so the
                // middle part tells begin from complete.
                if (decoded.request_id.find(":begin:") != std::string::npos) begins.fetch_add(1);
                on_submit(decoded.payload);
            }
        }
        // Works on a copy, so that the scripted outcome stays unchanged for the next proposal.
        MurreMultiRaftProposalResult result = outcome;
        result.raft_group_id = group;
        return result;
    }
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& group, const std::string& entry,
                                                              std::uint64_t timeout) override {
        // Goes through the decoded form so that both entry points share the counting, the
        // duplicate check and the apply.
        return SubmitDecodedReplicatedEntryToGroup(group, entry, MurreDecodeReplicatedEntry(entry), timeout);
    }
};

// Answers each request from a script keyed by "<action> <group> <node>"; unscripted readiness
// requests are answered ready.
class MembershipScriptedSender : public MurreClusterMessageSender {
   public:
    std::mutex mutex;
    // Answers are used from the front, and the last one stays. A script of one answer therefore
    // repeats for as long as it is set, while three answers give first, second, third, third and
    // so on.
    std::map<std::string, std::deque<std::string>> script;
    // Requests in arrival order, each as the script key followed by the intent generation and the
    // required applied index.
    std::vector<std::string> seen;
    std::string Send(const std::string&, const std::string&, MemoryStream& request, std::uint64_t,
                     const Decoder&) override {
        // Reads the bytes written so far through a second stream with its own position, so the
        // caller's stream is not moved.
        MemoryStream copy(request.GetData(), request.GetPosition());
        auto message = MurreMessage::FromMemoryStream(copy);
        // The cast is unchecked: this sender only works for membership requests, the one kind
        // these tests send.
        auto& m = static_cast<ForwardedGroupMembershipRequestMessage&>(*message);
        const auto key = m.action + " " + m.raft_group_id + " " + m.node_id;
        std::lock_guard<std::mutex> lock(mutex);
        // Generation and applied index are recorded here but are not part of the key, so a script
        // matches whatever values they have.
        seen.push_back(key + " g=" + std::to_string(m.intent_generation) +
                       " a=" + std::to_string(m.required_applied_index));
        auto it = script.find(key);
        if (it != script.end() && !it->second.empty()) {
            auto answer = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return answer;
        }
        // Matches readiness, intent_readiness and voter_readiness alike. The answer repeats the
        // group, node and id of the request with applied and snapshot index 0.
        if (m.action.find("readiness") != std::string::npos) {
            return "ok,promotion_ready_group," + m.raft_group_id + "," + m.node_id + "," + std::to_string(m.raft_id) +
                   ",0,0";
        }
        // Names the key, so a test that forgot to script a step shows which one in its failure
        // text.
        return "unscripted " + key;
    }
};

// A started service for node n0 with raft id 1, leading the base group and one catalog group. Both
// groups have n0 and n1 as voters, which is why a complete run reports groups=2 and walks base
// before cg:a.
class MembershipFixture : public ServiceFixture {
   protected:
    void SetUp() override {
        // Two pointers to one object: the base fixture works through runtime, the tests reach the
        // scripted fields through membership.
        runtime = membership = std::make_shared<MembershipRuntime>();
        MurreSetClusterRuntimeActivator([this](MurreClusterRuntimeStart& start) {
            if (start.on_created) start.on_created(runtime);
            return runtime;
        });
        // One fence shared by the runtime and ApplyIntent, so that the service sees it move when
        // the intent row changes.
        fence = std::make_shared<MurreMembershipLifecycleFence>();
        membership->fence = fence;
        membership->outcome.code = MurreMultiRaftProposalCode::accepted;
        membership->outcome.applied_index = 1;
        // Each accepted begin or complete goes straight into the intent row, so the service finds
        // it on its first read-back.
        membership->on_submit = [this](const std::string& payload) { ApplyIntent(payload); };
        sender = std::make_shared<MembershipScriptedSender>();
        auto options = TestClusterOptions("/nonexistent-log-dir", "base");
        // n3 is configured as a learner but is in no group yet, which makes it the usual target of
        // an add. Its endpoint equals the one Learner("n3", 3) would give.
        MurreClusterPeer configured{"n3", "learner", MurreUri("murre:h3:1", false), 3};
        options.peers.push_back(configured);
        // The endpoint is on h2 because the raft id is 2; it has to agree with Voter("n1", 2)
        // below.
        options.peers.push_back({"n1", "voter", MurreUri("murre:h2:1", false), 2});
        auto& s = Make(options);
        s.SetMessageSenderForTesting(sender);
        // Short windows, so that the tests which wait for a timeout end quickly. Tests that apply
        // an intent late raise commit_wait_ms for themselves.
        timings.readiness_window_ms = 60;
        timings.readiness_poll_ms = 5;
        timings.quiesce_ms = 50;
        timings.commit_wait_ms = 50;
        timings.exact_set_ms = 100;
        timings.retry_sleep_ms = 1;
        s.SetMembershipTimingsForTesting(timings);
        s.Start();
        membership->SetLeader("base", true, 1);
        membership->SetLeader("cg:a", true, 1);
        membership->members["base"] = {Voter("n0", 1), Voter("n1", 2)};
        membership->members["cg:a"] = {Voter("n0", 1), Voter("n1", 2)};
    }
    // The row is written first and the fence is derived from it after that; the other way round
    // the fence would still show the previous state. Each call opens its own connection because
    // proposals can come from several threads.
    void ApplyIntent(const std::string& payload) {
        Connection connection(db);
        MurreApplyDurableMembershipIntent(connection, "base", payload);
        MurreRefreshMembershipLifecycleFence(connection, "base", fence);
    }
    // Reads the stored row anew through the service, so a test sees what was applied and not what
    // was proposed.
    MurreDurableMembershipIntent Row() { return service->ReadBaseGroupMembershipIntent(); }

    MurreMembershipTimings timings;
    std::shared_ptr<MembershipRuntime> membership;
    std::shared_ptr<MurreMembershipLifecycleFence> fence;
    std::shared_ptr<MembershipScriptedSender> sender;
};

TEST(MembershipPlan, DesiredSetFromRowMembersAndCall) {
    MurreDurableMembershipIntent none;
    // Listed with n1 first. The expected sets below begin with n0, so the plan must put the peers
    // in order.
    const MemberList committed = {Voter("n1", 2), Voter("n0", 1)};
    MurreDurableMembershipIntent done;
    done.present = true;
    done.intent.generation = 4;
    // Differs from the committed list: n1 is gone and n3 is a learner. The cases on this row show
    // that a present row, and not the committed members, is the source of the next desired set.
    done.intent.desired_peers = {{"n0", "murre:h1:1", 1, false, 1}, {"n3", "murre:h3:1", 3, true, 0}};
    struct Case {
        const MurreDurableMembershipIntent* row;
        std::string op, node, endpoint;
        std::uint64_t id;
        std::string refusal;
        bool begin;
        std::uint64_t generation;
        std::string desired;  // node:id:learner
    };
    // A begin is needed only if the desired set changes. On the finished row with generation 4,
    // adding n3 again changes nothing and stays at 4, while promoting it gives 5. Removing the
    // unknown n9 needs no begin there, but without any row it begins generation 1 to record the
    // set.
    const Case cases[] = {
        {&none, "add", "n3", "murre:h3:1", 3, "", true, 1, "n0:1:0 n1:2:0 n3:3:1"},
        {&none, "add", "n3", "murre:h3:1", 1, "member_identity_mismatch,n3", false, 0, ""},
        {&none, "add", "n1", "murre:x:1", 2, "member_endpoint_mismatch,n1", false, 0, ""},
        {&none, "promote", "n9", "", 9, "unknown_member,n9,9", false, 0, ""},
        {&none, "remove", "n1", "", 2, "", true, 1, "n0:1:0"},
        {&none, "remove", "n9", "", 9, "", true, 1, "n0:1:0 n1:2:0"},
        {&done, "add", "n3", "murre:h3:1", 3, "", false, 4, "n0:1:0 n3:3:1"},
        {&done, "promote", "n3", "", 3, "", true, 5, "n0:1:0 n3:3:0"},
        {&done, "remove", "n9", "", 9, "", false, 4, "n0:1:0 n3:3:1"},
        {&done, "add", "n3", "murre:h4:1", 3, "member_endpoint_mismatch,n3", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.node);
        auto plan = MurrePlanMembershipIntent(*c.row, committed, c.op, c.node, c.endpoint, c.id);
        EXPECT_EQ(plan.refusal, c.refusal);
        // For a refused plan only the refusal is compared; the rest of such a plan carries no
        // expectation.
        if (!c.refusal.empty()) continue;
        EXPECT_EQ(plan.begin_needed, c.begin);
        EXPECT_EQ(plan.intent.generation, c.generation);
        std::string desired;
        for (const auto& p : plan.intent.desired_peers) {
            // Builds "node:id:learner" entries joined by spaces, for example "n0:1:0 n3:3:1", in
            // the order the plan gives them.
            desired += (desired.empty() ? "" : " ") + p.node_id + ":" + std::to_string(p.raft_id) + ":" +
                       (p.learner ? "1" : "0");
            EXPECT_EQ(p.priority, p.learner ? 0u : 1u);
        }
        EXPECT_EQ(desired, c.desired);
    }
    // With neither a row nor committed members there is nothing to derive a set from, and the plan
    // refuses rather than start from an empty one.
    EXPECT_EQ(MurrePlanMembershipIntent(none, {}, "add", "n3", "e", 3).refusal, "membership_intent_source_unavailable");
}

TEST(MembershipPlan, RequestIdHashesThePayload) {
    MurreMembershipIntent intent;
    intent.generation = 7;
    intent.operation = "add";
    intent.node_id = "n3";
    intent.endpoint = "murre:h3:1";
    intent.raft_id = 3;
    intent.desired_peers = {{"n0", "murre:h1:1", 1, false, 1}, {"n3", "murre:h3:1", 3, true, 0}};
    // The id depends on nothing but the intent, so a retry of the same step carries the same id
    // and can be recognised as a duplicate. The intent's default command is begin.
    const auto begin = MurreMembershipIntentRequestId(intent);
    EXPECT_EQ(begin,
              "membership_intent:7:begin:" + MurreHex64(MurreStableHash64(MurreEncodeMembershipIntentPayload(intent))));
    intent.command = 2;
    const auto complete = MurreMembershipIntentRequestId(intent);
    EXPECT_TRUE(StringUtil::StartsWith(complete, "membership_intent:7:complete:"));
    // Compares from the last colon on, so just the hashes are looked at and not the differing
    // words begin and complete.
    EXPECT_NE(begin.substr(begin.rfind(':')), complete.substr(complete.rfind(':')));  // the command is in the payload
}

TEST(MembershipPlan, ConfiguredAndDesiredPeerLookups) {
    MurreClusterOptions options;
    // The node name "7" equals the raft id of the second peer on purpose: a lookup of "7" fits
    // both entries.
    options.peers.push_back({"7", "voter", MurreUri("murre:a:1", false), 9});
    options.peers.push_back({"n2", "learner", MurreUri("murre:b:1", false), 7});
    EXPECT_EQ(MurreFindConfiguredPeer(options, "7")->raft_id, 9u);  // the first peer in option order wins
    // No node is named 9, so this lookup succeeds through the raft id of the first peer.
    EXPECT_EQ(MurreFindConfiguredPeer(options, "9")->node_id, "7");
    EXPECT_EQ(MurreFindConfiguredPeer(options, "n2")->raft_id, 7u);
    EXPECT_FALSE(MurreFindConfiguredPeer(options, "n9"));
    const std::vector<MurreMembershipIntentPeer> desired = {{"a", "e", 1, false, 1}, {"b", "e", 2, true, 0}};
    EXPECT_TRUE(MurreFindDesiredPeer(desired, "b", 2));
    // For ("b", 1) the first entry already matches on id 1 but is named a. The search ends there
    // without a result and does not go on to the real b.
    EXPECT_FALSE(MurreFindDesiredPeer(desired, "b", 1));  // stops at the first entry with either
    EXPECT_FALSE(MurreFindDesiredPeer(desired, "c", 3));
}

TEST(MembershipPlan, ReadinessReportParse) {
    struct Case {
        std::string report, refusal;
    };
    // A good report has exactly seven fields, the last three being unsigned numbers. One field
    // less or more, a sign, an empty number, trailing letters and 18446744073709551616, which is
    // one above the 64-bit maximum, are refused. An answer that does not begin with ok is passed
    // on inside the refusal.
    const Case cases[] = {
        {"ok,promotion_ready_group,g,n,4,10,2", ""},
        {"not_ready,applied_behind,g,1,2", "promotion_readiness_rejected,not_ready,applied_behind,g,1,2"},
        {"ok,promotion_ready_group,g,n,4,10", "promotion_readiness_invalid,field_count"},
        {"ok,promotion_ready_group,g,n,4,10,2,9", "promotion_readiness_invalid,field_count"},
        {"ok,promotion_ready_group,g,n,-1,10,2", "promotion_readiness_invalid,number"},
        {"ok,promotion_ready_group,g,n,4,18446744073709551616,2", "promotion_readiness_invalid,number"},
        {"ok,promotion_ready_group,g,n,4,10,12x", "promotion_readiness_invalid,number"},
        {"ok,promotion_ready_group,g,n,4,,2", "promotion_readiness_invalid,number"},
    };
    for (const auto& c : cases) EXPECT_EQ(MurreParseReadinessReport(c.report).refusal, c.refusal) << c.report;
    // The largest 64-bit value still parses, which sets the limit against the overflow case above.
    auto ok = MurreParseReadinessReport("ok,promotion_ready_group,g,n,18446744073709551615,10,2");
    EXPECT_EQ(ok.raft_id, UINT64_MAX);
    EXPECT_EQ(ok.applied_index, 10u);
}

TEST(MembershipPlan, AnUnfinishedChangeSaysWhoHeldItUpAndWhatToDo) {
    struct Case {
        std::string answer, why, once;
    };
    // The explanation names whoever the answer blames. In the third case that is the voter r2,
    // although the change is about r4. The last case names no member, so the target of the change
    // is used with a general reason.
    const Case cases[] = {
        {"membership_partial,intent_fence,membership_intent_peer_fence_failed,r4,last=murre_rejection_v1,"
         "forward_transport_failed,retry_later",
         "r4 did not answer in time", "once r4 runs and answers"},
        {"membership_partial,add_learner,r4,4,generation=2,results=g=membership_target_not_ready,g,last=not_ready,"
         "applied_behind,g,10,40",
         "r4 has not caught up with the cluster yet", "once r4 has caught up"},
        {"membership_partial,add_learner,r4,4,generation=2,results=g=membership_voter_not_ready,g,r2,last=Failed to "
         "send HTTP/2 mTLS message: curl_code=7",
         "r2 did not answer in time", "once r2 runs and answers"},
        {"membership_partial,registered_group_set_changed", "r4 was not ready", "once r4 is ready"},
    };
    for (const auto& c : cases) {
        auto text = MurreExplainUnfinishedMembershipChange(c.answer, "add", "r4", "murre:h:1", 4);
        // The original answer stays in front unchanged, so code that checks its beginning still
        // works.
        EXPECT_TRUE(StringUtil::StartsWith(text, c.answer + "; the change is not finished: " + c.why)) << text;
        EXPECT_NE(text.find(c.once + ", murre_raft_add_learner('r4', 'murre:h:1', 4) again finishes it, and "
                                     "murre_raft_abort_membership_change('r4', 4) gives it up"),
                  std::string::npos)
            << text;
    }
    // A promotion takes no endpoint, so the suggested call must have just the node and the id.
    EXPECT_NE(MurreExplainUnfinishedMembershipChange("membership_partial,x", "promote", "r4", "", 4)
                  .find("murre_raft_promote_learner('r4', 4) again"),
              std::string::npos);
    // Finished changes, and refusals because another change is active, come back word for word
    // with no advice added.
    for (const char* finished : {"ok,add_learner,r4,4,already_learner", "membership_change_in_progress,generation=1"})
        EXPECT_EQ(MurreExplainUnfinishedMembershipChange(finished, "add", "r4", "murre:h:1", 4), finished);
}

TEST(MembershipPlan, AChangeCutByTheLeadersDeathSaysWhatHoldsAndWhatToDo) {
    // Three forms of a lost leader: a transport rejection, a leader that could not be reached
    // after retries, and the plain text of a failed connection.
    const std::string cut[] = {
        "murre_rejection_v1,forward_transport_failed,retry_later,peer=r1",
        "membership_orchestration_leader_unavailable,base,last=murre_rejection_v1,not_leader,retry_later",
        "Failed to send HTTP/2 mTLS message: HTTP status 0, curl_code=56, error=Connection reset by peer",
    };
    for (const auto& answer : cut) {
        auto text = MurreExplainCutMembershipForward(answer, "add", "r4", "murre:h:1", 4);
        EXPECT_TRUE(StringUtil::StartsWith(text, answer + "; the cluster leader did not answer this change")) << text;
        EXPECT_NE(text.find("it may have begun"), std::string::npos) << text;
        EXPECT_NE(text.find("murre_raft_add_learner('r4', 'murre:h:1', 4) again goes on where it stopped"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("murre_raft_abort_membership_change('r4', 4) gives it up"), std::string::npos) << text;
    }
    auto abort = MurreExplainCutMembershipForward(cut[0], "abort", "r4", "", 4);
    EXPECT_NE(abort.find("murre_raft_abort_membership_change('r4', 4) again goes on"), std::string::npos) << abort;
    // The text for an interrupted abort may only suggest repeating it; offering the abort as the
    // way to give up would make no sense.
    EXPECT_EQ(abort.find("gives it up"), std::string::npos) << abort;
    // Answers the leader gave are left as they are.
    for (const char* decided : {"ok,add_learner,r4,4", "membership_change_in_progress,generation=1",
                                "murre_rejection_v1,request_rejected,fail_fast,reason=x"})
        EXPECT_EQ(MurreExplainCutMembershipForward(decided, "add", "r4", "murre:h:1", 4), decided);
}

TEST_F(MembershipFixture, PublicOperationChecksInOrder) {
    auto& s = *service;
    EXPECT_EQ(s.AddRaftLearner("", "murre:h:1", 3), "invalid_node_id");
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h:1", 0), "invalid_raft_id,0");
    // A match on either half is enough for a refusal: here the raft id 1 is the local one, on the
    // next line the node name n0 is.
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h:1", 1), "cannot_add_local_server,n3,1");
    EXPECT_EQ(s.AddRaftLearner("n0", "murre:h:1", 5), "cannot_add_local_server,n0,5");
    // No scheme, a port above 65535, and a user part before the host.
    for (const char* bad : {"x", "murre:host:99999", "murre:u@h:1"}) {
        EXPECT_TRUE(StringUtil::StartsWith(s.AddRaftLearner("n3", bad, 3), "invalid_endpoint,n3,")) << bad;
    }
    EXPECT_EQ(s.PromoteRaftLearner("n0", 4), "cannot_promote_local_server,n0,4");
    // Removing the local server is allowed if name and id both fit. If just one of them fits, the
    // answer gives the asked pair followed by the real one.
    EXPECT_EQ(s.RemoveRaftServer("n0", 5), "member_identity_mismatch,n0,5,n0,1");
    EXPECT_EQ(s.RemoveRaftServer("n5", 1), "member_identity_mismatch,n5,1,n0,1");
    EXPECT_EQ(s.AddConfiguredRaftLearner("n9"), "unknown_configured_peer,n9");
    EXPECT_EQ(s.AddConfiguredRaftLearner("n1"), "configured_peer_not_learner,n1,2");
    EXPECT_EQ(s.PromoteConfiguredRaftServer("nx"), "unknown_configured_peer,nx");
    // None of the calls above got as far as proposing an intent.
    EXPECT_EQ(membership->submissions.load(), 0);

    auto stopped = MurreSharedRuntimeClusterRaftService(*db.instance, TestClusterOptions("/x"));
    // The not-started check comes first: the name "n" is not configured here either, yet no call
    // answers unknown_configured_peer.
    for (const auto& text : {stopped.AddRaftLearner("n", "murre:h:1", 2), stopped.AddConfiguredRaftLearner("n"),
                             stopped.PromoteRaftLearner("n", 2), stopped.RemoveRaftServer("n", 2),
                             stopped.RemoveConfiguredRaftServer("n"), stopped.PromoteConfiguredRaftServer("n")}) {
        EXPECT_EQ(text, "raft_not_started");
    }
}

TEST_F(MembershipFixture, AddThenPromoteWalksEveryGroupAndRepeatsWithoutANewIntent) {
    auto& s = *service;
    // "3" is no node name, so the configured peer is found by its raft id and the answer names n3.
    EXPECT_EQ(s.AddConfiguredRaftLearner("3"), "ok,add_learner,n3,3,groups=2,generation=1,results=base=ok;cg:a=ok");
    auto row = Row();
    EXPECT_TRUE(row.present);
    EXPECT_FALSE(row.active);
    // The completed change leaves the fence at generation 1 and inactive, in step with the row.
    EXPECT_EQ(fence->Load(), MurreEncodeMembershipLifecycleFenceWord(1, false));
    EXPECT_EQ(membership->log, (std::vector<std::string>{"add base n3", "add cg:a n3"}));
    // The catalog group asks the target's listener first; the base group does not.
    bool base_listener = false, catalog_listener = false;
    // Collected over all requests, because the position of the listener check among them does not
    // matter.
    for (const auto& seen : sender->seen) {
        base_listener |= StringUtil::StartsWith(seen, "intent_readiness base n3");
        catalog_listener |= StringUtil::StartsWith(seen, "intent_readiness cg:a n3");
    }
    EXPECT_FALSE(base_listener);
    EXPECT_TRUE(catalog_listener);
    EXPECT_EQ(membership->submissions.load(), 2);  // begin and complete

    EXPECT_EQ(s.PromoteConfiguredRaftServer("n3"),
              "ok,promote_server,n3,3,groups=2,generation=2,results=base=ok;cg:a=ok");
    EXPECT_EQ(membership->log.back(), "promote cg:a n3");
    // n3 is a voter by now, but it is in the desired set at the same endpoint. The add therefore
    // needs no new intent and reports generation 2, with the number of submissions still at 4.
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3),
              "ok,add_learner,n3,3,groups=2,generation=2,results=base=ok;cg:a=ok");
    EXPECT_EQ(membership->submissions.load(), 4);
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h9:1", 3), "member_endpoint_mismatch,n3");
    // n9 is not in the desired set, so the removal is already satisfied. The groups are still
    // walked and the answer is ok, again without a proposal.
    EXPECT_EQ(s.RemoveRaftServer("n9", 9), "ok,remove_server,n9,9,groups=2,generation=2,results=base=ok;cg:a=ok");
    EXPECT_EQ(membership->submissions.load(), 4);
}

TEST_F(MembershipFixture, AnIntentAppliedHereAMomentAfterItsAnswerIsReadBack) {
    // As when the entry commits through another node: this one applies it just after the answer,
    // and its lifecycle fence follows the row a moment later still.
    std::vector<std::thread> late;
    // The threads are kept in a local that the callback captures by reference, so they are joined
    // before the test ends. The payload is copied into each thread, since the reference is only
    // good during the submit call.
    membership->on_submit = [&](const std::string& payload) {
        late.emplace_back([this, payload] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Connection connection(db);
            MurreApplyDurableMembershipIntent(connection, "base", payload);
            // Leaves a gap in which the row is already visible and the fence is still old. A
            // service that waited for the row alone would go on too early here.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            MurreRefreshMembershipLifecycleFence(connection, "base", fence);
        });
    };
    // A commit wait long enough for a loaded machine: the read-back ends as soon as both show.
    timings.commit_wait_ms = 5000;
    service->SetMembershipTimingsForTesting(timings);
    EXPECT_EQ(service->AddConfiguredRaftLearner("3"),
              "ok,add_learner,n3,3,groups=2,generation=1,results=base=ok;cg:a=ok");
    // A thread still joinable when destroyed ends the process, so each one is joined even though
    // its work is long done.
    for (auto& t : late) t.join();
}

TEST_F(MembershipFixture, AChangeFoundCompletedWaitsForItsFenceToFollow) {
    const std::string added = "ok,add_learner,n3,3,groups=2,generation=1,results=base=ok;cg:a=ok";
    ASSERT_EQ(service->AddRaftLearner("n3", "murre:h3:1", 3), added);
    // As when another caller's completion has just applied: the row is complete, the fence not yet.
    fence->Store(MurreEncodeMembershipLifecycleFenceWord(1, true));
    std::thread refresh([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Connection connection(db);
        MurreRefreshMembershipLifecycleFence(connection, "base", fence);
    });
    timings.commit_wait_ms = 5000;
    service->SetMembershipTimingsForTesting(timings);
    // The set is already as wanted, so no begin is proposed; the call must still wait for the
    // fence before it answers.
    EXPECT_EQ(service->AddRaftLearner("n3", "murre:h3:1", 3), added);
    refresh.join();
}

TEST_F(MembershipFixture, TheReconcilePauseHoldsAfterItsGroupWithTheIntentActive) {
    // Holds the walk once one group is done. It is set before the change starts, so the change
    // cannot pass the point first.
    MurreSetMembershipReconcilePauseForTesting(1);
    std::string answer;
    // Runs in its own thread because the call does not return while it is held; this thread looks
    // at the state in the meantime.
    std::thread change([&] { answer = service->AddRaftLearner("n3", "murre:h3:1", 3); });
    while (MurreMembershipReconcilePauseStatusForTesting().find("reached=true") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Held after the base group: the catalog group is untouched and the intent not completed.
    EXPECT_EQ(membership->log, (std::vector<std::string>{"add base n3"}));
    EXPECT_TRUE(Row().active);
    // Zero releases the walk and has to come before join, which would otherwise wait for a thread
    // that is still held.
    MurreSetMembershipReconcilePauseForTesting(0);
    change.join();
    EXPECT_EQ(answer, "ok,add_learner,n3,3,groups=2,generation=1,results=base=ok;cg:a=ok");
    // Released, the pause counts no further group.
    EXPECT_EQ(MurreMembershipReconcilePauseStatusForTesting(), "after_groups=0,completed_groups=1,reached=true");
    EXPECT_FALSE(Row().active);
}

TEST_F(MembershipFixture, TheExecutorTimesEachGroupItWalks) {
    auto& s = *service;
    // Before the first run the label is empty, which is how a caller can tell that no figures
    // exist yet.
    EXPECT_TRUE(s.LastMembershipRunTimings().label.empty());
    using Walked = std::vector<std::string>;
    auto walked = [&] {
        Walked names;
        for (const auto& [group, ms] : s.LastMembershipRunTimings().group_ms) {
            EXPECT_GE(ms, 0.0);
            names.push_back(group);
        }
        return names;
    };
    // 15 is the length of "ok,add_learner,", so the rest of the answer is left out of the
    // comparison.
    ASSERT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3).substr(0, 15), "ok,add_learner,");
    EXPECT_EQ(walked(), (Walked{"base", "cg:a"}));
    // A run that stops in a group leaves the groups walked up to and including it.
    sender->script["voter_readiness base n1"] = {"not_ready,still_learner,base,n1,2"};
    EXPECT_TRUE(StringUtil::StartsWith(s.PromoteRaftLearner("n3", 3), "membership_partial,promote_server,n3,3,"));
    auto timings = s.LastMembershipRunTimings();
    EXPECT_EQ(timings.label, "promote_server");
    EXPECT_EQ(timings.generation, 2u);
    // The group that failed is included, so the last name in the list shows where a run stopped.
    EXPECT_EQ(walked(), (Walked{"base"}));
    // A refusal before the begin leaves the last run's figures alone.
    EXPECT_EQ(s.AddRaftLearner("n4", "murre:h4:1", 4),
              "membership_change_in_progress,generation=2,operation=promote,node_id=n3,raft_id=3");
    EXPECT_EQ(s.LastMembershipRunTimings().label, "promote_server");
    // Values chosen for the rounding to one decimal: 1.24 becomes 1.2 and 10.04 becomes 10.0,
    // while whole numbers still show a decimal.
    timings.begin_ms = 1.24;
    timings.fence_ms = 2;
    timings.complete_ms = 0;
    timings.group_ms = {{"base", 10.04}, {"cg:a", 0.5}};
    EXPECT_EQ(MurreDescribeMembershipRunTimings(timings),
              "label=promote_server generation=2 begin_ms=1.2 fence_ms=2.0 complete_ms=0.0 groups=2 "
              "group_ms=base:10.0;cg:a:0.5");
}

TEST_F(MembershipFixture, ACatalogGroupCreatedLaterFollowsTheIntent) {
    auto& s = *service;
    ASSERT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3).substr(0, 15), "ok,add_learner,");
    // The new group starts with the members from before the change, so it lacks n3, which the
    // completed intent asks for.
    membership->members["cg:new"] = {Voter("n0", 1), Voter("n1", 2)};
    membership->SetLeader("cg:new", true, 1);
    // The completed intent is applied to this group alone, which needs just the missing add.
    EXPECT_EQ(s.ApplyMembershipIntentToDynamicGroup("cg:new", runtime), "ok");
    EXPECT_EQ(membership->log.back(), "add cg:new n3");
    membership->members["cg:late"] = {Voter("n0", 1), Voter("n1", 2)};
    membership->SetLeader("cg:late", true, 1);
    // The target has no listener for this group yet. The answer wraps both levels, the step that
    // failed and the last reply to it.
    sender->script["intent_readiness cg:late n3"] = {"not_ready,group_not_found,cg:late"};
    EXPECT_EQ(s.ApplyMembershipIntentToDynamicGroup("cg:late", runtime),
              "dynamic_group_membership_partial,cg:late,last=membership_target_listener_not_ready,cg:late,last=not_"
              "ready,group_not_found,cg:late");
}

TEST_F(MembershipFixture, TheSameChangeFromTwoCallersBeginsOnce) {
    std::string a, b;
    std::thread first([&] { a = service->AddRaftLearner("n3", "murre:h3:1", 3); });
    // Both calls plan the same intent and so carry the same request id. Whichever comes second
    // finds the change begun or done and ends with the same answer.
    std::thread second([&] { b = service->AddRaftLearner("n3", "murre:h3:1", 3); });
    first.join();
    second.join();
    EXPECT_EQ(a, "ok,add_learner,n3,3,groups=2,generation=1,results=base=ok;cg:a=ok");
    EXPECT_EQ(b, a);
    EXPECT_EQ(membership->begins.load(), 1);
    EXPECT_FALSE(Row().active);

    // The other caller completes the change while the first still walks its groups.
    MurreSetMembershipReconcilePauseForTesting(1);
    std::thread held([&] { a = service->PromoteRaftLearner("n3", 3); });
    while (MurreMembershipReconcilePauseStatusForTesting().find("reached=true") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Called on this thread while the pause is still set, so it works only because the pause holds
    // just the first walk. It completes generation 2 before the held thread goes on.
    b = service->PromoteRaftLearner("n3", 3);
    MurreSetMembershipReconcilePauseForTesting(0);
    held.join();
    EXPECT_EQ(b, "ok,promote_server,n3,3,groups=2,generation=2,results=base=ok;cg:a=ok");
    // The held caller finds its change completed by the other one and still reports success, not a
    // conflict.
    EXPECT_EQ(a, b);
    EXPECT_EQ(membership->begins.load(), 2);
}

TEST_F(MembershipFixture, AnIntentTheRecordRulesRefuseIsAnAnswer) {
    // n1 is the only voter of the base group, so the set without it would hold a learner and no
    // voter.
    membership->members["base"] = {Voter("n1", 2), Learner("n5", 5)};
    EXPECT_EQ(service->RemoveRaftServer("n1", 2),
              "membership_intent_begin_failed,invalid_membership_intent,membership intent must retain at least one "
              "voter");
    // The rule is checked before anything is stored, so a refused change leaves no row that would
    // block the next one.
    EXPECT_FALSE(Row().present);
}

TEST_F(MembershipFixture, GroupStepsOnTheLeader) {
    auto& s = *service;
    ASSERT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3).substr(0, 15), "ok,add_learner,");
    membership->members["cg:q"] = {Voter("n0", 1), Voter("n1", 2)};
    membership->SetLeader("cg:q", true, 1);
    // Commit 5 with nothing applied means open proposals. The step waits out quiesce_ms and gives
    // up without touching the members.
    membership->commit["cg:q"] = 5;  // proposals not yet applied
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "add", "n3", "murre:h3:1", 3, 0, 0, 1),
              "membership_group_quiesce_timeout,cg:q");
    // Applied has caught up with commit, so the same call now goes through.
    membership->applied["cg:q"] = 5;
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "add", "n3", "murre:h3:1", 3, 0, 0, 1), "ok,added");
    // The row of generation 1 wants n3 as a learner. A single step cannot go beyond what the row
    // records.
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "promote", "n3", "", 3, 0, 0, 1),
              "membership_intent_step_conflict,target_desired_as_learner");
    // Leadership is taken away to show that the check against the row and the answer for a member
    // already absent do not need it.
    membership->SetLeader("cg:q", false, 2);
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "remove", "n1", "", 2, 0, 0, 1),
              "membership_intent_step_conflict,remove_desired_peer");
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "remove", "n9", "", 9, 0, 0, 1),
              "ok,remove_server,n9,9,already_absent");
    membership->SetLeader("cg:q", true, 1);
    // This run walks cg:q as well, since it is registered by now, and brings the row to generation
    // 2 with n3 as a voter.
    ASSERT_EQ(s.PromoteRaftLearner("n3", 3).substr(0, 18), "ok,promote_server,");
    membership->SetLeader("cg:q", false, 2);
    // n3 was added last, so back() is n3. It is turned into a learner again by hand, which leaves
    // the group behind the row and gives the promotion steps below something to do.
    membership->members["cg:q"].back().learner = true;
    membership->members["cg:q"].back().priority = 0;
    // A real change is needed now, so leadership counts and the answer names node 2 as the leader.
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "promote", "n3", "", 3, 0, 0, 2),
              MurreMakeNotLeaderError("2", "cg:q"));
    membership->SetLeader("cg:q", true, 1);
    // The runtime answers ok but the committed members stay the same. The step believes the
    // membership and not the answer, and times out.
    membership->inert_promote = true;
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "promote", "n3", "", 3, 0, 0, 2),
              "membership_commit_timeout,promote,n3,3,cg:q");
    membership->inert_promote = false;
    // Here the promotion does take effect, yet the target still calls itself a learner, and the
    // step fails on that.
    sender->script["voter_readiness cg:q n3"] = {"not_ready,still_learner,cg:q,n3,3"};
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "promote", "n3", "", 3, 0, 0, 2),
              "promotion_target_not_ready,cg:q,last=not_ready,still_learner,cg:q,n3,3");
    sender->script.clear();
    // The failed step above had already changed the members, so the repeat finds a voter and
    // reports success without another promotion.
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:q", "promote", "n3", "", 3, 0, 0, 2),
              "ok,promote_server,n3,3,already_voter");
}

TEST_F(MembershipFixture, ExecutorPhasesFail) {
    auto& s = *service;
    // The begin proposal is refused.
    membership->outcome.code = MurreMultiRaftProposalCode::invalid_command;
    membership->outcome.reason = "scripted";
    EXPECT_TRUE(StringUtil::StartsWith(s.AddRaftLearner("n3", "murre:h3:1", 3), "membership_intent_begin_failed,"));
    // Accepted but never applied.
    membership->outcome = {};
    // The outcome was reset to its defaults, so code and applied index have to be set again.
    membership->outcome.code = MurreMultiRaftProposalCode::accepted;
    membership->outcome.applied_index = 1;
    auto apply = membership->on_submit;
    // Without a callback the proposal is accepted but the row never appears. The request id is not
    // recorded either, which lets the same begin be applied further down.
    membership->on_submit = nullptr;
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3), "membership_intent_begin_not_visible");
    membership->on_submit = apply;
    // A base member stays behind the begin.
    sender->script["intent_readiness base n1"] = {"not_ready,applied_behind,base,0,1"};
    EXPECT_TRUE(StringUtil::StartsWith(s.AddRaftLearner("n3", "murre:h3:1", 3),
                                       "membership_partial,intent_fence,membership_intent_peer_fence_failed,n1,last="
                                       "not_ready,applied_behind,base,0,1; the change is not finished: n1 has not "
                                       "caught up"));
    EXPECT_TRUE(Row().active);
    // Another change waits for the active one; the same change resumes it at the same generation.
    EXPECT_EQ(s.AddRaftLearner("n4", "murre:h4:1", 4),
              "membership_change_in_progress,generation=1,operation=add,node_id=n3,raft_id=3");
    EXPECT_EQ(s.RemoveRaftServer("n1", 2),
              "membership_change_in_progress,generation=1,operation=add,node_id=n3,raft_id=3");
    sender->script.erase("intent_readiness base n1");
    // One group does not reach the set: its step is refused.
    sender->script["readiness cg:a n3"] = {"not_ready,applied_behind,cg:a,0,9"};
    EXPECT_TRUE(StringUtil::StartsWith(s.AddRaftLearner("n3", "murre:h3:1", 3),
                                       "membership_partial,add_learner,n3,3,generation=1,results=base=ok;cg:a="
                                       "membership_target_not_ready,cg:a,last=not_ready,applied_behind,cg:a,0,9; the "
                                       "change is not finished: n3 has not caught up"));
    sender->script.erase("readiness cg:a n3");
    // Taken before the resume, so that the check below sees only the proposals of that one call.
    const int before = membership->submissions.load();
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3),
              "ok,add_learner,n3,3,groups=2,generation=1,results=base=ok;cg:a=ok");
    EXPECT_EQ(membership->submissions.load(), before + 1);  // the resume proposes only the completion
    // Completion proposed but not applied.
    membership->on_submit = [&](const std::string& payload) {
        // Command 1 is the begin. Completions are accepted but dropped, so the row stays active
        // and the wait for it to finish runs out.
        if (MurreDecodeMembershipIntentPayload(payload).command == 1) ApplyIntent(payload);
    };
    EXPECT_EQ(s.PromoteRaftLearner("n3", 3), "membership_intent_completion_not_visible");
}

TEST_F(MembershipFixture, AGroupRegisteredDuringTheRunIsReported) {
    auto& s = *service;
    // The group has members but no leader status yet, so it is not registered when the run starts.
    membership->members["cg:b"] = membership->members["cg:a"];
    // Registers cg:b in the middle of the walk. The run then cannot claim to have covered each
    // group, and it reports partial although its own steps went through.
    membership->on_remove = [&] { membership->SetLeader("cg:b", true, 1); };
    EXPECT_EQ(s.RemoveRaftServer("n1", 2), "membership_partial,registered_group_set_changed");
}

TEST_F(MembershipFixture, ReconcileSteps) {
    auto& s = *service;
    MurreMembershipIntent intent;
    intent.generation = 3;
    intent.operation = "promote";
    intent.node_id = "n3";
    intent.raft_id = 3;
    intent.desired_peers = {{"n0", "murre:h1:1", 1, false, 1}, {"n3", "murre:h3:1", 3, false, 1}};
    // The fence must stand at the generation of the intent, since the steps below are checked
    // against it.
    fence->Store(MurreEncodeMembershipLifecycleFenceWord(3, true));
    // Removal first, then the add, its catch-up, the promotion.
    membership->members["cg:a"] = {Voter("n0", 1), Voter("n1", 2)};
    // Brings the row up to the wanted generation one step at a time. For generation 3 on an empty
    // table it begins and completes 1 and 2, then begins 3 and leaves it active.
    auto apply_row = [&](const MurreMembershipIntent& i) {
        auto begin = i;
        begin.command = 1;
        Connection connection(db);
        // Starts after the generation already stored, or at 1 if there is no row.
        for (std::uint64_t g = Row().present ? Row().intent.generation + 1 : 1; g <= i.generation; ++g) {
            auto step = begin;
            step.generation = g;
            MurreApplyDurableMembershipIntent(connection, "base", MurreEncodeMembershipIntentPayload(step));
            if (g < i.generation) {
                step.command = 2;
                MurreApplyDurableMembershipIntent(connection, "base", MurreEncodeMembershipIntentPayload(step));
            }
        }
    };
    apply_row(intent);
    // This index becomes the catch-up target for the new learner and shows up as a=40 in the
    // readiness request below.
    membership->applied["cg:a"] = 40;
    EXPECT_EQ(s.ReconcileGroupMembership("cg:a", intent, true), "ok");
    EXPECT_EQ(membership->log, (std::vector<std::string>{"remove cg:a n1", "add cg:a n3", "promote cg:a n3"}));
    bool caught_up = false;
    // Compares the whole recorded line, so generation and applied index have to be right as well
    // as the group and the node.
    for (const auto& seen : sender->seen) caught_up |= seen == "readiness cg:a n3 g=3 a=40";
    EXPECT_TRUE(caught_up);
    // Equal sets change nothing.
    membership->log.clear();
    EXPECT_EQ(s.ReconcileGroupMembership("cg:a", intent, true), "ok");
    EXPECT_TRUE(membership->log.empty());
    // A fence of another generation fails at once; a set that never settles fails after its window.
    fence->Store(MurreEncodeMembershipLifecycleFenceWord(2, false));
    EXPECT_EQ(s.ReconcileGroupMembership("cg:a", intent, true), "membership_intent_fence_mismatch");
    fence->Store(MurreEncodeMembershipLifecycleFenceWord(3, true));
    auto wants_learner = intent;
    // n3 is a voter by now. Turning it back into a learner is refused rather than done by removing
    // and adding it.
    wants_learner.desired_peers[1].learner = true;
    wants_learner.desired_peers[1].priority = 0;
    EXPECT_EQ(s.ReconcileGroupMembership("cg:a", wants_learner, true), "membership_role_demotion_unsupported,cg:a,n3");
    membership->members["cg:a"].push_back(Learner("n7", 7));
    membership->members["cg:a"].back().uri = "murre:h7:1";
    auto three = intent;
    // Same node and id, but the wanted endpoint has port 2 and the committed one has port 1. An
    // existing member is not moved to a new endpoint.
    three.desired_peers.push_back({"n7", "murre:h7:2", 7, true, 0});
    EXPECT_EQ(s.ReconcileGroupMembership("cg:a", three, true), "membership_endpoint_mismatch,cg:a,n7");
    // A voter that stays must answer as one.
    sender->script["voter_readiness cg:a n3"] = {"not_ready,still_learner,cg:a,n3,3"};
    EXPECT_EQ(s.ReconcileGroupMembership("cg:a", intent, true),
              "membership_voter_not_ready,cg:a,n3,last=not_ready,still_learner,cg:a,n3,3");
}

TEST_F(MembershipFixture, ExactSetFailsAfterItsWindow) {
    // A learner's priority is no step of its own: only the exact-set check sees it, until its window ends.
    auto odd = Learner("n5", 5);
    // The desired set below has priority 0 for n5. Node, id, role and endpoint all agree, so this
    // number is the one difference.
    odd.priority = 5;
    membership->members["cg:a"].push_back(odd);
    MurreMembershipIntent intent;
    intent.desired_peers = {
        {"n0", "murre:h1:1", 1, false, 1}, {"n1", "murre:h2:1", 2, false, 1}, {"n5", "murre:h5:1", 5, true, 0}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->ReconcileGroupMembership("cg:a", intent, false), "membership_exact_role_mismatch,cg:a,n5");
    // 100 ms is the exact_set_ms of the fixture: the check has to keep looking for the whole
    // window, since a set may still settle.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // No add, promotion or removal was tried to repair the priority.
    EXPECT_TRUE(membership->log.empty());
    membership->members["cg:a"].push_back(Learner("n6", 6));
    // The group cg:x has no members entry, which is reported at once as unavailable and not as a
    // difference in the set.
    EXPECT_EQ(service->ReconcileGroupMembership("cg:x", intent, false), "committed_membership_unavailable,cg:x");
}

TEST_F(MembershipFixture, ValidateStepAgainstTheRowAndTheFence) {
    auto& s = *service;
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3).substr(0, 15), "ok,add_learner,");  // generation 1, done
    struct Case {
        std::uint64_t generation;
        std::string action, node, endpoint;
        std::uint64_t id;
        std::string refusal;
    };
    // The row wants n0 and n1 as voters and n3 as a learner at generation 1. The generation is
    // checked first: 0 counts as not given, 2 as a mismatch. After that an add or a promotion must
    // fit the desired set and a removal must not hit it. The readiness action passes for the
    // unknown n9, since it changes no member.
    const Case cases[] = {
        {0, "add", "n3", "murre:h3:1", 3, "membership_intent_generation_required"},
        {2, "add", "n3", "murre:h3:1", 3, "membership_intent_generation_mismatch,expected=2,actual=1"},
        {1, "add", "n3", "murre:h3:1", 3, ""},
        {1, "add", "n3", "murre:h4:1", 3, "membership_intent_step_conflict,endpoint_mismatch"},
        {1, "add", "n4", "murre:h4:1", 4, "membership_intent_step_conflict,target_not_desired"},
        {1, "promote", "n3", "", 3, "membership_intent_step_conflict,target_desired_as_learner"},
        {1, "remove", "n3", "", 3, "membership_intent_step_conflict,remove_desired_peer"},
        {1, "remove", "n9", "", 9, ""},
        {1, "intent_readiness", "n9", "", 9, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.ValidateMembershipIntentStep(c.generation, c.action, c.node, c.endpoint, c.id, *fence), c.refusal)
            << c.action << " " << c.node;
    }
    MurreMembershipLifecycleFence other;
    // Right generation, but marked active while the row is complete. Both parts of the word have
    // to agree with the row.
    other.Store(MurreEncodeMembershipLifecycleFenceWord(1, true));
    EXPECT_EQ(s.ValidateMembershipIntentStep(1, "add", "n3", "murre:h3:1", 3, other),
              "membership_intent_fence_mismatch");
    // Group steps refuse unknown actions and identities before reading anything.
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "ADD", "n3", "", 3, 0, 0, 1), "unsupported_membership_action,ADD");
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "", "n3", "", 3, 0, 0, 1), "unsupported_membership_action,");
    // The orchestrate actions belong to the base group, so a catalog group refuses them as
    // unknown.
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "orchestrate_remove", "n3", "", 3, 0, 0, 0),
              "unsupported_membership_action,orchestrate_remove");
    EXPECT_EQ(s.OrchestrateGroupMembership("", "add", "n3", "", 3, 0, 0, 1), "target_group_required");
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "add", "n3", "", 0, 0, 0, 1), "invalid_membership_identity");
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "add", "n3", "murre:h3:1", 3, 0, 0, 0),
              "membership_intent_generation_required");
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "add", "n3", "murre:h3:1", 3, 0, 0, 1),
              "ok,add_learner,n3,3,already_learner");
    // n3 is desired with id 3. Name and id are looked up as a pair, so id 1 makes it an unknown
    // target and not a member with a wrong id.
    EXPECT_EQ(s.OrchestrateGroupMembership("cg:a", "add", "n3", "murre:h3:1", 1, 0, 0, 1),
              "membership_intent_step_conflict,target_not_desired");
}

TEST_F(MembershipFixture, PromotionReadinessOfThisNode) {
    auto& s = *service;
    // Adds a scripted snapshot index to the runtime. Asking for a snapshot raises it from 3 to 12
    // and returns the new value, so a test can tell whether one was taken.
    struct SnapshotRuntime : MembershipRuntime {
        std::uint64_t snapshot = 3;
        std::uint64_t LastSnapshotIndexForGroup(const std::string&) override { return snapshot; }
        std::uint64_t CreateSnapshotForGroup(const std::string&) override { return snapshot = 12; }
    };
    auto snap = std::make_shared<SnapshotRuntime>();
    snap->SetLeader("cg:a", false, 2);
    // This node, n0, is the learner here and n1 is the voter that leads.
    snap->members["cg:a"] = {Voter("n1", 2), Learner("n0", 1)};
    snap->applied["cg:a"] = 10;
    std::shared_ptr<MurreClusterRuntime> as_runtime = snap;
    EXPECT_EQ(s.PromotionReadinessForGroup(nullptr, "cg:a", "n0", 1, 0, 0, false), "not_ready,raft_not_started,cg:a");
    EXPECT_EQ(s.PromotionReadinessForGroup(as_runtime, "cg:x", "n0", 1, 0, 0, false), "not_ready,group_not_found,cg:x");
    // A node can only speak for itself: the answer gives the local pair first and the asked pair
    // after it.
    EXPECT_EQ(s.PromotionReadinessForGroup(as_runtime, "cg:a", "n1", 2, 0, 0, false), "wrong_local_member,n0,1,n1,2");
    // The last argument asks for a voter, and the local node is still a learner in this group.
    EXPECT_EQ(s.PromotionReadinessForGroup(as_runtime, "cg:a", "n0", 1, 0, 0, true),
              "not_ready,still_learner,cg:a,n0,1");
    // Applied is 10 and 11 is required. The numbers in the answer are in that order, actual before
    // required.
    EXPECT_EQ(s.PromotionReadinessForGroup(as_runtime, "cg:a", "n0", 1, 11, 0, false),
              "not_ready,applied_behind,cg:a,10,11");
    // Behind the required snapshot: one is taken now and reported.
    EXPECT_EQ(s.PromotionReadinessForGroup(as_runtime, "cg:a", "n0", 1, 10, 5, false),
              "ok,promotion_ready_group,cg:a,n0,1,10,12");
    // The snapshot now stands at 12, which is still below the required 13, and the answer says so.
    EXPECT_EQ(s.PromotionReadinessForGroup(as_runtime, "cg:a", "n0", 1, 10, 13, false),
              "not_ready,snapshot_behind,cg:a,12,13");
    // A report with the learner's indexes gates the promotion on the base leader.
    EXPECT_EQ(s.PromoteRaftLearnerWithReadiness("n3", 3, 0, 0, "ok,promotion_ready_group,cg:zz,n3,3,1,1"),
              "promotion_readiness_group_unknown,cg:zz");
    EXPECT_EQ(s.PromoteRaftLearnerWithReadiness("n3", 3, 0, 0, "ok,promotion_ready_group,cg:a,n4,3,1,1"),
              "promotion_readiness_identity_mismatch,n3,n4");
    EXPECT_EQ(s.PromoteRaftLearnerWithReadiness("n3", 3, 0, 0, "ok,promotion_ready_group,cg:a,n3,4,1,1"),
              "promotion_readiness_raft_mismatch,3,4");
    EXPECT_EQ(s.PromoteRaftLearnerWithReadiness("n3", 3, 5, 0, "ok,promotion_ready_group,cg:a,n3,3,1,1"),
              "promotion_readiness_applied_behind,1,5");
    EXPECT_EQ(s.PromoteRaftLearnerWithReadiness("n3", 3, 1, 5, "ok,promotion_ready_group,cg:a,n3,3,1,1"),
              "promotion_readiness_snapshot_behind,1,5");
    // The report passes each check, so the call gets as far as the plan, which refuses because n3
    // was never added.
    EXPECT_EQ(s.PromoteRaftLearnerWithReadiness("n3", 3, 1, 1, "ok,promotion_ready_group,cg:a,n3,3,1,1"),
              "unknown_member,n3,3");
    EXPECT_EQ(s.RaftPromotionReadiness("cg:a", "n3", 3, 0, 0), "wrong_local_member,n0,1,n3,3");
}

TEST_F(MembershipFixture, AReadinessRequestRestartsThisNodesStoppedBaseGroupFirst) {
    auto& s = *service;
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3).substr(0, 15), "ok,add_learner,");  // generation 1
    // State 0 is a stopped group. The request needs the base group running, so it is restarted
    // first and then answered as ready.
    membership->lifecycle_state = 0;
    EXPECT_EQ(s.OrchestrateGroupMembership("base", "intent_readiness", "n0", "", 1, 0, 0, 1),
              "ok,promotion_ready_group,base,n0,1,0,0");
    EXPECT_EQ(membership->restarts, 1);
    // Running, or about another node or a catalog group: nothing is restarted.
    membership->lifecycle_state = 0;
    s.OrchestrateGroupMembership("base", "readiness", "n3", "", 3, 0, 0, 1);
    s.OrchestrateGroupMembership("cg:a", "readiness", "n0", "", 1, 0, 0, 1);
    membership->lifecycle_state = 1;
    s.OrchestrateGroupMembership("base", "readiness", "n0", "", 1, 0, 0, 1);
    // Still the one restart from before: neither n3, nor the catalog group, nor a running base
    // group caused another.
    EXPECT_EQ(membership->restarts, 1);
    membership->lifecycle_state = 0;
    // The restart now fails. The request is answered with not_ready and the reason, so the asking
    // node gets an answer it can handle like other readiness replies.
    membership->restart_error = "teardown incomplete";
    EXPECT_EQ(s.OrchestrateGroupMembership("base", "voter_readiness", "n0", "", 1, 0, 0, 1),
              "not_ready,group_restart_failed,base,failed to restart stopped group: teardown incomplete");
}

TEST_F(MembershipFixture, ForwardedStepRetryClasses) {
    auto& s = *service;
    membership->SetLeader("cg:a", false, 2);
    // The forwarder needs the peer of the leader and not just its id, and takes it from here.
    membership->leader_peers["cg:a"] = Voter("n1", 2);
    // A yielded leadership and a not-leader answer are both retried, so the call goes on to the
    // third answer.
    sender->script["remove cg:a n1"] = {"membership_leader_yielded,cg:a,2", MurreMakeNotLeaderError("3", "cg:a"),
                                        "ok,removed"};
    EXPECT_EQ(s.ApplyGroupMembershipChangeOrForward("cg:a", "remove", "n1", "", 2, 1), "ok,removed");
    // A fence mismatch will not pass by asking again. It is returned as it is, with no
    // leader_unavailable around it.
    sender->script["add cg:a n4"] = {"membership_intent_fence_mismatch"};
    EXPECT_EQ(s.ApplyGroupMembershipChangeOrForward("cg:a", "add", "n4", "e", 4, 1),
              "membership_intent_fence_mismatch");
    // A commit timeout is worth a retry, but this script repeats it. Once the attempts end, the
    // last answer is wrapped so the cause stays visible.
    sender->script["promote cg:a n4"] = {"membership_commit_timeout,promote,n4,4,cg:a"};
    EXPECT_EQ(s.ApplyGroupMembershipChangeOrForward("cg:a", "promote", "n4", "e", 4, 1),
              "membership_leader_unavailable,cg:a,last=membership_commit_timeout,promote,n4,4,cg:a");
    // Without a known leader peer nothing can be sent, and the last error is a not-leader answer
    // with empty fields.
    membership->leader_peers.clear();
    EXPECT_EQ(s.ApplyGroupMembershipChangeOrForward("cg:a", "promote", "n4", "e", 4, 1),
              "membership_leader_unavailable,cg:a,last=" + MurreMakeNotLeaderError("", ""));
}

// A change asked of a node that does not lead the base group runs on the one that does.
TEST_F(MembershipFixture, ChangesAskedOfAFollowerRunOnTheBaseLeader) {
    auto& s = *service;
    membership->leader_peers["base"] = Voter("n1", 2);
    membership->SetLeader("base", false, 2);
    // The change goes over as a whole: the follower sends one orchestrate request and hands the
    // leader's answer back unchanged.
    sender->script["orchestrate_add base n3"] = {"ok,add_learner,n3,3,groups=1,generation=1,results=x"};
    sender->script["orchestrate_promote base n3"] = {"ok,promote_server,n3,3,groups=1,generation=2,results=x"};
    sender->script["orchestrate_abort base n3"] = {"no_membership_change_in_progress"};
    EXPECT_EQ(s.AddRaftLearner("n3", "murre:h3:1", 3), "ok,add_learner,n3,3,groups=1,generation=1,results=x");
    EXPECT_EQ(s.PromoteRaftLearner("n3", 3), "ok,promote_server,n3,3,groups=1,generation=2,results=x");
    EXPECT_EQ(s.AbortMembershipChange("n3", 3), "no_membership_change_in_progress");
    // A follower must not propose an intent of its own, or two nodes could drive the same change.
    EXPECT_EQ(membership->submissions.load(), 0);
    // The leader takes a handed-over change as its own, and refuses fields that do not belong.
    EXPECT_EQ(s.OrchestrateGroupMembership("base", "orchestrate_promote", "n3", "murre:h3:1", 3, 0, 0, 0),
              "membership_orchestration_invalid_fields");
    EXPECT_EQ(s.OrchestrateGroupMembership("base", "orchestrate_other", "n3", "", 3, 0, 0, 0),
              "unsupported_membership_action,orchestrate_other");
    membership->leader_peers.clear();
    // Leader -1 means that none is known, so there is nobody to hand the change to.
    membership->SetLeader("base", false, -1);
    EXPECT_TRUE(StringUtil::StartsWith(s.AddRaftLearner("n3", "murre:h3:1", 3),
                                       "membership_orchestration_leader_unavailable,base,last="));
}

// The abort ends only the change it names, on the base leader, and an add is undone by a removal.
TEST_F(MembershipFixture, AnAbortEndsTheNamedChangeAndUndoesAnAdd) {
    auto& s = *service;
    // Without an active change there is nothing to abort, and the answer says so.
    EXPECT_EQ(s.AbortMembershipChange("n3", 3), "no_membership_change_in_progress");
    EXPECT_EQ(s.AbortMembershipChange("", 3), "invalid_node_id");
    EXPECT_EQ(s.AbortMembershipChange("n3", 0), "invalid_raft_id,0");
    // The learner never catches up in one group: the add stays unfinished.
    sender->script["readiness cg:a n3"] = {"not_ready,applied_behind,cg:a,0,9"};
    auto partial = s.AddRaftLearner("n3", "murre:h3:1", 3);
    ASSERT_TRUE(StringUtil::StartsWith(partial, "membership_partial,")) << partial;
    // n1 is not the target of the active change. The abort is refused with the details of the real
    // one, which stays active.
    EXPECT_TRUE(StringUtil::StartsWith(s.AbortMembershipChange("n1", 2),
                                       "membership_change_in_progress,generation=1,operation=add,node_id=n3"));
    // The answer first describes the change that was ended, then carries the full result of the
    // removal that undid the add.
    auto aborted = s.AbortMembershipChange("n3", 3);
    EXPECT_TRUE(StringUtil::StartsWith(aborted,
                                       "ok,membership_change_aborted,generation=1,operation=add,node_id=n3,"
                                       "raft_id=3,removed=ok,remove_server,n3,3,"))
        << aborted;
    EXPECT_EQ(s.AbortMembershipChange("n3", 3), "no_membership_change_in_progress");
}

TEST_F(MembershipFixture, RemovingTheBaseLeaderHandsTheChangeOver) {
    auto& s = *service;
    // A leader cannot remove itself and has to give up leadership first. The fake keeps n0 as
    // leader, so the yield fails and node 1 is named.
    EXPECT_EQ(s.RemoveRaftServer("n0", 1), "membership_leader_yield_failed,base,1");
    membership->leader_peers["base"] = Voter("n1", 2);
    membership->SetLeader("base", false, 2);
    sender->script["orchestrate_remove base n0"] = {"ok,remove_server,n0,1,groups=2,generation=1,results=x"};
    EXPECT_EQ(s.RemoveRaftServer("n0", 1), "ok,remove_server,n0,1,groups=2,generation=1,results=x");
    // An unavailable leader is retried, and the next answer ends the loop. An unknown text such as
    // "nope" is final and is passed on as it is.
    sender->script["orchestrate_remove base n0"] = {"membership_leader_unavailable,base,last=x", "nope"};
    EXPECT_EQ(s.RemoveRaftServer("n0", 1), "nope");
}

TEST_F(MembershipFixture, LoneLearnerOnlyForBaseMembersOrConfiguredPeers) {
    auto& s = *service;
    // The group consists of this node alone, as a learner with no leader. Its own member list
    // cannot say yet which peers belong to it.
    membership->members["cg:new"] = {Learner("n0", 1)};
    membership->SetLeader("cg:new", false, -1);
    struct Case {
        std::string node;
        bool authorized;
    };
    // n1 is a committed base member, n3 is just configured in the options, and m9 is neither.
    for (const Case& c : {Case{"n1", true}, Case{"n3", true}, Case{"m9", false}}) {
        auto auth = s.CheckCommittedPeerIdentity("cg:new", c.node, 5, 1, true);
        EXPECT_EQ(auth.authorized, c.authorized) << c.node;
        EXPECT_EQ(auth.reason, c.authorized ? "" : "node_not_committed") << c.node;
    }
    // b7 is not in the options, so the base group's committed list alone lets it in.
    membership->members["base"] = {Voter("n0", 1), Voter("b7", 7)};
    EXPECT_TRUE(s.CheckCommittedPeerIdentity("cg:new", "b7", 5, 1, true).authorized);
    // With the last argument false the base members do not count, and only the group's own list,
    // which has no b7, is left.
    EXPECT_FALSE(s.CheckCommittedPeerIdentity("cg:new", "b7", 5, 1, false).authorized);
}

}  // namespace
}  // namespace duckdb
