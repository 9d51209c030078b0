// The durable group map: its statements, owner derivation, grouping shard maps, reconciliation into
// the cache, and SQL_GROUP_MAP_RECORD entries applied through the replicated apply spine.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// Fills in the fields that the chosen mode needs and leaves the rest at their defaults. A test
// that wants an invalid grouping starts from here and clears or changes one field.
MurreSqlTableGrouping Grouping(MurreSqlGroupMode mode, const std::string& table = "main.t") {
    MurreSqlTableGrouping g;
    g.tenant_id = "7";
    g.catalog_id = "cat";
    g.table_key = table;
    g.mode = mode;
    if (mode == MurreSqlGroupMode::NAMED_GROUP) g.group_name = "blue";
    if (mode == MurreSqlGroupMode::HASH_SHARDED) {
        g.shard_key = "id";
        g.initial_groups = 2;
        g.shard_epoch = 1;
    }
    return g;
}

// Turns g1 into the entry name-g1, s-g1, g1: group name, shard id and raft group id. None of the
// generated names is "blue", so a lookup of the named grouping by name misses unless a test
// renames an entry.
std::vector<MurreSqlGroupPoolEntry> Pool(std::initializer_list<const char*> groups) {
    std::vector<MurreSqlGroupPoolEntry> pool;
    for (auto* g : groups) pool.push_back({std::string("name-") + g, std::string("s-") + g, g});
    return pool;
}

// A mutation is a DELETE followed by an INSERT, so applying it again or changing the mode leaves
// one row per tenant, catalog and table. The DELETE does not mention the owner group, so a row
// written under another owner is replaced as well.
TEST(route_group_map, Statements) {
    auto g = Grouping(MurreSqlGroupMode::HASH_SHARDED);
    // The quote has to come out doubled in both statements, or it would end the SQL literal early.
    g.tenant_id = "o'x";
    g.commit_index = 9;
    auto statements = MurreEncodeSqlGroupMapMutationStatements(g, "g1");
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_EQ(statements[0],
              "DELETE FROM __murre_sql_group_map WHERE tenant_id='o''x' AND catalog_id='cat' AND table_key='main.t'");
    // A hash-sharded table has no group name, and the column gets NULL instead of an empty string.
    // Mode 2 is how HASH_SHARDED is stored.
    EXPECT_EQ(statements[1],
              "INSERT INTO __murre_sql_group_map(owner_group_id, tenant_id, catalog_id, table_key, mode, group_name, "
              "shard_key, initial_groups, shard_epoch, commit_index) VALUES ('g1', 'o''x', 'cat', 'main.t', 2, NULL, "
              "'id', 2, 1, 9)");
    EXPECT_THROW(MurreEncodeSqlGroupMapMutationStatements(g, ""), InvalidInputException);
    // The arguments are owner, current index and retention. With 100 and 100 the cutoff is 0, so
    // there is nothing to prune and the statement is empty. Zero retention and an empty owner give
    // an empty statement too.
    EXPECT_EQ(MurreSqlGroupMapTombstonePruneStatement("g1", 100, 100), "");
    EXPECT_EQ(MurreSqlGroupMapTombstonePruneStatement("g1", 100, 0), "");
    EXPECT_EQ(MurreSqlGroupMapTombstonePruneStatement("", 100, 40), "");
    // The cutoff is 100 minus 40, and the index 60 itself is included. Limiting the DELETE to mode
    // 0 keeps live mappings however old they are.
    EXPECT_EQ(MurreSqlGroupMapTombstonePruneStatement("g1", 100, 40),
              "DELETE FROM __murre_sql_group_map WHERE owner_group_id = 'g1' AND mode = 0 AND commit_index <= 60");
}

