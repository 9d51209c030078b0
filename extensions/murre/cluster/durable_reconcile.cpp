/*
 * Brings a running activation in line with the catalog-group registry and SQL-group map stored in
 * its control catalog. A pass reads both through a reader, converges each group that is not yet as
 * its row asks, publishes the groupings, then reconciles tables if live routing is on. The stored
 * revision must be the same before and after the reads, and the publication revision guards the
 * publishing step, so neither torn nor outdated data is published. Failures stay in a pending map
 * that spaces out retries and supplies refusal reasons. The pass reaches the activation only
 * through a host interface, implemented at the end by a local class.
 */
#include "extensions/murre/cluster/durable_reconcile.hpp"

#include <thread>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {

namespace {

using Clock = std::chrono::steady_clock;

// States of the pause gate. The pass itself moves armed to paused, paused to timed out, and
// released to stale-dropped when its publication is refused; arming and releasing are left to
// whoever drives the gate.
constexpr std::uint8_t kGateArmed = 1, kGatePaused = 2, kGateReleased = 3, kGateStaleDropped = 4, kGateTimedOut = 5;

// Only a prefix at position 0 counts: "ok,done" succeeds, "not ok" fails and its text is kept as
// the error.
bool ReconcileOk(const std::string& text) {
    return text.rfind("ok", 0) == 0;
}

// All three conditions must hold, so a group that is only partly shut down is still converged. An
// unknown status counts as not released.
bool AlreadyReleased(const std::optional<MurreMultiRaftGroupStatus>& s) {
    return s && s->state != MurreMultiRaftGroupState::running && !s->resident && s->hibernated;
}

// A leader id of 1 or more is enough; it is not compared with this node's own id, so a follower
// with a known leader qualifies.
bool LedAndResident(const std::optional<MurreMultiRaftGroupStatus>& s) {
    return s && s->state == MurreMultiRaftGroupState::running && s->resident && s->leader_raft_id >= 1;
}

// Turns both a missing result and a query error into an exception that starts with `what`, so
// callers may use the result unchecked.
std::unique_ptr<MaterializedQueryResult> RunReconcileQuery(Connection& c, const std::string& sql, const char* what) {
    auto result = c.Query(sql);
    if (!result) throw InvalidInputException("%s: %s", what, "no result");
    if (result->HasError()) throw InvalidInputException("%s: %s", what, result->GetError());
    return result;
}

// Runs every read of a pass on one connection, so the revision checks and the rows come from the
// same catalog.
class SqlReader final : public MurreDurableReconcileReader {
   public:
    SqlReader(std::shared_ptr<void> keep_alive, std::unique_ptr<Connection> c)
        : keep_alive_(std::move(keep_alive)), c_(std::move(c)) {}
    std::uint64_t Revision() override { return MurreReadRuntimeReconcileRevision(*c_); }
    std::vector<MurreDurableReconcileRow> RegistryRows(const std::string& base) override {
        const char* what = "dynamic catalog-group registry read failed";
        // The owner id is bound as a parameter, so quotes in it cannot change the statement.
        auto statement = c_->Prepare(
            "SELECT catalog_group, desired_resident, residency_generation FROM murre_internal.catalog_group_registry "
            "WHERE owner_group_id = ? ORDER BY catalog_group");
        if (statement->HasError()) throw InvalidInputException("%s: %s", what, statement->GetError());
        vector<Value> values{Value(base)};
        auto result = statement->Execute(values, false);
        if (!result) throw InvalidInputException("%s: %s", what, "no result");
        if (result->HasError()) throw InvalidInputException("%s: %s", what, result->GetError());
        std::vector<MurreDurableReconcileRow> rows;
        while (auto chunk = result->Fetch()) {
            for (idx_t i = 0; i < chunk->size(); ++i) {
                const Value cg = chunk->GetValue(0, i), desired = chunk->GetValue(1, i),
                            generation = chunk->GetValue(2, i);
                // Without a catalog group there is nothing to converge or to file a failure under,
                // so the row is dropped.
                if (cg.IsNull()) continue;
                MurreDurableReconcileRow row;
                row.catalog_group = cg.ToString();
                // A row with a missing field is not a usable registration.
                if (!desired.IsNull() && !generation.IsNull())
                    row.state = {true, desired.GetValue<bool>(), generation.GetValue<uint64_t>()};
                rows.push_back(std::move(row));
            }
        }
        return rows;
    }
    std::vector<MurreSqlTableGrouping> Groupings() override {
        auto result =
            RunReconcileQuery(*c_,
                              "SELECT tenant_id, catalog_id, table_key, mode, group_name, shard_key, initial_groups, "
                              "shard_epoch, coalesce(commit_index, 0) FROM __murre_sql_group_map "
                              "ORDER BY tenant_id, catalog_id, table_key",
                              "SQL-group map reconcile read failed");
        std::vector<MurreSqlTableGrouping> out;
        // Nulls become an empty string or 0 here, because GetValue on a null would throw and fail
        // the whole read.
        auto text = [](const Value& v) { return v.IsNull() ? std::string() : v.ToString(); };
        auto number = [](const Value& v) { return v.IsNull() ? uint64_t(0) : v.GetValue<uint64_t>(); };
        while (auto chunk = result->Fetch()) {
            for (idx_t i = 0; i < chunk->size(); ++i) {
                MurreSqlTableGrouping g;
                g.tenant_id = text(chunk->GetValue(0, i));
                g.catalog_id = text(chunk->GetValue(1, i));
                g.table_key = text(chunk->GetValue(2, i));
                g.mode = static_cast<MurreSqlGroupMode>(static_cast<std::uint8_t>(number(chunk->GetValue(3, i))));
                g.group_name = text(chunk->GetValue(4, i));
                g.shard_key = text(chunk->GetValue(5, i));
                g.initial_groups = static_cast<std::uint32_t>(number(chunk->GetValue(6, i)));
                g.shard_epoch = number(chunk->GetValue(7, i));
                g.commit_index = number(chunk->GetValue(8, i));
                out.push_back(std::move(g));
            }
        }
        return out;
    }

