/*
 * Runs SQL for shards through DuckDB connections, with common helpers first and two stores built
 * on them. An operation that runs caller SQL finds the shard, holds the lock that covers it, sends
 * each text through `RunOne` and, unless it is a plain query, updates the shard's metrics. The
 * attached store has one connection and one mutex for all shards, so it selects the shard's
 * database with USE before running caller SQL. The shared store guards its shard map with one
 * mutex and each shard's connection and record with another. `BeginTransaction` moves the held
 * lock into a handle, which keeps it until the handle is destroyed.
 */
#include "extensions/murre/apply/dml/physical_stores.hpp"

#include <chrono>

#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {
namespace {

// Starts the error texts of the attached store, as the next constant does for the shared store, so
// a message shows which of the two raised it.
constexpr const char* kAttachedPrefix = "multiraft apply target ";
constexpr const char* kSharedPrefix = "multiraft shared apply target ";

// Reads the steady clock, which never runs backwards, so the unsigned differences taken below
// cannot wrap. The value has no meaning as a time of day.
uint64_t StoreNowMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Doubles embedded quotes so that a name cannot end the identifier early: a"b becomes "a""b".
std::string StoreQuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Keeps the message twice: with prefix and label for people, and alone as `raw`. A failed ATTACH
// reads "multiraft apply target attach: " followed by DuckDB's text.
[[noreturn]] void ThrowStoreError(const std::string& prefix, const std::string& label, const ErrorData& error) {
    throw MurrePhysicalApplyError(prefix + label + ": " + error.Message(), error.Type(), error.Message());
}

// One statement exactly: a text holding more is refused before anything of it runs.
unique_ptr<MaterializedQueryResult> RunOne(Connection& connection, const std::string& sql, const std::string& prefix,
                                           const std::string& label) {
    vector<unique_ptr<SQLStatement>> statements;
    try {
        // Parse failures arrive here as exceptions, while execution failures come back inside the
        // result further down. Both leave as MurrePhysicalApplyError with DuckDB's error class, so
        // callers handle one type.
        statements = connection.ExtractStatements(sql);
    } catch (const std::exception& e) {
        ThrowStoreError(prefix, label, ErrorData(e));
    }
    // The count can also be zero: an empty text yields no statement and is refused just like
    // "SELECT 1; SELECT 2".
    if (statements.size() != 1) {
        throw MurrePhysicalApplyError(prefix + label + ": SQL text must hold exactly one statement",
                                      ExceptionType::PARSER, "SQL text must hold exactly one statement");
    }
    // Hands over the statement already parsed, so the text that was counted is the one that runs.
    auto result = connection.Query(std::move(statements[0]));
    if (!result) {
        throw MurrePhysicalApplyError(prefix + label + ": null query result", ExceptionType::INVALID,
                                      "null query result");
    }
    if (result->HasError()) ThrowStoreError(prefix, label, result->GetErrorObject());
    return result;
}

// Flattens a result into text, row by row, with columns in result order. The copy lets the rows
// outlive the DuckDB result and the lock under which it was read.
MurrePhysicalRows StoreRowsOf(MaterializedQueryResult& result) {
    MurrePhysicalRows rows;
    rows.reserve(result.RowCount());
    for (idx_t r = 0; r < result.RowCount(); r++) {
        std::vector<std::string> row;
        row.reserve(result.ColumnCount());
        for (idx_t c = 0; c < result.ColumnCount(); c++) {
            auto value = result.GetValue(c, r);
            // NULL becomes an empty string, so a caller that must tell NULL from '' has to select
            // that distinction itself, for instance with IS NULL as a column.
            row.push_back(value.IsNull() ? std::string() : value.ToString());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

MurrePhysicalRows QueryOn(Connection& connection, const std::string& sql, const std::string& prefix) {
    auto result = RunOne(connection, sql, prefix, "query");
    return StoreRowsOf(*result);
}

// Must run under the lock that guards the record, since the three fields are updated separately.
// Waits of 5, 12 and 3 microseconds leave count 3, total 20 and maximum 12.
void CountLockWait(MurrePhysicalApplyMetrics& record, uint64_t waited) {
    record.lock_wait_count++;
    record.lock_wait_total_micros += waited;
    record.lock_wait_max_micros = std::max(record.lock_wait_max_micros, waited);
}

// Reached only after the work succeeded, because a failed statement throws past the call. The
// averages therefore describe completed applies.
void CountApply(MurrePhysicalApplyMetrics& record, uint64_t took) {
    record.apply_count++;
    record.apply_total_micros += took;
    record.apply_max_micros = std::max(record.apply_max_micros, took);
}

// Used while another error is being raised or from a destructor, so it swallows exceptions and
// ignores an error held in the result; otherwise the first cause would be lost.
void RollbackQuietly(Connection& connection) {
    try {
        connection.Query("ROLLBACK");
    } catch (...) {
    }
}

// BEGIN, the statements, COMMIT; a failed statement or COMMIT rolls back and raises its own error.
void RunTransaction(Connection& connection, const std::vector<std::string>& statements, const std::string& prefix) {
    // BEGIN stays outside the try block: if it fails, this call has opened no transaction and has
    // nothing to roll back.
    RunOne(connection, "BEGIN TRANSACTION", prefix, "apply-transaction-begin");
    try {
        // Stops at the first failing statement. An empty list still runs BEGIN and COMMIT and
        // succeeds.
        for (auto& sql : statements) RunOne(connection, sql, prefix, "apply-transaction-statement");
        RunOne(connection, "COMMIT", prefix, "apply-transaction-commit");
    } catch (...) {
        RollbackQuietly(connection);
        throw;
    }
}

// Answers a metrics request for a shard that is not in the map: the id is filled in and the other
// fields keep their defaults, so asking is not an error.
MurrePhysicalApplyMetrics NotOpenRecord(const std::string& shard_id) {
    MurrePhysicalApplyMetrics record;
    record.shard_id = shard_id;
    return record;
}

// Finds the connection's current database without ever failing: an error, an empty result, NULL or
// an empty name all give the fallback.
std::string CurrentDatabaseOr(Connection& connection, const std::string& fallback) {
    try {
        auto result = connection.Query("SELECT system.main.current_database()");
        if (!result || result->HasError() || result->RowCount() == 0) return fallback;
        auto value = result->GetValue(0, 0);
        auto text = value.IsNull() ? std::string() : value.ToString();
        return text.empty() ? fallback : text;
    } catch (...) {
        return fallback;
    }
}

// The handle both stores hand out: the lock it holds is the store's (attached) or the shard's.
class StoreTransaction : public MurrePhysicalApplyTransaction {
   public:
    // Takes over a lock the caller already holds; `connection` and `record` are references into
    // state that the lock guards. The apply time starts here, before BEGIN.
    StoreTransaction(std::unique_lock<std::mutex> lock, Connection& connection, MurrePhysicalApplyMetrics& record,
                     std::string prefix, std::shared_ptr<void> keep)
        : keep_(std::move(keep)),
          lock_(std::move(lock)),
          connection_(connection),
          record_(record),
          prefix_(std::move(prefix)),
          started_(StoreNowMicros()) {
        // If BEGIN throws, the destructor does not run, but the members already built are
        // destroyed, which releases the lock. `active_` is set only afterwards, so it is true only
        // while a transaction was really started.
        RunOne(connection_, "BEGIN TRANSACTION", prefix_, "apply-transaction-begin");
        active_ = true;
    }
    ~StoreTransaction() override {
        // The body runs before the members are destroyed, so the rollback still happens under the
        // lock.
        if (active_) RollbackQuietly(connection_);
    }
    // A failing statement leaves the handle active; the caller must call `Rollback` or destroy the
    // handle to end the transaction.
    void Execute(const std::string& sql) override {
        Require();
        RunOne(connection_, sql, prefix_, "apply-transaction-statement");
    }
    MurrePhysicalRows Query(const std::string& sql) override {
        Require();
        auto result = RunOne(connection_, sql, prefix_, "query");
        return StoreRowsOf(*result);
    }
    void Commit() override {
        Require();
        // Cleared before COMMIT is tried, so the handle is finished whether or not it succeeds,
        // and the destructor does not roll back a second time.
        active_ = false;
        try {
            RunOne(connection_, "COMMIT", prefix_, "apply-transaction-commit");
        } catch (...) {
            RollbackQuietly(connection_);
            throw;
        }
        // Counts one apply for the whole transaction, however many statements it held, and
        // includes the time the caller spent between calls.
        CountApply(record_, StoreNowMicros() - started_);
    }
    // Does nothing once the transaction has ended, so it may follow `Commit` or be called twice.
    // The lock stays held until the handle is destroyed: calling the store for this shard from the
    // same thread before then would block on a mutex that is not recursive.
    void Rollback() override {
        if (!active_) return;
        active_ = false;
        RollbackQuietly(connection_);
    }

   private:
    // Without this check, a statement sent after the end would run outside the transaction and
    // commit on its own.
    void Require() {
        if (!active_) {
            throw MurrePhysicalApplyError(prefix_ + "apply-transaction: transaction has ended", ExceptionType::INVALID,
                                          "transaction has ended");
        }
    }
    // Declared before `lock_` because members are destroyed in reverse order: the mutex is
    // unlocked first, and only then may the state containing it be freed. It is null for the
    // attached store, whose mutex belongs to the store itself.
    std::shared_ptr<void> keep_;  // outlives the lock on the shard state it owns
    std::unique_lock<std::mutex> lock_;
    Connection& connection_;
    MurrePhysicalApplyMetrics& record_;
    std::string prefix_;
    uint64_t started_;
    bool active_ = false;
};

}  // namespace

// ---- attached store ---------------------------------------------------------------------------

MurreAttachedDbApplyTarget::MurreAttachedDbApplyTarget(DatabaseInstance& db)
    : connection_(std::make_unique<Connection>(db)) {
    // Remembered before any shard is selected, so there is a database to return to before a
    // DETACH.
    default_database_ = CurrentDatabaseOr(*connection_, "memory");
}

MurreAttachedDbApplyTarget::~MurreAttachedDbApplyTarget() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [id, record] : shards_) {
        try {
            // DuckDB refuses to detach the database a connection is using, so the default is
            // selected first. Errors inside the results are ignored, so one shard that fails to
            // detach does not keep the others attached.
            connection_->Query("USE " + StoreQuoteIdentifier(default_database_));
            connection_->Query("DETACH " + StoreQuoteIdentifier(record.alias));
        } catch (...) {
        }
    }
    shards_.clear();
}

// Derives a database name from the shard id: a readable part plus the hex of each byte. "a-1"
// gives mshard_a_1_612d31 and "a_1" gives mshard_a_1_615f31, so ids whose readable parts coincide
// stay distinct. The hex also separates ids that differ only in letter case, which DuckDB ignores
// in identifiers.
std::string MurreAttachedDbApplyTarget::AliasForShard(const std::string& shard_id) {
    static const char* digits = "0123456789abcdef";
    std::string alias = "mshard_";
    // The unsigned char keeps the argument of isalnum in its permitted range, and the 0x80 bound
    // keeps out bytes that some locales count as letters.
    for (unsigned char c : shard_id) alias += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '_';
    alias += "_";
    for (unsigned char c : shard_id) {
        alias += digits[c >> 4];
        alias += digits[c & 15];
    }
    return alias;
}

void MurreAttachedDbApplyTarget::ExecLocked(const std::string& sql, const std::string& label) {
    RunOne(*connection_, sql, kAttachedPrefix, label);
}

// The caller must hold `mutex_` and keep it while using the reference, because `CloseShard` erases
// the entry under the same mutex.
MurrePhysicalApplyMetrics& MurreAttachedDbApplyTarget::RequireOpenLocked(const std::string& shard_id,
                                                                         const std::string& label) {
    auto found = shards_.find(shard_id);
    if (found == shards_.end()) {
        throw MurrePhysicalApplyError(std::string(kAttachedPrefix) + label + ": shard '" + shard_id + "' is not open",
                                      ExceptionType::INVALID, "shard '" + shard_id + "' is not open");
    }
    return found->second;
}

void MurreAttachedDbApplyTarget::OpenShard(const std::string& shard_id, const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (shards_.count(shard_id)) {
        throw MurrePhysicalApplyError(std::string(kAttachedPrefix) + "open: shard '" + shard_id + "' already open",
                                      ExceptionType::INVALID, "already open");
    }
    auto alias = AliasForShard(shard_id);
    auto started = StoreNowMicros();
    // The shard enters the map only after ATTACH succeeds, so a failed open leaves no entry and
    // can be tried again.
    ExecLocked("ATTACH " + MurreSqlQuoteLiteral(path) + " AS " + StoreQuoteIdentifier(alias), "attach");
    MurrePhysicalApplyMetrics record;
    record.shard_id = shard_id;
    record.path = path;
    record.alias = alias;
    record.open = true;
    record.open_micros = StoreNowMicros() - started;
    record.fd_estimate = 2;
    shards_.emplace(shard_id, std::move(record));
}

void MurreAttachedDbApplyTarget::CloseShard(const std::string& shard_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& record = RequireOpenLocked(shard_id, "close");
    // The shard may still be the selected database from an earlier call, and DETACH would then be
    // refused. If either statement fails, the entry stays in the map and the shard still counts as
    // open.
    ExecLocked("USE " + StoreQuoteIdentifier(default_database_), "close-use-default");
    ExecLocked("DETACH " + StoreQuoteIdentifier(record.alias), "detach");
    shards_.erase(shard_id);
}

void MurreAttachedDbApplyTarget::Apply(const std::string& shard_id, const std::string& sql) {
    // Read before locking so that the wait for other shards' work, which uses the same mutex, can
    // be measured.
    auto before = StoreNowMicros();
    std::lock_guard<std::mutex> guard(mutex_);
    auto waited = StoreNowMicros() - before;
    auto& record = RequireOpenLocked(shard_id, "apply");
    // Follows the lookup because the counters live in the shard's record; a call for a shard that
    // is not open throws without being counted.
    CountLockWait(record, waited);
    // The selected database persists on the shared connection, so it still points at whichever
    // shard ran last. Selecting and running under one lock hold keeps another thread from
    // switching it in between.
    ExecLocked("USE " + StoreQuoteIdentifier(record.alias), "apply-use");
    auto started = StoreNowMicros();
    ExecLocked(sql, "apply");
    CountApply(record, StoreNowMicros() - started);
}

void MurreAttachedDbApplyTarget::ApplyTransaction(const std::string& shard_id,
                                                  const std::vector<std::string>& statements) {
    auto before = StoreNowMicros();
    std::lock_guard<std::mutex> guard(mutex_);
    auto waited = StoreNowMicros() - before;
    auto& record = RequireOpenLocked(shard_id, "apply-transaction");
    CountLockWait(record, waited);
    // Selected before BEGIN and outside the apply timing, so a failure here leaves no transaction
    // open.
    ExecLocked("USE " + StoreQuoteIdentifier(record.alias), "apply-transaction-use");
    auto started = StoreNowMicros();
    RunTransaction(*connection_, statements, kAttachedPrefix);
    CountApply(record, StoreNowMicros() - started);
}

// Selects the shard like an apply, but records neither lock wait nor apply time.
MurrePhysicalRows MurreAttachedDbApplyTarget::QueryRows(const std::string& shard_id, const std::string& sql) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& record = RequireOpenLocked(shard_id, "query");
    ExecLocked("USE " + StoreQuoteIdentifier(record.alias), "query-use");
    return QueryOn(*connection_, sql, kAttachedPrefix);
}