// Owner derivation picks pool entries for a grouping: the first initial_groups entries for hash
// sharding, one entry for a named group, and none for the default group, which has its own code.
// The checks on duplicates and missing ids cover the entries picked, not the whole pool.
TEST(route_group_map, Owners) {
    using C = MurreSqlOwnersCode;
    auto hash = Grouping(MurreSqlGroupMode::HASH_SHARDED);
    auto one = hash;
    one.initial_groups = 1;
    auto zero = hash;
    zero.initial_groups = 0;
    auto named = Grouping(MurreSqlGroupMode::NAMED_GROUP);
    auto nameless = named;
    nameless.group_name.clear();
    // The same physical group sits in the first two places. Picking two entries therefore fails,
    // while picking one from the same pool succeeds.
    auto shared_first = Pool({"g1", "g1", "g3"});
    auto missing_shard = Pool({"g1", "g2"});
    // The second entry loses its shard id, which matters because a two-group selection includes
    // it.
    missing_shard[1].shard_id.clear();
    struct Case {
        const char* name;
        MurreSqlOwnersResult result;
        C code;
        std::string message;
        // The raft groups of the owners in the order they were picked. It stays empty for
        // failures, so a refusal must not hand back a partial selection.
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"hash", MurreDeriveSqlGroupingOwners(hash, Pool({"g1", "g2", "g3"})), C::ok, "", {"g1", "g2"}},
        {"hash with 0 groups takes one", MurreDeriveSqlGroupingOwners(zero, Pool({"g1", "g2"})), C::ok, "", {"g1"}},
        {"pool too small",
         MurreDeriveSqlGroupingOwners(hash, Pool({"g1"})),
         C::pool_too_small,
         "hash sharding needs 2 groups, pool has 1",
         {}},
        {"empty pool",
         MurreDeriveSqlGroupingOwners(named, {}),
         C::pool_too_small,
         "named group 'blue' needs a non-empty group pool",
         {}},
        {"duplicate raft group",
         MurreDeriveSqlGroupingOwners(hash, shared_first),
         C::invalid,
         "duplicate physical group in the selection",
         {}},
        {"one group of a shared pool", MurreDeriveSqlGroupingOwners(one, shared_first), C::ok, "", {"g1"}},
        {"missing shard id",
         MurreDeriveSqlGroupingOwners(hash, missing_shard),
         C::invalid,
         "pool entry missing shard_id or raft_group_id",
         {}},
        {"nameless named group",
         MurreDeriveSqlGroupingOwners(nameless, Pool({"g1"})),
         C::invalid,
         "named grouping has no group_name",
         {}},
        {"default",
         MurreDeriveSqlGroupingOwners(Grouping(MurreSqlGroupMode::DEFAULT_GROUP), Pool({"g1"})),
         C::default_group,
         "",
         {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.result.code, c.code) << c.name;
        EXPECT_EQ(c.result.message, c.message) << c.name;
        std::vector<std::string> groups;
        for (auto& o : c.result.owners) groups.push_back(o.raft_group_id);
        EXPECT_EQ(groups, c.groups) << c.name;
    }
    // A named group found by name, else by the stable hash of the name over the pool.
    auto pool = Pool({"g1", "g2", "g3"});
    // The match by name wins over position and hash, so the last entry is picked.
    pool[2].group_name = "blue";
    EXPECT_EQ(MurreDeriveSqlGroupingOwners(named, pool).owners[0].raft_group_id, "g3");
    auto absent = Pool({"g1", "g2", "g3"});
    // Works out the index the same way the derivation is expected to: hash of the name modulo pool
    // size. The pool's order and size are therefore part of the result, and changing either can
    // move a group that is not found by name.
    auto expected = absent[MurreStableHash64("blue") % 3].raft_group_id;
    EXPECT_EQ(MurreDeriveSqlGroupingOwners(named, absent).owners[0].raft_group_id, expected);
    EXPECT_STREQ(MurreSqlOwnersCodeName(static_cast<C>(5)), "unknown");
}

