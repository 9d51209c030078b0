/*
 * Applies replicated DML commands to one shard and remembers, next to the data, how each stored
 * request ended, so a repeat gets its earlier answer instead of running again. Apply takes a
 * single command and throws on refusal; ApplyBatch runs many in one transaction and writes each
 * refusal into its command. Both look up the stored outcome first, then check the shard fence,
 * then run the SQL, and write outcome, watermark and applied position in the transaction that
 * holds the data. Transaction entries take their own path through txn_state_ and a separate
 * ledger. Public methods take mutex_ themselves, and the in-memory position moves only once the
 * database work is done.
 */
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"

#include <set>
#include <stdexcept>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/shard_map.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {
namespace {

// Counts the first try too: the tenth conflict in a row of attempts is rethrown to the caller.
// ApplyBatch does not reset its count when it restarts for a refused command.
constexpr int kConflictAttempts = 10;

// Failures of the machine rather than of the command: they leave the batch, never an outcome.
bool MachineFailure(ExceptionType type) {
    // The split decides what is remembered. A type listed here propagates and may be tried again
    // later, while any other type becomes a stored refusal that repeats of the request will
    // receive.
    switch (type) {
        case ExceptionType::IO:
        case ExceptionType::OUT_OF_MEMORY:
        case ExceptionType::INTERRUPT:
        case ExceptionType::FATAL:
        case ExceptionType::INTERNAL:
        case ExceptionType::CONNECTION:
        case ExceptionType::INVALID:
        // A transaction conflict depends on timing, not on the command, so it must not be stored
        // as its outcome. Listing it here lets it reach the retry loops, which recognise it
        // through IsConflict.
        case ExceptionType::TRANSACTION:
            return true;
        default:
            return false;
    }
}

// Stored texts must be valid UTF-8 for the ledger's VARCHAR: stray bytes become '?'.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0
        // gives 4. A continuation byte such as 0x80 cannot start a sequence and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test comes before the loop so that text[i + k] stays inside the string when a
        // sequence is cut off at the end.
        bool ok = n > 0 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(text, i, n);
            i += n;
        } else {
            out += '?';
            // Only one byte is skipped, so the following byte is judged on its own. The three
            // bytes 'a', 0xE2, '(' become "a?(": 0xE2 wants three bytes, only two are left, and
            // the parenthesis survives.
            i++;
        }
    }
    return out;
}

// A deterministic refusal of one command found while its batch ran.
struct PoisonedCommand {
    size_t position;
    std::string message;
};

// Reads an unsigned 64-bit number or throws the given text. The digit test refuses signs and
// blanks that stoull would accept. The largest value, 18446744073709551615, has 20 digits, hence
// the length limit; a larger number of 20 digits makes stoull throw, which is turned into the same
// refusal. The runtime_error is not a command refusal to CommandRefusal, so a malformed ledger
// stops the work instead of being blamed on a command.
uint64_t ParseDecimal(const std::string& text, const char* refusal) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20) {
        throw std::runtime_error(refusal);
    }
    try {
        return std::stoull(text);
    } catch (...) {
        throw std::runtime_error(refusal);
    }
}

// Counts the old rows a full-row command expects but the table lacks. Zero also means there was
// nothing to check, because the value did not decode or listed no rows. The query runs in the
// caller's transaction and so sees its earlier writes.
uint64_t CountMissingOldRows(MurrePhysicalApplyTransaction& txn, const std::string& table,
                             const std::string& update_value) {
    std::string columns;
    std::vector<std::string> old_rows;
    if (!MurreDecodeFullRowPreconditionUpdateValue(update_value, columns, old_rows) || old_rows.empty()) return 0;
    // The row texts are pasted into the query below as they are, so their form is checked before
    // that.
    MurreCheckDmlRowTuples(old_rows, "full-row old-row precondition value must be a parenthesized SQL tuple");
    std::string values;
    for (size_t i = 0; i < old_rows.size(); i++) {
        if (i) values += ", ";
        values += old_rows[i];
    }
    // EXCEPT ALL respects duplicates: if the command lists the same row twice and the table holds
    // it once, one copy is left over and the count is 1. A plain EXCEPT would report 0.
    auto rows = txn.Query("SELECT count(*)::UBIGINT FROM ((VALUES " + values + ") EXCEPT ALL SELECT * FROM " +
                          MurreQuoteDmlTableIdentifier(table) + ")");
    if (rows.size() != 1 || rows[0].size() != 1) {
        throw std::runtime_error("full-row old-row precondition returned an unexpected result");
    }
    return ParseDecimal(rows[0][0], "full-row old-row precondition returned a non-numeric count");
}

// The refusal text of an exception met while building or running a command's own SQL, or empty
// when the exception is a failure of the machine.
bool CommandRefusal(const std::exception_ptr& error, std::string& message) {
    // Returns true and fills the message when the command itself is at fault; on false the message
    // is left untouched. An invalid_argument counts as the command's fault, which is why the
    // decode and precondition checks in this code throw that type. A plain runtime_error falls to
    // the last handler and is treated as a failure of the machine.
    try {
        std::rethrow_exception(error);
    } catch (const MurrePhysicalApplyError& e) {
        if (MachineFailure(e.type)) return false;
        // The text ends up in the ledger and in error messages, so it is cleaned of stray bytes
        // here, at the source.
        message = ValidUtf8(e.raw);
        return true;
    } catch (const std::invalid_argument& e) {
        message = ValidUtf8(e.what());
        return true;
    } catch (const Exception& e) {
        ErrorData data(e);
        if (MachineFailure(data.Type())) return false;
        message = ValidUtf8(data.RawMessage());
        return true;
    } catch (...) {
        return false;
    }
}

// Only a physical apply error of type TRANSACTION counts. Everything else, including a refusal,
// ends the retry loops.
bool IsConflict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurrePhysicalApplyError& e) {
        return e.type == ExceptionType::TRANSACTION;
    } catch (...) {
        return false;
    }
}

// The column order is a contract with OutcomeRowTuple, whose values are matched by position. A
// batch appends its tuples to this prefix, separated by commas.
constexpr const char* kResultCacheColumns =
    "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
    "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) VALUES ";

