/*
 * Dumps one group's share of the current database as schema.sql, load.sql and one Parquet file per
 * table. The group's identities become a schema-name predicate that selects schemas, tables,
 * indexes and views, and each table gets a row filter that keeps other groups' rows out of shared
 * internal tables. The table list is the hinge: its order fixes the DDL order, the numbering of
 * the data files and the order of the load statements. An unknown scope throws instead of dumping
 * too much.
 */
#include "extensions/murre/snapshots/group_dump.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

struct DumpColumn {
    std::string name;
    LogicalType type;
};

// Parquet keeps these types only approximately (HUGEINT and UHUGEINT become DOUBLE, INTERVAL
// loses its microseconds, TIMETZ its offset): they travel as text in the same nested shape, and
// the plain COPY of the load casts them back exactly.
LogicalType TextLeaves(const LogicalType& type, bool& changed) {
    switch (type.id()) {
        case LogicalTypeId::HUGEINT:
        case LogicalTypeId::UHUGEINT:
        case LogicalTypeId::INTERVAL:
        case LogicalTypeId::TIME_TZ:
            changed = true;
            return LogicalType::VARCHAR;
        case LogicalTypeId::LIST:
            return LogicalType::LIST(TextLeaves(ListType::GetChildType(type), changed));
        case LogicalTypeId::ARRAY:
            // The fixed length is carried over, because the load casts back to an array type of
            // that same size.
            return LogicalType::ARRAY(TextLeaves(ArrayType::GetChildType(type), changed), ArrayType::GetSize(type));
        case LogicalTypeId::MAP:
            return LogicalType::MAP(TextLeaves(MapType::KeyType(type), changed),
                                    TextLeaves(MapType::ValueType(type), changed));
        case LogicalTypeId::STRUCT: {
            child_list_t<LogicalType> children;
            for (auto& child : StructType::GetChildTypes(type)) {
                children.emplace_back(child.first, TextLeaves(child.second, changed));
            }
            return LogicalType::STRUCT(std::move(children));
        }
        // Members are read through UnionType because a union is stored as a struct with a hidden
        // tag field, which must not show up as a member.
        case LogicalTypeId::UNION: {
            child_list_t<LogicalType> members;
            for (idx_t i = 0; i < UnionType::GetMemberCount(type); i++) {
                members.emplace_back(UnionType::GetMemberName(type, i),
                                     TextLeaves(UnionType::GetMemberType(type, i), changed));
            }
            return LogicalType::UNION(std::move(members));
        }
        // Other types pass through as they are; a type that Parquet cannot carry exactly needs its
        // own case above.
        default:
            return type;
    }
}

// Makes a catalog statement end in exactly the form the script needs: "CREATE TABLE t(i INT)"
// gains a semicolon, one that already ends in a semicolon keeps it, and empty text stays empty.
// Without the terminator, joined statements would run together.
std::string Normalize(std::string sql) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.back()))) sql.pop_back();
    if (!sql.empty() && sql.back() != ';') sql += ';';
    return sql;
}

// Both parts are quoted separately, so a dot inside a name is not read as a separator. Tables in
// "main" go unqualified.
std::string Qualified(const std::string& schema, const std::string& table) {
    if (schema == "main") return MurreQuoteSqlIdentifier(table);
    return MurreQuoteSqlIdentifier(schema) + "." + MurreQuoteSqlIdentifier(table);
}

// Gives two views of one table. The returned columns are the stored ones with their types, which
// the data files carry; `logical_lower` also receives generated columns, in lower case, for
// choosing the row filter. Names and types are copied out because the catalog entry may be used
// only inside the transaction.
std::vector<DumpColumn> PhysicalColumns(Connection& connection, const std::string& database, const std::string& schema,
                                        const std::string& table, std::vector<std::string>& logical_lower) {
    std::vector<DumpColumn> columns;
    auto& context = *connection.context;
    context.RunFunctionInTransaction([&] {
        auto& entry = Catalog::GetEntry<TableCatalogEntry>(context, database, schema, table);
        for (auto& column : entry.GetColumns().Logical()) logical_lower.push_back(StringUtil::Lower(column.Name()));
        for (auto& column : entry.GetColumns().Physical()) columns.push_back({column.Name(), column.Type()});
    });
    return columns;
}