void MurreAttachedDbApplyTarget::Checkpoint(const std::string& shard_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& record = RequireOpenLocked(shard_id, "checkpoint");
    // Names the database explicitly, so no USE is needed and the selected shard stays as it was.
    ExecLocked("CHECKPOINT " + StoreQuoteIdentifier(record.alias), "checkpoint");
    record.checkpoint_count++;
}

MurrePhysicalApplyMetrics MurreAttachedDbApplyTarget::Metrics(const std::string& shard_id) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = shards_.find(shard_id);
    // Returns a copy, which stays valid after the lock is released and the shard closed.
    return found == shards_.end() ? NotOpenRecord(shard_id) : found->second;
}

std::vector<std::string> MurreAttachedDbApplyTarget::OpenShards() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> ids;
    // The map is ordered, so the ids come out sorted.
    for (auto& [id, record] : shards_) ids.push_back(id);
    return ids;
}

uint64_t MurreAttachedDbApplyTarget::NodeFdEstimate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t total = 0;
    // Each open shard adds its fixed estimate of 2, so three open shards give 6; no descriptors
    // are actually counted.
    for (auto& [id, record] : shards_) total += record.fd_estimate;
    return total;
}

std::unique_ptr<MurrePhysicalApplyTransaction> MurreAttachedDbApplyTarget::BeginTransaction(
    const std::string& shard_id) {
    auto before = StoreNowMicros();
    std::unique_lock<std::mutex> lock(mutex_);
    auto waited = StoreNowMicros() - before;
    auto& record = RequireOpenLocked(shard_id, "apply-transaction");
    CountLockWait(record, waited);
    ExecLocked("USE " + StoreQuoteIdentifier(record.alias), "apply-transaction-use");
    // The handle now owns the store-wide lock, so calls for every shard wait until it is
    // destroyed. The record reference stays valid because closing a shard needs that same lock.
    // The store itself must outlive the handle.
    return std::make_unique<StoreTransaction>(std::move(lock), *connection_, record, kAttachedPrefix, nullptr);
}

