// The durable mirror of the runner's cross-group transaction state, `murre_internal.multiraft_txn`,
// and the rest of the runner's internal schema.
#include <stdexcept>

#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {
namespace {

// The ids are joined without escaping, so a group id must not contain this byte or it would be
// split in two on load.
constexpr char kGroupSeparator = '\x1F';

std::string JoinGroups(const std::vector<std::string>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); i++) {
        if (i) out += kGroupSeparator;
        out += ids[i];
    }
    return out;
}

// Reverses JoinGroups for a non-empty list and keeps empty parts, so the order and number of the
// ids survive the round trip.
std::vector<std::string> SplitGroups(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto at = text.find(kGroupSeparator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

int LedgerNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Payloads are raw bytes and are stored as hex so that they fit a VARCHAR column. An odd length or
// a character that is not a hex digit throws rather than yielding a damaged payload.
std::string DecodeLedgerHex(const std::string& hex) {
    if (hex.size() % 2) throw std::runtime_error("invalid hex payload length");
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto hi = LedgerNibble(hex[i]), lo = LedgerNibble(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("invalid hex payload byte");
        // "4a" gives 4 * 16 + 10 = 74, the byte for 'J'.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

bool LedgerTrue(const std::string& cell) {
    return cell == "1" || cell == "true" || cell == "TRUE";
}

// Expects exactly one row with one cell. Text that is no number, or one too large for the type,
// ends in the same refusal as a wrong shape.
uint64_t SingleCount(const MurrePhysicalRows& rows, const char* refusal) {
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(refusal);
    try {
        return std::stoull(rows[0][0]);
    } catch (...) {
        throw std::runtime_error(refusal);
    }
}

}  // namespace

// Brings the internal schema up to date and moves older tables into it. It can run again on a
// shard that already has the schema, because creation is guarded by IF NOT EXISTS and the moves by
// table counts. It has to run before LoadTxnLedger, which selects columns added here.
void MurreDmlApplyTargetRunner::EnsureTxnLedger() {
    auto run = [&](const std::string& sql) { physical_->Apply(shard_id_, sql); };
    run("CREATE SCHEMA IF NOT EXISTS murre_internal");
    run("CREATE TABLE IF NOT EXISTS murre_internal.multiraft_txn(txn_id VARCHAR, coordinator_group_id VARCHAR, "
        "participant_group_id VARCHAR, participant_group_ids VARCHAR, participant_payload_type VARCHAR, "
        "participant_payload_hex VARCHAR, prepared BOOLEAN, outcome VARCHAR, applied BOOLEAN, abort_visible BOOLEAN, "
        "PRIMARY KEY(txn_id, participant_group_id))");
    // A staged participant must still be staged after a restart, or its publish would be refused.
    run("ALTER TABLE murre_internal.multiraft_txn ADD COLUMN IF NOT EXISTS staged BOOLEAN DEFAULT FALSE");
    for (auto& sql : MurreDurableRequestLedgerSchemaStatements()) run(sql);
    for (auto& sql : MurreDedupWatermarkSchemaStatements()) run(sql);
    // This comes before the migration below, whose NOT EXISTS test looks rows up by
    // request_lookup_key.
    RepairRequestLookupIndex();
    run("CREATE TABLE IF NOT EXISTS murre_internal.raft_applied_state(group_id VARCHAR, applied_index UBIGINT, "
        "applied_term UBIGINT)");
    // duckdb_tables() also lists the tables of other attached databases, so the lookup is limited
    // to the current one.
    auto legacy = SingleCount(
        physical_->QueryRows(shard_id_,
                             "SELECT count(*)::VARCHAR FROM system.main.duckdb_tables() WHERE database_name = "
                             "system.main.current_database() "
                             "AND schema_name = 'murre_internal' AND table_name = 'multiraft_dml_requests'"),
        "DML request ledger migration lookup returned an unexpected result");
    if (legacy != 0) {
        // The copy and the drop share one transaction, so a crash leaves either the old table
        // whole or its rows fully moved. The lookup key is built from the group id's byte length:
        // group "g1" with request "r7" gives "2:g1" + "0:0:" + "r7" = "2:g10:0:r7". The NOT EXISTS
        // test skips requests that result_cache already holds with the same key, group, request
        // and payload identity. The column is added first because the copy reads it.
        physical_->ApplyTransaction(
            shard_id_,
            {"ALTER TABLE murre_internal.multiraft_dml_requests ADD COLUMN IF NOT EXISTS applied_index UBIGINT DEFAULT "
             "0",
             "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
             "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) SELECT "
             "raft_group_id, '', '', request_id, 0, applied_index, 0, CASE WHEN applied THEN 'ok' ELSE "
             "'precondition_failed' END, rejection_reason, length(payload_type)::VARCHAR || ':' || payload_type || "
             "payload_hex, octet_length(encode(raft_group_id))::VARCHAR || ':' || raft_group_id || '0:0:' || "
             "request_id FROM murre_internal.multiraft_dml_requests legacy WHERE NOT EXISTS (SELECT 1 FROM "
             "murre_internal.result_cache current WHERE current.request_lookup_key = "
             "octet_length(encode(legacy.raft_group_id))::VARCHAR || ':' || legacy.raft_group_id || '0:0:' || "
             "legacy.request_id AND current.group_id = legacy.raft_group_id AND current.request_id = "
             "legacy.request_id AND current.payload_identity = length(legacy.payload_type)::VARCHAR || ':' || "
             "legacy.payload_type || legacy.payload_hex)",
             "DROP TABLE murre_internal.multiraft_dml_requests"});
    }
    // duckdb_tables() lists tables and not views, so once the view below has taken this name the
    // count is 0 and no drop is tried.
    auto applied_table =
        SingleCount(physical_->QueryRows(shard_id_,
                                         "SELECT count(*)::UBIGINT FROM system.main.duckdb_tables() WHERE "
                                         "database_name = system.main.current_database() "
                                         "AND schema_name = 'murre_internal' AND table_name = 'applied_requests'"),
                    "applied-request ledger migration lookup returned an unexpected result");
    // The table has to go first, because a view cannot be created under a name that a table still
    // holds.
    if (applied_table != 0) run("DROP TABLE murre_internal.applied_requests");
    // As a view over result_cache it follows that table by itself, so no second copy has to be
    // kept in step.
    run("CREATE VIEW IF NOT EXISTS murre_internal.applied_requests AS SELECT group_id, catalog_id, tenant_id, "
        "request_id, entry_hash, applied_index, applied_term FROM murre_internal.result_cache WHERE payload_identity = "
        "'' AND outcome_code <> 'request_identity_conflict'");
    run(MurreDmlRequestsViewStatement());
}

// Compares two counts for the newest lookup key and rebuilds the index when they differ. A ledger
// without a key has nothing to check.
void MurreDmlApplyTargetRunner::RepairRequestLookupIndex() {
    auto newest = physical_->QueryRows(shard_id_, MurreNewestRequestLookupKeySql());
    if (newest.empty()) return;
    auto counts = physical_->QueryRows(shard_id_, MurreRequestLookupIndexCheckSql(newest[0].at(0)));
    if (counts.size() != 1 || counts[0].size() != 2)
        throw std::runtime_error("DML request ledger index check returned an unexpected result");
    // The cells are compared as text, which is enough to tell whether the two counts agree.
    if (counts[0][0] == counts[0][1]) return;
    physical_->ApplyTransaction(shard_id_, MurreRequestLookupIndexRebuildStatements());
}

// Rebuilds the in-memory transaction state by replaying each row's steps through the state
// machine, so stored rows meet the same transition checks as live ones. A prepared, committed and
// staged row that is not applied replays as prepare, commit, stage; an applied one adds publish.
void MurreDmlApplyTargetRunner::LoadTxnLedger() {
    // The column order here fixes the row indexes used below, from row[0] for txn_id to row[10]
    // for staged. The CASE expressions give '1' or '0', and a NULL flag becomes '0'.
    auto rows = physical_->QueryRows(
        shard_id_,
        "SELECT txn_id, coordinator_group_id, participant_group_id, participant_group_ids, participant_payload_type, "
        "participant_payload_hex, CASE WHEN prepared THEN '1' ELSE '0' END, outcome, CASE WHEN applied THEN '1' ELSE "
        "'0' END, CASE WHEN abort_visible THEN '1' ELSE '0' END, CASE WHEN staged THEN '1' ELSE '0' END FROM "
        "murre_internal.multiraft_txn ORDER BY txn_id, "
        "participant_group_id");
    // Starting from an empty machine drops whatever an earlier load or a replaced shard had left
    // in memory.
    txn_state_ = MurreMultiRaftTxnStateMachine();
    using Op = MurreMultiRaftTxnOperation;
    for (auto& row : rows) {
        if (row.size() != 11) throw std::runtime_error("DML transaction ledger returned an unexpected column count");
        MurreMultiRaftTxnEntry entry;
        entry.txn_id = row[0];
        entry.coordinator_group_id = row[1];
        entry.participant_group_id = row[2];
        entry.participant_group_ids = SplitGroups(row[3]);
        entry.participant_payload_type = row[4];
        entry.participant_payload = DecodeLedgerHex(row[5]);
        // The entry is reused for every step of the row; only its operation changes between calls.
        auto replay = [&](Op op, const char* failure) {
            entry.operation = static_cast<uint8_t>(op);
            auto result = txn_state_.ApplyParticipantLocal(entry);
            if (!result.ok) throw std::runtime_error(failure + result.error);
        };
        // TxnRowValues stores aborted rows with prepared set to FALSE, so those replay as an abort
        // alone.
        if (LedgerTrue(row[6])) replay(Op::prepare, "DML transaction ledger prepare replay failed: ");
        const auto& outcome = row[7];
        if (outcome == "COMMIT") {
            replay(Op::commit, "DML transaction ledger commit replay failed: ");
        } else if (outcome == "ABORT") {
            replay(Op::abort, "DML transaction ledger abort replay failed: ");
        } else if (outcome != "NONE") {
            throw std::runtime_error("DML transaction ledger has invalid outcome");
        }
        // Applied rows are left out because the next block stages them itself; without that test
        // they would be staged twice.
        if (LedgerTrue(row[10]) && !LedgerTrue(row[8]) && outcome == "COMMIT") {
            replay(Op::stage, "DML transaction ledger stage replay failed: ");
        }
        if (LedgerTrue(row[8])) {
            // A row cannot be applied without a commit, so such a row stops the load instead of
            // being replayed.
            if (outcome != "COMMIT") throw std::runtime_error("DML transaction ledger applied row is not committed");
            replay(Op::stage, "DML transaction ledger stage replay failed: ");
            replay(Op::publish, "DML transaction ledger publish replay failed: ");
        }
        // This flag is only checked against the outcome and replays nothing, since the abort has
        // already been replayed above.
        if (LedgerTrue(row[9]) && outcome != "ABORT") {
            throw std::runtime_error("DML transaction ledger abort visibility is inconsistent");
        }
    }
}

namespace {

// Filters on the table's primary key. The update and the insert share it, so both address the same
// row.
std::string TxnRowKeyFilter(const MurreMultiRaftTxnEntry& entry) {
    return " WHERE txn_id = " + MurreSqlQuoteLiteral(entry.txn_id) +
           " AND participant_group_id = " + MurreSqlQuoteLiteral(entry.participant_group_id);
}

// The row's non-key values in column order: coordinator_group_id through staged.
std::vector<std::string> TxnRowValues(const MurreMultiRaftTxnEntry& entry, bool applied) {
    using Op = MurreMultiRaftTxnOperation;
    auto op = static_cast<Op>(entry.operation);
    bool abort = op == Op::abort;
    // Any operation other than abort and prepare is stored as committed. Prepare gives NONE,
    // commit gives COMMIT with staged FALSE, and both stage and publish give COMMIT with staged
    // TRUE.
    const char* outcome = abort ? "ABORT" : op == Op::prepare ? "NONE" : "COMMIT";
    bool staged = op == Op::stage || op == Op::publish;
    auto lit = MurreSqlQuoteLiteral;
    // Entries pair by position with kTxnRowColumns, nine in each. A new column must go into both
    // at the same place, and into the SELECT and row indexes of LoadTxnLedger.
    return {lit(entry.coordinator_group_id),
            lit(JoinGroups(entry.participant_group_ids)),
            lit(entry.participant_payload_type),
            lit(MurreHexEncode(entry.participant_payload)),
            abort ? "FALSE" : "TRUE",
            lit(outcome),
            applied ? "TRUE" : "FALSE",
            abort ? "TRUE" : "FALSE",
            staged ? "TRUE" : "FALSE"};
}

constexpr const char* kTxnRowColumns[] = {"coordinator_group_id",
                                          "participant_group_ids",
                                          "participant_payload_type",
                                          "participant_payload_hex",
                                          "prepared",
                                          "outcome",
                                          "applied",
                                          "abort_visible",
                                          "staged"};

}  // namespace

// The row is rewritten in place rather than deleted and inserted again: in a catalog that several
// shards share, a key deleted and re-inserted stays pinned while any older transaction of the
// database is open, and a further rewrite of it then fails with a write-write conflict.
std::string MurreDmlApplyTargetRunner::TxnLedgerUpdateSql(const MurreMultiRaftTxnEntry& entry, bool applied) const {
    // When the key has no row yet, this statement matches nothing; TxnLedgerInsertSql covers that
    // case.
    auto values = TxnRowValues(entry, applied);
    std::string sql = "UPDATE murre_internal.multiraft_txn SET ";
    for (size_t i = 0; i < values.size(); i++) {
        if (i) sql += ", ";
        sql += std::string(kTxnRowColumns[i]) + " = " + values[i];
    }
    return sql + TxnRowKeyFilter(entry);
}

std::string MurreDmlApplyTargetRunner::TxnLedgerInsertSql(const MurreMultiRaftTxnEntry& entry, bool applied) const {
    std::string columns = "txn_id, participant_group_id";
    std::string values = MurreSqlQuoteLiteral(entry.txn_id) + ", " + MurreSqlQuoteLiteral(entry.participant_group_id);
    auto rest = TxnRowValues(entry, applied);
    for (size_t i = 0; i < rest.size(); i++) {
        columns += std::string(", ") + kTxnRowColumns[i];
        values += ", " + rest[i];
    }
    // INSERT ... SELECT is used because a VALUES list cannot carry the WHERE NOT EXISTS test. With
    // the row already present it inserts nothing.
    return "INSERT INTO murre_internal.multiraft_txn(" + columns + ") SELECT " + values +
           " WHERE NOT EXISTS (SELECT 1 FROM murre_internal.multiraft_txn" + TxnRowKeyFilter(entry) + ")";
}

// Writes the entry as an update followed by a conditional insert. For a new key the update changes
// no row and the insert adds one; for a known key the update rewrites the row and the insert adds
// none.
void MurreDmlApplyTargetRunner::PersistTxnEntry(const MurreMultiRaftTxnEntry& entry, bool applied,
                                                const MurreMultiRaftAppliedCommand& command) {
    std::vector<std::string> statements = {TxnLedgerUpdateSql(entry, applied), TxnLedgerInsertSql(entry, applied)};
    // The applied position is written in the same transaction as the row. After a crash both are
    // there or neither is, so the position cannot claim an entry whose ledger row is absent.
    AppendAppliedStateSql(statements, command.applied_index, command.term);
    physical_->ApplyTransaction(shard_id_, statements);
}

}  // namespace duckdb
