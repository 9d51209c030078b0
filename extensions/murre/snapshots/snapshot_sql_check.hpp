#pragma once
// What a peer's schema.sql and load.sql may run: each line one statement, parsed. schema.sql
// creates schemas, tables (no AS), indexes and views in murre_internal, the SQL group map of
// main, or a scope schema the artifact may hold, naming no catalog; views read only those
// schemas and call no table function. load.sql copies a packaged data file into a table that
// schema.sql creates.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace duckdb {

struct MurreSnapshotSqlStatement {
    std::uint64_t line = 0;  // 1-based
    std::string text;
    std::string schema;  // target schema ("main" when unnamed)
    std::string table;   // target table (for tables and indexes)
    bool is_schema = false;
    bool internal = false;  // murre_internal or the SQL group map: the merge keeps its own DDL
};

struct MurreSnapshotSqlPlan {
    std::vector<MurreSnapshotSqlStatement> schema;
    std::vector<MurreSnapshotSqlStatement> load;
    // Scope schemas the artifact creates or writes into.
    std::set<std::string> scope_schemas;
};

constexpr std::uint64_t kMurreSnapshotSqlFileLimit = 64ull << 20;

// `scope_prefix` empty allows any physical scope schema ("__M_c..."), to be checked against the
// group's identities once they are known. `data_files` are the full paths load.sql may read.
MurreSnapshotSqlPlan MurreCheckSnapshotSql(const std::string& schema_sql, const std::string& load_sql,
                                           const std::string& scope_prefix, const std::set<std::string>& data_files);

}  // namespace duckdb