// One row of the request ledger as a VALUES tuple; the same columns the single-row insert writes.
std::string OutcomeRowTuple(const MurreMultiRaftAppliedCommand& command, MurreMultiRaftApplyOutcome outcome,
                            const std::string& message) {
    // The values follow the order of kResultCacheColumns, with a constant 0 as entry_hash, as in
    // AppendDmlRequestOutcomeSql. The payload is hex-encoded before its identity is taken, just as
    // the lookups do it; a different encoding would make an honest repeat look like an identity
    // conflict.
    auto lit = MurreSqlQuoteLiteral;
    return "(" + lit(command.group_id) + ", " + lit(command.catalog_id) + ", " + lit(command.tenant_id) + ", " +
           lit(command.request_id) + ", 0, " + std::to_string(command.applied_index) + ", " +
           std::to_string(command.term) + ", " + lit(MurreMultiRaftApplyOutcomeName(outcome)) + ", " + lit(message) +
           ", " + lit(MurrePayloadIdentity(command.payload_type, MurreHexEncode(command.payload))) + ", " +
           lit(MurreRequestLookupKey(command.group_id, command.catalog_id, command.tenant_id, command.request_id)) +
           ")";
}

// The common form to which both ledger reads, the single query and the batch prefetch, reduce
// their rows, so that InterpretStoredOutcome judges them alike.
struct StoredRequestRow {
    std::string payload_identity, outcome_code, result_metadata;
};

// What the stored rows of a request say about a new command carrying it.
MurreDurableDmlRequestOutcome InterpretStoredOutcome(const MurreMultiRaftAppliedCommand& command,
                                                     const std::string& identity,
                                                     const std::vector<StoredRequestRow>& requests,
                                                     uint64_t high_water) {
    // An explicit row outweighs the high water: a repeat whose row is still stored gets its real
    // outcome even if its sequence is old. The high water speaks only when no row was found.
    MurreDurableDmlRequestOutcome result;
    if (!requests.empty()) {
        result.found = true;
        // All rows are compared before any outcome is read: one row with another payload identity
        // is enough to report that the request_id was reused for different content.
        for (auto& row : requests) {
            if (row.payload_identity != identity) {
                result.outcome = static_cast<uint8_t>(MurreMultiRaftApplyOutcome::request_identity_conflict);
                result.message = "DML request_id has conflicting durable payload identity";
                return result;
            }
        }
        // The last row decides the outcome, so the order in which the caller collected the rows
        // matters.
        auto& last = requests.back();
        MurreMultiRaftApplyOutcome outcome;
        if (!MurreParseDurableRequestOutcomeCode(last.outcome_code, outcome) ||
            outcome == MurreMultiRaftApplyOutcome::apply_outcome_unknown) {
            // Neither an unreadable nor an unknown outcome can be repeated to the client, and
            // running the command again could apply it twice. The runtime_error stops the work
            // without storing anything.
            throw std::runtime_error("durable request ledger returned unsupported outcome code: " + last.outcome_code);
        }
        result.outcome = static_cast<uint8_t>(outcome);
        if (outcome != MurreMultiRaftApplyOutcome::ok) {
            result.message =
                last.result_metadata.empty() ? "DML request was previously rejected" : last.result_metadata;
        }
        return result;
    }
    // Sequence 0 marks a request without ordering and is exempt. With a high water of 7, a request
    // with sequence 5 and no row is reported as expired, because it may have run before its row
    // was pruned; sequence 8 is new and stays not found.
    if (command.request_sequence >= 1 && command.request_sequence <= high_water) {
        result.found = true;
        result.outcome = static_cast<uint8_t>(MurreMultiRaftApplyOutcome::retry_window_expired);
        result.message = "retry_window_expired: request sequence " + std::to_string(command.request_sequence) +
                         " is at or below durable high-water " + std::to_string(high_water) + " for epoch " +
                         command.request_epoch;
    }
    return result;
}

// The stored outcomes and high waters of a whole batch, read with two queries before it runs: the
// batch's own effects are answered by its in-batch maps.
struct PrefetchedLedger {
    struct RequestRow {
        std::string group_id, catalog_id, tenant_id, request_id, payload_identity, outcome_code, result_metadata;
    };
    // Rows grouped by request_lookup_key. Each keeps its full scope because RequestRows compares
    // the fields again after finding the key.
    std::map<std::string, std::vector<RequestRow>> by_key;
    std::map<std::string, uint64_t> high_waters;  // scope key -> largest sequence

    void Load(MurrePhysicalApplyTransaction& txn, const std::vector<const MurreMultiRaftAppliedCommand*>& commands) {
        // Without commands the IN lists below would be empty, which is not valid SQL.
        if (commands.empty()) return;
        // Sets, so that a request repeated within the batch appears once in the query text.
        std::set<std::string> keys, scopes;
        // Only ordered requests have watermarks to read.
        bool any_ordered = false;
        for (auto* c : commands) {
            any_ordered = any_ordered || (!c->request_epoch.empty() && c->request_sequence != 0);
            keys.insert(MurreRequestLookupKey(c->group_id, c->catalog_id, c->tenant_id, c->request_id));
            // Rows may also be stored without catalog and tenant, so that key is fetched too. For
            // a command that has neither, both keys are equal and the set keeps one.
            keys.insert(MurreRequestLookupKey(c->group_id, "", "", c->request_id));
            scopes.insert("(" + MurreSqlQuoteLiteral(c->group_id) + ", " + MurreSqlQuoteLiteral(c->catalog_id) + ", " +
                          MurreSqlQuoteLiteral(c->tenant_id) + ", " + MurreSqlQuoteLiteral(c->request_epoch) + ")");
        }
        std::string key_list, scope_list;
        for (auto& k : keys) key_list += (key_list.empty() ? "" : ", ") + MurreSqlQuoteLiteral(k);
        for (auto& sc : scopes) scope_list += (scope_list.empty() ? "" : ", ") + sc;
        auto rows = txn.Query(
            "SELECT request_lookup_key, group_id, catalog_id, tenant_id, request_id, payload_identity, outcome_code, "
            "result_metadata FROM murre_internal.result_cache WHERE request_lookup_key IN (" +
            key_list + ")");
        for (auto& row : rows) {
            if (row.size() != 8) throw std::runtime_error("durable request ledger returned an unexpected result");
            by_key[row[0]].push_back({row[1], row[2], row[3], row[4], row[5], row[6], row[7]});
        }
        // The watermark table is left unread when no command has both an epoch and a sequence;
        // high_waters then stays empty, which Lookup reads as 0.
        if (!any_ordered) return;
        // GROUP BY ALL groups by the four scope columns, giving one row per scope with its largest
        // sequence.
        auto marks = txn.Query(
            "SELECT group_id, catalog_id, tenant_id, request_epoch, max(request_sequence)::VARCHAR FROM "
            "murre_internal.dedup_watermark WHERE (group_id, catalog_id, tenant_id, request_epoch) IN (" +
            scope_list + ") GROUP BY ALL");
        for (auto& row : marks) {
            if (row.size() != 5) throw std::runtime_error("durable request ledger returned an unexpected result");
            // Must be built from the same four parts in the same order as the key in Lookup, or
            // the watermark would not be found and an expired request would run.
            high_waters[MurreDmlRequestScopeKey(row[0], row[1], row[2], row[3])] =
                ParseDecimal(row[4], "durable request ledger returned an unexpected result");
        }
    }

