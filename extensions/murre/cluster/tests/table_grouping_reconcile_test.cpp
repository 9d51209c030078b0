// Table groupings into routing over a live-DML activation: the DML layer's own owner derivation
// and cache reconciliation, and statements routed through the configuration it installs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace table_grouping_test {

using activation_test::Node;

// Builds a grouping in the default scope. What detail means depends on the mode: the group name
// for a named group, the shard key for hash sharding, and nothing for the default group. The group
// count matters for hash sharding alone.
MurreSqlTableGrouping Grouping(MurreSqlGroupMode mode, const std::string& table, const std::string& detail = "",
                               std::uint64_t groups = 2) {
    MurreSqlTableGrouping g;
    g.tenant_id = "default_tenant";
    g.catalog_id = "default_catalog";
    g.table_key = table;
    g.mode = mode;
    if (mode == MurreSqlGroupMode::NAMED_GROUP) g.group_name = detail;
    // The comma joins both assignments into one statement, so both depend on the condition.
    if (mode == MurreSqlGroupMode::HASH_SHARDED) g.shard_key = detail, g.initial_groups = groups;
    return g;
}

// Turns ReplicatedEntry apply off and, unless told otherwise, live DML routing on. "memory" is the
// catalog name DuckDB gives an in-memory database, which is where the statements of the last test
// find their table.
MurreMultiGroupRuntimeParams LiveParams(Node& node, std::uint32_t groups, bool live = true) {
    auto p = node.Params(groups);
    p.replicated_entry_apply = false;
    p.live_dml_routing = live;
    p.shared_catalog_name = "memory";
    return p;
}

// The raft groups owning table `table` in the activation's cache, in bucket order of first use.
std::vector<std::string> Owners(MurreMultiGroupRuntimeActivation& a, const std::string& table) {
    std::vector<std::string> seen;
    // A table that is not in the cache gives a null map and so an empty list, which is how the
    // tests see that a grouping left no owners.
    auto map = a.ShardCatalogCache()->GetShared("default_tenant", "default_catalog", table);
    if (!map) return seen;
    // Several buckets can belong to one group, so a group is kept at its first appearance. Buckets
    // owned by c1_0, c1_1, c1_0 would give c1_0, c1_1.
    for (const auto& o : map->owners) {
        bool known = false;
        for (const auto& s : seen) known = known || s == o.raft_group_id;
        if (!known) seen.push_back(o.raft_group_id);
    }
    return seen;
}