// Building a shard map checks that the number of owners fits the mode. Reconciling then either
// stores the map in the cache, removes the table's entry for the default group, or refuses and
// reports why.
TEST(route_group_map, ShardMapsAndReconciliation) {
    using C = MurreGroupingShardMapCode;
    auto hash = Grouping(MurreSqlGroupMode::HASH_SHARDED);
    hash.initial_groups = 3;
    // The owners are taken by their position in the list; the leading bucket number is 0 in each
    // entry and does not tell them apart.
    std::vector<MurreVirtualBucketOwner> two = {{0, "s1", "g1"}, {0, "s2", "g2"}};
    auto short_map = MurreBuildSqlGroupingShardMap(hash, two);
    EXPECT_EQ(short_map.code, C::owner_count);
    EXPECT_EQ(short_map.message, "grouping requires 3 owners, got 2");
    EXPECT_EQ(MurreBuildSqlGroupingShardMap(Grouping(MurreSqlGroupMode::DEFAULT_GROUP), {}).message,
              "table is in the default group");
    // The default group takes no owners at all, so passing two is a count error and not the plain
    // "default group" answer given for an empty list.
    EXPECT_EQ(MurreBuildSqlGroupingShardMap(Grouping(MurreSqlGroupMode::DEFAULT_GROUP), two).code, C::owner_count);
    auto blank = MurreBuildSqlGroupingShardMap(Grouping(MurreSqlGroupMode::NAMED_GROUP), {{0, "", "g1"}});
    EXPECT_EQ(blank.message, "every owner needs a shard_id and raft_group_id");

    MurreShardCatalogCache cache;
    auto rejected = MurreReconcileSqlGroupingIntoCache(hash, two, cache);
    EXPECT_EQ(rejected.code, MurreGroupingReconcileCode::rejected);
    // The reconciler puts the name of the builder's code in front of the builder's message, which
    // lets a log line show both.
    EXPECT_EQ(rejected.message, "owner_count: grouping requires 3 owners, got 2");
    // A refused grouping leaves no entry behind, so readers cannot pick up a map with too few
    // owners.
    EXPECT_FALSE(cache.Get("7", "cat", "main.t").found);

    auto named = MurreReconcileSqlGroupingIntoCache(Grouping(MurreSqlGroupMode::NAMED_GROUP), {{0, "s1", "g1"}}, cache);
    EXPECT_EQ(named.code, MurreGroupingReconcileCode::ok_named);
    EXPECT_TRUE(named.named);
    EXPECT_EQ(named.shard_key, "");
    auto cached = cache.Get("7", "cat", "main.t");
    ASSERT_TRUE(cached.found);
    // Even a table with a single owner gets the full 4096 buckets, each pointing at g1, so a
    // lookup by bucket needs no special case for named groups.
    EXPECT_EQ(cached.map.bucket_count, 4096u);
    EXPECT_EQ(cached.map.owners.size(), 4096u);
    for (auto& owner : cached.map.owners) ASSERT_EQ(owner.raft_group_id, "g1");

    hash.shard_epoch = 2;  // a re-shard replaces the named map
    auto sharded = MurreReconcileSqlGroupingIntoCache(hash, {{0, "s1", "g1"}, {0, "s2", "g2"}, {0, "s3", "g3"}}, cache);
    EXPECT_EQ(sharded.code, MurreGroupingReconcileCode::ok_sharded);
    EXPECT_EQ(sharded.shard_key, "id");
    // Buckets go round the owners in turn: bucket 4 with three owners is 4 % 3 = 1, the second
    // owner. Contiguous ranges would have put it in g1.
    EXPECT_EQ(cache.Get("7", "cat", "main.t").map.owners[4].raft_group_id, "g2");

    // Going back to the default group removes the cached map; otherwise routing would keep using
    // the sharded one.
    EXPECT_EQ(MurreReconcileSqlGroupingIntoCache(Grouping(MurreSqlGroupMode::DEFAULT_GROUP), {}, cache).code,
              MurreGroupingReconcileCode::ok_default);
    EXPECT_FALSE(cache.Get("7", "cat", "main.t").found);
    // A table that was never cached gives the same success, so the removal can be repeated.
    EXPECT_EQ(MurreReconcileSqlGroupingIntoCache(Grouping(MurreSqlGroupMode::DEFAULT_GROUP, "other"), {}, cache).code,
              MurreGroupingReconcileCode::ok_default);
    // The missing table key is reported before the owner count, although the empty list would be
    // wrong for hash sharding as well.
    EXPECT_EQ(MurreReconcileSqlGroupingIntoCache(Grouping(MurreSqlGroupMode::HASH_SHARDED, ""), {}, cache).message,
              "grouping has no table_key");
}