    // The request rows the single-command lookup would return: the exact key's, then those stored
    // without catalog and tenant.
    std::vector<const RequestRow*> RequestRows(const MurreMultiRaftAppliedCommand& c) const {
        // The returned pointers refer to rows inside by_key and hold only while the ledger is not
        // loaded again. Lookup copies what it needs at once.
        std::vector<const RequestRow*> out;
        auto take = [&](const std::string& key, bool legacy) {
            auto found = by_key.find(key);
            if (found == by_key.end()) return;
            for (auto& row : found->second) {
                // Agreement of the key alone is not trusted: group, request and scope are compared
                // as well, and a row passes if its scope equals the command's or is entirely
                // empty.
                if (row.group_id != c.group_id || row.request_id != c.request_id) continue;
                bool same_scope = row.catalog_id == c.catalog_id && row.tenant_id == c.tenant_id;
                bool unscoped = row.catalog_id.empty() && row.tenant_id.empty();
                if (same_scope || unscoped) out.push_back(&row);
            }
            (void)legacy;
        };
        take(MurreRequestLookupKey(c.group_id, c.catalog_id, c.tenant_id, c.request_id), false);
        // For a command without catalog and tenant the first call has already used this key; a
        // second would list the same rows twice.
        if (!c.catalog_id.empty() || !c.tenant_id.empty())
            take(MurreRequestLookupKey(c.group_id, "", "", c.request_id), true);
        return out;
    }

    MurreDurableDmlRequestOutcome Lookup(const MurreMultiRaftAppliedCommand& c) const {
        // Answers from the state read before the batch ran. Effects of earlier commands in the
        // same batch are missing here, so ApplyBatchAttempt asks its BatchState first and checks
        // the batch's high waters afterwards.
        std::vector<StoredRequestRow> requests;
        for (auto* row : RequestRows(c))
            requests.push_back({row->payload_identity, row->outcome_code, row->result_metadata});
        auto high = high_waters.find(MurreDmlRequestScopeKey(c.group_id, c.catalog_id, c.tenant_id, c.request_epoch));
        return InterpretStoredOutcome(c, MurrePayloadIdentity(c.payload_type, MurreHexEncode(c.payload)), requests,
                                      high == high_waters.end() ? 0 : high->second);
    }
};

}  // namespace

// Memory of one batch attempt: what its earlier commands ended with, and the largest sequence per
// scope. It is local to the attempt, so a rerun starts empty, matching the database after the
// failed transaction.
struct MurreDmlApplyTargetRunner::BatchState {
    std::map<std::string, BatchRequest> requests;
    std::map<std::string, uint64_t> high_waters;

    void Record(const MurreMultiRaftAppliedCommand& command, MurreMultiRaftApplyOutcome outcome,
                const std::string& message) {
        // A later record for the same key replaces the earlier one. The whole payload is kept as
        // hex so that a repeat can be compared exactly.
        requests[MurreBatchRequestKey(command.group_id, command.request_id)] = {
            command.payload_type, MurreHexEncode(command.payload), outcome, message};
        if (!command.request_epoch.empty() && command.request_sequence != 0) {
            auto& high = high_waters[MurreDmlCommandScopeKey(command)];
            // Taking the maximum keeps the mark from sinking: after sequences 4, 9 and 6 it stands
            // at 9.
            high = std::max(high, command.request_sequence);
        }
    }
};

// The physical target is mandatory. The cache may be null, in which case CheckApplyFence lets
// every command through.
MurreDmlApplyTargetRunner::MurreDmlApplyTargetRunner(std::shared_ptr<MurrePhysicalApplyTarget> physical,
                                                     std::shared_ptr<MurreShardCatalogCache> cache)
    : physical_(std::move(physical)), cache_(std::move(cache)) {
    if (!physical_) throw std::invalid_argument("DML apply target runner requires a physical apply target");
}

// Drops the references without calling CloseShard; that call belongs to Close.
MurreDmlApplyTargetRunner::~MurreDmlApplyTargetRunner() {
    cache_.reset();
    physical_.reset();
}

// Copies the target's identity, opens the shard, then loads the transaction ledger and the applied
// position. The ledger is ensured before it is loaded.
void MurreDmlApplyTargetRunner::Open(const MurreMultiRaftApplyTargetRef& ref) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ref.group_id.empty() || ref.database_path.empty()) {
        throw std::runtime_error("DML apply target runner requires shard_id and database_path");
    }
    shard_id_ = ref.group_id;
    catalog_group_id_ = ref.catalog_group_id;
    physical_catalog_alias_ = ref.physical_catalog_alias;
    database_path_ = ref.database_path;
    physical_->OpenShard(shard_id_, database_path_);
    try {
        EnsureTxnLedger();
        LoadTxnLedger();
        ReadAppliedStateLocked();
    } catch (...) {
        // A later Open must find the shard closed again.
        try {
            // An error while closing is swallowed so that the rethrow below still reports why
            // opening failed.
            physical_->CloseShard(shard_id_);
        } catch (...) {
        }
        throw;
    }
    // Set last: if a first Open fails part way, RequireOpenLocked still turns commands away.
    open_ = true;
}

// May be called again on a closed runner, as CloseShard is skipped then. The applied index and
// term are kept, so AppliedIndex and AppliedTerm still answer afterwards. If CloseShard throws,
// the runner still counts as open.
void MurreDmlApplyTargetRunner::Close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (open_) physical_->CloseShard(shard_id_);
    open_ = false;
    shard_id_.clear();
    catalog_group_id_.clear();
    physical_catalog_alias_.clear();
    database_path_.clear();
}

// Answers from memory, not from the database. Apply and ApplyBatch hold mutex_ for their whole
// run, so this waits for them and does not show a position from the middle of a batch.
std::uint64_t MurreDmlApplyTargetRunner::AppliedIndex() {
    std::lock_guard<std::mutex> guard(mutex_);
    return applied_index_;
}