// Runs the groupings one after another on a single activation with three groups, so the order of
// the cases matters: the published shard key and the cached owners carry over from one case to the
// next.
TEST(TableGroupingReconcile, KindsRejectionsAndTheRoutingShardKey) {
    Node node;
    auto a = node.Activate(LiveParams(node, 3));
    ASSERT_TRUE(a);
    struct Case {
        MurreSqlTableGrouping grouping;
        int kind;
        std::string message;
        std::string shard_key_after;  // "" : none published yet
        std::vector<std::string> owners;
    };
    auto no_table = Grouping(MurreSqlGroupMode::HASH_SHARDED, "", "k");
    // In the expected kinds, 0 is hash-sharded, 1 a named group, 2 the default group and 3 a
    // rejection. Each accepted hash-sharded table replaces the published key, so k1 gives way to
    // k2. The last case moves h1 back to the default group: its owners leave the cache, but k2
    // stays published. "big" asks for 4 groups from a pool of 3 and leaves no owners behind.
    const std::vector<Case> cases = {
        {Grouping(MurreSqlGroupMode::DEFAULT_GROUP, "d"), 2, "", "", {}},
        {Grouping(MurreSqlGroupMode::NAMED_GROUP, "n0", ""),
         3,
         "owners derivation failed (invalid): named grouping has no group_name",
         "",
         {}},
        {Grouping(MurreSqlGroupMode::NAMED_GROUP, "n1", "c1_1"), 1, "", "", {"c1_1"}},
        {Grouping(MurreSqlGroupMode::HASH_SHARDED, "big", "k", 4),
         3,
         "owners derivation failed (pool_too_small): hash sharding needs 4 groups, pool has 3",
         "",
         {}},
        {no_table, 3, "grouping has no table_key", "", {}},
        {Grouping(MurreSqlGroupMode::HASH_SHARDED, "h1", "k1", 3), 0, "", "k1", {"c1_0", "c1_1", "c1_2"}},
        {Grouping(MurreSqlGroupMode::HASH_SHARDED, "h2", "k2", 2), 0, "", "k2", {"c1_0", "c1_1"}},
        {Grouping(MurreSqlGroupMode::DEFAULT_GROUP, "h1"), 2, "", "k2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grouping.table_key + "/" + std::to_string(int(c.grouping.mode)));
        const auto r = a->ReconcileTable(c.grouping);
        EXPECT_EQ(int(r.kind), c.kind);
        // A rejection leaves applied_kind at 0, the same number as hash-sharded, so a caller must
        // look at kind before reading it.
        EXPECT_EQ(int(r.applied_kind), c.kind == 3 ? 0 : c.kind);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.shard_key, c.kind == 0 ? c.grouping.shard_key : "");
        const auto key = a->PublishedDmlShardKey();
        // The key is a null pointer until a hash-sharded table has been accepted, while the live
        // configuration already exists with an empty column name.
        EXPECT_EQ(key ? *key : std::string(), c.shard_key_after);
        EXPECT_EQ(a->PublishedLiveDmlConfig()->shard_key_column, c.shard_key_after);
        if (!c.grouping.table_key.empty()) {
            EXPECT_EQ(Owners(*a, c.grouping.table_key), c.owners);
        }
    }
    // Installed once at the start, then once per hash-sharded table.
    std::vector<std::string> installs;
    // Keeps the log lines that begin with "live_dml"; the text after the comma is the shard key
    // that was installed.
    for (const auto& line : node.log->Lines())
        if (line.rfind("live_dml", 0) == 0) installs.push_back(line);
    // The first entry, with an empty key, comes from the start. Named, default and rejected
    // groupings install nothing, not even when h1 stops being sharded.
    EXPECT_EQ(installs, (std::vector<std::string>{"live_dml,", "live_dml,k1", "live_dml,k2"}));

    // Without live DML routing every grouping is rejected and nothing changes.
    Node off_node;
    // A second node with routing off, so that nothing from the cases above can show up in its
    // cache or configuration.
    auto c = off_node.Activate(LiveParams(off_node, 2, false));
    const auto r = c->ReconcileTable(Grouping(MurreSqlGroupMode::HASH_SHARDED, "h", "k"));
    EXPECT_EQ(int(r.kind), 3);
    EXPECT_EQ(r.message, "live DML routing is disabled for this runtime activation");
    EXPECT_FALSE(c->PublishedDmlShardKey());
    // With routing off there is no configuration at all, rather than one with an empty key.
    EXPECT_FALSE(c->PublishedLiveDmlConfig());
    EXPECT_TRUE(Owners(*c, "h").empty());
}

