// Live multi-group DML over one node in process: the switch, single-group plans, leader
// forwarding, the epoch skew, cross-group transactions and their publish retries, and Set/Clear.
// Keys and their groups over three groups: a g3, b g2, k2 g1, c g3, d g3.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/testing/dml/route_node.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// Owns a unique temporary directory for as long as it lives. A node writing there has to be
// destroyed first.
class RouteDir {
   public:
    RouteDir() {
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place.
        char name[] = "/tmp/route-live-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~RouteDir() {
        // The overload taking an error code does not report failures by throwing, which would be
        // fatal inside a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

   private:
    std::string path_;
};

// The flag decides whether a plan over several groups may run as a cross-group transaction. It is
// off by default, so most tests here see one-group behaviour.
MurreDmlRouteNodeOptions Options(const RouteDir& dir, uint32_t groups, bool multi_shard = false) {
    MurreDmlRouteNodeOptions options;
    options.dir = dir.Path();
    options.groups = groups;
    options.multi_shard = multi_shard;
    return options;
}

// Short retries so that refusal paths finish quickly.
class route_live : public ::testing::Test {
   protected:
    // A refused submit is tried at most four times, a millisecond apart, and a publish after the
    // decision is retried for 200 milliseconds before it is reported as incomplete.
    void SetUp() override {
        MurreLiveSubmitTimings fast;
        fast.retry_sleep_ms = 1;
        fast.max_attempts = 4;
        fast.publish_retry_budget_ms = 200;
        MurreSetLiveSubmitTimingsForTesting(fast);
    }
    // Timings, skew and the live configuration are process-wide, so whatever a test leaves behind
    // would change the next one. The reset also runs when an assertion ends the test body early.
    void TearDown() override {
        MurreSetLiveSubmitTimingsForTesting(MurreLiveSubmitTimings());
        MurreSetMultiRaftEpochSkewForTesting(0);
        MurreClearMultiRaftDmlLiveConfig();
    }
    // As a fixture member it outlives the nodes, which are locals of the test bodies, so the
    // directory is removed after they are gone.
    RouteDir dir;
};

// Gives one "group=count" item per group, each followed by a space. The expected strings end in a
// space for that reason.
std::string Rows(MurreDmlRouteNode& node) {
    std::string out;
    for (auto& g : node.Groups()) out += g + "=" + std::to_string(node.RowCount(g)) + " ";
    return out;
}

// Live execution needs both the enable flag and a complete configuration. Switched off, a
// statement comes back as not enabled; switched on but incomplete, it fails with code 4 instead of
// falling through quietly.
TEST_F(route_live, SwitchNeedsEnableAndACompleteConfig) {
    auto options = Options(dir, 1);
    options.install_live_config = false;
    MurreDmlRouteNode node(options);
    EXPECT_FALSE(MurreMultiRaftDmlLiveExecutionActive());
    // The configuration is complete, but the second argument leaves it disabled, so nothing
    // becomes active and no group is registered.
    node.InstallLiveConfig(node.LiveConfig(), false);
    EXPECT_FALSE(MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_TRUE(MurreMultiRaftDmlLiveRuntimeStatus().empty());
    EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("g1"));
    EXPECT_FALSE(MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'a'", "r").enabled);
    auto config = node.LiveConfig();
    // One missing field is enough to make an enabled configuration incomplete.
    config.tenant_id.clear();
    node.InstallLiveConfig(config);
    EXPECT_FALSE(MurreMultiRaftDmlLiveExecutionActive());
    auto incomplete = MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'a'", "r");
    EXPECT_EQ(incomplete.code, 4);
    EXPECT_EQ(incomplete.reason, "multi-raft DML routing is enabled but live executor is not configured");
    node.InstallLiveConfig(node.LiveConfig());
    EXPECT_TRUE(MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_TRUE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("g1"));
    auto status = MurreMultiRaftDmlLiveRuntimeStatus();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].raft_group_id, "g1");
    // Clearing also unregisters the groups, although the node that owns them is still alive.
    MurreClearMultiRaftDmlLiveConfig();
    EXPECT_FALSE(MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("g1"));
}

