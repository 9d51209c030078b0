/*
 * Tracks how the uploads of snapshot objects went, per group, catalog and tenant, first in a
 * process-wide map and then as rows of a local table. An upload attempt runs, its outcome is
 * folded into the map entry, and a copy of that entry is appended to the table. One mutex guards
 * the map and a second one serializes table writes; neither is held during the upload itself. The
 * map lock is released between recording and copying, so a persisted row shows the entry as it
 * stands at the copy, which may already include a concurrent attempt.
 */
#include "extensions/murre/snapshots/dr_status.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/appender.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

// The ordered map matters: the status reader merges these entries with the table's rows in one
// walk and needs both sorted by the same key.
struct StatusRegistry {
    std::mutex lock;
    std::map<std::string, MurreSnapshotDRStatusRecord> entries;
};

StatusRegistry& Registry() {
    static StatusRegistry registry;
    return registry;
}

// The caller must hold registry.lock for as long as it uses the returned reference. A new identity
// starts with zero counters; for a known one only the ids and the prefix are rewritten, so the
// entry shows the prefix of its latest attempt.
MurreSnapshotDRStatusRecord& Entry(StatusRegistry& registry, const std::string& prefix, const std::string& group_id,
                                   const std::string& catalog_id, const std::string& tenant_id) {
    auto& entry = registry.entries[MurreSnapshotDRStatusKey(group_id, catalog_id, tenant_id)];
    entry.group_id = group_id;
    entry.catalog_id = catalog_id;
    entry.tenant_id = tenant_id;
    entry.object_prefix = prefix;
    return entry;
}

// The column order is a contract with the appender in MurrePersistSnapshotDRStatus, which fills
// columns by position. There is no primary key, since an identity has several rows. An existing
// table is left as it is, so editing this text does not alter tables already created.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS murre_local.snapshot_dr_status(group_id VARCHAR, catalog_id VARCHAR, tenant_id "
    "VARCHAR, object_prefix VARCHAR, artifact_checksum VARCHAR, last_uploaded_index UBIGINT, last_uploaded_at_micros "
    "UBIGINT, attempts UBIGINT, failures UBIGINT, stale BOOLEAN, last_error VARCHAR, updated_at_micros UBIGINT)";

// Rows kept per identity: the newest is the status; a few before it show how it came about.
constexpr std::uint64_t kRowsKeptPerIdentity = 16;

}  // namespace

// Wall-clock time since the epoch, so values stay comparable across restarts but can step back
// when the system clock is adjusted.
std::uint64_t MurreSnapshotDRNowMicros() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The newline keeps the parts apart: groups "a" and "ab" with catalogs "bc" and "c" would give the
// same text if simply joined. This holds as long as the ids contain no newline.
std::string MurreSnapshotDRStatusKey(const std::string& group_id, const std::string& catalog_id,
                                     const std::string& tenant_id) {
    return group_id + "\n" + catalog_id + "\n" + tenant_id;
}

void MurreRecordSnapshotDRFailure(const std::string& object_prefix, const std::string& group_id,
                                  const std::string& catalog_id, const std::string& tenant_id,
                                  const std::string& error) {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    auto& entry = Entry(registry, object_prefix, group_id, catalog_id, tenant_id);
    // The checksum, index and upload time stay untouched, so a stale entry still tells which
    // snapshot was uploaded last. With 3 attempts and 1 failure before, it now reads 4 and 2.
    entry.attempts++;
    entry.failures++;
    entry.stale = true;
    entry.last_error = MurreSingleLineErrorText(error);
}

void MurreRecordSnapshotDRSuccess(const std::string& object_prefix, const std::string& group_id,
                                  const std::string& catalog_id, const std::string& tenant_id,
                                  const std::string& artifact_checksum, std::uint64_t index) {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    auto& entry = Entry(registry, object_prefix, group_id, catalog_id, tenant_id);
    entry.artifact_checksum = artifact_checksum;
    entry.last_uploaded_index = index;
    entry.last_uploaded_at_micros = MurreSnapshotDRNowMicros();
    // The failures counter is not reset, so it is a running total; stale and last_error alone
    // describe the latest attempt.
    entry.attempts++;
    entry.stale = false;
    entry.last_error.clear();
}

MurreSnapshotDRStatusRecord MurreGetSnapshotDRStatusRecord(const std::string& group_id, const std::string& catalog_id,
                                                           const std::string& tenant_id) {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    auto it = registry.entries.find(MurreSnapshotDRStatusKey(group_id, catalog_id, tenant_id));
    if (it != registry.entries.end()) return it->second;
    MurreSnapshotDRStatusRecord record;
    record.group_id = group_id;
    record.catalog_id = catalog_id;
    record.tenant_id = tenant_id;
    return record;
}

