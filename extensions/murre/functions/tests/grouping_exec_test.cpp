// The grouping DDL and grouping tables over an attached catalog whose server answers the group-map
// proposal from a script: published only once the cluster answered with an applied index.
#include <gtest/gtest.h>

#include <filesystem>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/tests/multi_shard_sql_on.hpp"
#include "extensions/murre/client/tests/murre_peer.hpp"

namespace {

using namespace tenant_test;
using duckdb::MurreMultiRaftSqlGroupRegistry;
using duckdb::MurreSqlTableGrouping;

// The same id goes into ATTACH and into the registry look-ups, which would find nothing if the two
// differed.
const std::string kCatalogId = "22222222-2222-2222-2222-222222222222";

// The server's engine answers the proposal by table: refused, an index of 0, or index 42.
std::string ScriptedServerDatabase() {
    // The process id keeps test runs that happen at the same time from sharing one database file.
    auto path =
        (std::filesystem::temp_directory_path() / ("murre-grouping-" + std::to_string(getpid()) + ".db")).string();
    // A file left by an earlier process with the same id would already hold the macro, and the
    // CREATE MACRO below would fail.
    std::filesystem::remove(path);
    duckdb::DuckDB db(path);
    duckdb::Connection con(db);
    EXPECT_EQ(Error(con,
                    "CREATE MACRO murre_raft_propose_sql_group_map(r, t, c, k, m, g, s, n, e) AS CASE k "
                    "WHEN 'main.refused' THEN 'not_leader,2' WHEN 'main.zero' THEN 'ok,applied_index=0' "
                    "WHEN 'main.silent' THEN NULL ELSE 'ok,applied_index=42' END"),
              "");
    // The database and its connection close on return, which releases the file so that the peer
    // process can open it.
    return path;
}

using MultiShardOn = murre_test::MultiShardSqlOn;

// Each ALTER sends a proposal to the peer, reads the applied index out of its answer and only then
// records the grouping locally. The test therefore looks at three places: the statement's result,
// the peer's log and the registry.
TEST(GroupingExec, PublishesOnlyWhatTheClusterCommitted) {
    auto server_db = ScriptedServerDatabase();
    murre_test::MurrePeer peer({"--db", server_db});
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con, "ATTACH '" + peer.Uri() + "' AS lake (TYPE murre, TOKEN 'tok1', catalog_id '" + kCatalogId +
                             "', tenant_id '7', cert_file '" + peer.dir + "/client.pem', key_file '" + peer.dir +
                             "/client.key', client_ca_file '" + peer.dir + "/ca.pem')"),
              "");
    EXPECT_EQ(Rows(con, "FROM murre_table_groups('lake')"), std::vector<std::string>{});
    // The DDL below gets past the "not enabled" refusal with this object in scope. The listing
    // above runs before it and needs no such switch.
    MultiShardOn on;
    EXPECT_EQ(One(con, "ALTER TABLE lake.main.orders SET GROUP 'Big Lane'"), "set_group:Big Lane");
    EXPECT_TRUE(Contains(peer.Log(), "murre_raft_propose_sql_group_map(")) << peer.Log();
    // These are the macro's last arguments from k on: table, mode 1 for a named group, group name,
    // no shard key, and two zeros. The table is sent as schema.table, without the local alias
    // lake.
    EXPECT_TRUE(Contains(peer.Log(), "'main.orders', 1, 'Big Lane', NULL, 0, 0)")) << peer.Log();
    auto shard = One(con, "ALTER TABLE lake.main.events SHARD BY (user_id) GROUPS 0");
    // GROUPS 0 is carried out as one group. Only the prefix is compared, so the epoch's value is
    // left open.
    EXPECT_EQ(shard.rfind("shard_by:user_id:groups=1:epoch=", 0), 0u) << shard;
    MurreSqlTableGrouping grouping;
    ASSERT_TRUE(MurreMultiRaftSqlGroupRegistry::Instance().Lookup("7", kCatalogId, "main.orders", grouping));
    // The index comes from the scripted answer "ok,applied_index=42", which shows that the entry
    // was built from the cluster's reply.
    EXPECT_EQ(grouping.commit_index, 42u);
    // In SQL, || with a NULL operand gives NULL, so coalesce keeps a missing group name or shard
    // key from blanking the whole row.
    EXPECT_EQ(Rows(con,
                   "SELECT table_name || '|' || mode || '|' || coalesce(group_name, 'NULL') || '|' || "
                   "coalesce(shard_key, 'NULL') || '|' || initial_groups FROM murre_table_groups('lake')"),
              (std::vector<std::string>{"main.events|hash_sharded|NULL|user_id|1",
                                        "main.orders|named_group|Big Lane|NULL|0"}));
    // DISTINCT folds the groups of both tables into one row, so a group in another state would
    // show up as a second row.
    EXPECT_EQ(Rows(con, "SELECT DISTINCT state || '|' || execution_active FROM murre_group_status('lake')"),
              std::vector<std::string>{"pending|false"});
    // No applied index, nothing published.
    for (auto [table, answer] :
         {std::pair{"refused", "(not_leader,2)"}, {"zero", "(ok,applied_index=0)"}, {"silent", "(no result)"}}) {
        // Three answers count as failure: a refusal, an "ok" whose index is 0, and a NULL, which
        // the message shows as "(no result)".
        auto error = Error(con, std::string("ALTER TABLE lake.main.") + table + " SET GROUP g");
        EXPECT_TRUE(Contains(error, std::string("ALTER TABLE SET GROUP could not replicate the group map to the "
                                                "cluster with an applied index ") +
                                        answer))
            << error;
        // The look-up must miss, since a grouping recorded before the cluster's answer would still
        // be there after the failure.
        EXPECT_FALSE(
            MurreMultiRaftSqlGroupRegistry::Instance().Lookup("7", kCatalogId, std::string("main.") + table, grouping));
    }
    EXPECT_TRUE(Contains(Error(con, "ALTER TABLE t SET GROUP g"),
                         "ALTER TABLE SET GROUP requires a catalog-qualified table (catalog.schema.table): t"));
    EXPECT_TRUE(Contains(Error(con, "ALTER TABLE .s.t SET GROUP g"), "requires a catalog-qualified table"));
    EXPECT_TRUE(Contains(Error(con, "ALTER TABLE memory.main.t SET GROUP g"),
                         "Attached database \"memory\" does not refer to a Murre database"));
    // SET GROUPS only changes the count of an existing sharding, and main.never has none.
    EXPECT_TRUE(Contains(Error(con, "ALTER TABLE lake.main.never SET GROUPS 3"),
                         "SET GROUPS requires a table already sharded with SHARD BY"));
    std::filesystem::remove(server_db);
}

// The refusals are separate steps: a NULL name, a name that is not attached, and an attached
// database of another type. They appear without the sharded SQL switch.
TEST(GroupingTables, CatalogRefusals) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_TRUE(Contains(Error(con, "FROM murre_table_groups(NULL)"), "Catalog cannot be NULL"));
    EXPECT_TRUE(Contains(Error(con, "FROM murre_group_status('nope')"), "Failed to find attached database \"nope\""));
    EXPECT_TRUE(Contains(Error(con, "FROM murre_table_groups('memory')"),
                         "Attached database \"memory\" does not refer to a Murre database"));
}

}  // namespace