TEST_F(route_live, SingleGroupPlans) {
    MurreDmlRouteNode node(Options(dir, 1));
    // Two buckets of one group: two proposals.
    auto two = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v'), ('2','b','v')", "r1");
    ASSERT_TRUE(two.ok) << two.reason;
    // One command per bucket: the keys a and b fall into different buckets of the same group, so
    // the plan has two proposals but needs no transaction.
    EXPECT_EQ(two.commands, 2u);
    EXPECT_EQ(two.rows, 2u);
    EXPECT_EQ(two.table, "t");
    // The same request again is answered from the groups' ledgers: nothing doubles.
    auto again = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v'), ('2','b','v')", "r1");
    EXPECT_TRUE(again.ok) << again.reason;
    // Still two rows after the second run. A retry that applied the inserts again would have hit
    // the duplicate ids or doubled the rows.
    EXPECT_EQ(node.RowCount("g1"), 2u);
    auto update = MurreTryExecuteMultiRaftDml("UPDATE t SET value = 'w' WHERE shard_key IN ('a', 'b')", "r2");
    ASSERT_TRUE(update.ok) << update.reason;
    EXPECT_EQ(update.operation, MurreDmlOperation::UPDATE);
    // Unlike the insert, the update goes out as one command for both buckets, because they belong
    // to one group.
    EXPECT_EQ(update.commands, 1u);
    EXPECT_EQ(update.rows, 2u);  // buckets
    EXPECT_EQ(node.Rows("g1"), (std::vector<std::string>{"1|a|w", "2|b|w"}));
}

// Commands of a one-group plan are applied one after another without a transaction around them. A
// failure in the middle therefore leaves the earlier ones in place, and the message has to say how
// many were applied.
TEST_F(route_live, PartlyAppliedPlanSaysHowFarItGot) {
    MurreDmlRouteNode node(Options(dir, 1));
    ASSERT_TRUE(MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('9','a','v')", "r0").ok);
    // Bucket 421 (b) is applied first; bucket 3212 (a) then hits the duplicate id 9.
    auto result = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','b','v'), ('9','a','v')", "r1");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 4);
    EXPECT_EQ(result.reason.rfind("plan_rejected: ", 0), 0u) << result.reason;
    EXPECT_NE(result.reason.find(" after 1 of 2 commands applied; a retry with the same request id completes it"),
              std::string::npos)
        << result.reason;
    // One row comes from r0 and one from the first command of r1; the failed second command added
    // nothing and undid nothing.
    EXPECT_EQ(node.RowCount("g1"), 2u);
    // A plan that applied nothing is a plain failure.
    auto none = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('9','a','v')", "r2");
    EXPECT_EQ(none.reason.find(" after "), std::string::npos) << none.reason;
}

// Key a lives in g3 and b in g2. With multi-shard SQL off the planner refuses such a statement
// before proposing anything, so no group has a row afterwards.
TEST_F(route_live, MultiGroupPlanNeedsMultiShardSql) {
    MurreDmlRouteNode node(Options(dir, 3));
    auto result = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v'), ('2','b','v')", "r1");
    // The statement counts as handled even though it is refused. Code 3 marks the blocked plan, as
    // opposed to the 4 used when execution fails.
    EXPECT_TRUE(result.handled);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.reason,
              std::string("DML plan spans more than one raft group: ") + MurreMultiRaftMultiShardBlockedReason());
    EXPECT_EQ(Rows(node), "g1=0 g2=0 g3=0 ");
    auto update = MurreTryExecuteMultiRaftDml("UPDATE t SET value = 'x' WHERE shard_key IN ('a', 'b')", "r2");
    EXPECT_EQ(update.code, 3);
    // An update is refused because of its predicate and gets wording of its own, followed by the
    // same blocked reason as the insert.
    EXPECT_EQ(update.reason, std::string("UPDATE/DELETE predicate spans more than one shard group: ") +
                                 MurreMultiRaftMultiShardBlockedReason());
}