std::uint64_t MurreDmlApplyTargetRunner::AppliedTerm() {
    std::lock_guard<std::mutex> guard(mutex_);
    return applied_term_;
}

// A closed runner asks nothing of the physical target and returns a default record with its shard
// id, which is empty after Close.
MurrePhysicalApplyMetrics MurreDmlApplyTargetRunner::PhysicalMetrics() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (open_) return physical_->Metrics(shard_id_);
    MurrePhysicalApplyMetrics record;
    record.shard_id = shard_id_;
    return record;
}

// Returns a copy made under the lock, so the caller can read it while later commands change the
// runner's own state.
MurreMultiRaftTxnStateMachine MurreDmlApplyTargetRunner::TxnState() {
    std::lock_guard<std::mutex> guard(mutex_);
    return txn_state_;
}

// The caller must already hold mutex_. It is not recursive, so methods named Locked must not call
// the public ones, which would lock it again.
void MurreDmlApplyTargetRunner::RequireOpenLocked() const {
    if (!open_) throw std::runtime_error("DML apply target runner is closed");
}

// A command for another shard or without a table is a routing error, not a refusal: the
// runtime_error leaves the call before any transaction begins and no outcome is stored.
void MurreDmlApplyTargetRunner::CheckCommandLocked(const MurreMultiRaftAppliedCommand& command) const {
    if (command.shard_id != shard_id_)
        throw std::runtime_error("DML apply target runner received command for wrong shard");
    if (command.table_id.empty()) throw std::runtime_error("DML apply target runner received command without table_id");
}

void MurreDmlApplyTargetRunner::AppendAppliedStateSql(std::vector<std::string>& statements, uint64_t index,
                                                      uint64_t term) const {
    // In place, and an insert only for a shard without its row: the groups of a node apply beside
    // each other into this small table, and a replaced row would append on every command.
    const auto shard = MurreSqlQuoteLiteral(shard_id_);
    const auto index_text = std::to_string(index), term_text = std::to_string(term);
    // Exactly one of the two statements takes effect. With a row present the update changes it and
    // the insert selects nothing; without one the update touches no row and the insert adds it.
    // Both must run in the same transaction, in this order.
    statements.push_back("UPDATE murre_internal.raft_applied_state SET applied_index = " + index_text +
                         ", applied_term = " + term_text + " WHERE group_id = " + shard);
    // No columns are named, so the values must stay in the table's column order.
    statements.push_back(
        "INSERT INTO murre_internal.raft_applied_state SELECT " + shard + ", " + index_text + ", " + term_text +
        " WHERE NOT EXISTS (SELECT 1 FROM murre_internal.raft_applied_state WHERE group_id = " + shard + ")");
}

void MurreDmlApplyTargetRunner::ReadAppliedStateLocked() {
    auto rows = physical_->QueryRows(shard_id_,
                                     "SELECT applied_index::VARCHAR, applied_term::VARCHAR FROM "
                                     "murre_internal.raft_applied_state WHERE group_id = " +
                                         MurreSqlQuoteLiteral(shard_id_) + " ORDER BY applied_index DESC LIMIT 1");
    // Lets ApplyBatchAttempt leave out the insert once the row is known to exist.
    applied_row_present_ = !rows.empty();
    // A shard without a row keeps the position already in memory.
    if (rows.empty()) return;
    if (rows[0].size() != 2) throw std::runtime_error("DML applied state returned an unexpected result");
    auto index = ParseDecimal(rows[0][0], "DML applied state returned an unexpected result");
    auto term = ParseDecimal(rows[0][1], "DML applied state returned an unexpected result");
    // The position in memory is not moved back by this read: with 12 in memory and 9 stored, 12
    // stays. An equal index takes over the stored term.
    if (index >= applied_index_) {
        applied_index_ = index;
        applied_term_ = term;
    }
}

// Returns the reason for refusing, or an empty string if the command may run. Checked at apply
// time because the shard map may have changed since the command was routed.
std::string MurreDmlApplyTargetRunner::CheckApplyFence(const MurreMultiRaftAppliedCommand& command) {
    if (!cache_) return std::string();
    auto lookup = cache_->Get(command.tenant_id, command.catalog_id, command.table_id);
    // Unlike a missing cache, a table missing from the cache is a refusal: without its map nobody
    // can tell whether this shard still owns the bucket.
    if (!lookup.found) return "apply-time shard fence rejected: catalog cache miss for table";
    MurreShardCommandEnvelope envelope;
    envelope.command_version = command.command_version;
    envelope.tenant_id = command.tenant_id;
    envelope.catalog_id = command.catalog_id;
    envelope.table_id = command.table_id;
    envelope.shard_epoch = command.shard_epoch;
    envelope.bucket_id = command.bucket_id;
    envelope.shard_id = command.shard_id;
    envelope.raft_group_id = command.group_id;
    envelope.request_id = command.request_id;
    envelope.request_epoch = command.request_epoch;
    envelope.request_sequence = command.request_sequence;
    auto decision = MurreCheckShardCommandForApply(lookup.map, envelope);
    if (decision.code == MurreRouteDecisionCode::ok) return std::string();
    return std::string("apply-time shard fence rejected: ") + MurreRouteDecisionCodeName(decision.code) + ": " +
           decision.message;
}

MurreDurableDmlRequestOutcome MurreDmlApplyTargetRunner::DurableDmlRequestOutcome(
    MurrePhysicalApplyTransaction& txn, const MurreMultiRaftAppliedCommand& command) {
    auto identity = MurrePayloadIdentity(command.payload_type, MurreHexEncode(command.payload));
    MurreDurableRequestKey key{command.group_id, command.catalog_id, command.tenant_id, command.request_id,
                               command.request_epoch};
    // The query answers both questions at once. A row marked "watermark" carries a sequence in its
    // sixth column; any other row carries identity, outcome code and metadata in columns three to
    // five.
    auto rows = txn.Query(MurreDurableRequestLookupSql(key, identity));
    uint64_t high_water = 0;
    std::vector<StoredRequestRow> requests;
    for (auto& row : rows) {
        if (row.size() != 6) throw std::runtime_error("durable request ledger returned an unexpected result");
        if (row[0] == "watermark") {
            // Several watermark rows are reduced to the largest, and without any the value stays
            // 0, which expires nothing.
            high_water =
                std::max(high_water, ParseDecimal(row[5], "durable request ledger returned an unexpected result"));
            continue;
        }
        requests.push_back({row[2], row[3], row[4]});
    }
    return InterpretStoredOutcome(command, identity, requests, high_water);
}