// The comparison is exact, so `columns` must already be in lower case and `name` must be written
// that way.
bool Has(const std::vector<std::string>& columns, const char* name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

}  // namespace

// Returns the WHERE condition for one table, or an empty string for a table that is dumped whole.
// Pass column names in lower case. Special tables are matched by name first; what remains in
// murre_internal must have group_id, so a new internal table without a known scope column stops
// the snapshot instead of leaking other groups' rows into it.
std::string MurreGroupSnapshotRowFilter(const std::string& schema, const std::string& table,
                                        const std::vector<std::string>& columns, const std::string& group_id,
                                        const std::vector<MurreSnapshotIdentity>& identities) {
    const auto g = MurreSqlStringLiteral(group_id);
    const auto name = StringUtil::Lower(table);
    if (name == "__murre_sql_group_map") {
        // The owner column is preferred when both exist; group_name is used only for tables that
        // lack it.
        if (Has(columns, "owner_group_id")) return "owner_group_id = " + g;
        if (Has(columns, "group_name")) return "group_name = " + g;
        throw IOException("DuckDB group snapshot SQL group map lacks an owner scope");
    }
    // User schemas were already selected by the identities' schema prefix, so their rows need no
    // filter.
    if (schema != "murre_internal") return "";
    if (name == "catalog_group_registry" || name == "cluster_membership_intent") {
        if (!Has(columns, "owner_group_id")) {
            throw IOException("DuckDB group snapshot owner-scoped internal table lacks owner_group_id");
        }
        return "owner_group_id = " + g;
    }
    if (name == "multiraft_txn") {
        if (!Has(columns, "coordinator_group_id") || !Has(columns, "participant_group_id")) {
            throw IOException("DuckDB group snapshot multiraft_txn lacks group columns");
        }
        // A transaction row is kept when the group is on either side, so the same row can appear
        // in the snapshots of two groups. The parentheses keep the OR together if the text is
        // combined with other conditions.
        return "(coordinator_group_id = " + g + " OR participant_group_id = " + g + ")";
    }
    if (name == "catalog_scope_bindings") {
        if (!Has(columns, "group_id") || !Has(columns, "catalog_group")) {
            throw IOException("DuckDB group snapshot catalog binding table lacks ownership columns");
        }
        // Keeps bindings of the group itself and bindings of catalog groups it owns according to
        // the registry. The subquery runs against the source database during the COPY, not at load
        // time.
        return "(group_id = " + g +
               " OR catalog_group IN (SELECT catalog_group FROM murre_internal.catalog_group_registry WHERE "
               "owner_group_id = " +
               g + "))";
    }
    if (name == "multiraft_dml_requests") {
        if (!Has(columns, "raft_group_id")) {
            throw IOException("legacy DuckDB group snapshot DML ledger lacks raft_group_id");
        }
        return "raft_group_id = " + g;
    }
    if (!Has(columns, "group_id")) {
        throw IOException("DuckDB group snapshot internal table lacks a supported group-scope column");
    }
    std::string filter = "group_id = " + g;
    // Tables without both identity columns are scoped by group alone, so an empty identity list is
    // an error only for tables that have them.
    if (!Has(columns, "catalog_id") || !Has(columns, "tenant_id")) return filter;
    if (identities.empty())
        throw IOException("DuckDB group snapshot identity predicate requires at least one identity");
    // For group 'g1' and the single identity (c, t) the result is group_id = 'g1' AND ((catalog_id
    // = 'c' AND tenant_id = 't')). The outer parentheses keep the OR between several identities
    // from escaping the group condition.
    std::string clause = "(";
    for (std::size_t i = 0; i < identities.size(); i++) {
        if (i) clause += " OR ";
        clause += "(catalog_id = " + MurreSqlStringLiteral(identities[i].catalog_id) +
                  " AND tenant_id = " + MurreSqlStringLiteral(identities[i].tenant_id) + ")";
    }
    clause += ")";
    // Rows passing the payload_identity test are kept even when no listed identity matches, but
    // still only within this group.
    if (name == "result_cache" && Has(columns, "payload_identity")) {
        return filter + " AND ((" + clause + ") OR payload_identity <> '')";
    }
    return filter + " AND " + clause;
}