// The rows live in the node's own database, in its node-local schema: no group export, install or
// digest carries them, and each node keeps only the newest rows of an identity.
void MurrePersistSnapshotDRStatus(DatabaseInstance& db, const MurreSnapshotDRStatusRecord& record) {
    // Uploads finish on threads of their own; one writer at a time keeps their prunes of the same
    // rows from conflicting.
    static std::mutex writer;
    std::lock_guard one_writer(writer);
    Connection connection(db);
    ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
    // Schema before table, because the table's creation fails without it. Both statements do
    // nothing when their object exists, so each persist can run them.
    MurreExecuteOrThrow(connection, "CREATE SCHEMA IF NOT EXISTS murre_local",
                        "DuckDB snapshot DR status schema creation");
    MurreExecuteOrThrow(connection, kCreateTable, "DuckDB snapshot DR status table creation");
    Appender appender(connection, "murre_local", "snapshot_dr_status");
    // Twelve values follow in the column order of kCreateTable; a new column has to be added in
    // both places at the same position.
    appender.BeginRow();
    appender.Append(Value(record.group_id));
    appender.Append(Value(record.catalog_id));
    appender.Append(Value(record.tenant_id));
    appender.Append(Value(record.object_prefix));
    appender.Append(Value(record.artifact_checksum));
    appender.Append(Value::UBIGINT(record.last_uploaded_index));
    appender.Append(Value::UBIGINT(record.last_uploaded_at_micros));
    appender.Append(Value::UBIGINT(record.attempts));
    appender.Append(Value::UBIGINT(record.failures));
    appender.Append(Value::BOOLEAN(record.stale));
    appender.Append(Value(record.last_error));
    // Stamped when the row is written, not taken from the record. Pruning and the reader order
    // rows by this column, so a failed attempt also yields a newest row although its last upload
    // time is old.
    appender.Append(Value::UBIGINT(MurreSnapshotDRNowMicros()));
    appender.EndRow();
    // Closing flushes the buffered row, so the DELETE below counts it among the newest.
    appender.Close();
    // The inner query takes the identity's 16 newest times, and rows strictly older than the
    // smallest of them go. With times 1 to 17 that minimum is 2 and only row 1 is deleted; with 5
    // rows the minimum is the oldest row and nothing is. Rows that tie with the minimum stay, so
    // slightly more than 16 can remain.
    auto pruned = connection.Query(
        "DELETE FROM murre_local.snapshot_dr_status WHERE group_id = $1 AND catalog_id = $2 AND tenant_id = $3 AND "
        "updated_at_micros < (SELECT min(updated_at_micros) FROM (SELECT updated_at_micros FROM "
        "murre_local.snapshot_dr_status WHERE group_id = $1 AND catalog_id = $2 AND tenant_id = $3 ORDER BY "
        "updated_at_micros DESC LIMIT $4))",
        record.group_id, record.catalog_id, record.tenant_id, Value::UBIGINT(kRowsKeptPerIdentity));
    if (!pruned || pruned->HasError()) {
        throw IOException("DuckDB snapshot DR status pruning failed: %s",
                          pruned ? pruned->GetError() : std::string("no result"));
    }
}

// Counters are not reloaded from the table afterwards: the next recorded attempt of an identity
// starts again at attempts = 1.
void MurreClearSnapshotDRStatusCache() {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.entries.clear();
}

std::vector<MurreSnapshotDRStatusRecord> MurreSnapshotDRStatusEntries() {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    std::vector<MurreSnapshotDRStatusRecord> records;
    records.reserve(registry.entries.size());
    for (auto& [key, record] : registry.entries) records.push_back(record);
    return records;
}

std::string MurreUploadSnapshotObjectsAndRecordDRStatus(DatabaseInstance& db, FileSystem& fs,
                                                        const std::string& artifact_dir,
                                                        const std::string& object_prefix, const std::string& group_id,
                                                        const std::string& catalog_id, const std::string& tenant_id,
                                                        const std::string& key, const std::string& durability_root) {
    // Only the status entry uses the durability root as its prefix; the manifest below is still
    // read from object_prefix.
    const auto& status_prefix = durability_root.empty() ? object_prefix : durability_root;
    std::string result;
    try {
        MurreUploadDuckDBSnapshotObjects(db, fs, artifact_dir, object_prefix, durability_root, group_id, catalog_id,
                                         tenant_id, key);
        // The manifest is read back from the object prefix after the upload, so the recorded index
        // and checksum are those found there. If this read throws, the attempt counts as failed.
        const auto manifest = MurreReadSnapshotObjectManifest(fs, object_prefix, group_id, catalog_id, tenant_id);
        MurreRecordSnapshotDRSuccess(status_prefix, group_id, catalog_id, tenant_id, manifest.artifact_checksum,
                                     manifest.last_included_index);
        // For index 42 and checksum "abc" this gives "ok,42,abc".
        result = "ok," + std::to_string(manifest.last_included_index) + "," + manifest.artifact_checksum;
    } catch (const std::exception& e) {
        const auto message = MurreSingleLineErrorText(ErrorData(e).RawMessage());
        MurreRecordSnapshotDRFailure(status_prefix, group_id, catalog_id, tenant_id, message);
        result = "dr_stale," + message;
    }
    // Outside the try on purpose of the contract: an exception here reaches the caller instead of
    // becoming a "dr_stale," result. It runs after both outcomes, so failures get a row too.
    MurrePersistSnapshotDRStatus(db, MurreGetSnapshotDRStatusRecord(group_id, catalog_id, tenant_id));
    return result;
}

std::string MurreUploadDuckDBSnapshotObjectsBestEffort(DatabaseInstance& db, FileSystem& fs,
                                                       const std::string& artifact_dir,
                                                       const std::string& object_prefix, const std::string& group_id,
                                                       const std::string& catalog_id, const std::string& tenant_id,
                                                       const std::string& key) {
    return MurreUploadSnapshotObjectsAndRecordDRStatus(db, fs, artifact_dir, object_prefix, group_id, catalog_id,
                                                       tenant_id, key, "");
}

}  // namespace duckdb