void MurreDmlApplyTargetRunner::AppendDmlRequestOutcomeSql(std::vector<std::string>& statements,
                                                           const MurreMultiRaftAppliedCommand& command,
                                                           MurreMultiRaftApplyOutcome outcome,
                                                           const std::string& message) {
    // Builds the statements that remember one command's end: first the ledger row, then the
    // watermark advances. An ok outcome is stored with an empty message.
    MurreDurableRequestOutcomeRow row;
    row.group_id = command.group_id;
    row.catalog_id = command.catalog_id;
    row.tenant_id = command.tenant_id;
    row.request_id = command.request_id;
    row.entry_hash = 0;
    row.applied_index = command.applied_index;
    row.applied_term = command.term;
    row.outcome_code = MurreMultiRaftApplyOutcomeName(outcome);
    row.result_metadata = message;
    row.payload_identity = MurrePayloadIdentity(command.payload_type, MurreHexEncode(command.payload));
    // Must stay the first statement added: ApplyBatchAttempt skips index 0 because it collects the
    // ledger rows itself, and runs only what follows.
    statements.push_back(MurreDurableRequestOutcomeInsertSql(row, false));
    MurreDedupWatermarkAdvance advance;
    advance.group_id = command.group_id;
    advance.catalog_id = command.catalog_id;
    advance.tenant_id = command.tenant_id;
    advance.request_epoch = command.request_epoch;
    advance.session_id = command.request_epoch;
    advance.last_request_id = command.request_id;
    advance.request_sequence = command.request_sequence;
    advance.applied_index = command.applied_index;
    advance.applied_term = command.term;
    for (auto& sql : MurreDedupWatermarkAdvanceSql(advance)) statements.push_back(std::move(sql));
}

std::vector<std::string> MurreDmlApplyTargetRunner::PruneStatementsAt(const std::string& group_id,
                                                                      uint64_t applied_index) const {
    // A nonzero override replaces the runner's own retention; zero means no override is set.
    auto forced = MurreDurableDedupRetentionOverride.load(std::memory_order_acquire);
    return MurreDurableRequestLedgerPruneSql(group_id, applied_index, forced ? forced : default_retention_);
}

// ---- one command ------------------------------------------------------------------------------

void MurreDmlApplyTargetRunner::Apply(MurreMultiRaftAppliedCommand& command) {
    // Runs one command to its end or throws. A refusal leaves as MurreMultiRaftApplyRejected, a
    // failure of the machine as its original exception, and a conflict repeats the whole attempt
    // from the ledger lookup on.
    std::lock_guard<std::mutex> guard(mutex_);
    RequireOpenLocked();
    CheckCommandLocked(command);
    // A replayed entry is skipped without an error: at position 40, index 38 returns at once and
    // 41 runs. Index 0 means the command has no log position and is not skipped.
    if (command.applied_index != 0 && command.applied_index <= applied_index_) return;
    std::string table;
    try {
        // Resolved before any transaction begins, so a failure here is refused without storing an
        // outcome.
        table = MurreDmlPhysicalTableName(command);
    } catch (const std::exception& e) {
        throw MurreMultiRaftApplyRejected(ValidUtf8(e.what()));
    }
    // Transaction entries are deduplicated by txn_state_ and not by the request ledger, so they
    // leave before the lookup below.
    if (command.payload_type == MURRE_MULTIRAFT_TXN_V1) {
        ApplyTxnCommandLocked(command);
        return;
    }
    auto run = [&](MurrePhysicalApplyTransaction& txn, const std::vector<std::string>& statements) {
        for (auto& sql : statements) {
            txn.Execute(sql);
            MurreDmlCrashPointPassage(MurreDmlCrashPoint::statement);
        }
    };
    // Records a refusal in a transaction of its own, for use after the command's transaction was
    // rolled back. It writes the outcome and watermark but not the applied position. A conflict
    // here reaches the outer handler and repeats the whole attempt.
    auto store_refusal = [&](MurreMultiRaftApplyOutcome outcome, const std::string& message) {
        std::vector<std::string> statements;
        AppendDmlRequestOutcomeSql(statements, command, outcome, message);
        auto txn = physical_->BeginTransaction(shard_id_);
        run(*txn, statements);
        txn->Commit();
    };
    // Each attempt begins a new transaction and reads the ledger again, since the commit that
    // caused the conflict may have changed what it says.
    for (int attempt = 1;; attempt++) {
        try {
            auto txn = physical_->BeginTransaction(shard_id_);
            MurreDmlCrashPointPassage(MurreDmlCrashPoint::begin);
            auto stored = DurableDmlRequestOutcome(*txn, command);
            if (stored.found) {
                auto outcome = static_cast<MurreMultiRaftApplyOutcome>(stored.outcome);
                if (outcome == MurreMultiRaftApplyOutcome::ok) {
                    // The request was applied before, so there is nothing to write. Only the
                    // position in memory moves; an entry replayed after a restart is looked up
                    // again.
                    txn->Rollback();
                    applied_index_ = command.applied_index;
                    applied_term_ = command.term;
                    return;
                }
                // An earlier refusal or an identity conflict is repeated to the caller without
                // writing anything.
                if (outcome != MurreMultiRaftApplyOutcome::retry_window_expired) {
                    throw MurreMultiRaftApplyRejected(outcome, stored.message);
                }
                // An expired request gets a row of its own, together with pruning and the new
                // position. All this must be committed before the throw below, which would
                // otherwise lose it.
                std::vector<std::string> statements;
                AppendDmlRequestOutcomeSql(statements, command, outcome, stored.message);
                for (auto& sql : PruneStatementsAt(command.group_id, command.applied_index))
                    statements.push_back(std::move(sql));
                AppendAppliedStateSql(statements, command.applied_index, command.term);
                run(*txn, statements);
                txn->Commit();
                applied_index_ = command.applied_index;
                applied_term_ = command.term;
                throw MurreMultiRaftApplyRejected(outcome, stored.message);
            }
            // Checked after the ledger lookup on purpose: a repeat of an applied request gets its
            // old answer even if the shard map has moved on since.
            auto fence = CheckApplyFence(command);
            if (!fence.empty()) {
                std::vector<std::string> statements;
                AppendDmlRequestOutcomeSql(statements, command, MurreMultiRaftApplyOutcome::precondition_failed, fence);
                // Nothing has been written in this transaction yet, so it can carry the refusal
                // itself and no rollback is needed.
                run(*txn, statements);
                txn->Commit();
                throw MurreMultiRaftApplyRejected(fence);
            }
            std::vector<std::string> dml;
            std::string refusal;
            try {
                MurreDmlPayload decoded;
                if (command.payload_type == MURRE_DML_FULLROW_REPLACE_V1 ||
                    command.payload_type == MURRE_DML_FULLROW_DELETE_V1) {
                    bool replace = command.payload_type == MURRE_DML_FULLROW_REPLACE_V1;
                    if (!MurreDecodeDmlPayloadV1(command.payload, decoded)) {
                        throw std::invalid_argument(
                            replace ? "DML apply target runner could not decode full-row UPDATE payload"
                                    : "DML apply target runner could not decode full-row DELETE payload");
                    }
                    // Counted in the transaction that will also change the rows, so check and
                    // change work on the same view of the table.
                    auto missing = CountMissingOldRows(*txn, table, decoded.update_value);
                    // Thrown as invalid_argument so that it takes the same way as a failed
                    // statement: CommandRefusal accepts it and its text becomes the stored reason.
                    if (missing > 0) throw std::invalid_argument(MurreOldRowPreconditionMessage(missing));
                    if (replace) {
                        dml = MurreFullRowReplaceSql(table, command.payload);
                    } else {
                        dml.push_back(MurreDmlSqlForPayload(table, command.payload_type, command.payload));
                    }
                } else {
                    dml.push_back(MurreDmlSqlForPayload(table, command.payload_type, command.payload));
                }
                run(*txn, dml);
            } catch (...) {
                // Failures of the machine and conflicts go on to the outer handler. Only a refusal
                // continues below with its text.
                if (!CommandRefusal(std::current_exception(), refusal)) throw;
            }
            if (!refusal.empty()) {
                // An earlier statement of the command may have succeeded before a later one
                // failed, and a failed statement can leave the transaction unusable. So everything
                // is undone and the transaction released before store_refusal begins the next one.
                txn->Rollback();
                txn.reset();
                store_refusal(MurreMultiRaftApplyOutcome::precondition_failed, refusal);
                throw MurreMultiRaftApplyRejected(refusal);
            }
            // Outcome, pruning and position go into the transaction that holds the data. After a
            // crash either all are there or none: data without its outcome row would be applied
            // twice on replay.
            std::vector<std::string> statements;
            AppendDmlRequestOutcomeSql(statements, command, MurreMultiRaftApplyOutcome::ok, std::string());
            for (auto& sql : PruneStatementsAt(command.group_id, command.applied_index))
                statements.push_back(std::move(sql));
            AppendAppliedStateSql(statements, command.applied_index, command.term);
            run(*txn, statements);
            MurreDmlCrashPointPassage(MurreDmlCrashPoint::pre_commit);
            txn->Commit();
            MurreDmlCrashPointPassage(MurreDmlCrashPoint::committed);
            // Moved only after the commit. Moving it earlier would let a failed commit pass for
            // applied, and a replay of the entry would be skipped.
            applied_index_ = command.applied_index;
            applied_term_ = command.term;
            return;
        } catch (const MurreMultiRaftApplyRejected&) {
            throw;
        } catch (...) {
            // Conflicts raised by the commit arrive here too, not only those of single statements.
            if (attempt < kConflictAttempts && IsConflict(std::current_exception())) continue;
            throw;
        }
    }
}