// ---- shared store -----------------------------------------------------------------------------

MurreSharedCatalogApplyTarget::MurreSharedCatalogApplyTarget(DatabaseInstance& db, const std::string& catalog_name)
    : db_(db), catalog_name_(catalog_name) {
    // An empty name means the database that a fresh connection starts in; the probe connection is
    // closed again at the end of this block.
    if (catalog_name_.empty()) {
        Connection probe(db_);
        catalog_name_ = CurrentDatabaseOr(probe, "memory");
    }
}

void MurreSharedCatalogApplyTarget::Exec(Connection& connection, const std::string& sql, const std::string& label) {
    RunOne(connection, sql, kSharedPrefix, label);
}

// Holds the map's mutex only for the lookup and returns shared ownership, so long work on one
// shard does not block others and the state outlives a concurrent `CloseShard`.
std::shared_ptr<MurreSharedCatalogApplyTarget::ShardState> MurreSharedCatalogApplyTarget::RequireOpen(
    const std::string& shard_id, const std::string& label) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = shards_.find(shard_id);
    if (found == shards_.end()) {
        throw MurrePhysicalApplyError(std::string(kSharedPrefix) + label + ": shard '" + shard_id + "' is not open",
                                      ExceptionType::INVALID, "shard '" + shard_id + "' is not open");
    }
    return found->second;
}