// The activation mutex is not held across the cache refresh: a submission answers while a
// reconcile waits inside it.
TEST(TableGroupingReconcile, SubmissionsPassWhileACacheRefreshIsHeld) {
    Node node;
    // Two signals fix the order of the threads: entered tells the test that the reconcile is
    // inside the refresh, and release lets it go on.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto f = node.Factories();
    // The hook holds references to the promises and the shared future, so the reconcile must
    // finish before they go out of scope. It must also run just once, since setting a promise a
    // second time throws.
    f.table_grouping.reconcile_into_cache = [&](const MurreSqlTableGrouping& g,
                                                const std::vector<MurreVirtualBucketOwner>& owners,
                                                MurreShardCatalogCache& cache) {
        entered.set_value();
        released.wait();
        // After the wait the ordinary cache refresh runs, so the reconcile ends with its normal
        // result.
        return MurreReconcileSqlGroupingIntoCache(g, owners, cache);
    };
    auto a = node.Activate(LiveParams(node, 2), f);
    ASSERT_TRUE(a);
    auto reconcile = std::async(std::launch::async,
                                [&] { return a->ReconcileTable(Grouping(MurreSqlGroupMode::HASH_SHARDED, "h", "k")); });
    // Without this wait the submission could be answered before the refresh began, and the test
    // would prove nothing.
    entered.get_future().wait();
    MurreReplicatedEntry e;
    e.group_id = "c1_0";
    e.catalog_id = "00000000-0000-4000-8000-000000000001";
    e.tenant_id = "1";
    e.session_id = "s";
    e.payload_type = 14;
    e.request_id = "r";
    auto submit = std::async(std::launch::async, [&] {
        return a->SubmitReplicatedEntryToGroup("c1_0", MurreEncodeReplicatedEntry(e), 1000);
    });
    // The release has not been given yet, so an answer within the bound means that the submission
    // did not need anything the waiting reconcile holds.
    ASSERT_EQ(submit.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // LiveParams turned ReplicatedEntry apply off, so a refusal is the expected answer. The test
    // needs a prompt answer, not an applied entry.
    EXPECT_EQ(submit.get().reason, "runtime activation is not configured for ReplicatedEntry apply");
    // Listing the groups must work during the held refresh as well.
    EXPECT_EQ(a->RegisteredGroupIds().size(), 2u);
    release.set_value();
    EXPECT_EQ(reconcile.get().shard_key, "k");
}

// The real node services: the configuration goes process-wide, statements over a table hash-sharded
// across three groups reach DML runners on the shared catalog, and the teardown takes it back.
TEST(TableGroupingReconcile, ShardedTableRoutesLiveStatementsUntilTeardown) {
    Node node;
    {
        // The table is created before the activation, since the routed statements expect it in the
        // shared catalog. The block closes this connection first.
        Connection con(node.db);
        ASSERT_FALSE(con.Query("CREATE TABLE memory.main.t (id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)")
                         ->HasError());
    }
    auto f = node.Factories();
    // Three of the fixture's factories give way to the default ones: the apply target, and the
    // install and removal of the live configuration. Consensus stays scripted.
    const auto real = MurreDefaultActivationFactories();
    f.dml_apply_target = real.dml_apply_target;
    f.install_live_dml = real.install_live_dml;
    f.clear_live_dml = real.clear_live_dml;
    // Keeps the fixture's factory before it is replaced, because the new one calls it and then
    // adjusts the adapter it returns.
    auto scripted = f.consensus_adapter;
    f.consensus_adapter = [scripted](const std::string& group) {
        auto adapter = scripted(group);
        // The cast is unchecked and relies on the fixture creating scripted adapters. The plain
        // pointer is used for setup, while ownership goes back to the caller with the adapter.
        auto* a = static_cast<MurreScriptedConsensusAdapter*>(adapter.get());
        a->SetAutoCommit(true);
        a->SetAnswerHook([](std::vector<MurreMultiRaftConsensusResult>& results) {
            for (auto& r : results)
                if (r.outcome != "ok") r.code = MurreMultiRaftProposalCode::plan_rejected;
        });
        return adapter;
    };
    // Both multi-shard settings are process-wide. They are made before the activation starts and
    // put back at the end of the test.
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);
    MurreSetMultiRaftSqlMultiShardEnabled(true);
    auto a = node.Activate(LiveParams(node, 3), f);
    ASSERT_TRUE(a);
    EXPECT_TRUE(MurreMultiRaftDmlLiveExecutionActive());
    // Three groups are asked for and LiveParams provides three; a smaller pool would make this a
    // rejection of kind 3.
    ASSERT_EQ(int(a->ReconcileTable(Grouping(MurreSqlGroupMode::HASH_SHARDED, "t", "shard_key", 3)).kind), 0);

    // Folds the result into one string, so that a comparison covers success, reason and row count
    // together. The second argument is the request id, and repeating it marks a statement as the
    // same request.
    auto run = [](const std::string& sql, const std::string& id) {
        const auto r = MurreTryExecuteMultiRaftDml(sql, id);
        return std::string(r.ok ? "ok" : "fail:" + r.reason) + " rows=" + std::to_string(r.rows);
    };
    EXPECT_EQ(run("INSERT INTO t VALUES ('1','a','v'),('2','b','v'),('3','k2','v'),('4','it''s','v')", "i1"),
              "ok rows=4");
    EXPECT_EQ(run("INSERT INTO t VALUES ('1','a','v'),('2','b','v'),('3','k2','v'),('4','it''s','v')", "i1"),
              "ok rows=4");  // the same request again applies nothing twice
    EXPECT_EQ(run("UPDATE t SET value = 'w' WHERE shard_key IN ('a', 'it''s')", "u1"), "ok rows=2");
    EXPECT_EQ(run("DELETE FROM t WHERE shard_key = 'b'", "d1"), "ok rows=1");
    Connection con(node.db);
    auto rows =
        con.Query("SELECT string_agg(id || ':' || shard_key || ':' || value, ',' ORDER BY id) FROM memory.main.t");
    ASSERT_FALSE(rows->HasError()) << rows->GetError();
    // Traced from the four inserted rows: the update sets rows 1 and 4 to w, the delete removes
    // row 2, and row 3 keeps v. Ordering by id inside the aggregate makes the text independent of
    // which shard wrote first.
    EXPECT_EQ(rows->GetValue(0, 0).ToString(), "1:a:w,3:k2:v,4:it's:w");

    // Hostile input: odd shard keys travel as values; another tenant's grouping of the same
    // table name routes nothing of this scope; a quoted table name is only ever a name.
    auto other = Grouping(MurreSqlGroupMode::HASH_SHARDED, "t2", "shard_key", 3);
    other.tenant_id = "other_tenant";
    // The other tenant's grouping is itself accepted, so the cache miss for t2 below comes from
    // the tenant scope and not from a failed reconcile.
    ASSERT_EQ(int(a->ReconcileTable(other).kind), 0);
    // 1 << 20 is 1048576 characters, the length expected again in the final check.
    const std::string huge(1 << 20, 'x');
    struct Attack {
        std::string sql;
        std::string answer;
    };
    // The statement with the zero byte is put together from std::string parts, because a plain
    // literal would end at that byte. Both refused inserts into other table names stop at the
    // catalog cache lookup, before any row is written.
    const std::vector<Attack> attacks = {
        {"INSERT INTO t VALUES ('5', NULL, 'v')",
         "fail:INSERT routing requires constant id, shard key, and value expressions rows=0"},
        {"INSERT INTO t VALUES ('6', '" + huge + "', 'v')", "ok rows=1"},
        {std::string("INSERT INTO t VALUES ('7', 'nul") + '\0' + "byte', 'v')",
         "fail:multi-raft DML could not be parsed rows=0"},
        {"INSERT INTO t VALUES ('7', 'x''; DROP TABLE t; --', 'v')", "ok rows=1"},
        {"INSERT INTO t2 VALUES ('8', 'a', 'v')", "fail:catalog cache miss for table (refresh required) rows=0"},
        {"INSERT INTO \"t\"\"; DROP TABLE t; --\" VALUES ('9', 'a', 'v')",
         "fail:catalog cache miss for table (refresh required) rows=0"},
        {"DELETE FROM t WHERE shard_key IS NULL", "fail:predicate does not prove finite shard-key values rows=0"},
    };
    for (std::size_t i = 0; i < attacks.size(); ++i) {
        SCOPED_TRACE(attacks[i].sql.substr(0, 80));
        // The index gives each statement its own request id. With a shared id, a later one would
        // pass for a repeat of the first.
        EXPECT_EQ(run(attacks[i].sql, "attack" + std::to_string(i)), attacks[i].answer);
    }
    rows = con.Query("SELECT count(*), max(length(shard_key)) FROM memory.main.t");
    // Rows 1, 3 and 4 are left from before, and the inserts of 6 and 7 succeeded, which makes 5.
    // That the count works at all shows that the DROP TABLE text was stored as a value and not
    // run.
    EXPECT_EQ(rows->GetValue(0, 0).ToString() + "," + rows->GetValue(1, 0).ToString(), "5,1048576");

    // Destroying the activation has to take the process-wide configuration back. Afterwards a
    // statement is reported as not enabled, which differs from being routed and failing.
    a.reset();
    EXPECT_FALSE(MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_FALSE(MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'a'", "d2").enabled);
    MurreSetMultiRaftSqlMultiShardEnabled(false);
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(0);
}

}  // namespace table_grouping_test
}  // namespace duckdb