// The skew makes the proposer send an epoch older than the one the group holds, which imitates a
// plan made before a re-shard. The rejection comes from the fence at apply time.
TEST_F(route_live, EpochSkewLowersTheProposedEpoch) {
    MurreDmlRouteNode node(Options(dir, 1));
    MurreSetMultiRaftEpochSkewForTesting(10);
    auto skewed = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v')", "r1");
    EXPECT_FALSE(skewed.ok);
    EXPECT_NE(skewed.reason.find("apply-time shard fence rejected"), std::string::npos) << skewed.reason;
    MurreSetMultiRaftEpochSkewForTesting(0);
    // The same row goes in under a new request id once the skew is gone, which also shows that the
    // fenced attempt had not stored it.
    EXPECT_TRUE(MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v')", "r2").ok);
}

// A submit on a node that does not lead the group is retried, and once the leader is known it goes
// through the forwarding hook. The test covers an unknown leader, a known leader without a hook,
// and a hook that succeeds on its second call.
TEST_F(route_live, NotLeaderRetriesThenForwards) {
    MurreDmlRouteNode node(Options(dir, 1));
    // No leader known: every attempt is refused; the last result carries the resolver's reason.
    node.Adapter("g1").SetLeader(-1, 2);
    auto lost = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v')", "r1");
    EXPECT_EQ(lost.code, 4);
    // The proposal code's name comes before the encoded rejection, so it is checked and cut off
    // before the rest is parsed.
    const std::string prefix = "group_stopped: ";
    ASSERT_EQ(lost.reason.rfind(prefix, 0), 0u) << lost.reason;
    auto rejection = MurreExtractRejection(lost.reason.substr(prefix.size()));
    EXPECT_TRUE(rejection.present) << lost.reason;
    EXPECT_EQ(rejection.rejection_class, 0);
    EXPECT_EQ(MurreFindRejectionDetail(rejection, "group"), "g1");

    // The leader is n2: without a hook the proposal cannot go there.
    node.Adapter("g1").SetLeader(2, 2);
    auto unconfigured = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v')", "r2");
    // The leader is known this time, so the reason is the missing hook and not the unknown leader.
    EXPECT_EQ(unconfigured.reason, "admission_rejected: Multi-Raft leader forwarding is not configured");

    // A scripted leader answers not_leader once, then takes the proposal on "its" node, which is
    // this node's runtime once leadership is back.
    auto config = node.LiveConfig();
    // Records each hook call as leader, request id and wait time, so the test can check how often
    // and with what the leader was asked.
    std::vector<std::string> forwarded;
    config.forward_to_leader = [&](const MurreMultiRaftPeer& leader, const MurreMultiRaftProposalInput& input,
                                   uint64_t wait_ms) {
        forwarded.push_back(leader.node_id + ":" + input.request_id + ":" + std::to_string(wait_ms));
        MurreMultiRaftProposalResult result;
        // The first answer is a rejection in the encoded form the submit loop can read, so it
        // tries again instead of giving up.
        if (forwarded.size() == 1) {
            std::vector<MurreRejectionDetail> details;
            result.code = MurreMultiRaftProposalCode::group_stopped;
            result.reason = MurreFormatRejection(0, details);
            return result;
        }
        // Leadership returns to this node before the local submit; with n2 still set as leader the
        // registry would refuse the proposal.
        node.Adapter("g1").SetLeader(1, 3);
        return node.Registry().SubmitShardCommandToLocalLeader(input, wait_ms);
    };
    node.InstallLiveConfig(config);
    auto done = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v')", "r3");
    EXPECT_TRUE(done.ok) << done.reason;
    // Two calls: the refused one and the one that went through. The failed first attempt left no
    // row, since the group ends with exactly one.
    ASSERT_EQ(forwarded.size(), 2u);
    // The proposal's request id is the caller's id extended by epoch and bucket, so each command
    // of a plan can be deduplicated separately. Key a is in bucket 3212.
    EXPECT_EQ(forwarded[0], "n2:r3/epoch/1/bucket/3212:5000");
    EXPECT_EQ(node.RowCount("g1"), 1u);
}

// The three keys fall into three groups, so the statement runs as a transaction with prepare,
// commit, stage and publish in every group. The hook collects the request id of each step as it
// finishes.
TEST_F(route_live, CrossGroupTransactionStepsAndRows) {
    MurreDmlRouteNode node(Options(dir, 3, true));
    auto config = node.LiveConfig();
    // Guards the list against steps that finish on different threads at the same time.
    std::mutex mutex;
    std::vector<std::string> steps;
    config.after_txn_step = [&](const MurreMultiRaftTxnEntry&, const MurreMultiRaftProposalResult& result) {
        std::lock_guard<std::mutex> guard(mutex);
        steps.push_back(result.request_id);
        // Answers success, so the hook watches the steps without changing how the transaction
        // goes.
        return MurreMultiRaftTxnApplyResult{true, false, ""};
    };
    node.InstallLiveConfig(config);
    auto result =
        MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('1','a','v'), ('2','b','v'), ('3','k2','v')", "r1");
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.commands, 3u);
    EXPECT_EQ(result.rows, 3u);
    EXPECT_EQ(Rows(node), "g1=1 g2=1 g3=1 ");
    // Step ids are made of the caller's request id, the phase and the group. That makes them the
    // same on a retry, which lets a group recognise a step it has already applied.
    for (const char* id : {"r1/m7-8/prepare/g1", "r1/m7-8/prepare/g3", "r1/m7-8/commit/g1", "r1/m7-8/commit/g2",
                           "r1/m7-8/stage/g2", "r1/m7-8/publish/g3"}) {
        EXPECT_NE(std::find(steps.begin(), steps.end(), id), steps.end()) << id;
    }
    // An exact count also shows that no step had to be repeated in a run without failures.
    EXPECT_EQ(steps.size(), 12u);  // four phases, three groups
    // The read fence is down again once publishing is complete; left up, it would keep blocking
    // reads.
    EXPECT_EQ(MurreMultiRaftDmlLiveReadFenceReason(), "");
}