// Two prefixes a and b give starts_with(schema_name, 'a') OR starts_with(schema_name, 'b'). The OR
// stands at top level, so callers must put the result in parentheses before adding an AND.
std::string MurreGroupSnapshotScopePredicate(const std::vector<MurreSnapshotIdentity>& identities) {
    std::vector<std::string> prefixes;
    for (auto& identity : identities) {
        prefixes.push_back(MurreSnapshotScopeSchemaPrefix(identity.catalog_id, identity.tenant_id));
    }
    // Sorting brings equal prefixes together, which std::unique needs, and makes the text
    // independent of the order of the identities.
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    // An empty predicate would leave empty parentheses in the catalog queries, so it is refused
    // here.
    if (prefixes.empty()) throw IOException("DuckDB direct group snapshot requires a physical schema identity");
    std::string predicate;
    for (auto& prefix : prefixes) {
        if (!predicate.empty()) predicate += " OR ";
        predicate += "starts_with(schema_name, " + MurreSqlStringLiteral(prefix) + ")";
    }
    return predicate;
}

// Gathers what the dump needs for each table: DDL, row filter, select list and qualified name.
// Internal tables come first, then the group map in main, then user schemas by name, so the same
// catalog gives the same order each time.
std::vector<MurreGroupSnapshotTable> MurreListGroupSnapshotTables(Connection& connection, const std::string& group_id,
                                                                  const std::vector<MurreSnapshotIdentity>& identities,
                                                                  const std::string& predicate) {
    auto rows = MurreQuerySnapshotTextRows(
        connection,
        "SELECT database_name, schema_name, table_name, sql FROM system.main.duckdb_tables() WHERE database_name = "
        "system.main.current_database() AND (schema_name = 'murre_internal' OR (schema_name = 'main' AND table_name = "
        "'__murre_sql_group_map') OR (" +
            predicate +
            ")) ORDER BY CASE WHEN schema_name = 'murre_internal' THEN 0 WHEN schema_name = 'main' THEN 1 ELSE 2 END, "
            "schema_name, table_name",
        "DuckDB direct group snapshot table lookup", 4);
    if (rows.empty()) throw IOException("DuckDB direct group snapshot found no tables");
    std::vector<MurreGroupSnapshotTable> tables;
    for (auto& row : rows) {
        // Without DDL the table could not be created before its data is loaded, so the whole
        // snapshot is refused.
        if (row[3].empty()) {
            throw IOException("DuckDB direct group snapshot table %s.%s has no schema SQL", row[1], row[2]);
        }
        MurreGroupSnapshotTable table;
        table.schema = row[1];
        table.name = row[2];
        table.ddl = Normalize(row[3]);
        std::vector<std::string> logical;
        auto columns = PhysicalColumns(connection, row[0], row[1], row[2], logical);
        // The filter looks at logical names, while the select list below uses the physical columns
        // only, since generated columns are computed again on load.
        table.filter = MurreGroupSnapshotRowFilter(table.schema, table.name, logical, group_id, identities);
        if (columns.empty()) {
            throw IOException("DuckDB group snapshot table %s.%s has no physical columns", row[1], row[2]);
        }
        for (auto& column : columns) {
            if (!table.select_list.empty()) table.select_list += ", ";
            // Reset for each column; carried over from the one before, it would add needless casts
            // to later columns.
            bool changed = false;
            auto carried = TextLeaves(column.type, changed);
            const auto quoted = MurreQuoteSqlIdentifier(column.name);
            // A HUGEINT column "v" becomes CAST("v" AS VARCHAR) AS "v". The alias keeps the
            // original name in the Parquet file, and an unchanged column is selected without a
            // cast.
            table.select_list += changed ? "CAST(" + quoted + " AS " + carried.ToString() + ") AS " + quoted : quoted;
            if (!table.column_list.empty()) table.column_list += ", ";
            table.column_list += quoted;
        }
        table.qualified = Qualified(table.schema, table.name);
        tables.push_back(std::move(table));
    }
    return tables;
}