void MurreSharedCatalogApplyTarget::OpenShard(const std::string& shard_id, const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (shards_.count(shard_id)) {
        throw MurrePhysicalApplyError(std::string(kSharedPrefix) + "open: shard '" + shard_id + "' already open",
                                      ExceptionType::INVALID, "already open");
    }
    auto state = std::make_shared<ShardState>();
    state->record.shard_id = shard_id;
    // The path is only recorded here; no file is opened for it, since the tables live in the
    // shared catalog.
    state->record.path = path;
    state->record.alias = catalog_name_;
    state->record.open = true;
    state->connection = std::make_unique<Connection>(db_);
    // Selected once for the life of the connection, because each shard has its own. If it fails,
    // the state is dropped before it reaches the map.
    Exec(*state->connection, "USE " + StoreQuoteIdentifier(catalog_name_), "open-use");
    shards_.emplace(shard_id, std::move(state));
}

void MurreSharedCatalogApplyTarget::CloseShard(const std::string& shard_id) {
    std::shared_ptr<ShardState> state;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = shards_.find(shard_id);
        if (found == shards_.end()) {
            throw MurrePhysicalApplyError(std::string(kSharedPrefix) + "close: shard '" + shard_id + "' is not open",
                                          ExceptionType::INVALID, "shard '" + shard_id + "' is not open");
        }
        // The copy keeps the state alive after the erase. The map's mutex is released before
        // waiting for the shard's lock, so a long transaction on this shard does not stall lookups
        // of others.
        state = found->second;
        shards_.erase(found);
    }
    std::lock_guard<std::mutex> shard_guard(state->lock);
    state->record.open = false;
}

