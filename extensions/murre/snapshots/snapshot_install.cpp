/*
 * Installs a snapshot artifact into a database, by import or by replacing one group's data. The
 * artifact is first copied into a staging directory, where the copy's checksum is verified,
 * load.sql is pointed at the copied files and the SQL is checked into a plan. A fresh target
 * without tables takes the copy through IMPORT DATABASE; otherwise the group's schemas and rows
 * are removed and the plan's statements run. Either way one transaction also covers the check for
 * rows of other groups and the move of the applied index to the manifest's. The staging directory
 * has to outlive that transaction, because load.sql names files in it.
 */
#include "extensions/murre/snapshots/snapshot_install.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/package_stream.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/snapshots/snapshot_sql_check.hpp"
#include "extensions/murre/storage/database_catalog_mutex.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {

namespace {

// A metadata table and the condition that picks a group's rows in it. The same condition drives
// the DELETE of a merge and, negated, the count of foreign rows. Each `?` in it stands for the
// group id.
struct OwnedTable {
    const char* name;
    const char* predicate;
};

// Rows a group owns in each metadata table; catalog_scope_bindings reads the registry rows that
// the next DELETE removes, so the order matters.
const OwnedTable kOwnedTables[] = {
    {"raft_applied_state", "group_id = ?"},
    {"result_cache", "group_id = ?"},
    {"dedup_watermark", "group_id = ?"},
    {"snapshot_dr_status", "group_id = ?"},
    {"catalog_group_identities", "group_id = ?"},
    {"catalog_scope_bindings",
     "group_id = ? OR catalog_group IN (SELECT catalog_group FROM murre_internal.catalog_group_registry WHERE "
     "owner_group_id = ?)"},
    {"catalog_group_registry", "owner_group_id = ?"},
    {"cluster_membership_intent", "owner_group_id = ?"},
    {"runtime_reconcile_revision", "group_id = ?"},
    {"topic_frontiers", "group_id = ?"},
    {"multiraft_txn", "coordinator_group_id = ? OR participant_group_id = ?"},
    {"multiraft_dml_requests", "raft_group_id = ?"},
};

// Gives one value per placeholder, told by the predicate's text: the multiraft_txn and
// catalog_scope_bindings predicates hold two, the rest one. Another predicate with two
// placeholders needs a test here, or the number of bound values will not match.
std::vector<Value> GroupValues(const std::string& predicate, const std::string& group_id) {
    if (predicate.find("participant_group_id") != std::string::npos ||
        predicate.find("catalog_group_registry") != std::string::npos) {
        return {Value(group_id), Value(group_id)};
    }
    return {Value(group_id)};
}

// Swallows errors because it runs in a destructor and in a catch block, where a second exception
// would end the process or hide the first failure.
void RemoveTree(FileSystem& fs, const std::string& path) {
    try {
        if (!path.empty() && fs.DirectoryExists(path)) fs.RemoveDirectory(path);
    } catch (...) {
    }
}

std::vector<std::string> SortedFiles(FileSystem& fs, const std::string& directory) {
    auto names = CollectSnapshotArtifactFiles(fs, directory);
    // The manifest is added by hand and duplicates are dropped below, so it is copied exactly once
    // whether or not the collected names already include it.
    names.push_back(kMurreSnapshotManifestFileName);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Every name but the two SQL scripts and the manifest counts as data, so only those other files
// can be targets of a rewritten path.
bool IsDataFile(const std::string& name) {
    return name != "load.sql" && name != "schema.sql" && name != kMurreSnapshotManifestFileName;
}

// Tries a hard link first and copies the bytes when linking fails, for example across file
// systems. A linked file shares its content with the artifact, so writing to it in place would
// change the artifact as well.
void CopyFile(FileSystem& fs, const std::string& source, const std::string& destination) {
    MurreEnsureSnapshotObjectParentDirectory(fs, destination);
    // Staged files are only read: a hard link serves when both lie on one local file system.
    if (!MurreIsRemoteObjectStorePath(source) && ::link(source.c_str(), destination.c_str()) == 0) return;
    auto in = fs.OpenFile(source, FileFlags::FILE_FLAGS_READ);
    auto out = fs.OpenFile(destination, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    std::string buffer(kMurreSnapshotStreamChunk, '\0');
    while (true) {
        // A read may return less than the buffer holds, so only `n` bytes are written; 0 marks the
        // end of the file.
        const auto n = in->Read(buffer.data(), buffer.size());
        if (n < 0) throw IOException("snapshot object copy read failed");
        if (n == 0) break;
        MurreWriteAll(fs, *out, buffer.data(), static_cast<std::size_t>(n),
                      "snapshot object copy write made no progress");
    }
    // A local staged copy is read by its install only and removed after it, so it is not synced.
    if (MurreIsRemoteObjectStorePath(destination)) fs.FileSync(*out);
    out->Close();
}

// The quoted paths after " FROM '" point at the staged copies of the packaged files.
std::string RewriteLoadSql(FileSystem& fs, const std::string& staging, const std::string& text,
                           const std::vector<std::string>& files, std::size_t& replaced) {
    // The paths in load.sql may name the directory the export was written to, which need not be
    // where the artifact lies now. With t.parquet staged, "COPY t FROM '/old/t.parquet'" becomes
    // "COPY t FROM '<staging>/t.parquet'" and `replaced` is 1.
    std::string out;
    std::size_t position = 0;
    replaced = 0;
    while (true) {
        const auto from = text.find(" FROM '", position);
        if (from == std::string::npos) break;
        // The pattern has seven characters and the quote is its last, so `open` is the index of
        // the quote itself. In "x FROM 'a'" `from` is 1, `open` is 7 and reading starts at 8.
        const auto open = from + 6;
        std::string path;
        std::size_t cursor = open + 1;
        bool closed = false;
        while (cursor < text.size()) {
            if (text[cursor] == '\'') {
                // A doubled quote inside a literal stands for one quote and does not end it:
                // 'it''s' is read as it's.
                if (cursor + 1 < text.size() && text[cursor + 1] == '\'') {
                    path += '\'';
                    cursor += 2;
                    continue;
                }
                closed = true;
                break;
            }
            path += text[cursor++];
        }
        // With no closing quote, `position` has not moved, so the append after the loop copies
        // this stretch unchanged.
        if (!closed) break;
        // Stops before the opening quote, and `position` later skips the closing one, because the
        // new literal brings its own quotes.
        out.append(text, position, open - position);
        for (auto& name : files) {
            if (!IsDataFile(name)) continue;
            const auto ends = [&](const std::string& suffix) {
                return path.size() >= suffix.size() &&
                       path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
            };
            // The name must be the whole path or follow a separator, so b.parquet does not match
            // "/x/ab.parquet". Both kinds of slash are accepted.
            if (path == name || ends("/" + name) || ends("\\" + name)) {
                path = fs.JoinPath(staging, name);
                replaced++;
                break;
            }
        }
        // A path that matches no staged file is written back with its value unchanged and is not
        // counted.
        out += MurreSqlStringLiteral(path);
        position = cursor + 1;
    }
    out.append(text, position, std::string::npos);
    return out;
}

std::string ReadBounded(FileSystem& fs, const std::string& path, const char* what) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    // The size is checked before the content is read, so an oversized script is refused without
    // being loaded into memory.
    if (fs.GetFileSize(*handle) > static_cast<int64_t>(kMurreSnapshotSqlFileLimit)) {
        throw IOException("DuckDB snapshot %s exceeds 64 MiB", what);
    }
    handle.reset();
    return MurreReadSnapshotObject(fs, path);
}

// Counts of rows outside the group in its metadata tables: a snapshot may bring only its own.
// One statement counts every table there is (a missing table counts 0). Its counts are the rows of
// a UNION ALL: as scalar subqueries of one SELECT they would be a cross product that the join
// order optimizer enumerates at great cost.
std::vector<std::uint64_t> ForeignRowCounts(Connection& connection, const std::string& group_id) {
    // Counts are indexed by position in kOwnedTables, so two results can be compared slot by slot.
    std::vector<std::uint64_t> counts(std::size(kOwnedTables), 0);
    std::string sql;
    vector<Value> values;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < std::size(kOwnedTables); i++) {
        auto& table = kOwnedTables[i];
        if (!MurreSnapshotInternalTableExists(connection, table.name)) continue;
        // The counter is tested before it is raised, so the separator precedes each SELECT but the
        // first, even when earlier tables were skipped.
        if (counted++) sql += " UNION ALL ";
        // coalesce turns a NULL condition into false, so a row whose group id is NULL counts as
        // foreign. With a plain NOT the condition would stay NULL and the row would go uncounted.
        sql += "SELECT " + std::to_string(i) + "::UBIGINT, count(*)::UBIGINT FROM murre_internal." + table.name +
               " WHERE NOT coalesce(" + table.predicate + ", false)";
        // Values are added in the order of the SELECTs, which is the order of the placeholders in
        // the joined statement.
        for (auto& value : GroupValues(table.predicate, group_id)) values.push_back(value);
    }
    if (counted == 0) return counts;
    auto result = MurreRunSnapshotQuery(connection, sql, std::vector<Value>(values.begin(), values.end()));
    if (!result || result->HasError()) {
        throw IOException("DuckDB group snapshot foreign row check failed: %s",
                          result ? result->GetError() : std::string("no result"));
    }
    std::size_t rows = 0;
    while (auto chunk = result->Fetch()) {
        if (chunk->size() == 0) break;
        for (idx_t r = 0; r < chunk->size(); r++) {
            // The table number travels with its count, since the rows of a UNION ALL without ORDER
            // BY have no promised order.
            const auto table = chunk->GetValue(0, r).GetValue<uint64_t>();
            const auto value = chunk->GetValue(1, r);
            if (table >= counts.size()) throw IOException("DuckDB group snapshot foreign row check returned no row");
            counts[table] = value.IsNull() ? 0 : value.GetValue<uint64_t>();
            rows++;
        }
    }
    // Each counted table must send back one row; otherwise its slot would keep the initial 0 and
    // pass for a real count.
    if (rows != counted) throw IOException("DuckDB group snapshot foreign row check returned no row");
    return counts;
}

// Compares two counts taken in the same transaction. If raft_applied_state held 4 foreign rows
// before the load and holds 5 after it, the artifact brought one in and the install fails.
void RequireNoForeignRows(Connection& connection, const std::string& group_id,
                          const std::vector<std::uint64_t>& before) {
    auto after = ForeignRowCounts(connection, group_id);
    for (std::size_t i = 0; i < after.size(); i++) {
        if (after[i] != before[i]) {
            throw IOException("DuckDB group snapshot artifact holds rows of another group in murre_internal.%s",
                              kOwnedTables[i].name);
        }
    }
}

// Every scope schema the artifact wrote must belong to one of the group's identities.
void RequireCoveredScopes(const std::string& group_id, const MurreSnapshotSqlPlan& plan,
                          const std::vector<MurreSnapshotIdentity>& identities) {
    for (auto& schema : plan.scope_schemas) {
        bool covered = false;
        for (auto& identity : identities) {
            // rfind with position 0 can only match at the start, so this asks whether the schema
            // name begins with the identity's prefix.
            if (schema.rfind(MurreSnapshotScopeSchemaPrefix(identity.catalog_id, identity.tenant_id), 0) == 0) {
                covered = true;
            }
        }
        if (!covered) {
            throw IOException("DuckDB group snapshot artifact schema %s belongs to no identity of group %s", schema,
                              group_id);
        }
    }
}

void RequireCoveredScopes(Connection& connection, const std::string& group_id, const MurreSnapshotSqlPlan& plan) {
    // Without scope schemas there is nothing to cover and the lookup is skipped. With some, a
    // group that has no identities is not caught by the lookup but fails in the overload above.
    if (plan.scope_schemas.empty()) return;
    RequireCoveredScopes(group_id, plan, MurreLookupGroupSnapshotIdentity(connection, group_id, false));
}

// Reads the staged scripts and has them checked into a plan. It belongs after the staging
// constructor: the data files are listed by their full staged paths, which is the form the
// rewritten load.sql uses.
MurreSnapshotSqlPlan CheckStagedSql(FileSystem& fs, const std::string& staging, const MurreSnapshotManifest& manifest) {
    const auto schema_path = fs.JoinPath(staging, "schema.sql");
    const auto load_path = fs.JoinPath(staging, "load.sql");
    if (!fs.FileExists(schema_path) || !fs.FileExists(load_path)) {
        throw IOException("DuckDB group snapshot install artifact is missing schema.sql or load.sql");
    }
    std::set<std::string> data_files;
    for (auto& name : SortedFiles(fs, staging)) {
        if (IsDataFile(name)) data_files.insert(fs.JoinPath(staging, name));
    }
    // A group artifact can hold the schemas of several identities, so no single prefix is given
    // for it; a single-identity artifact is checked with its own.
    const auto prefix = MurreIsGroupSnapshotScope(manifest.catalog_id, manifest.tenant_id)
                            ? std::string()
                            : MurreSnapshotScopeSchemaPrefix(manifest.catalog_id, manifest.tenant_id);
    return MurreCheckSnapshotSql(ReadBounded(fs, schema_path, "schema.sql"), ReadBounded(fs, load_path, "load.sql"),
                                 prefix, data_files);
}

// Called while another exception is being handled, so a failing ROLLBACK must not replace the
// error the caller should see.
void Rollback(Connection& connection) {
    try {
        connection.Query("ROLLBACK");
    } catch (...) {
    }
}

constexpr const char* kSqlGroupMap = "__murre_sql_group_map";

// Whether a relation of the map's name is in any schema of the current database.
bool SqlGroupMapExists(Connection& connection) {
    // Counts through the catalog first; when that helper returns false, the answer comes from
    // information_schema instead.
    const char* failure = "DuckDB group snapshot SQL-group-map lookup failed: %s";
    std::uint64_t found = 0;
    if (MurreSnapshotCountCatalogRelations(
            connection, [](const std::string&, CatalogEntry& entry) { return entry.name == kSqlGroupMap; }, found,
            failure)) {
        return found != 0;
    }
    return MurreQueryScalarUBigint(connection,
                                   "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_catalog = "
                                   "system.main.current_database() AND table_name = '__murre_sql_group_map'",
                                   "DuckDB group snapshot SQL-group-map lookup") != 0;
}

// Whether a map of that name has an owner_group_id column. Tables are read from the catalog; a
// view of that name (whose listed columns may be aliases) goes through information_schema.
bool SqlGroupMapHasOwnerColumn(Connection& connection) {
    const char* failure = "DuckDB group snapshot SQL-group-map owner lookup failed: %s";
    bool view = false;
    std::uint64_t owners = 0;
    const bool counted = MurreSnapshotCountCatalogRelations(
        connection,
        [&](const std::string&, CatalogEntry& entry) {
            if (entry.name != kSqlGroupMap) return false;
            if (entry.type != CatalogType::TABLE_ENTRY) {
                view = true;
                return false;
            }
            for (auto& column : entry.Cast<TableCatalogEntry>().GetColumns().Logical()) {
                if (column.Name() == "owner_group_id") return true;
            }
            return false;
        },
        owners, failure);
    // The catalog's answer stands if it found an owner column or met no view. With a view of that
    // name and no owner column found, the SQL query below decides.
    if (counted && (owners != 0 || !view)) return owners != 0;
    return MurreQueryScalarUBigint(connection,
                                   "SELECT count(*)::UBIGINT FROM information_schema.columns WHERE "
                                   "table_catalog = system.main.current_database() AND table_name = "
                                   "'__murre_sql_group_map' AND column_name = 'owner_group_id'",
                                   "DuckDB group snapshot SQL-group-map owner lookup") != 0;
}

// Replaces a group's data inside the caller's transaction: remove what the group has, then run the
// artifact's schema and load statements. It neither begins nor commits, so on an exception the
// caller's rollback restores the old content.
void MergePlan(Connection& connection, const std::string& group_id, const MurreSnapshotSqlPlan& plan) {
    MurreEnsureReplicatedInternalTables(connection);
    // Neither this index nor the next is rebuilt in this function;
    // MurreInstallDuckDBSnapshotArtifacts creates both again after its commit.
    MurreExecuteOrThrow(connection, "DROP INDEX IF EXISTS murre_internal.murre_dedup_watermark_identity_v2_idx",
                        "DuckDB group snapshot dedup index drop");
    MurreExecuteOrThrow(connection, "DROP INDEX IF EXISTS murre_internal.murre_durable_request_ledger_lookup_idx",
                        "DuckDB group snapshot request-ledger index drop");
    // Read before the deletes below, which remove the very rows that tell which schemas are the
    // group's. An empty list is fine here, since the target may not have held the group yet. The
    // sharing check has to pass before any schema is dropped.
    auto identities = MurreLookupGroupSnapshotIdentity(connection, group_id, false);
    MurreRequireUnsharedGroupSnapshotIdentities(connection, group_id, identities);
    std::vector<std::string> schemas;
    for (auto& identity : identities) {
        for (auto& row : MurreQuerySnapshotTextRows(
                 connection,
                 "SELECT schema_name FROM system.main.duckdb_schemas() WHERE database_name = "
                 "system.main.current_database() AND "
                 "starts_with(schema_name, ?) ORDER BY schema_name",
                 "DuckDB group snapshot schema lookup", 1,
                 {Value(MurreSnapshotScopeSchemaPrefix(identity.catalog_id, identity.tenant_id))})) {
            schemas.push_back(row[0]);
        }
    }
    // One schema can match the prefixes of two identities; it is listed and dropped once.
    std::sort(schemas.begin(), schemas.end());
    schemas.erase(std::unique(schemas.begin(), schemas.end()), schemas.end());
    for (auto& schema : schemas) {
        MurreExecuteOrThrow(connection, "DROP SCHEMA IF EXISTS " + MurreQuoteSqlIdentifier(schema) + " CASCADE",
                            "DuckDB group snapshot existing schema removal");
    }
    for (auto& table : kOwnedTables) {
        if (!MurreSnapshotInternalTableExists(connection, table.name)) continue;
        auto result = MurreRunSnapshotQuery(
            connection, std::string("DELETE FROM murre_internal.") + table.name + " WHERE " + table.predicate,
            GroupValues(table.predicate, group_id));
        if (!result || result->HasError()) {
            throw IOException("DuckDB group snapshot scoped metadata removal failed: %s",
                              result ? result->GetError() : std::string("no result"));
        }
    }
    if (SqlGroupMapExists(connection)) {
        // A map with an owner column is cleared by owner, one without it by group_name.
        const bool owner = SqlGroupMapHasOwnerColumn(connection);
        auto result = connection.Query(owner ? "DELETE FROM __murre_sql_group_map WHERE owner_group_id = $1"
                                             : "DELETE FROM __murre_sql_group_map WHERE group_name = $1",
                                       group_id);
        if (!result || result->HasError()) {
            throw IOException("DuckDB group snapshot SQL-group-map removal failed: %s",
                              result ? result->GetError() : std::string("no result"));
        }
    }
    // Taken after the group's old rows are gone and before the load, so that a difference found at
    // the end can come only from the artifact's statements.
    const auto before = ForeignRowCounts(connection, group_id);
    // The internal tables and the map keep the DDL this build ensures.
    for (auto& statement : plan.schema) {
        if (statement.internal || (statement.schema == "murre_internal" && statement.is_schema)) continue;
        MurreExecuteOrThrow(connection, statement.text, "DuckDB group snapshot schema merge");
    }
    std::size_t copied = 0;
    for (auto& statement : plan.load) {
        MurreExecuteOrThrow(connection, statement.text, "DuckDB group snapshot data merge");
        copied++;
    }
    if (copied == 0) throw IOException("DuckDB group snapshot install artifact copied no tables");
    RequireNoForeignRows(connection, group_id, before);
}

// Ignores whether a row was found: if nothing is written to `index`, the result is 0.
std::uint64_t ReadAppliedIndex(Connection& connection, const std::string& group_id) {
    std::uint64_t index = 0;
    MurreTryReadReplicatedAppliedIndex(connection, group_id, index);
    return index;
}

}  // namespace