   private:
    // Declared before the connection so that it is destroyed after it: members go in reverse
    // order, and the connection may still use the catalog this pointer holds.
    std::shared_ptr<void> keep_alive_;
    std::unique_ptr<Connection> c_;
};

// Guards g_snapshot_functions, which is shared by the whole process.
std::mutex g_snapshot_functions_mutex;
MurreSqlGroupSnapshotFunctions g_snapshot_functions;

MurreSqlGroupSnapshotFunctions DefaultSnapshotFunctions() {
    MurreSqlGroupSnapshotFunctions f;
    f.publication_revision = [] { return MurreMultiRaftSqlGroupRegistry::Instance().PublicationRevision(); };
    f.replace_all_if_revision = [](std::vector<MurreSqlTableGrouping> groupings, std::uint64_t revision) {
        return MurreMultiRaftSqlGroupRegistry::Instance().ReplaceAllIfRevision(std::move(groupings), revision);
    };
    f.reconcile_table = [](MurreMultiGroupRuntimeActivation& a, const MurreSqlTableGrouping& g) {
        const auto r = a.ReconcileTable(g);
        MurreTableReconcileOutcome outcome;
        // Only kind 3 counts as a rejection; with other kinds the message is copied, but Pass
        // ignores it.
        outcome.rejected = r.kind == 3;
        outcome.message = r.message;
        return outcome;
    };
    return f;
}

}  // namespace

// Replaces the whole set, so a member left empty goes back to its default.
void MurreSetSqlGroupSnapshotFunctions(MurreSqlGroupSnapshotFunctions functions) {
    std::lock_guard lock(g_snapshot_functions_mutex);
    g_snapshot_functions = std::move(functions);
}

// Merges member by member: if only reconcile_table was installed, the other two stay on the
// registry defaults. The caller gets a copy and can call it without holding the mutex.
MurreSqlGroupSnapshotFunctions MurreSqlGroupSnapshotFunctionsInUse() {
    MurreSqlGroupSnapshotFunctions f = DefaultSnapshotFunctions();
    std::lock_guard lock(g_snapshot_functions_mutex);
    if (g_snapshot_functions.publication_revision) f.publication_revision = g_snapshot_functions.publication_revision;
    if (g_snapshot_functions.replace_all_if_revision)
        f.replace_all_if_revision = g_snapshot_functions.replace_all_if_revision;
    if (g_snapshot_functions.reconcile_table) f.reconcile_table = g_snapshot_functions.reconcile_table;
    return f;
}

