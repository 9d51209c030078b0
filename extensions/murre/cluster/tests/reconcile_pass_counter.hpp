#pragma once
// Counts the reconcile passes an activation starts (each asks the SQL group registry for its
// revision first) over a readable, empty registry, so that passes are neither throttled nor
// recorded when nothing changed.
#include <atomic>
#include <memory>

#include "duckdb.hpp"
#include "extensions/murre/cluster/durable_reconcile.hpp"

namespace duckdb::activation_test {

class ReconcilePassCounter {
   public:
    ReconcilePassCounter() {
        MurreSqlGroupSnapshotFunctions f;
        f.publication_revision = [n = starts_] { return n->fetch_add(1) * 0; };
        f.replace_all_if_revision = [](std::vector<MurreSqlTableGrouping>, std::uint64_t) { return true; };
        MurreSetSqlGroupSnapshotFunctions(std::move(f));
    }
    ~ReconcilePassCounter() { MurreSetSqlGroupSnapshotFunctions({}); }
    std::uint64_t operator()() const { return starts_->load(); }

    // The base catalog's reconcile tables, empty, in the node's own database (an activation
    // without physical catalogs reads there).
    static void CreateTables(DuckDB& db) {
        Connection c(db);
        c.Query(
            "CREATE SCHEMA IF NOT EXISTS murre_internal;"
            "CREATE TABLE murre_internal.runtime_reconcile_revision(group_id VARCHAR PRIMARY KEY, revision UBIGINT, "
            "resident_catalog_group_count UBIGINT);"
            "CREATE TABLE murre_internal.catalog_group_registry(owner_group_id VARCHAR, catalog_group VARCHAR, "
            "desired_resident BOOLEAN, residency_generation UBIGINT);"
            "CREATE TABLE __murre_sql_group_map(tenant_id VARCHAR, catalog_id VARCHAR, table_key VARCHAR, "
            "mode UTINYINT, group_name VARCHAR, shard_key VARCHAR, initial_groups UINTEGER, shard_epoch UBIGINT, "
            "commit_index UBIGINT)");
    }

   private:
    std::shared_ptr<std::atomic<std::uint64_t>> starts_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace duckdb::activation_test