void MurreDmlApplyTargetRunner::ApplyTxnCommandLocked(MurreMultiRaftAppliedCommand& command) {
    MurreMultiRaftTxnEntry entry;
    if (!MurreDecodeMultiRaftTxnEntryV1(command.payload, entry)) {
        throw MurreMultiRaftApplyRejected("DML apply target runner could not decode transaction payload");
    }
    // An entry meant for another participant must not touch this group's transaction state, so it
    // is refused before the state is changed.
    if (entry.participant_group_id != command.group_id) {
        throw MurreMultiRaftApplyRejected("DML transaction participant does not match raft group");
    }
    // The state machine is changed in memory before the database is written. The copy brings it
    // back if the entry is refused or the write fails, so memory does not run ahead of the ledger.
    auto backup = txn_state_;
    auto result = txn_state_.ApplyParticipantLocal(entry);
    if (!result.ok) {
        txn_state_ = std::move(backup);
        throw MurreMultiRaftApplyRejected("DML transaction apply rejected: " + result.error);
    }
    bool publish = entry.operation == static_cast<uint8_t>(MurreMultiRaftTxnOperation::publish);
    try {
        // A duplicate skips the fence and does not run its payload again; it is only persisted.
        if (result.duplicate) {
            PersistTxnEntry(entry, publish, command);
        } else {
            auto fence = CheckApplyFence(command);
            if (!fence.empty()) throw MurreMultiRaftApplyRejected(fence);
            // Only publish runs the participant's payload on the table. Every other operation
            // merely records the entry.
            if (publish) {
                std::string refusal;
                std::vector<std::string> statements;
                try {
                    statements.push_back(MurreDmlSqlForPayload(
                        MurreDmlPhysicalTableName(command), entry.participant_payload_type, entry.participant_payload));
                } catch (const std::exception& e) {
                    throw MurreMultiRaftApplyRejected(ValidUtf8(e.what()));
                }
                // The payload, the ledger entry and the applied position commit together. The
                // texts are built once, before the loop, because a conflict does not change them.
                statements.push_back(TxnLedgerUpdateSql(entry, true));
                statements.push_back(TxnLedgerInsertSql(entry, true));
                AppendAppliedStateSql(statements, command.applied_index, command.term);
                for (int attempt = 1;; attempt++) {
                    try {
                        auto txn = physical_->BeginTransaction(shard_id_);
                        for (auto& sql : statements) txn->Execute(sql);
                        txn->Commit();
                        break;
                    } catch (...) {
                        auto error = std::current_exception();
                        if (attempt < kConflictAttempts && IsConflict(error)) continue;
                        // A refusal by the payload's SQL is thrown, not stored in the request
                        // ledger. The outer handler then restores txn_state_.
                        if (CommandRefusal(error, refusal)) throw MurreMultiRaftApplyRejected(refusal);
                        throw;
                    }
                }
            } else {
                PersistTxnEntry(entry, false, command);
            }
        }
    } catch (...) {
        txn_state_ = std::move(backup);
        throw;
    }
    applied_index_ = command.applied_index;
    applied_term_ = command.term;
}

// ---- a batch ----------------------------------------------------------------------------------