// Copies, verifies and then rewrites, in that order. Rewriting changes the bytes of load.sql, so
// the checksum has to be compared while the copy still equals the artifact.
MurreSnapshotInstallStaging::MurreSnapshotInstallStaging(FileSystem& fs, const std::string& artifact_dir,
                                                         const MurreSnapshotManifest& manifest)
    : fs_(fs) {
    // The name extends the artifact's own, so /a/s1 gives /a/s1.installing.<hash>.<uuid> beside
    // it. Being in the same parent directory usually lets the copy use hard links.
    const auto base = artifact_dir + ".installing." + std::to_string(qm::fnv1a64(manifest.artifact_checksum)) + ".";
    for (int attempt = 0; attempt < 16 && path_.empty(); attempt++) {
        auto candidate = base + UUID::ToString(UUID::GenerateRandomUUID());
        if (!fs.DirectoryExists(candidate) && !fs.FileExists(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw IOException("DuckDB snapshot install could not allocate a unique staging directory");
    // If a constructor throws, the object's destructor does not run, so the catch block has to
    // remove the half-filled directory itself.
    try {
        fs.CreateDirectory(path_);
        for (auto& name : SortedFiles(fs, artifact_dir)) {
            const auto source = fs.JoinPath(artifact_dir, name);
            const auto destination = fs.JoinPath(path_, name);
            // A file already in place is accepted only if its content equals the source.
            if (fs.FileExists(destination)) {
                if (MurreReadSnapshotObject(fs, source) != MurreReadSnapshotObject(fs, destination)) {
                    throw IOException("snapshot object key already exists with different content");
                }
                continue;
            }
            CopyFile(fs, source, destination);
        }
        auto verified = MurreVerifySnapshotManifest(fs, path_, manifest.group_id, manifest.catalog_id,
                                                    manifest.tenant_id, manifest.last_included_index);
        // Compares the copy with the manifest read before copying. An artifact replaced in between
        // could be consistent in itself and still fail here.
        if (verified.artifact_checksum != manifest.artifact_checksum) {
            throw IOException("DuckDB snapshot install staging copy checksum mismatch");
        }
        const auto load_path = fs.JoinPath(path_, "load.sql");
        if (!fs.FileExists(load_path)) throw IOException("DuckDB snapshot load.sql is missing");
        const auto files = SortedFiles(fs, path_);
        const auto text = ReadBounded(fs, load_path, "load.sql");
        std::size_t replaced = 0;
        const auto rewritten = RewriteLoadSql(fs, path_, text, files, replaced);
        // With no path replaced, the load statements name none of the copied files, and running
        // them would read from somewhere else or fail.
        if (replaced == 0) throw IOException("DuckDB snapshot load.sql did not reference any packaged data files");
        if (rewritten != text) MurreWriteSnapshotScratchFile(fs, load_path, rewritten);
    } catch (...) {
        RemoveTree(fs, path_);
        throw;
    }
}

// Runs on return and on exception alike, once the install no longer needs the files.
MurreSnapshotInstallStaging::~MurreSnapshotInstallStaging() {
    RemoveTree(fs_, path_);
}

// Expects a directory whose load.sql already points at its own files. It does not begin or commit
// a transaction and does not move the applied index; both are left to the caller.
void MurreMergeGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& staged_dir,
                             const std::string& group_id, const MurreSnapshotManifest& manifest) {
    const auto plan = CheckStagedSql(fs, staged_dir, manifest);
    if (plan.load.empty()) throw IOException("DuckDB group snapshot install artifact has no load statements");
    MergePlan(connection, group_id, plan);
}

void MurreMergeGroupSnapshotArtifact(Connection& connection, FileSystem& fs, const std::string& staged_dir,
                                     const std::string& group_id, const MurreSnapshotManifest& manifest) {
    MurreMergeGroupSnapshot(connection, fs, staged_dir, group_id, manifest);
}

void MurreAdvanceSnapshotAppliedIndex(Connection& connection, const std::string& group_id,
                                      const MurreSnapshotManifest& manifest) {
    const auto current = ReadAppliedIndex(connection, group_id);
    // The index may only move forward. With manifest index 100, an imported 90 is raised to 100,
    // an imported 100 is left alone and an imported 120 throws.
    if (manifest.last_included_index < current) {
        throw IOException("DuckDB snapshot install applied-index mismatch: imported %llu is ahead of manifest %llu",
                          current, manifest.last_included_index);
    }
    if (manifest.last_included_index == current) return;
    auto result =
        connection.Query("UPDATE murre_internal.raft_applied_state SET applied_index = $1 WHERE group_id = $2",
                         Value::UBIGINT(manifest.last_included_index), group_id);
    if (!result || result->HasError()) {
        throw IOException("DuckDB snapshot install applied-index advance failed: %s",
                          result ? result->GetError() : std::string("no result"));
    }
    // An UPDATE that matches no row still succeeds, so the value is read back: a group without a
    // row in raft_applied_state fails here instead of being reported as installed.
    const auto recorded = ReadAppliedIndex(connection, group_id);
    if (recorded != manifest.last_included_index) {
        throw IOException("DuckDB snapshot install applied-index advance mismatch: recorded %llu, manifest %llu",
                          recorded, manifest.last_included_index);
    }
}

// Takes the catalog mutex exclusively for the whole install. A caller that already holds it must
// say so, because a std::shared_mutex cannot be locked twice by one thread.
std::string MurreInstallDuckDBSnapshotArtifacts(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                const std::string& group_id, const std::string& catalog_id,
                                                const std::string& tenant_id, const std::string& catalog_alias,
                                                bool caller_holds_catalog_mutex) {
    if (artifact_dir.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty()) {
        throw InvalidInputException(
            "DuckDB snapshot install requires non-empty artifact_dir, group_id, catalog_id, and tenant_id");
    }
    // Declared before the lock so that it is destroyed after it: the shared pointer keeps the
    // mutex alive until the lock has let go.
    std::shared_ptr<std::shared_mutex> catalog_mutex;
    std::unique_lock<std::shared_mutex> exclusive;
    if (!caller_holds_catalog_mutex) {
        catalog_mutex = MurreDatabaseCatalogMutex(db);
        exclusive = std::unique_lock<std::shared_mutex>(*catalog_mutex);
    }
    Connection connection(db);
    ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
    if (!catalog_alias.empty()) {
        // USE first: bound under the scope, it would still resolve the default catalog it leaves.
        MurreExecuteOrThrow(connection, "USE " + MurreQuoteSqlIdentifier(catalog_alias),
                            "bind DuckDB snapshot install physical catalog");
        MurreInstallCatalogScopeGeneration(connection);
        ClientConfig::GetConfig(*connection.context).catalog_access_scope = CatalogAccessScope::Internal(catalog_alias);
    }
    MurreLoadPinnedParquetExtension(connection);
    // The staged copy is what gets installed, so its verification is the one that counts: the
    // source's manifest is read for its identity, the copy's checksum taken once.
    const auto manifest = MurreReadSnapshotManifest(fs, artifact_dir);
    // Refuses an artifact meant for another group, catalog or tenant before anything is copied.
    if (manifest.group_id != group_id || manifest.catalog_id != catalog_id || manifest.tenant_id != tenant_id) {
        throw IOException("DuckDB snapshot manifest target identity mismatch");
    }
    MurreSnapshotInstallStaging staging(fs, artifact_dir, manifest);
    // The scripts are checked before the target is changed, so a refused artifact leaves the
    // database as it was.
    const auto plan = CheckStagedSql(fs, staging.Path(), manifest);
    const bool fresh = MurreSnapshotTargetIsFresh(connection);
    std::uint64_t tables = 0;
    // Counts every relation in the current database, through the catalog if it can and otherwise
    // by SQL. The count matters only for a fresh target, so it is skipped for others and `tables`
    // stays 0.
    if (fresh && !MurreSnapshotCountCatalogRelations(
                     connection, [](const std::string&, CatalogEntry&) { return true; }, tables,
                     "snapshot reseed target table lookup failed: %s")) {
        auto result = connection.Query(
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_catalog = "
            "system.main.current_database()");
        if (!result || result->HasError()) {
            throw IOException("snapshot reseed target table lookup failed: %s",
                              result ? result->GetError() : std::string("no result"));
        }
        auto chunk = result->Fetch();
        if (chunk && chunk->size()) tables = chunk->GetValue(0, 0).GetValue<uint64_t>();
    }
    const bool group_scope = MurreIsGroupSnapshotScope(catalog_id, tenant_id);
    // IMPORT DATABASE runs the staged schema.sql and load.sql, whose CREATE statements could clash
    // with existing tables, so this path is kept for a target with none.
    if (fresh && tables == 0) {
        // One transaction: a failed import leaves no table behind.
        MurreExecuteOrThrow(connection, "BEGIN TRANSACTION", "DuckDB snapshot import begin");
        try {
            MurreExecuteOrThrow(connection, "IMPORT DATABASE " + MurreSqlStringLiteral(staging.Path()),
                                "DuckDB snapshot import");
            // The target had no tables, so the baseline is 0 everywhere and a single row of
            // another group makes the import fail.
            RequireNoForeignRows(connection, group_id, std::vector<std::uint64_t>(std::size(kOwnedTables), 0));
            RequireCoveredScopes(connection, group_id, plan);
            // Comes after the import, because the row it updates arrives with the artifact.
            MurreAdvanceSnapshotAppliedIndex(connection, group_id, manifest);
            MurreSnapshotCrashPoint("import-before-commit");
            MurreExecuteOrThrow(connection, "COMMIT", "DuckDB snapshot import commit");
        } catch (...) {
            Rollback(connection);
            throw;
        }
        return MurreFormatSnapshotObjectIdentity("ok", manifest);
    }
    // A target that is not fresh is accepted only for a group-scope artifact. A fresh target that
    // already has tables goes on to the merge for either scope.
    if (!fresh && !group_scope) throw IOException("DuckDB snapshot install target is not fresh");
    if (plan.load.empty()) throw IOException("DuckDB group snapshot install artifact has no load statements");
    MurreExecuteOrThrow(connection, "BEGIN TRANSACTION", "DuckDB group snapshot merge begin");
    try {
        MergePlan(connection, group_id, plan);
        // Now one identity is required, unlike in MergePlan: there the old content may be absent,
        // but after the load the group must have rows that name its scopes.
        auto identities = MurreLookupGroupSnapshotIdentity(connection, group_id, true);
        // Checked again because the artifact may bring identities the old content did not have,
        // and one of them could belong to another group here.
        MurreRequireUnsharedGroupSnapshotIdentities(connection, group_id, identities);
        RequireCoveredScopes(group_id, plan, identities);
        MurreAdvanceSnapshotAppliedIndex(connection, group_id, manifest);
        MurreSnapshotCrashPoint("merge-before-commit");
        MurreExecuteOrThrow(connection, "COMMIT", "DuckDB group snapshot merge commit");
    } catch (...) {
        Rollback(connection);
        throw;
    }
    // From here the merge is committed, so an error in the index statements below reaches the
    // caller but does not undo it.
    MurreSnapshotCrashPoint("merge-after-commit");
    // Recreates what MergePlan dropped; IF NOT EXISTS makes this harmless when the index is
    // already there.
    MurreExecuteOrThrow(connection,
                        "CREATE INDEX IF NOT EXISTS murre_dedup_watermark_identity_v2_idx ON "
                        "murre_internal.dedup_watermark(group_id, catalog_id, tenant_id, request_epoch, session_id)",
                        "DuckDB group snapshot dedup index rebuild");
    MurreExecuteOrThrow(connection,
                        "CREATE INDEX IF NOT EXISTS murre_durable_request_ledger_lookup_idx ON "
                        "murre_internal.result_cache(request_lookup_key)",
                        "DuckDB group snapshot request-ledger index rebuild");
    return MurreFormatSnapshotObjectIdentity("ok", manifest);
}

std::string MurreInstallDuckDBSnapshot(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                       const std::string& group_id, const std::string& catalog_id,
                                       const std::string& tenant_id) {
    // Without an alias the connection stays on its default catalog, and `false` makes the install
    // take the catalog mutex itself.
    return MurreInstallDuckDBSnapshotArtifacts(db, fs, artifact_dir, group_id, catalog_id, tenant_id, "", false);
}

}  // namespace duckdb
