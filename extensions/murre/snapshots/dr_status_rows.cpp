// The DR status rows: persisted and in-memory status per identity, then the task and schedule
// counters; and the stop of a database's DR threads before it closes.
#include <map>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"

namespace duckdb {

namespace {

std::string Text(const Value& v) {
    return v.IsNull() ? std::string() : v.ToString();
}

std::uint64_t Number(const Value& v) {
    return v.IsNull() ? 0 : v.GetValue<uint64_t>();
}

void ReadPersisted(DatabaseInstance& db, const char* schema, std::map<std::string, MurreSnapshotDRStatusRecord>& out) {
    try {
        Connection connection(db);
        ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
        // A catalog look-up, where a query of the information schema would cost milliseconds.
        bool exists = false;
        connection.context->RunFunctionInTransaction([&] {
            exists =
                Catalog::GetEntry<TableCatalogEntry>(*connection.context, INVALID_CATALOG, schema, "snapshot_dr_status",
                                                     OnEntryNotFound::RETURN_NULL) != nullptr;
        });
        if (!exists) return;
        auto rows = connection.Query(
            "SELECT group_id, catalog_id, tenant_id, object_prefix, artifact_checksum, last_uploaded_index, "
            "last_uploaded_at_micros, attempts, failures, stale, last_error FROM " +
            std::string(schema) + ".snapshot_dr_status ORDER BY updated_at_micros");
        if (!rows || rows->HasError()) return;
        for (idx_t r = 0; r < rows->RowCount(); r++) {
            MurreSnapshotDRStatusRecord record;
            record.group_id = Text(rows->GetValue(0, r));
            record.catalog_id = Text(rows->GetValue(1, r));
            record.tenant_id = Text(rows->GetValue(2, r));
            record.object_prefix = Text(rows->GetValue(3, r));
            record.artifact_checksum = Text(rows->GetValue(4, r));
            record.last_uploaded_index = Number(rows->GetValue(5, r));
            record.last_uploaded_at_micros = Number(rows->GetValue(6, r));
            record.attempts = Number(rows->GetValue(7, r));
            record.failures = Number(rows->GetValue(8, r));
            record.stale = !rows->GetValue(9, r).IsNull() && rows->GetValue(9, r).GetValue<bool>();
            record.last_error = Text(rows->GetValue(10, r));
            out[MurreSnapshotDRStatusKey(record.group_id, record.catalog_id, record.tenant_id)] = std::move(record);
        }
    } catch (...) {
    }
}

// The newest persisted row per identity; a missing table or a failing query gives none. Rows an
// earlier build wrote into murre_internal are read first, so any newer node-local row wins.
void ReadPersisted(DatabaseInstance& db, std::map<std::string, MurreSnapshotDRStatusRecord>& out) {
    for (auto* schema : {"murre_internal", "murre_local"}) ReadPersisted(db, schema, out);
}

}  // namespace

void MurreAppendSnapshotDRStatusRows(const MurreSnapshotDRStatusRecord& r,
                                     std::vector<std::pair<std::string, std::string>>& rows) {
    const auto p = r.group_id + ":" + r.catalog_id + ":" + r.tenant_id + ":";
    rows.emplace_back(p + "group_id", r.group_id);
    rows.emplace_back(p + "catalog_id", r.catalog_id);
    rows.emplace_back(p + "tenant_id", r.tenant_id);
    rows.emplace_back(p + "object_prefix", r.object_prefix);
    rows.emplace_back(p + "dr_stale", r.stale ? "true" : "false");
    rows.emplace_back(p + "last_uploaded_index", std::to_string(r.last_uploaded_index));
    rows.emplace_back(p + "last_uploaded_at_micros", std::to_string(r.last_uploaded_at_micros));
    rows.emplace_back(p + "artifact_checksum", r.artifact_checksum);
    rows.emplace_back(p + "attempts", std::to_string(r.attempts));
    rows.emplace_back(p + "failures", std::to_string(r.failures));
    rows.emplace_back(p + "last_error", r.last_error);
}

MurreSnapshotDRStatusRecords MurreReadSnapshotDRStatusRecords(DatabaseInstance& db) {
    // Memory is the newer of the two (a persist may have failed after it changed): the table
    // fills only identities memory does not hold, and the read never changes the registry. Both
    // are in key order, so one walk over the two gives every identity in key order.
    std::map<std::string, MurreSnapshotDRStatusRecord> persisted;
    ReadPersisted(db, persisted);
    MurreSnapshotDRStatusRecords out;
    auto entries = MurreSnapshotDRStatusEntries();
    if (persisted.empty()) {
        out.identities = std::move(entries);
    } else {
        out.identities.reserve(persisted.size() + entries.size());
        auto from_table = persisted.begin();
        auto from_memory = entries.begin();
        std::string memory_key;
        auto key_of = [&] {
            if (from_memory == entries.end()) return;
            memory_key =
                MurreSnapshotDRStatusKey(from_memory->group_id, from_memory->catalog_id, from_memory->tenant_id);
        };
        key_of();
        while (from_table != persisted.end() || from_memory != entries.end()) {
            if (from_memory == entries.end() || (from_table != persisted.end() && from_table->first < memory_key)) {
                out.identities.push_back(std::move((from_table++)->second));
                continue;
            }
            if (from_table != persisted.end() && from_table->first == memory_key) ++from_table;
            out.identities.push_back(std::move(*from_memory++));
            key_of();
        }
    }
    if (out.identities.empty()) out.counters.emplace_back("dr_status", "empty");
    for (auto& row : MurreSnapshotDRAsyncTaskRows()) out.counters.push_back(std::move(row));
    for (auto& row : MurreSnapshotDRScheduleRows()) out.counters.push_back(std::move(row));
    return out;
}

std::vector<std::pair<std::string, std::string>> MurreSnapshotDRStatus(DatabaseInstance& db) {
    auto status = MurreReadSnapshotDRStatusRecords(db);
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(11 * status.identities.size() + status.counters.size());
    for (auto& record : status.identities) MurreAppendSnapshotDRStatusRows(record, rows);
    for (auto& row : status.counters) rows.push_back(std::move(row));
    return rows;
}

void MurreShutdownSnapshotDRForDatabase(DatabaseInstance& db) {
    MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(db, 0);
    MurreReapAllSnapshotObjectUploadsForDatabase(db);
}

}  // namespace duckdb