// Once the coordinator's decision is durable, a failed publish is retried with the fence up; when
// it cannot finish in time the result says so, and the same request id completes it.
TEST_F(route_live, CommittedTransactionIsNeverLeftHalfPublished) {
    MurreDmlRouteNode node(Options(dir, 3, true));
    const std::string sql = "INSERT INTO t VALUES ('1','a','v'), ('2','b','v'), ('3','k2','v')";
    auto config = node.LiveConfig();
    // Two failures are allowed: fetch_sub returns 2, then 1, then 0, so the third publish on g2
    // gets through.
    std::atomic<int> failures_left{2};
    std::atomic<bool> fenced_while_failing{true};
    std::atomic<bool> always_fail{false};
    config.before_txn_step = [&](const MurreMultiRaftTxnEntry& entry) {
        MurreMultiRaftTxnApplyResult result{true, false, ""};
        // Leaves all steps alone except the publish on g2, which comes after the decision.
        if (MurreMultiRaftTxnOperationName(entry.operation) != std::string("publish") ||
            entry.participant_group_id != "g2") {
            return result;
        }
        // While always_fail is set the counter is not touched, because the condition stops at its
        // first half.
        if (always_fail || failures_left.fetch_sub(1) > 0) {
            // Checks the fence from inside the failing step. An empty reason at this point would
            // let readers see some groups published and g2 not.
            if (MurreMultiRaftDmlLiveReadFenceReason().empty()) fenced_while_failing = false;
            return MurreMultiRaftTxnApplyResult{false, false, "injected publish failure"};
        }
        return result;
    };
    node.InstallLiveConfig(config);
    auto retried = MurreTryExecuteMultiRaftDml(sql, "r1");
    EXPECT_TRUE(retried.ok) << retried.reason;
    EXPECT_EQ(Rows(node), "g1=1 g2=1 g3=1 ");
    EXPECT_TRUE(fenced_while_failing);
    EXPECT_EQ(MurreMultiRaftDmlLiveReadFenceReason(), "");

    always_fail = true;
    const std::string more = "INSERT INTO t VALUES ('4','a','v'), ('5','b','v')";
    auto stuck = MurreTryExecuteMultiRaftDml(more, "r2");
    EXPECT_EQ(stuck.code, 4);
    // The message separates this from a transaction that did not commit: the decision stands, and
    // what is missing is making the rows visible.
    EXPECT_EQ(stuck.reason.rfind("M7-8 transaction committed but publish is incomplete: ", 0), 0u) << stuck.reason;
    // The fence comes down even though g2 is unpublished, so one stuck group does not block reads
    // without end.
    EXPECT_EQ(MurreMultiRaftDmlLiveReadFenceReason(), "");
    always_fail = false;
    // The same id finishes the committed transaction. A new id would start a second one that
    // inserts the rows again.
    auto finished = MurreTryExecuteMultiRaftDml(more, "r2");
    EXPECT_TRUE(finished.ok) << finished.reason;
    // Keys a and b add one row each to g3 and g2, while g1 takes no part and stays at 1.
    EXPECT_EQ(Rows(node), "g1=1 g2=2 g3=2 ");

    // Before the decision nothing is retried: a failed prepare aborts.
    auto abort_config = node.LiveConfig();
    abort_config.before_txn_step = [](const MurreMultiRaftTxnEntry& entry) {
        bool prepare = MurreMultiRaftTxnOperationName(entry.operation) == std::string("prepare");
        return MurreMultiRaftTxnApplyResult{!(prepare && entry.participant_group_id == "g3"), false, "no"};
    };
    node.InstallLiveConfig(abort_config);
    auto aborted = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('6','a','v'), ('7','b','v')", "r3");
    EXPECT_EQ(aborted.reason.rfind("M7-8 transaction did not commit: prepare failed", 0), 0u) << aborted.reason;
    // The counts are as before the aborted statement, so g2 kept nothing of it even though its own
    // prepare was not the one that failed.
    EXPECT_EQ(Rows(node), "g1=1 g2=2 g3=2 ");
}

