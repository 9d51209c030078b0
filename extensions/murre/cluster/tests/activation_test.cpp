/*
 * Drives the multi-group activation over the fixture's scripted node and checks what start-up
 * refuses, how groups are named, in which order they are set up and torn down, and how the
 * process-wide current activation is set and cleared. Many tests read node.log, where a line such
 * as "register,c1_0" marks an event and its position gives the order. Limits come from environment
 * variables that ScopedEnv sets for the length of a scope. The current activation and the pause
 * gate outlive a test, so the tests that set them also put them back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/cluster/tests/reconcile_pass_counter.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {
namespace {

using activation_test::ErrorOf;

using activation_test::Node;
using activation_test::ScopedEnv;

TEST(ActivationStart, NoGroupCreatesNothing) {
    Node node;
    // The unusable ceiling would make a start with groups fail, so a null result shows that zero
    // groups return before the limit counts.
    ScopedEnv ceiling(MURRE_ENV_ACTIVE_GROUP_CEILING, "not a number");
    bool called = false;
    auto p = node.Params(0);
    EXPECT_EQ(node.Activate(p, node.Factories(), [&](const auto&) { called = true; }), nullptr);
    EXPECT_FALSE(called);
    EXPECT_TRUE(node.log->Lines().empty());
}

// Each case spoils otherwise valid parameters or one variable and expects the exact message. The
// limits are tried just outside their range: 3 groups against a ceiling of 2, 65 against the
// default of 64, a ceiling of 0 where 1 is the least, and 17 batches where 16 is the most.
TEST(ActivationStart, Refusals) {
    struct Case {
        std::function<void(MurreMultiGroupRuntimeParams&)> edit;
        const char* ceiling;
        const char* inflight;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](auto& p) { p.local_raft_id = 0; }, nullptr, nullptr,
         "multi-group runtime activation requires a local node_id and raft_id"},
        {[](auto& p) { p.local_node_id.clear(); }, nullptr, nullptr,
         "multi-group runtime activation requires a local node_id and raft_id"},
        {[](auto& p) { p.live_dml_routing = true; }, nullptr, nullptr,
         "multi-group runtime activation cannot combine replicated-entry apply with live DML routing"},
        {[](auto& p) { p.group_count = 3; }, "2", nullptr,
         "active-group ceiling exceeded: active_groups=0 requested_groups=3 max_active_groups=2 "
         "reason=heartbeat_volume_scaling"},
        {[](auto& p) { p.group_count = 65; }, nullptr, nullptr,
         "active-group ceiling exceeded: active_groups=0 requested_groups=65 max_active_groups=64 "
         "reason=heartbeat_volume_scaling"},
        {[](auto&) {}, "0", nullptr, "MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING must be between 1 and 1024"},
        {[](auto& p) { p.max_batch_size = 0; }, nullptr, nullptr,
         "multi-group runtime max_batch_size must be greater than zero"},
        {[](auto&) {}, nullptr, "17", "MURRE_MULTIRAFT_SERVE_MAX_INFLIGHT_BATCHES must be between 1 and 16"},
    };
    for (const auto& c : cases) {
        // A new node for each case keeps the log empty at the start, which the check for the
        // ceiling cases relies on.
        Node node;
        ScopedEnv ceiling(MURRE_ENV_ACTIVE_GROUP_CEILING, c.ceiling);
        ScopedEnv inflight(MURRE_ENV_SERVE_MAX_INFLIGHT_BATCHES, c.inflight);
        auto p = node.Params();
        c.edit(p);
        EXPECT_EQ(ErrorOf([&] { node.Activate(p); }), c.error);
        // The ceiling is checked before anything is created.
        if (c.error.rfind("active-group", 0) == 0) {
            // Searching backwards from position 0 is a prefix test. It picks the two cases with
            // too many groups and leaves out the one whose variable is out of range, as that
            // message starts with the variable's name.
            EXPECT_TRUE(node.log->Lines().empty());
        }
    }
}

// The ceiling is inclusive: 64 groups start here, while the 65 of the refusal case do not.
TEST(ActivationStart, SixtyFourGroupsFitTheDefaultCeiling) {
    Node node;
    ScopedEnv ceiling(MURRE_ENV_ACTIVE_GROUP_CEILING, nullptr);
    auto a = node.Activate(node.Params(64));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->RegisteredGroupIds().size(), 64u);
}

TEST(ActivationStart, GroupNamesReferencesAndLimits) {
    // One value covers both blocks, so the difference between them comes from the parameters: the
    // first group reports 1 batch in flight, the second block's group reports 8.
    ScopedEnv inflight(MURRE_ENV_SERVE_MAX_INFLIGHT_BATCHES, "8");
    {
        Node node;
        auto p = node.Params(1);
        p.single_group_naming = true;
        p.max_batch_size = 2048;
        auto a = node.Activate(p);
        EXPECT_EQ(a->RegisteredGroupIds(), (std::vector<std::string>{"c1"}));
        const auto s = a->StatusForGroup("c1");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->apply_target_ref.group_id, "c1");
        EXPECT_EQ(s->apply_target_ref.catalog_group_id, "");
        EXPECT_EQ(s->apply_target_ref.physical_catalog_alias, MurrePhysicalCatalogRegistry::CatalogAliasForGroup("c1"));
        EXPECT_EQ(s->configured_max_batch_size, 2048u);
        // Replicated-entry apply keeps one batch in flight whatever the variable says.
        EXPECT_EQ(s->configured_max_inflight_batches, 1u);
        EXPECT_TRUE(std::filesystem::is_directory(node.dir + "/catalogs"));
    }
    {
        Node node;
        auto p = node.Params(2);
        // The short name needs both the flag and a single group. With two groups the flag changes
        // nothing and the ids are c1_0 and c1_1.
        p.single_group_naming = true;
        // Replicated-entry apply has to be off before live DML routing is turned on, since
        // start-up refuses the two together.
        p.replicated_entry_apply = false;
        p.live_dml_routing = true;
        p.shared_catalog_name = "memory";
        auto a = node.Activate(p);
        EXPECT_EQ(a->RegisteredGroupIds(), (std::vector<std::string>{"c1_0", "c1_1"}));
        const auto base = a->StatusForGroup("c1_0");
        const auto other = a->StatusForGroup("c1_1");
        ASSERT_TRUE(base && other);
        // The apply target has its own group id, c1_shard_0, beside the registered id c1_0. The
        // first group leaves catalog_group_id empty, while the second carries its registered id
        // there.
        EXPECT_EQ(base->apply_target_ref.group_id, "c1_shard_0");
        EXPECT_EQ(base->apply_target_ref.catalog_group_id, "");
        EXPECT_EQ(base->apply_target_ref.database_path, "shared::c1_shard_0");
        EXPECT_EQ(other->apply_target_ref.catalog_group_id, "c1_1");
        EXPECT_EQ(other->configured_max_inflight_batches, 8u);
        EXPECT_FALSE(a->PhysicalCatalogIsolationEnabled());
        EXPECT_NE(node.log->Find("live_dml,"), -1);
        const auto live = a->PublishedLiveDmlConfig();
        ASSERT_TRUE(live && live->Complete());
        // The published configuration has to point at the activation's own cache, not at a second
        // one.
        EXPECT_EQ(live->shard_catalog_cache, a->ShardCatalogCache());
        EXPECT_EQ(live->local_node_id, "n1");
        a.reset();
        EXPECT_NE(node.log->Find("clear_live_dml"), -1);
    }
}

// When one group fails to start, the error reaches the caller and the groups before it are taken
// down again, so none of them stays in the process-wide registry.
TEST(ActivationStart, FailedThirdGroupUnregistersAndStopsTheFirstTwo) {
    Node node;
    node.fail_start_of = "c1_2";
    const std::string error = ErrorOf([&] { node.Activate(node.Params(3)); });
    EXPECT_EQ(error, "scripted start failure of c1_2");
    for (const char* g : {"c1_0", "c1_1"}) {
        EXPECT_NE(node.log->Find(std::string("unregister,") + g), -1) << g;
        // At least one stop is asked for, not exactly one, so a repeated stop during clean-up is
        // accepted.
        EXPECT_GE(node.Adapter(g)->StopCount(), 1u) << g;
        EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting(g)) << g;
    }
    // The third group fails at its start, before the step that registers it.
    EXPECT_EQ(node.log->Find("register,c1_2"), -1);
}

// A group that could not be unregistered may still be reached through the registry, so its adapter
// is not stopped at that point. Teardown still goes on to the next group.
TEST(ActivationStart, AnUnregisterFailureSkipsThatStop) {
    Node node;
    auto f = node.Factories();
    // 99 is a count the test does not expect; it stays if c1_1 is never unregistered, and the
    // check for 0 then fails.
    std::uint64_t stops_of_first_when_second_unregistered = 99;
    f.unregister_group = [&](const MurreMultiRaftRuntimeRegistry* r, const std::string& g) {
        node.log->Add("unregister," + g);
        if (g == "c1_0") throw std::runtime_error("unregister refused");
        // The count is taken here because teardown handles groups one by one: when c1_1 is being
        // unregistered, the turn of c1_0 to be stopped has already passed.
        stops_of_first_when_second_unregistered = node.Adapter("c1_0")->StopCount();
        MurreUnregisterMultiRaftRuntimeRegistry(r, g);
    };
    auto a = node.Activate(node.Params(2), std::move(f));
    ASSERT_TRUE(a);
    // Teardown runs inside this reset, so the exception thrown for c1_0 must not escape from it.
    // The locals that the lambda refers to are still alive at this point.
    a.reset();
    EXPECT_EQ(stops_of_first_when_second_unregistered, 0u);
    EXPECT_GE(node.Adapter("c1_1")->StopCount(), 1u);
}

TEST(ActivationStart, CallbackRunsBeforeAnyGroupAndTeardownRunsInOrder) {
    Node node;
    std::vector<std::string> seen_in_callback;
    std::size_t log_lines_in_callback = 0;
    // The callback gets the activation while its group list is still empty, so a holder can be put
    // in place before any group can call back. Both values are copied out here, because later
    // steps change them.
    auto a = node.Activate(node.Params(2), node.Factories(), [&](const auto& activation) {
        seen_in_callback = activation->RegisteredGroupIds();
        log_lines_in_callback = node.log->Lines().size();
    });
    ASSERT_TRUE(a);
    EXPECT_TRUE(seen_in_callback.empty());
    // Transport, log engine and snapshot executor exist; no adapter yet.
    EXPECT_EQ(log_lines_in_callback, 3u);
    const auto lines = node.log->Lines();
    EXPECT_EQ(lines[0], "transport");
    EXPECT_EQ(lines[1], "log_engine");
    EXPECT_EQ(lines[2], "snapshot_executor");
    // Groups are set up one at a time: c1_0 has its adapter and its registration before the
    // adapter of c1_1 is made.
    EXPECT_LT(node.log->Find("adapter,c1_0"), node.log->Find("register,c1_0"));
    EXPECT_LT(node.log->Find("register,c1_0"), node.log->Find("adapter,c1_1"));

    a.reset();
    // Each group is unregistered before it is stopped (its transport peers cleared), in order.
    const int u0 = node.log->Find("unregister,c1_0"), c0 = node.log->Find("clear,c1_0");
    const int u1 = node.log->Find("unregister,c1_1"), c1 = node.log->Find("clear,c1_1");
    // Find gives -1 for a missing line, which would pass as earlier than everything, so presence
    // is asserted before order.
    ASSERT_TRUE(u0 >= 0 && c0 >= 0 && u1 >= 0 && c1 >= 0);
    EXPECT_LT(u0, c0);
    EXPECT_LT(c0, u1);
    EXPECT_LT(u1, c1);
}

TEST(ActivationTeardown, NeverRunsOnAThreadOfItsOwn) {
    // The counter belongs to the process and may already have a value from other tests, so it is
    // compared with its value at the start.
    const auto before = MurreActivationTeardownsOnOwnThreadForTesting();
    Node node;
    auto f = node.Factories();
    f.start_runtime_scheduler = true;
    std::shared_ptr<MurreMultiGroupRuntimeActivation> kept;
    // The copy in kept is a second owner, so resetting a below destroys nothing and the teardown
    // is left to the last holder.
    auto a = node.Activate(node.Params(2), std::move(f), [&](const auto& activation) { kept = activation; });
    ASSERT_TRUE(a);
    // The sequence is read before the request; read afterwards, it might already include the tick
    // that the loop waits for.
    const auto ticks = a->SchedulerTickSequence();
    a->RequestDurableRuntimeReconciliation();
    // The scheduler thread has run a tick since the request.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a->SchedulerTickSequence() == ticks && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(a->SchedulerTickSequence(), ticks) << "the scheduler never ticked";
    a.reset();
    // The callback's holder drops the last reference on a thread the activation never saw.
    const auto started = std::chrono::steady_clock::now();
    // Dropping the last reference runs the teardown on this new thread. The join makes the
    // measured time cover all of it, and the checks that follow see its result.
    std::thread([&] { kept.reset(); }).join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(MurreActivationTeardownsOnOwnThreadForTesting(), before);
    EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("c1_0"));
}

TEST(ActivationCurrent, SetReplacedAndCleared) {
    Node node;
    auto first = node.Activate(node.Params(1));
    // The weak pointer watches without owning. Once first is moved into the setter, no local
    // variable keeps the activation alive, so replacing it has to destroy it.
    std::weak_ptr<MurreMultiGroupRuntimeActivation> watch = first;
    MurreSetCurrentMultiGroupRuntimeActivation(std::move(first));
    EXPECT_EQ(MurreCurrentMultiGroupRuntimeActivation(), watch.lock());

    Node other;
    auto second = other.Activate(other.Params(1));
    MurreSetCurrentMultiGroupRuntimeActivation(second);
    // The replaced one was the last reference: it is gone.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(MurreCurrentMultiGroupRuntimeActivation(), second);
    // Only the activation that is current may clear itself.
    EXPECT_FALSE(MurreClearCurrentMultiGroupRuntimeActivationIf(nullptr));
    // A live activation that is not current is needed here, to show that the comparison is by
    // identity and not just a test for null.
    Node third_node;
    auto third = third_node.Activate(third_node.Params(1));
    EXPECT_FALSE(MurreClearCurrentMultiGroupRuntimeActivationIf(third.get()));
    EXPECT_TRUE(MurreClearCurrentMultiGroupRuntimeActivationIf(second.get()));
    EXPECT_EQ(MurreCurrentMultiGroupRuntimeActivation(), nullptr);
    // Passing null to the setter is the other way to clear, and it does so whichever activation is
    // current.
    MurreSetCurrentMultiGroupRuntimeActivation(second);
    MurreSetCurrentMultiGroupRuntimeActivation(nullptr);
    EXPECT_EQ(MurreCurrentMultiGroupRuntimeActivation(), nullptr);
}

// A server without a cluster service reads a group's catalog under the current activation's
// lease, and under none once the activation is no longer current.
TEST(ActivationCurrent, ServersReadGroupCatalogsUnderTheCurrentActivationsLeases) {
    Node node;
    auto a = node.ActivateOnTheRealApplyTarget();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->AcquirePhysicalCatalogReadLease("c1"));
    MurreSetCurrentMultiGroupRuntimeActivation(nullptr);
    // The activation gave a lease for c1 just above, so the refusal comes from there being no
    // current activation and not from the group.
    EXPECT_FALSE(MurreAcquireActivationCatalogReadLease("c1"));
    MurreSetCurrentMultiGroupRuntimeActivation(a);
    auto lease = MurreAcquireActivationCatalogReadLease("c1");
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->State()->group_id, "c1");
    EXPECT_FALSE(MurreAcquireActivationCatalogReadLease("c2"));
    // The earlier lease is still held here, but that does not let a new one through.
    MurreSetCurrentMultiGroupRuntimeActivation(nullptr);
    EXPECT_FALSE(MurreAcquireActivationCatalogReadLease("c1"));
}

TEST(ActivationCurrent, RuntimeStatusShowsTheCurrentActivationsGroups) {
    Node node;
    auto a = node.Activate(node.Params(2));
    Connection con(node.db);
    MurreSetCurrentMultiGroupRuntimeActivation(a);
    // The ordered list and the row count are joined into one value, so a single comparison catches
    // a missing, extra or doubled group: "c1_0,c1_1|2".
    auto groups = con.Query(
        "SELECT string_agg(raft_group_id, ',' ORDER BY raft_group_id) || '|' || count(*) FROM "
        "murre_multiraft_runtime_status()");
    ASSERT_FALSE(groups->HasError()) << groups->GetError();
    EXPECT_EQ(groups->GetValue(0, 0).ToString(), "c1_0,c1_1|2");
    auto contract =
        con.Query("SELECT value FROM murre_multiraft_sql_contract_status() WHERE key = 'live_runtime_group_count'");
    EXPECT_EQ(contract->GetValue(0, 0).ToString(), "2");
    // The activation itself is still alive. The function gives no rows instead of an error, since
    // it reads the current one.
    MurreSetCurrentMultiGroupRuntimeActivation(nullptr);
    EXPECT_EQ(con.Query("SELECT count(*) FROM murre_multiraft_runtime_status()")->GetValue(0, 0).ToString(), "0");
}

// Has two parts: first the gate's states and their names, then which events make a scheduler tick
// start a reconciliation pass. Ticks are run by hand, so each change of the pass count belongs to
// a known tick.
TEST(ActivationCurrent, PauseGateAndCommittedGroupingPublication) {
    EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(false), "disarmed");
    EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(true), "armed");
    EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(false), "disarmed");
    // Storing 2 stands in for a reconciliation that has reached the pause. Switching off then
    // answers "released", while from the armed state it answers "disarmed".
    MurreSqlGroupReconcilePauseGate().store(2);
    EXPECT_EQ(MurreSqlGroupReconcilePauseStatusForTesting(), "paused");
    EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(false), "released");
    // A value outside the known states must be reported, not taken for one of them. The store of 0
    // that follows takes it away again.
    MurreSqlGroupReconcilePauseGate().store(9);
    EXPECT_EQ(MurreSqlGroupReconcilePauseStatusForTesting(), "unknown");
    MurreSqlGroupReconcilePauseGate().store(0);

    Node node;
    activation_test::ReconcilePassCounter pass_starts;
    activation_test::ReconcilePassCounter::CreateTables(node.db);
    auto params = node.Params(1);
    params.replicated_entry_apply = false;
    auto a = node.Activate(params);
    MurreSetCurrentMultiGroupRuntimeActivation(a);
    a->RunRuntimeSchedulerTickForTesting();  // takes the initial request
    // The baseline is taken after the initial request has been used up. The next tick adds
    // nothing, which proves that a tick without a request starts no pass.
    const auto passes = pass_starts();
    a->RunRuntimeSchedulerTickForTesting();
    EXPECT_EQ(pass_starts(), passes);
    // A record the registry takes asks for no reconciliation.
    MurreSqlTableGrouping grouping;
    grouping.tenant_id = "t";
    grouping.catalog_id = "c";
    grouping.table_key = "k";
    EXPECT_TRUE(MurrePublishCommittedSqlGroupRecord(grouping, 7));
    a->RunRuntimeSchedulerTickForTesting();
    EXPECT_EQ(pass_starts(), passes);
    // Arming the pause wakes the current activation's reconciliation.
    EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(true), "armed");
    // The tick below stops at the gate on this thread, so another thread has to release it. It
    // waits for "paused" first, because switching off earlier would just disarm the gate and
    // nothing would have been paused.
    std::thread releaser([] {
        while (MurreSqlGroupReconcilePauseStatusForTesting() != "paused")
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        MurreSetSqlGroupReconcilePauseForTesting(false);
    });
    a->RunRuntimeSchedulerTickForTesting();
    releaser.join();
    // Exactly one more pass: arming asked for a reconciliation, and the release let that same pass
    // go on without starting another.
    EXPECT_EQ(pass_starts(), passes + 1);
    MurreSetSqlGroupReconcilePauseForTesting(false);
    MurreSetCurrentMultiGroupRuntimeActivation(nullptr);
}

}  // namespace
}  // namespace duckdb
