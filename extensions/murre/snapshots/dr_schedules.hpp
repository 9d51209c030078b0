#pragma once
// Upload schedules: a worker thread per schedule uploads a group's snapshot to a fresh child
// of its prefix every interval (a fixed artifact directory, or a fresh export of the group and,
// multiplexed, of every other resident group), backs off while attempts fail and keeps only the
// newest uploads per group when retention is set. A process-wide registry holds at most 64.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "duckdb/common/shared_ptr.hpp"

namespace duckdb {

class DatabaseInstance;
class MurrePhysicalCatalogReadLease;

using MurreSnapshotDRGroupProvider = std::function<std::vector<std::string>()>;
using MurreSnapshotDRLeaseProvider = std::function<std::shared_ptr<MurrePhysicalCatalogReadLease>(const std::string&)>;

struct DuckDBSnapshotDRSchedule {
    DuckDBSnapshotDRSchedule() = default;
    DuckDBSnapshotDRSchedule(const DuckDBSnapshotDRSchedule&) = delete;
    DuckDBSnapshotDRSchedule& operator=(const DuckDBSnapshotDRSchedule&) = delete;
    // Requests a stop and joins the worker, or detaches it when the last reference goes on it.
    ~DuckDBSnapshotDRSchedule();

    std::string schedule_id;
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string artifact_dir;
    std::string snapshot_work_dir;
    std::string object_prefix;
    std::string encryption_key;
    std::string last_object_prefix;
    std::string last_result;
    std::string last_error;
    std::string retention_last_error;
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
    MurreSnapshotDRGroupProvider group_provider;
    MurreSnapshotDRLeaseProvider lease_provider;
    std::unordered_map<std::string, std::deque<std::string>> retained_prefixes;
    // Held, not borrowed: a database closed while the worker runs stays alive until it ends.
    duckdb::shared_ptr<DatabaseInstance> database;
    std::uint64_t interval_ms = 0;
    std::uint64_t retention_count = 0;
    bool export_ = false;
    std::uint64_t started_at_micros = 0;
    std::uint64_t last_attempt_at_micros = 0;
    std::uint64_t finished_at_micros = 0;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
    std::uint64_t consecutive_failures = 0;
    std::uint64_t next_delay_ms = 0;
    std::uint64_t retention_deleted = 0;
    std::uint64_t retention_failures = 0;
    std::uint64_t target_attempts = 0;
    std::uint64_t target_failures = 0;
    std::uint64_t active_targets = 0;
    std::vector<std::string> active_target_groups;
    std::uint64_t nonresident_targets_skipped = 0;
    std::atomic<bool> stop_requested{false};
    bool done = false;
    bool joined = false;
    std::thread worker;
};

// i after a success; i * 2^min(c, 6) after c failures in a row, at most 60000.
std::uint64_t MurreSnapshotDRScheduleDelayMs(std::uint64_t interval_ms, std::uint64_t consecutive_failures);

// "scheduled,<schedule id>". Reached through the entry points below, which fix its settings.
std::string MurreRegisterDuckDBSnapshotDRSchedule(
    DatabaseInstance& db, const std::string& artifact_dir, const std::string& snapshot_work_dir,
    const std::string& object_prefix, const std::string& group_id, const std::string& catalog_id,
    const std::string& tenant_id, const std::string& key, std::uint64_t interval_ms, bool export_,
    std::uint64_t retention_count, std::shared_ptr<MurrePhysicalCatalogReadLease> lease,
    MurreSnapshotDRGroupProvider group_provider, MurreSnapshotDRLeaseProvider lease_provider);

std::string MurreScheduleDuckDBSnapshotObjectUpload(DatabaseInstance& db, const std::string& artifact_dir,
                                                    const std::string& object_prefix, const std::string& group_id,
                                                    const std::string& catalog_id, const std::string& tenant_id,
                                                    const std::string& key, std::uint64_t interval_ms);
std::string MurreScheduleDuckDBSnapshotObjectExportUpload(DatabaseInstance& db, const std::string& snapshot_work_dir,
                                                          const std::string& object_prefix, const std::string& group_id,
                                                          const std::string& catalog_id, const std::string& tenant_id,
                                                          const std::string& key, std::uint64_t interval_ms);
std::string MurreScheduleDuckDBSnapshotObjectExportUpload(DatabaseInstance& db, const std::string& snapshot_work_dir,
                                                          const std::string& object_prefix, const std::string& group_id,
                                                          const std::string& catalog_id, const std::string& tenant_id,
                                                          const std::string& key, std::uint64_t interval_ms,
                                                          std::uint64_t retention_count,
                                                          std::shared_ptr<MurrePhysicalCatalogReadLease> lease);
std::string MurreScheduleDuckDBSnapshotObjectExportUpload(
    DatabaseInstance& db, const std::string& snapshot_work_dir, const std::string& object_prefix,
    const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id, const std::string& key,
    std::uint64_t interval_ms, std::uint64_t retention_count, std::shared_ptr<MurrePhysicalCatalogReadLease> lease,
    MurreSnapshotDRGroupProvider group_provider, MurreSnapshotDRLeaseProvider lease_provider);

// "not_found", "pending,<attempts>,<last result>", or "ready|stopped,<attempts>,<last result>".
std::string MurreWaitDuckDBSnapshotObjectUploadSchedule(const std::string& schedule_id, std::uint64_t attempts,
                                                        std::uint64_t timeout_ms);
// "not_found", "stopping,<attempts>,<last>" (still registered) or "stopped,<attempts>,<last>".
std::string MurreStopDuckDBSnapshotObjectUploadSchedule(const std::string& schedule_id, std::uint64_t timeout_ms);
// Waits until every worker of the database has ended: "stopped_all,<stopped>,0,<missing>,<last>".
std::string MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(DatabaseInstance& db, std::uint64_t timeout_ms);

// The prefix of another group under a multiplexed schedule's base prefix.
std::string MurreGroupScopedSnapshotObjectPrefix(const std::string& base_prefix, const std::string& base_group_id,
                                                 const std::string& base_catalog_id, const std::string& base_tenant_id,
                                                 const std::string& group_id);

// Everything stored under the prefix; a local link is removed as a link, never followed.
void RemoveSnapshotObjectPrefixRecursive(FileSystem& fs, const std::string& prefix);

std::vector<std::pair<std::string, std::string>> MurreSnapshotDRScheduleRows();

}  // namespace duckdb