void MurreDmlApplyTargetRunner::ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& commands) {
    // Repeats the attempt until it commits or fails for good. If a command's own SQL is refused,
    // the whole transaction is lost, so the batch runs again with that position marked. In a batch
    // of four where position 2 breaks a constraint, the second attempt runs 0, 1 and 3 and stores
    // the refusal for 2.
    std::lock_guard<std::mutex> guard(mutex_);
    if (commands.empty()) return;
    RequireOpenLocked();
    // All commands are checked before anything runs, so one for the wrong shard stops the batch
    // without side effects.
    for (auto& command : commands) CheckCommandLocked(command);
    std::map<size_t, std::string> poisoned;
    int conflicts = 0;
    while (true) {
        // Taken anew for each attempt: the attempt changes txn_state_ as it goes, while a failed
        // transaction leaves nothing in the database.
        auto backup = txn_state_;
        std::map<size_t, std::string> found;
        try {
            ApplyBatchAttempt(commands, poisoned, found);
            return;
        } catch (...) {
            txn_state_ = std::move(backup);
            auto error = std::current_exception();
            if (!found.empty()) {
                // One more command refused alike on every replica: run the batch again without it.
                for (auto& [position, message] : found) poisoned[position] = message;
                continue;
            }
            // Reached only when no command was at fault. Anything other than a conflict, or the
            // tenth conflict, goes to the caller.
            if (IsConflict(error) && ++conflicts < kConflictAttempts) continue;
            std::rethrow_exception(error);
        }
    }
}