// Gives each test its own in-memory database and applies records through the same entry point as
// replicated entries. The map is then read back from the table itself.
class route_group_map_apply : public ::testing::Test {
   protected:
    void SetUp() override {
        db = std::make_unique<DuckDB>(nullptr);
        connection = std::make_unique<Connection>(*db);
        // The apply path reads and writes these internal tables, so they have to exist before the
        // first Commit.
        MurreEnsureReplicatedInternalTables(*connection);
    }
    // The override is a global and would otherwise carry one test's retention into the next.
    void TearDown() override { MurreDurableDedupRetentionOverride = 0; }
    // The outcome message of applying one record at `index` ("ok" when applied).
    std::string Commit(const MurreSqlTableGrouping& g, uint64_t index, const std::string& catalog = "",
                       const std::string& group = "g1") {
        MurreReplicatedEntry entry;
        entry.group_id = group;
        // An explicit catalog makes the envelope disagree with the record inside it, which is how
        // the scope check is provoked.
        entry.catalog_id = catalog.empty() ? g.catalog_id : catalog;
        entry.tenant_id = g.tenant_id;
        entry.session_id = "s";
        // Marks the entry as a group map record, the same type the entry builder produces.
        entry.payload_type = 18;
        // Taking the id from the index gives each commit a request of its own, so deduplication
        // does not answer it from an earlier one.
        entry.request_id = "q" + std::to_string(index);
        entry.payload = MurreMultiRaftSqlGroupRegistry::EncodeRecord(g);
        // A refusal may arrive as an outcome or as an exception. Both become text here, so the
        // tests can compare one string.
        try {
            auto result = MurreApplyReplicatedEntryAtIndexWithOutcome(*connection, entry, index, 1, nullptr);
            return result.outcome == MurreMultiRaftApplyOutcome::ok ? "ok" : result.message;
        } catch (std::exception& e) {
            return "error: " + ErrorData(e).RawMessage();
        }
    }
    // Shows each row as table key, mode and commit index, so "main.a:1@6" is main.a in a named
    // group, written at index 6.
    std::vector<std::string> Map() {
        std::vector<std::string> out;
        auto rows = connection->Query(MurreSqlGroupMapSelectSql());
        for (idx_t r = 0; r < rows->RowCount(); ++r) {
            out.push_back(rows->GetValue(2, r).ToString() + ":" + rows->GetValue(3, r).ToString() + "@" +
                          rows->GetValue(8, r).ToString());
        }
        return out;
    }
    std::unique_ptr<DuckDB> db;
    // Declared after the database so that it is destroyed before it; members go in reverse order
    // of declaration.
    std::unique_ptr<Connection> connection;
};