// Adds up the revisions of all rows, so 3 and 4 read as 7, and an empty table reads as 0. Pass
// compares only this sum, so a change is noticed only if it alters the total.
std::uint64_t MurreReadRuntimeReconcileRevision(Connection& connection) {
    auto result = RunReconcileQuery(
        connection, "SELECT coalesce(sum(revision), 0)::UBIGINT FROM murre_internal.runtime_reconcile_revision",
        "runtime reconcile revision read failed");
    auto chunk = result->Fetch();
    // An aggregate without GROUP BY yields exactly one row, so anything else means the read itself
    // went wrong.
    if (!chunk || chunk->size() != 1) throw InvalidInputException("runtime reconcile revision aggregate is missing");
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

std::unique_ptr<MurreDurableReconcileReader> MurreSqlDurableReconcileReader(std::shared_ptr<void> keep_alive,
                                                                            std::unique_ptr<Connection> connection) {
    return std::make_unique<SqlReader>(std::move(keep_alive), std::move(connection));
}

// A second failure under the same key raises the count again but overwrites the text, so
// `failures` can exceed the size of `pending`.
void MurreDurableReconciler::Counts::Fail(const std::string& key, const std::string& text) {
    ++failures;
    pending[key] = text;
    last_group = key;
    last_error = text;
}

// Files the failure under the base group and leaves other pending entries in place, since this
// pass learned nothing about them. Attempts are not raised because no group was converged. The
// entry goes away when a later pass completes and replaces the map.
void MurreDurableReconciler::RecordReadFailure(const std::string& base, const std::string& text,
                                               Clock::time_point start) {
    std::lock_guard lock(mutex_);
    ++passes_;
    ++failures_;
    last_group_ = base;
    last_error_ = text;
    pending_[base] = text;
    next_retry_ = start + kRetrySpacing;
}

// Holds a pass between its reads and its publication, so that a newer publication can be slipped
// in meanwhile. It does nothing unless the gate is armed, and the exchange lets only one pass
// claim it. After pause_limit_ the pass marks the gate timed out and carries on.
void MurreDurableReconciler::HoldAtPauseGate() {
    auto& gate = MurreSqlGroupReconcilePauseGate();
    std::uint8_t armed = kGateArmed;
    if (!gate.compare_exchange_strong(armed, kGatePaused, std::memory_order_acq_rel)) return;
    const auto until = Clock::now() + pause_limit_;
    while (gate.load(std::memory_order_acquire) != kGateReleased) {
        if (Clock::now() >= until) {
            gate.store(kGateTimedOut, std::memory_order_release);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One full reconcile. Early returns leave the published groupings as they were; only a pass that
// reaches the end replaces pending_ with its own failures.
void MurreDurableReconciler::Pass(MurreDurableReconcileHost& host) {
    const std::string base = host.BaseGroupId();
    if (base.empty()) return;
    const auto start = Clock::now();
    std::map<std::string, std::string> previous;
    {
        std::lock_guard lock(mutex_);
        // While something is pending, passes inside the retry window stop here, before a
        // connection is opened.
        if (!pending_.empty() && start < next_retry_) return;
        previous = pending_;
    }
    std::uint64_t publication = 0, r0 = 0;
    std::vector<MurreDurableReconcileRow> rows;
    std::vector<MurreSqlTableGrouping> groupings;
    try {
        // Taken before the reads on purpose. If another publication lands after this point,
        // ReplaceAllGroupings sees a different revision and refuses; taken later, older rows could
        // overwrite newer ones.
        publication = host.SqlGroupPublicationRevision();
        auto reader = host.OpenReader(base);
        r0 = reader->Revision();
        {
            std::lock_guard lock(mutex_);
            // Skips the work when nothing changed since the last clean pass. reconciled_once_
            // makes the first pass run whatever revision_ starts as, and an armed gate forces a
            // full pass even at an unchanged revision.
            if (reconciled_once_ && pending_.empty() && r0 == revision_ &&
                MurreSqlGroupReconcilePauseGate().load(std::memory_order_acquire) != kGateArmed)
                return;
        }
        rows = reader->RegistryRows(base);
        groupings = reader->Groupings();
        // The reads are separate statements, so a commit can fall between them. With r0 at 7 and a
        // change during the reads, this sees 8 and drops everything read.
        if (reader->Revision() != r0) {
            // What was read may be torn: read again soon.
            host.RequestReconcile();
            return;
        }
    } catch (const std::exception& e) {
        // Covers a control catalog that is not resident as well as failed queries, since
        // OpenReader throws inside this block.
        RecordReadFailure(base, ErrorData(e).RawMessage(), start);
        return;
    }

    Counts c;
    auto converge = [&](const std::string& key, const MurreDurableReconcileRow& row) {
        ++c.attempts;
        const std::string r = host.Converge(row.catalog_group, row.state);
        if (ReconcileOk(r))
            ++c.successes;
        else
            c.Fail(key, r);
    };
    // Releases come first, ahead of the loop that activates groups. Rows with generation 0 are
    // left out, as are groups not running here or already released.
    for (const auto& row : rows) {
        if (row.state.desired_resident || row.state.residency_generation == 0) continue;
        const std::string key = host.CatalogGroupRaftId(row.catalog_group);
        if (!host.IsLocalGroup(key) || AlreadyReleased(host.StatusForGroup(key))) continue;
        converge(key, row);
    }
    for (const auto& row : rows) {
        const std::string key = host.CatalogGroupRaftId(row.catalog_group);
        // A group that is not local is converged whatever its desired residency; the host decides
        // from the row's state what that means.
        if (!host.IsLocalGroup(key)) {
            // A group the node does not run yet: its failure never stops the pass.
            try {
                converge(key, row);
            } catch (const std::exception& e) {
                c.Fail(key, ErrorData(e).RawMessage());
            } catch (...) {
                c.Fail(key, "unknown local activation failure");
            }
            continue;
        }
        if (!row.state.desired_resident) continue;
        if (LedAndResident(host.StatusForGroup(key))) {
            // The group failed in an earlier pass and has recovered by itself. Counting one
            // attempt and one success records that, although nothing was converged now.
            if (previous.count(key)) ++c.attempts, ++c.successes;
            continue;
        }
        converge(key, row);
    }

    HoldAtPauseGate();
    const bool live = host.LiveDmlRouting();
    // False means another publication came after `publication` was read. The groupings are then
    // outdated, so the pass ends without recording its counts and asks for a new one.
    if (!host.ReplaceAllGroupings(groupings, publication)) {
        host.RequestReconcile();
        std::uint8_t released = kGateReleased;
        // Takes effect only if the gate was just released, which tells its driver that the held
        // pass was dropped as stale. Any other gate state is left alone.
        MurreSqlGroupReconcilePauseGate().compare_exchange_strong(released, kGateStaleDropped,
                                                                  std::memory_order_acq_rel);
        return;
    }
    if (live) {
        for (const auto& g : groupings) {
            // Tables in the default group have no group of their own to reconcile.
            if (g.mode == MurreSqlGroupMode::DEFAULT_GROUP) continue;
            const auto outcome = host.ReconcileTable(g);
            if (outcome.rejected)
                c.Fail("sql_group_map:" + g.tenant_id + ":" + g.catalog_id + ":" + g.table_key, outcome.message);
        }
    }

    std::lock_guard lock(mutex_);
    reconciled_once_ = true;
    ++passes_;
    attempts_ += c.attempts;
    failures_ += c.failures;
    successes_ += c.successes;
    if (c.failures) last_group_ = c.last_group, last_error_ = c.last_error;
    // Replaces rather than merges, so keys that did not fail this time are no longer refused by
    // RefusalReason.
    pending_ = std::move(c.pending);
    if (!pending_.empty()) {
        // Measured from the start of the pass, so a slow pass uses up part of its own retry
        // spacing.
        next_retry_ = start + kRetrySpacing;
    } else {
        // The revision advances only after a pass without failures. Until then the skip check
        // above cannot match, and the same revision is worked through again.
        revision_ = r0;
        next_retry_ = {};
    }
}

// Copies everything under one lock, so the numbers belong to the same moment.
MurreDurableRuntimeReconcileMetrics MurreDurableReconciler::Metrics() const {
    std::lock_guard lock(mutex_);
    MurreDurableRuntimeReconcileMetrics m;
    m.revision = revision_;
    m.passes = passes_;
    m.attempts = attempts_;
    m.failures = failures_;
    m.successes = successes_;
    m.pending = pending_.size();
    m.last_group = last_group_;
    m.last_error = last_error_;
    return m;
}

// Looks the key up in pending_ and returns an empty string when there is no refusal. A group "g1"
// that failed with "no quorum" gives "dynamic_group_reconcile_quarantined,g1,no quorum".
std::string MurreDurableReconciler::RefusalReason(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    return it == pending_.end() ? std::string() : "dynamic_group_reconcile_quarantined," + key + "," + it->second;
}

// The activation's side.

void MurreMultiGroupRuntimeActivation::ReconcileDurableRuntimeState() {
    // Adapts the activation to the host interface. Methods that read its fields hold a_.mutex_
    // only for that read, so the lock is not held during queries or convergence. The snapshot
    // functions are copied once, so a whole pass uses the same set even if others are installed
    // meanwhile.
    class Host final : public MurreDurableReconcileHost {
       public:
        explicit Host(MurreMultiGroupRuntimeActivation& a) : a_(a), f_(MurreSqlGroupSnapshotFunctionsInUse()) {}
        std::string BaseGroupId() override {
            std::lock_guard lock(a_.mutex_);
            // The first group record is the base group; with no records the empty id makes Pass
            // return at once.
            return a_.group_records_.empty() ? std::string() : a_.group_records_.front().raft_group_id;
        }
        bool LiveDmlRouting() override {
            std::lock_guard lock(a_.mutex_);
            return a_.live_routing_installed_;
        }
        std::uint64_t SqlGroupPublicationRevision() override { return f_.publication_revision(); }
        std::unique_ptr<MurreDurableReconcileReader> OpenReader(const std::string& base) override {
            std::shared_ptr<MurrePhysicalCatalogRegistry> catalogs;
            std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
            {
                // Copies the shared pointers under the lock; acquiring the lease and opening the
                // connection happen after it is released.
                std::lock_guard lock(a_.mutex_);
                catalogs = a_.physical_catalogs_;
                lease = a_.params_.control_catalog_lease;
            }
            if (catalogs) {
                // With a registry, its lease replaces the one from the parameters, and a base
                // group that is not resident is an error. Without one, the parameter lease may be
                // null, and the connection is then left unbound.
                lease = catalogs->AcquireReadCatalog(base);
                if (!lease) throw InvalidInputException("runtime reconcile control catalog is not resident");
            }
            auto connection = std::make_unique<Connection>(a_.db_);
            if (lease) lease->BindInternalConnection(*connection);
            // The reader keeps the lease for as long as its connection, so the catalog stays held
            // through all reads of the pass.
            return MurreSqlDurableReconcileReader(lease, std::move(connection));
        }
        std::string CatalogGroupRaftId(const std::string& cg) override { return a_.CatalogGroupRaftId(cg); }
        bool IsLocalGroup(const std::string& rid) override {
            std::lock_guard lock(a_.mutex_);
            return a_.groups_by_raft_id_.count(rid) != 0;
        }
        std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& rid) override {
            return a_.StatusForGroup(rid);
        }
        std::string Converge(const std::string& cg, const MurreCatalogGroupResidencyState& state) override {
            return a_.ConvergeCatalogGroupResidency(cg, state);
        }
        bool ReplaceAllGroupings(std::vector<MurreSqlTableGrouping> groupings, std::uint64_t revision) override {
            return f_.replace_all_if_revision(std::move(groupings), revision);
        }
        MurreTableReconcileOutcome ReconcileTable(const MurreSqlTableGrouping& grouping) override {
            return f_.reconcile_table(a_, grouping);
        }
        void RequestReconcile() override { a_.RequestDurableRuntimeReconciliation(); }

       private:
        MurreMultiGroupRuntimeActivation& a_;
        const MurreSqlGroupSnapshotFunctions f_;
    };
    Host host(*this);
    reconciler_->Pass(host);
}

MurreDurableRuntimeReconcileMetrics MurreMultiGroupRuntimeActivation::DurableRuntimeReconcileMetrics() const {
    return reconciler_->Metrics();
}

std::string MurreMultiGroupRuntimeActivation::DynamicGroupReconcileRefusalReason(const std::string& key) const {
    return reconciler_->RefusalReason(key);
}

}  // namespace duckdb
