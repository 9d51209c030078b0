#pragma once
// The durable reconcile pass: makes the node's catalog groups and SQL table groupings follow the
// base group's replicated registry and SQL group map. A revision kept beside them lets an
// unchanged pass stop after one aggregate; failures stay pending and are retried at most every
// 500 ms.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/catalog_group_residency.hpp"

namespace duckdb {

class Connection;
struct MurreDurableRuntimeReconcileMetrics;

struct MurreDurableReconcileRow {
    std::string catalog_group;
    MurreCatalogGroupResidencyState state;
};

struct MurreTableReconcileOutcome {
    bool rejected = false;
    std::string message;
};

// One bound connection on the base catalog for the read phase.
class MurreDurableReconcileReader {
   public:
    virtual ~MurreDurableReconcileReader() = default;
    virtual std::uint64_t Revision() = 0;
    virtual std::vector<MurreDurableReconcileRow> RegistryRows(const std::string& base_group_id) = 0;
    virtual std::vector<MurreSqlTableGrouping> Groupings() = 0;
};

// What a pass needs of the activation.
class MurreDurableReconcileHost {
   public:
    virtual ~MurreDurableReconcileHost() = default;
    // Empty: the node has no base group (or no database) and nothing is read.
    virtual std::string BaseGroupId() = 0;
    virtual bool LiveDmlRouting() = 0;
    virtual std::uint64_t SqlGroupPublicationRevision() = 0;
    virtual std::unique_ptr<MurreDurableReconcileReader> OpenReader(const std::string& base_group_id) = 0;
    virtual std::string CatalogGroupRaftId(const std::string& catalog_group) = 0;
    virtual bool IsLocalGroup(const std::string& raft_group_id) = 0;
    virtual std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& raft_group_id) = 0;
    virtual std::string Converge(const std::string& catalog_group, const MurreCatalogGroupResidencyState& state) = 0;
    virtual bool ReplaceAllGroupings(std::vector<MurreSqlTableGrouping> groupings, std::uint64_t revision) = 0;
    virtual MurreTableReconcileOutcome ReconcileTable(const MurreSqlTableGrouping& grouping) = 0;
    virtual void RequestReconcile() = 0;
};

class MurreDurableReconciler {
   public:
    static constexpr auto kRetrySpacing = std::chrono::milliseconds(500);

    void Pass(MurreDurableReconcileHost& host);
    MurreDurableRuntimeReconcileMetrics Metrics() const;
    // "dynamic_group_reconcile_quarantined,<key>,<failure>" while the key is pending, else "".
    std::string RefusalReason(const std::string& key) const;
    void SetPauseLimitForTesting(std::chrono::milliseconds limit) { pause_limit_ = limit; }

   private:
    struct Counts {
        std::uint64_t attempts = 0, failures = 0, successes = 0;
        std::map<std::string, std::string> pending;
        std::string last_group, last_error;
        void Fail(const std::string& key, const std::string& text);
    };
    void RecordReadFailure(const std::string& base, const std::string& text,
                           std::chrono::steady_clock::time_point start);
    void HoldAtPauseGate();

    mutable std::mutex mutex_;
    bool reconciled_once_ = false;
    std::uint64_t revision_ = 0;
    std::uint64_t passes_ = 0, attempts_ = 0, failures_ = 0, successes_ = 0;
    std::string last_group_, last_error_;
    std::map<std::string, std::string> pending_;
    std::chrono::steady_clock::time_point next_retry_{};
    std::chrono::milliseconds pause_limit_{15000};
};

class MurreMultiGroupRuntimeActivation;

// The SQL group registry's snapshot calls and the table reconcile a pass makes. Process-wide;
// an empty member is the default, which refuses with "<function> is not available in this build".
struct MurreSqlGroupSnapshotFunctions {
    std::function<std::uint64_t()> publication_revision;
    std::function<bool(std::vector<MurreSqlTableGrouping>, std::uint64_t)> replace_all_if_revision;
    std::function<MurreTableReconcileOutcome(MurreMultiGroupRuntimeActivation&, const MurreSqlTableGrouping&)>
        reconcile_table;
};
void MurreSetSqlGroupSnapshotFunctions(MurreSqlGroupSnapshotFunctions functions);
MurreSqlGroupSnapshotFunctions MurreSqlGroupSnapshotFunctionsInUse();

// "SELECT coalesce(sum(revision), 0)::UBIGINT FROM murre_internal.runtime_reconcile_revision".
std::uint64_t MurreReadRuntimeReconcileRevision(Connection& connection);
// The read phase's queries on a bound connection.
std::unique_ptr<MurreDurableReconcileReader> MurreSqlDurableReconcileReader(std::shared_ptr<void> keep_alive,
                                                                            std::unique_ptr<Connection> connection);

}  // namespace duckdb