void MurreSharedCatalogApplyTarget::Apply(const std::string& shard_id, const std::string& sql) {
    auto state = RequireOpen(shard_id, "apply");
    auto before = StoreNowMicros();
    // Declared after `state`, so the lock is released before the last reference to the mutex can
    // go away.
    std::lock_guard<std::mutex> guard(state->lock);
    CountLockWait(state->record, StoreNowMicros() - before);
    auto started = StoreNowMicros();
    Exec(*state->connection, sql, "apply");
    CountApply(state->record, StoreNowMicros() - started);
}

void MurreSharedCatalogApplyTarget::ApplyTransaction(const std::string& shard_id,
                                                     const std::vector<std::string>& statements) {
    auto state = RequireOpen(shard_id, "apply-transaction");
    auto before = StoreNowMicros();
    std::lock_guard<std::mutex> guard(state->lock);
    CountLockWait(state->record, StoreNowMicros() - before);
    auto started = StoreNowMicros();
    // Runs on the shard's own connection, so its BEGIN does not touch transactions of other
    // shards.
    RunTransaction(*state->connection, statements, kSharedPrefix);
    CountApply(state->record, StoreNowMicros() - started);
}

MurrePhysicalRows MurreSharedCatalogApplyTarget::QueryRows(const std::string& shard_id, const std::string& sql) {
    auto state = RequireOpen(shard_id, "query");
    std::lock_guard<std::mutex> guard(state->lock);
    return QueryOn(*state->connection, sql, kSharedPrefix);
}