// Runs the whole dump into `directory`. It begins no transaction around its steps, so a caller
// that needs the catalog lists and all data files from one state must hold one open on
// `connection`.
void MurreWriteDirectGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& directory,
                                   const std::string& group_id, const std::vector<MurreSnapshotIdentity>& identities) {
    fs.CreateDirectory(directory);
    const auto predicate = MurreGroupSnapshotScopePredicate(identities);
    // Statements are collected in dependency order: schemas, then tables, then indexes and views.
    // A table's CREATE would fail if its schema came later in the script.
    std::vector<std::string> statements = {"CREATE SCHEMA murre_internal;"};
    for (auto& row :
         MurreQuerySnapshotTextRows(connection,
                                    "SELECT schema_name FROM system.main.duckdb_schemas() WHERE database_name = "
                                    "system.main.current_database() AND (" +
                                        predicate + ") ORDER BY schema_name",
                                    "DuckDB direct group snapshot schema lookup", 1)) {
        statements.push_back("CREATE SCHEMA " + MurreQuoteSqlIdentifier(row[0]) + ";");
    }
    // Uses the same predicate as the schema query, so a listed user table has its CREATE SCHEMA
    // above.
    auto tables = MurreListGroupSnapshotTables(connection, group_id, identities, predicate);
    for (auto& table : tables) statements.push_back(table.ddl);
    for (auto& row : MurreQuerySnapshotTextRows(
             connection,
             "SELECT sql FROM system.main.duckdb_indexes() WHERE database_name = system.main.current_database() AND "
             "sql IS NOT NULL AND "
             "(schema_name = 'murre_internal' OR (schema_name = 'main' AND table_name = '__murre_sql_group_map') OR "
             "(" +
                 predicate + ")) ORDER BY schema_name, index_name",
             "DuckDB direct group snapshot index lookup", 1)) {
        statements.push_back(Normalize(row[0]));
    }
    for (auto& row : MurreQuerySnapshotTextRows(connection,
                                                "SELECT sql FROM system.main.duckdb_views() WHERE database_name = "
                                                "system.main.current_database() AND sql IS NOT NULL AND (schema_name = "
                                                "'murre_internal' OR (" +
                                                    predicate + ")) ORDER BY schema_name, view_name",
                                                "DuckDB direct group snapshot view lookup", 1)) {
        statements.push_back(Normalize(row[0]));
    }
    std::vector<std::string> loads;
    for (std::size_t n = 0; n < tables.size(); n++) {
        auto& table = tables[n];
        char file[64];
        // Table 0 goes to data_000000.parquet and table 12 to data_000012.parquet. Six digits is a
        // minimum width; even a 20-digit number needs only 34 bytes with the terminator, well
        // within the buffer.
        std::snprintf(file, sizeof(file), "data_%06" PRIu64 ".parquet", static_cast<std::uint64_t>(n));
        const auto path = fs.JoinPath(directory, file);
        // The select list follows the physical column order, which must stay so: the load's COPY
        // names no columns and relies on position.
        auto select = "SELECT " + table.select_list + " FROM " + table.qualified;
        if (!table.filter.empty()) select += " WHERE " + table.filter;
        MurreExecuteOrThrow(connection, "COPY (" + select + ") TO " + MurreSqlStringLiteral(path) + " (FORMAT PARQUET)",
                            "DuckDB direct group snapshot table materialization");
        // The load statement holds the bare file name, while the export above used the full path.
        // The directory can therefore be moved, and whoever runs load.sql must resolve names
        // against it.
        loads.push_back("COPY " + table.qualified + " FROM " + MurreSqlStringLiteral(file) + " (FORMAT PARQUET);");
    }
    if (loads.empty()) throw IOException("DuckDB direct group snapshot materialized no table data files");
    std::string schema_sql;
    for (auto& statement : statements) schema_sql += statement + "\n";
    std::string load_sql;
    for (auto& statement : loads) load_sql += statement + "\n";
    // Their names become durable with the directory sync of the manifest written after them, before
    // the staged directory is published.
    MurreWriteSnapshotArtifactFileInStaging(fs, fs.JoinPath(directory, "schema.sql"), schema_sql);
    MurreWriteSnapshotArtifactFileInStaging(fs, fs.JoinPath(directory, "load.sql"), load_sql);
}

void MurreMaterializeDirectGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& directory,
                                         const std::string& group_id,
                                         const std::vector<MurreSnapshotIdentity>& identities) {
    MurreWriteDirectGroupSnapshot(connection, fs, directory, group_id, identities);
}

}  // namespace duckdb