// A later record for the same table replaces the earlier row, and a default-group record stays as
// a tombstone with mode 0 until an apply at a high enough index prunes it.
TEST_F(route_group_map_apply, RecordsTombstonesAndPruning) {
    MurreDurableDedupRetentionOverride = 10;
    EXPECT_EQ(Commit(Grouping(MurreSqlGroupMode::HASH_SHARDED, "main.a"), 5), "ok");
    EXPECT_EQ(Commit(Grouping(MurreSqlGroupMode::NAMED_GROUP, "main.a"), 6), "ok");
    EXPECT_EQ(Commit(Grouping(MurreSqlGroupMode::DEFAULT_GROUP, "main.b"), 7), "ok");
    EXPECT_EQ(Map(), (std::vector<std::string>{"main.a:1@6", "main.b:0@7"}));
    // Index 18 prunes this owner's tombstones at or below 8.
    EXPECT_EQ(Commit(Grouping(MurreSqlGroupMode::HASH_SHARDED, "main.c"), 18), "ok");
    // With retention 10 the cutoff at index 18 is 8. That removes main.b's tombstone from index 7,
    // while main.a survives at index 6 because its row is a live mapping.
    EXPECT_EQ(Map(), (std::vector<std::string>{"main.a:1@6", "main.c:2@18"}));

    // The envelope says "other" and the record says "cat". Applying it would change a mapping
    // outside the scope the entry was addressed to.
    EXPECT_NE(Commit(Grouping(MurreSqlGroupMode::HASH_SHARDED, "main.d"), 19, "other")
                  .find("SQL_GROUP_MAP_RECORD scope mismatch"),
              std::string::npos);
    auto bad = Grouping(MurreSqlGroupMode::NAMED_GROUP, "main.e");
    bad.group_name.clear();
    EXPECT_NE(Commit(bad, 20).find("malformed SQL_GROUP_MAP_RECORD payload"), std::string::npos);
    // Neither refused record left a row or removed one.
    EXPECT_EQ(Map().size(), 2u);
}

// For a DuckLake metadata catalog the first named group binds the whole catalog within a tenant.
// Further tables may join that group, but naming a different one is refused, and the message cites
// the table that made the binding.
TEST_F(route_group_map_apply, DuckLakeMetadataCatalogKeepsOneCatalogGroup) {
    auto lake = [](const std::string& table, const std::string& group) {
        auto g = Grouping(MurreSqlGroupMode::NAMED_GROUP, table);
        g.catalog_id = "__ducklake_metadata_lake";
        g.group_name = group;
        return g;
    };
    EXPECT_EQ(Commit(lake("main.a", "blue"), 3), "ok");
    EXPECT_EQ(Commit(lake("main.b", "blue"), 4), "ok");
    auto refused = Commit(lake("main.c", "red"), 5);
    EXPECT_EQ(refused,
              "DuckLake metadata catalog_group conflict: metadata catalog __ducklake_metadata_lake for tenant 7 is "
              "already bound to catalog_group blue by table main.a and cannot be rebound to catalog_group red")
        << refused;
    // Another catalog is not bound by it.
    EXPECT_EQ(Commit(Grouping(MurreSqlGroupMode::NAMED_GROUP, "main.c"), 6), "ok");
}

// The builder decodes the payload and compares its scope with the arguments before encoding, so a
// mismatched or malformed record is stopped before it can be proposed. The apply path repeats both
// checks for entries that were built another way.
TEST(route_group_map_entry, BuilderChecksTheScope) {
    auto payload = MurreMultiRaftSqlGroupRegistry::EncodeRecord(Grouping(MurreSqlGroupMode::HASH_SHARDED));
    auto bytes = MurreEncodeReplicatedSqlGroupMapMutation("g1", "cat", "7", "s", "q1", payload);
    auto entry = MurreDecodeReplicatedEntry(bytes);
    EXPECT_EQ(entry.payload_type, 18u);
    EXPECT_EQ(entry.envelope_version, 1u);
    EXPECT_EQ(entry.payload, payload);
    try {
        MurreEncodeReplicatedSqlGroupMapMutation("g1", "other", "7", "s", "q1", payload);
        // Reached when nothing was thrown; without it a builder that accepted the bad scope would
        // pass the test.
        ADD_FAILURE();
    } catch (std::exception& e) {
        EXPECT_EQ(ErrorData(e).RawMessage(), "SQL_GROUP_MAP_RECORD scope mismatch");
    }
    try {
        // One extra byte after a valid record is enough to refuse it: the decoder has to use up
        // the payload exactly.
        MurreEncodeReplicatedSqlGroupMapMutation("g1", "cat", "7", "s", "q1", payload + "x");
        ADD_FAILURE();
    } catch (std::exception& e) {
        EXPECT_EQ(ErrorData(e).RawMessage(), "malformed SQL_GROUP_MAP_RECORD payload");
    }
}

}  // namespace
}  // namespace duckdb