void MurreSharedCatalogApplyTarget::Checkpoint(const std::string& shard_id) {
    auto state = RequireOpen(shard_id, "checkpoint");
    std::lock_guard<std::mutex> guard(state->lock);
    // Checkpoints the whole shared catalog, not just this shard's data, while the count goes to
    // the shard that asked.
    Exec(*state->connection, "CHECKPOINT " + StoreQuoteIdentifier(catalog_name_), "checkpoint");
    state->record.checkpoint_count++;
}

MurrePhysicalApplyMetrics MurreSharedCatalogApplyTarget::Metrics(const std::string& shard_id) const {
    std::shared_ptr<ShardState> state;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = shards_.find(shard_id);
        if (found == shards_.end()) return NotOpenRecord(shard_id);
        state = found->second;
    }
    // The counters change under the shard's lock, so the copy is taken under it too. The call
    // therefore waits while a transaction handle for this shard exists.
    std::lock_guard<std::mutex> shard_guard(state->lock);
    return state->record;
}

std::vector<std::string> MurreSharedCatalogApplyTarget::OpenShards() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> ids;
    for (auto& [id, state] : shards_) ids.push_back(id);
    return ids;
}

std::unique_ptr<MurrePhysicalApplyTransaction> MurreSharedCatalogApplyTarget::BeginTransaction(
    const std::string& shard_id) {
    auto state = RequireOpen(shard_id, "apply-transaction");
    auto before = StoreNowMicros();
    std::unique_lock<std::mutex> lock(state->lock);
    CountLockWait(state->record, StoreNowMicros() - before);
    auto& connection = *state->connection;
    auto& record = state->record;
    // Passing `state` as the owner keeps the connection, record and mutex alive for the handle
    // even if the shard is erased from the map meanwhile. `CloseShard` then waits for the handle
    // to be destroyed before marking the record closed.
    return std::make_unique<StoreTransaction>(std::move(lock), connection, record, kSharedPrefix, state);
}

}  // namespace duckdb