// Before the decision, a step whose append answered that it may still apply (a timeout under load)
// is proposed again with the same request id instead of ending the transaction.
TEST_F(route_live, AStepThatMayHaveAppliedIsProposedAgainBeforeTheDecision) {
    MurreDmlRouteNode node(Options(dir, 3, true));
    // The rejection says that the outcome is unknown, which sets it apart from a definite refusal:
    // the step may or may not have been applied.
    std::vector<MurreRejectionDetail> details{{"reason", "append timed out"}, {"outcome", "unknown"}};
    const auto unknown = "admission_rejected: " + MurreFormatRejection(12, details);
    int row = 0;
    // Tries a prepare on g3 and the commit on g1. Both count as before the decision, where a plain
    // failure would end the transaction.
    for (auto [step, group] : {std::pair{"prepare", "g3"}, {"commit", "g1"}}) {
        auto config = node.LiveConfig();
        // Shared because the hook is copied into the installed configuration, while the test reads
        // the count afterwards.
        auto tries = std::make_shared<std::atomic<int>>(0);
        config.before_txn_step = [=](const MurreMultiRaftTxnEntry& entry) {
            // The counter comes last in the condition, so it moves only for the chosen step on the
            // chosen group. The first such call gets the unknown answer and later ones pass.
            if (MurreMultiRaftTxnOperationName(entry.operation) != std::string(step) ||
                entry.participant_group_id != group || tries->fetch_add(1) > 0) {
                return MurreMultiRaftTxnApplyResult{true, false, ""};
            }
            return MurreMultiRaftTxnApplyResult{false, false, unknown};
        };
        node.InstallLiveConfig(config);
        // Gives each round fresh row ids, 1 and 2 and then 3 and 4, so the second insert does not
        // collide with the first.
        const auto a = std::to_string(++row), b = std::to_string(++row);
        auto result = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('" + a + "','a','v'), ('" + b + "','k2','v')",
                                                  std::string("r-") + step);
        EXPECT_TRUE(result.ok) << step << ": " << result.reason;
        // One call was refused and one passed, which proves that the step was proposed again and
        // not skipped.
        EXPECT_EQ(tries->load(), 2) << step;
    }
    // Each round puts key a into g3 and k2 into g1. More than two rows in either would mean the
    // repeated step was applied twice.
    EXPECT_EQ(Rows(node), "g1=2 g2=0 g3=2 ");
}