// One run of the batch in a single transaction. It returns with everything committed or throws
// with nothing committed; newly_poisoned tells the caller whether a command was to blame.
void MurreDmlApplyTargetRunner::ApplyBatchAttempt(std::vector<MurreMultiRaftAppliedCommand>& commands,
                                                  const std::map<size_t, std::string>& poisoned,
                                                  std::map<size_t, std::string>& newly_poisoned) {
    using O = MurreMultiRaftApplyOutcome;
    for (auto& command : commands) {
        // A previous attempt may have left outcomes in the commands, and they no longer hold after
        // its transaction was lost.
        command.outcome = O::ok;
        command.outcome_message.clear();
    }
    // Collects the new position locally. applied_index_ must keep its old value until the commit,
    // as a rerun uses it to decide which commands are still to be applied.
    uint64_t highest = applied_index_;
    uint64_t highest_term = applied_term_;
    BatchState batch;
    auto txn = physical_->BeginTransaction(shard_id_);
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::begin);
    auto execute = [&](const std::string& sql) {
        txn->Execute(sql);
        MurreDmlCrashPointPassage(MurreDmlCrashPoint::statement);
    };
    auto execute_all = [&](const std::vector<std::string>& statements) {
        for (auto& sql : statements) execute(sql);
    };
    // Outcome rows of the batch go in with one statement at its end; the in-batch maps answer
    // repeats before then. Watermark advances run in order, as they check one another.
    std::string outcome_rows;
    auto store_outcome = [&](const MurreMultiRaftAppliedCommand& command, O outcome, const std::string& message) {
        // The first row brings the INSERT prefix, each later one a comma, so the text is one
        // complete statement at any time.
        outcome_rows +=
            (outcome_rows.empty() ? kResultCacheColumns : ", ") + OutcomeRowTuple(command, outcome, message);
        std::vector<std::string> statements;
        AppendDmlRequestOutcomeSql(statements, command, outcome, message);
        // Starts at 1 because statement 0 is the ledger row, already collected in outcome_rows;
        // running it too would insert the row twice.
        for (size_t k = 1; k < statements.size(); k++) execute(statements[k]);
    };
    // Refuses a command without ending the batch. With store false nothing reaches the request
    // ledger, and only the batch's memory keeps the outcome.
    auto refuse = [&](MurreMultiRaftAppliedCommand& command, O outcome, const std::string& message, bool store) {
        command.outcome = outcome;
        command.outcome_message = message;
        if (store) store_outcome(command, outcome, message);
        batch.Record(command, outcome, message);
    };
    std::vector<const MurreMultiRaftAppliedCommand*> lookups;
    for (auto& command : commands) {
        // Transaction entries do not use the request ledger, and commands already applied are
        // skipped below, so neither needs a lookup.
        if (command.payload_type != MURRE_MULTIRAFT_TXN_V1 &&
            !(command.applied_index != 0 && command.applied_index <= applied_index_)) {
            lookups.push_back(&command);
        }
    }
    PrefetchedLedger ledger;
    // Loaded before the first write, inside the batch's transaction.
    ledger.Load(*txn, lookups);
    bool any = false;
    for (size_t i = 0; i < commands.size(); i++) {
        auto& command = commands[i];
        // Compares with the position before the batch, not with highest, so a command is not
        // dropped because an earlier one in the same batch had a larger index. A skipped command
        // keeps the outcome ok.
        if (command.applied_index != 0 && command.applied_index <= applied_index_) continue;
        any = true;
        // Refused commands count as well: their refusal is their result, and they need not be
        // applied again. The term is taken from the command that supplies the highest index.
        if (command.applied_index > highest) {
            highest = command.applied_index;
            highest_term = command.term;
        }
        auto poison = poisoned.find(i);
        if (poison != poisoned.end()) {
            // The stored flag is false for transaction entries, which have no row in the request
            // ledger.
            refuse(command, O::precondition_failed, poison->second, command.payload_type != MURRE_MULTIRAFT_TXN_V1);
            continue;
        }
        // Everything the command's own SQL may refuse is attributed to it.
        try {
            auto table = MurreDmlPhysicalTableName(command);
            if (command.payload_type == MURRE_MULTIRAFT_TXN_V1) {
                MurreMultiRaftTxnEntry entry;
                if (!MurreDecodeMultiRaftTxnEntryV1(command.payload, entry)) {
                    throw std::invalid_argument("DML apply target runner could not decode transaction payload");
                }
                if (entry.participant_group_id != command.group_id) {
                    throw std::invalid_argument("DML transaction participant does not match raft group");
                }
                // Undoes this one entry if it is refused while the batch goes on. The copy in
                // ApplyBatch covers the whole attempt.
                auto copy = txn_state_;
                auto result = txn_state_.ApplyParticipantLocal(entry);
                bool publish = entry.operation == static_cast<uint8_t>(MurreMultiRaftTxnOperation::publish);
                if (!result.ok) {
                    txn_state_ = std::move(copy);
                    // Set directly and not through refuse: the entry was rejected by the state
                    // machine or the fence, and the request ledger does not keep transaction
                    // entries.
                    command.outcome = O::precondition_failed;
                    command.outcome_message = "DML transaction apply rejected: " + result.error;
                    continue;
                }
                if (!result.duplicate) {
                    auto fence = CheckApplyFence(command);
                    if (!fence.empty()) {
                        txn_state_ = std::move(copy);
                        command.outcome = O::precondition_failed;
                        command.outcome_message = fence;
                        continue;
                    }
                    if (publish) {
                        execute(
                            MurreDmlSqlForPayload(table, entry.participant_payload_type, entry.participant_payload));
                    }
                }
                // Run for a duplicate as well, which has skipped only the fence and the payload.
                execute(TxnLedgerUpdateSql(entry, publish));
                execute(TxnLedgerInsertSql(entry, publish));
                // Passes over store_outcome below, which is meant for ordinary requests.
                continue;
            }
            // Stored outcome first: within the batch, then in the ledger.
            auto key = MurreBatchRequestKey(command.group_id, command.request_id);
            auto in_batch = batch.requests.find(key);
            MurreDurableDmlRequestOutcome stored;
            if (in_batch != batch.requests.end()) {
                stored.found = true;
                // Within the batch the type and the full payload are compared, while the ledger
                // lookup compares payload identities.
                if (in_batch->second.payload_type != command.payload_type ||
                    in_batch->second.payload_hex != MurreHexEncode(command.payload)) {
                    stored.outcome = static_cast<uint8_t>(O::request_identity_conflict);
                    stored.message = "DML request_id has conflicting durable payload identity";
                } else {
                    stored.outcome = static_cast<uint8_t>(in_batch->second.outcome);
                    stored.message = in_batch->second.message;
                    if (stored.outcome != 0 && stored.message.empty()) {
                        stored.message = "DML request was previously rejected";
                    }
                }
            } else {
                stored = ledger.Lookup(command);
                // The ledger was read before the batch ran and does not know its sequences. If an
                // earlier command of the batch had sequence 9, a new request of the same scope
                // with sequence 6 is refused here.
                if (!stored.found && !command.request_epoch.empty() && command.request_sequence != 0) {
                    auto high = batch.high_waters.find(MurreDmlCommandScopeKey(command));
                    uint64_t high_water = high == batch.high_waters.end() ? 0 : high->second;
                    if (command.request_sequence >= 1 && command.request_sequence <= high_water) {
                        stored.found = true;
                        stored.outcome = static_cast<uint8_t>(O::retry_window_expired);
                        stored.message = "retry_window_expired: request sequence " +
                                         std::to_string(command.request_sequence) +
                                         " is at or below batch high-water " + std::to_string(high_water) +
                                         " for epoch " + command.request_epoch;
                    }
                }
            }
            if (stored.found) {
                auto outcome = static_cast<O>(stored.outcome);
                if (outcome == O::ok) {
                    // Its row is already stored, so it is only remembered for the batch. That also
                    // raises the batch's high water to its sequence.
                    batch.Record(command, O::ok, std::string());
                } else {
                    command.outcome = outcome;
                    command.outcome_message = stored.message;
                    // Only an expired request is written again, as in Apply. Other refusals are
                    // reported as found, without a new row.
                    if (outcome == O::retry_window_expired) refuse(command, outcome, stored.message, true);
                }
                continue;
            }
            auto fence = CheckApplyFence(command);
            if (!fence.empty()) {
                refuse(command, O::precondition_failed, fence, true);
                continue;
            }
            std::vector<std::string> dml;
            if (command.payload_type == MURRE_DML_FULLROW_REPLACE_V1 ||
                command.payload_type == MURRE_DML_FULLROW_DELETE_V1) {
                bool replace = command.payload_type == MURRE_DML_FULLROW_REPLACE_V1;
                MurreDmlPayload decoded;
                if (!MurreDecodeDmlPayloadV1(command.payload, decoded)) {
                    throw std::invalid_argument(
                        replace ? "DML apply target runner could not decode full-row UPDATE payload"
                                : "DML apply target runner could not decode full-row DELETE payload");
                }
                // Reads the batch's own earlier effects: the transaction is the batch's.
                auto missing = CountMissingOldRows(*txn, table, decoded.update_value);
                // Nothing was written for this command yet, so it can be refused on the spot. A
                // failed statement, by contrast, forces the whole batch to run again.
                if (missing > 0) {
                    refuse(command, O::precondition_failed, MurreOldRowPreconditionMessage(missing), true);
                    continue;
                }
                if (replace) {
                    dml = MurreFullRowReplaceSql(table, command.payload);
                } else {
                    dml.push_back(MurreDmlSqlForPayload(table, command.payload_type, command.payload));
                }
            } else {
                dml.push_back(MurreDmlSqlForPayload(table, command.payload_type, command.payload));
            }
            // Runs last in the try block: once a statement here fails, the batch's transaction is
            // given up and the handler names the command at fault.
            execute_all(dml);
        } catch (...) {
            auto error = std::current_exception();
            std::string message;
            // Rethrown in either case. The entry in newly_poisoned is what makes ApplyBatch run
            // the batch again without this command rather than hand the error on.
            if (CommandRefusal(error, message)) {
                newly_poisoned[i] = message;
            }
            throw;
        }
        // Outside the try block, so that a failure while writing the bookkeeping is not blamed on
        // the command and stored as its refusal.
        store_outcome(command, O::ok, std::string());
        batch.Record(command, O::ok, std::string());
    }
    // Every command was already applied, so there is no position to write.
    if (!any) {
        txn->Rollback();
        return;
    }
    // Stays empty if the batch held only transaction entries or repeats of stored outcomes.
    if (!outcome_rows.empty()) execute(outcome_rows);
    execute_all(PruneStatementsAt(commands.back().group_id, highest));
    // With the row known to exist the update alone is enough. Otherwise both statements run, which
    // also works if a single Apply has added the row meanwhile.
    if (applied_row_present_) {
        execute("UPDATE murre_internal.raft_applied_state SET applied_index = " + std::to_string(highest) +
                ", applied_term = " + std::to_string(highest_term) +
                " WHERE group_id = " + MurreSqlQuoteLiteral(shard_id_));
    } else {
        std::vector<std::string> applied_state;
        AppendAppliedStateSql(applied_state, highest, highest_term);
        execute_all(applied_state);
    }
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::pre_commit);
    txn->Commit();
    // Set only after the commit: a rolled-back insert leaves no row, and a later batch with only
    // the update would then lose its position silently.
    applied_row_present_ = true;
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::committed);
    applied_index_ = highest;
    applied_term_ = highest_term;
}

}  // namespace duckdb