// A run again with the request id of a transaction that got past its decision, whose prepare step
// fails this time: the coordinator's refused abort shows the transaction committed, so the run
// finishes it instead of reporting it as not committed.
TEST_F(route_live, RetryOfACommittedTransactionFinishesItWhenAPrepareFails) {
    MurreDmlRouteNode node(Options(dir, 3, true));
    const std::string sql = "INSERT INTO t VALUES ('1','a','v'), ('2','b','v'), ('3','k2','v')";
    auto stuck_config = node.LiveConfig();
    stuck_config.before_txn_step = [](const MurreMultiRaftTxnEntry& entry) {
        // Publishing on g2 never succeeds under this configuration, so the first run ends past its
        // decision with one group unpublished.
        bool publish = MurreMultiRaftTxnOperationName(entry.operation) == std::string("publish");
        return MurreMultiRaftTxnApplyResult{!(publish && entry.participant_group_id == "g2"), false, "down"};
    };
    node.InstallLiveConfig(stuck_config);
    auto stuck = MurreTryExecuteMultiRaftDml(sql, "r1");
    ASSERT_EQ(stuck.reason.rfind("M7-8 transaction committed but publish is incomplete: ", 0), 0u) << stuck.reason;

    auto flaky_config = node.LiveConfig();
    // Allows one failure. A prepare that kept failing would not show whether the run can go on to
    // finish the transaction.
    auto prepare_failures = std::make_shared<std::atomic<int>>(1);
    flaky_config.before_txn_step = [prepare_failures](const MurreMultiRaftTxnEntry& entry) {
        bool prepare = MurreMultiRaftTxnOperationName(entry.operation) == std::string("prepare");
        // The counter is the last operand, so prepares on other groups do not use up the failure.
        bool fail = prepare && entry.participant_group_id == "g3" && prepare_failures->fetch_sub(1) > 0;
        return MurreMultiRaftTxnApplyResult{!fail, false, "leader lost"};
    };
    node.InstallLiveConfig(flaky_config);
    auto retried = MurreTryExecuteMultiRaftDml(sql, "r1");
    EXPECT_TRUE(retried.ok) << retried.reason;
    // One row per group: the second run published what was missing on g2 and repeated nothing on
    // g1 and g3.
    EXPECT_EQ(Rows(node), "g1=1 g2=1 g3=1 ");
    EXPECT_EQ(MurreMultiRaftDmlLiveReadFenceReason(), "");
}

// Two configurations set concurrently: whichever is installed last is the one registered.
TEST_F(route_live, ConcurrentSetsNeverLeaveAnotherConfigsGroups) {
    auto a_options = Options(dir, 2);
    // Neither node installs a configuration while it is being built, so the threads and the final
    // install below are what decide the registration.
    a_options.install_live_config = false;
    a_options.group_prefix = "a";
    MurreDmlRouteNode a(a_options);
    // The second node needs a directory of its own, as the fixture's is in use by the first.
    RouteDir other;
    auto b_options = Options(other, 2);
    b_options.install_live_config = false;
    b_options.group_prefix = "b";
    MurreDmlRouteNode b(b_options);
    std::thread ta([&] {
        for (int i = 0; i < 200; ++i) a.InstallLiveConfig(a.LiveConfig());
    });
    std::thread tb([&] {
        for (int i = 0; i < 200; ++i) {
            b.InstallLiveConfig(b.LiveConfig());
            // Mixes clears into the installs, so an install can meet an empty registry as well as
            // the other node's groups.
            if (i % 7 == 0) MurreClearMultiRaftDmlLiveConfig();
        }
    });
    ta.join();
    tb.join();
    // Runs after both threads have ended, which makes the last installer certain. During the race
    // either node may have been last.
    a.InstallLiveConfig(a.LiveConfig());
    EXPECT_TRUE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("a1"));
    // Installing replaces the registered groups and does not add to them. A leftover b1 or b2
    // would let proposals reach a node whose configuration is no longer in force.
    EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("b1"));
    EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("b2"));
}

}  // namespace
}  // namespace duckdb
