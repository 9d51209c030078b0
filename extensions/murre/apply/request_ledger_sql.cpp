/*
 * Builds the SQL text that records the outcome of each applied request, finds it again when the
 * request returns, and prunes it later; executing the text is left to the caller. Outcomes go to
 * murre_internal.result_cache and are found through a length-prefixed lookup key, which the
 * insert, the lookup and the backfill must all spell identically. A second table,
 * murre_internal.dedup_watermark, holds the highest request sequence per group, catalog, tenant
 * and epoch, and outlasts the pruned outcomes. The schema statements must run before the others,
 * and returned lists are meant to run in order.
 */
#include "extensions/murre/apply/request_ledger_sql.hpp"

#include <limits>

#include "common/sql_quote.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {
namespace {

// A name's position is the numeric value of its MurreMultiRaftApplyOutcome, because the parser
// casts the index. Reordering or inserting names here without the same change to the enum would
// silently turn stored outcomes into different ones.
const char* const kOutcomeNames[] = {"ok",
                                     "precondition_failed",
                                     "retry_window_expired",
                                     "request_identity_conflict",
                                     "apply_outcome_unknown",
                                     "bootstrap_duplicate"};

std::string Dec(uint64_t n) {
    return std::to_string(n);
}

// Writes the byte count, a colon, then the text, so that joined parts cannot run into each other:
// "a" and "bc" give "1:a2:bc", while "ab" and "c" give "2:ab1:c".
std::string LengthPrefixed(const std::string& part) {
    return Dec(part.size()) + ":" + part;
}

// The scope filter of the watermark statements.
std::string WatermarkScope(const MurreDedupWatermarkAdvance& a) {
    // The session is left out on purpose: a scope owns one row whichever session last advanced it.
    return "group_id = " + MurreSqlQuoteLiteral(a.group_id) +
           " AND catalog_id = " + MurreSqlQuoteLiteral(a.catalog_id) +
           " AND tenant_id = " + MurreSqlQuoteLiteral(a.tenant_id) +
           " AND request_epoch = " + MurreSqlQuoteLiteral(a.request_epoch);
}

// Ends at the equals sign, so a quoted key must follow directly. The lookup joins two copies with
// UNION ALL, which relies on both having this same column list.
const char* const kCandidateColumns =
    "SELECT group_id, catalog_id, tenant_id, request_id, entry_hash, payload_identity, outcome_code, result_metadata "
    "FROM murre_internal.result_cache WHERE request_lookup_key = ";

}  // namespace

// Matches the whole text, case included; "retry_window_expired" gives the value 2. On an unknown
// name it returns false and leaves `outcome` unchanged.
bool MurreParseDurableRequestOutcomeCode(const std::string& text, MurreMultiRaftApplyOutcome& outcome) {
    for (size_t i = 0; i < sizeof(kOutcomeNames) / sizeof(kOutcomeNames[0]); i++) {
        if (text == kOutcomeNames[i]) {
            outcome = static_cast<MurreMultiRaftApplyOutcome>(i);
            return true;
        }
    }
    return false;
}

std::string MurreSqlQuoteLiteral(const std::string& text) {
    return qm::sql::literal(text, qm::sql::Nul::splice);
}

std::string MurreSqlQuoteIdentifier(const std::string& name) {
    // Identifiers refuse NUL here, whereas literals leave it to the splice mode of the shared
    // quoting helper.
    if (name.find('\0') != std::string::npos) throw InvalidInputException("SQL identifier must not contain NUL");
    std::string out = "\"";
    for (char c : name) {
        // An embedded quote is doubled so that it cannot end the identifier early: a"b becomes
        // "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Quotes each dot-separated part by itself, so main.t becomes "main"."t". Every dot separates,
// even one inside quotes, so the input must be an unquoted name whose parts contain no dots.
std::string MurreQuoteDmlTableIdentifier(const std::string& dotted_name) {
    if (dotted_name.empty()) throw InvalidInputException("DML apply table identifier is empty");
    std::string out;
    size_t start = 0;
    while (true) {
        auto dot = dotted_name.find('.', start);
        auto part = dotted_name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Catches a leading, doubled or trailing dot. After a trailing dot `start` equals the
        // length, where substr is still valid and returns an empty part.
        if (part.empty()) throw InvalidInputException("DML apply table identifier is empty");
        if (!out.empty()) out += ".";
        out += MurreSqlQuoteIdentifier(part);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string MurreHexEncode(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // index outside `digits`.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Type "dml" with hex "ab12" gives "3:dmlab12". The hex needs no prefix because it is simply the
// rest; the multiraft_dml_requests view takes this layout apart again.
std::string MurrePayloadIdentity(const std::string& payload_type, const std::string& payload_hex) {
    return LengthPrefixed(payload_type) + payload_hex;
}

// The request id comes last and unprefixed, being whatever remains. Group "g1", an empty catalog,
// tenant "t" and request "r9" give "2:g10:1:tr9". Stored rows carry this text, so a format change
// would leave them unfindable.
std::string MurreRequestLookupKey(const std::string& group_id, const std::string& catalog_id,
                                  const std::string& tenant_id, const std::string& request_id) {
    return LengthPrefixed(group_id) + LengthPrefixed(catalog_id) + LengthPrefixed(tenant_id) + request_id;
}

// Unlike the request id in the lookup key, the epoch at the end is length-prefixed too.
std::string MurreDmlRequestScopeKey(const std::string& group_id, const std::string& catalog_id,
                                    const std::string& tenant_id, const std::string& request_epoch) {
    return LengthPrefixed(group_id) + LengthPrefixed(catalog_id) + LengthPrefixed(tenant_id) +
           LengthPrefixed(request_epoch);
}

// Rebuilds the MurreRequestLookupKey format in SQL. The length is taken from the encoded bytes
// because std::string::size counts bytes; a character count would give another key for non-ASCII
// ids. A built key is never empty, so a second run skips the rows already filled.
std::string MurreRequestLookupKeyBackfillSql() {
    return "UPDATE murre_internal.result_cache SET request_lookup_key = octet_length(encode(group_id))::VARCHAR || ':' "
           "|| group_id || octet_length(encode(catalog_id))::VARCHAR || ':' || catalog_id || "
           "octet_length(encode(tenant_id))::VARCHAR || ':' || tenant_id || request_id WHERE request_lookup_key IS "
           "NULL OR request_lookup_key = ''";
}

// Order matters: the ALTERs give older tables the columns that the index and the backfill refer
// to, and their empty default marks the rows the backfill must fill. The IF EXISTS and IF NOT
// EXISTS forms let the list run again on a current schema.
std::vector<std::string> MurreDurableRequestLedgerSchemaStatements() {
    return {
        "CREATE TABLE IF NOT EXISTS murre_internal.result_cache(group_id VARCHAR, catalog_id VARCHAR, tenant_id "
        "VARCHAR, request_id VARCHAR, entry_hash UBIGINT, applied_index UBIGINT, applied_term UBIGINT, outcome_code "
        "VARCHAR, result_metadata VARCHAR, payload_identity VARCHAR DEFAULT '', request_lookup_key VARCHAR DEFAULT '')",
        "ALTER TABLE murre_internal.result_cache ADD COLUMN IF NOT EXISTS payload_identity VARCHAR DEFAULT ''",
        "ALTER TABLE murre_internal.result_cache ADD COLUMN IF NOT EXISTS request_lookup_key VARCHAR DEFAULT ''",
        "CREATE INDEX IF NOT EXISTS murre_durable_request_ledger_lookup_idx ON "
        "murre_internal.result_cache(request_lookup_key)",
        MurreRequestLookupKeyBackfillSql(),
        "DROP INDEX IF EXISTS murre_internal.murre_durable_request_ledger_request_idx",
    };
}

// Takes the row with the highest rowid, giving a key known to be stored. An empty table returns no
// row, and so no key to probe.
std::string MurreNewestRequestLookupKeySql() {
    return "SELECT request_lookup_key FROM murre_internal.result_cache ORDER BY rowid DESC LIMIT 1";
}

// Counts the same key twice. The WHERE form can be answered through the index, while the FILTER
// form tests the key during aggregation over the whole table. Different counts mean that the index
// no longer agrees with the table.
std::string MurreRequestLookupIndexCheckSql(const std::string& key) {
    const auto literal = MurreSqlQuoteLiteral(key);
    return "SELECT (SELECT count(*) FROM murre_internal.result_cache WHERE request_lookup_key = " + literal +
           ")::VARCHAR, (SELECT count(*) FILTER (WHERE request_lookup_key = " + literal +
           ") FROM murre_internal.result_cache)::VARCHAR";
}

std::vector<std::string> MurreRequestLookupIndexRebuildStatements() {
    // The drop has to come first, since CREATE INDEX IF NOT EXISTS would otherwise keep the
    // existing index.
    std::vector<std::string> rebuild = {"DROP INDEX IF EXISTS murre_internal.murre_durable_request_ledger_lookup_idx"};
    // Picks the index definition out of the schema list by its opening words, so it is written
    // only once. A new CREATE INDEX added there would be rebuilt here as well, but would need its
    // own drop above.
    for (auto& sql : MurreDurableRequestLedgerSchemaStatements())
        if (sql.rfind("CREATE INDEX", 0) == 0) rebuild.push_back(sql);
    return rebuild;
}

// The index is not unique, so the one-row-per-scope rule is upheld by the checks in
// MurreDedupWatermarkAdvanceSql and not by the schema.
std::vector<std::string> MurreDedupWatermarkSchemaStatements() {
    return {
        "CREATE TABLE IF NOT EXISTS murre_internal.dedup_watermark(group_id VARCHAR, catalog_id VARCHAR, tenant_id "
        "VARCHAR, session_id VARCHAR, request_epoch VARCHAR, request_sequence UBIGINT, applied_index UBIGINT, "
        "applied_term UBIGINT, last_request_id VARCHAR)",
        "ALTER TABLE murre_internal.dedup_watermark ADD COLUMN IF NOT EXISTS request_epoch VARCHAR DEFAULT ''",
        "ALTER TABLE murre_internal.dedup_watermark ADD COLUMN IF NOT EXISTS request_sequence UBIGINT DEFAULT 0",
        "DROP INDEX IF EXISTS murre_internal.murre_dedup_watermark_identity_idx",
        "CREATE INDEX IF NOT EXISTS murre_dedup_watermark_identity_v2_idx ON murre_internal.dedup_watermark(group_id, "
        "catalog_id, tenant_id, request_epoch, session_id)",
    };
}

// Splits payload_identity with 1-based positions. For "3:dmlab12" the prefix `p` is 3, the type
// starts at `s` = 1 + 2 = 3, and the hex starts at `e` = 3 + 3 = 6. Rows with an empty identity
// have no prefix to cast and are filtered out. An existing view keeps its old definition, so an
// edit here does not reach it.
std::string MurreDmlRequestsViewStatement() {
    const std::string p = "split_part(payload_identity, ':', 1)";
    const std::string s = "length(" + p + ") + 2";
    const std::string e = s + " + CAST(" + p + " AS BIGINT)";
    return "CREATE VIEW IF NOT EXISTS murre_internal.multiraft_dml_requests AS SELECT group_id AS raft_group_id, "
           "request_id, substring(payload_identity, " +
           s + ", CAST(" + p + " AS BIGINT)) AS payload_type, substring(payload_identity, " + e +
           ") AS payload_hex, outcome_code = 'ok' AS applied, result_metadata AS rejection_reason, applied_index FROM "
           "murre_internal.result_cache WHERE payload_identity <> ''";
}

// Returns two kinds of row in one shape, told apart by `kind`: stored outcomes of the request, and
// the watermark of its scope in high_water. Either kind may be absent. The entry hash is returned
// and not filtered on, so comparing it is up to the caller.
std::string MurreDurableRequestLookupSql(const MurreDurableRequestKey& key, const std::string& payload_identity) {
    auto lit = MurreSqlQuoteLiteral;
    auto k = lit(MurreRequestLookupKey(key.group_id, key.catalog_id, key.tenant_id, key.request_id));
    auto candidates = std::string(kCandidateColumns) + k;
    auto filter = "group_id = " + lit(key.group_id) + " AND request_id = " + lit(key.request_id);
    if (!payload_identity.empty()) {
        // With a payload identity, rows stored without catalog and tenant count as candidates too.
        // When the key's own catalog and tenant are both empty, the second arm would repeat the
        // first, and UNION ALL would return each row twice.
        if (!key.catalog_id.empty() || !key.tenant_id.empty()) {
            candidates += " UNION ALL " + std::string(kCandidateColumns) +
                          lit(MurreRequestLookupKey(key.group_id, "", "", key.request_id));
        }
        filter += " AND ((catalog_id = " + lit(key.catalog_id) + " AND tenant_id = " + lit(key.tenant_id) +
                  ") OR (catalog_id = '' AND tenant_id = ''))";
    } else {
        // Without a payload identity only rows that also lack one qualify, and recorded identity
        // conflicts are skipped.
        filter += " AND catalog_id = " + lit(key.catalog_id) + " AND tenant_id = " + lit(key.tenant_id) +
                  " AND payload_identity = '' AND outcome_code <> 'request_identity_conflict'";
    }
    return "WITH request_candidate AS MATERIALIZED (" + candidates +
           ") SELECT 'request' AS kind, entry_hash::VARCHAR, payload_identity, outcome_code, result_metadata, "
           "0::VARCHAR AS high_water FROM request_candidate WHERE " +
           filter +
           " UNION ALL SELECT 'watermark' AS kind, '0', '', '', '', request_sequence::VARCHAR FROM "
           "murre_internal.dedup_watermark WHERE group_id = " +
           lit(key.group_id) + " AND catalog_id = " + lit(key.catalog_id) + " AND tenant_id = " + lit(key.tenant_id) +
           " AND request_epoch = " + lit(key.request_epoch);
}

// Uses INSERT ... SELECT instead of VALUES so that the guard can be appended as a WHERE clause.
// Without the guard the row is inserted unconditionally.
std::string MurreDurableRequestOutcomeInsertSql(const MurreDurableRequestOutcomeRow& row, bool guard) {
    auto lit = MurreSqlQuoteLiteral;
    auto k = lit(MurreRequestLookupKey(row.group_id, row.catalog_id, row.tenant_id, row.request_id));
    auto sql =
        "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
        "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) SELECT " +
        lit(row.group_id) + ", " + lit(row.catalog_id) + ", " + lit(row.tenant_id) + ", " + lit(row.request_id) + ", " +
        Dec(row.entry_hash) + ", " + Dec(row.applied_index) + ", " + Dec(row.applied_term) + ", " +
        lit(row.outcome_code) + ", " + lit(row.result_metadata) + ", " + lit(row.payload_identity) + ", " + k;
    if (guard) {
        // Only an identical outcome blocks the insert. A different hash, outcome or payload for
        // the same request still adds a row, so a conflict can stand beside the first result.
        // Index and term are not compared, so the same outcome applied at a later index adds
        // nothing.
        sql += " WHERE NOT EXISTS (SELECT 1 FROM murre_internal.result_cache WHERE request_lookup_key = " + k +
               " AND group_id = " + lit(row.group_id) + " AND catalog_id = " + lit(row.catalog_id) +
               " AND tenant_id = " + lit(row.tenant_id) + " AND request_id = " + lit(row.request_id) +
               " AND entry_hash = " + Dec(row.entry_hash) + " AND outcome_code = " + lit(row.outcome_code) +
               " AND payload_identity = " + lit(row.payload_identity) + ")";
    }
    return sql;
}

std::vector<std::string> MurreDedupWatermarkAdvanceSql(const MurreDedupWatermarkAdvance& a) {
    // A request without an epoch or with sequence 0 has no place in the watermark order, so
    // nothing is run for it.
    if (a.request_epoch.empty() || a.request_sequence == 0) return {};
    auto lit = MurreSqlQuoteLiteral;
    auto g = WatermarkScope(a);
    auto n = Dec(a.request_sequence);
    auto position = ", applied_index = " + Dec(a.applied_index) + ", applied_term = " + Dec(a.applied_term) +
                    ", last_request_id = " + lit(a.last_request_id);
    // Run in order: check for at most one row, raise it for the same session, raise it for a
    // changed session, insert if absent, verify. With session A at 5, advancing B to 7 skips the
    // first UPDATE, and the second sets B and 7. Advancing to 4 changes nothing and still passes,
    // as 5 >= 4. The DISTINCT FROM forms also cover a NULL session_id.
    return {
        "SELECT CASE WHEN count(*) <= 1 THEN 1 ELSE error('dedup watermark scope cardinality violation') END FROM "
        "murre_internal.dedup_watermark WHERE " +
            g,
        "UPDATE murre_internal.dedup_watermark SET request_sequence = " + n + position + " WHERE " + g +
            " AND session_id IS NOT DISTINCT FROM " + lit(a.session_id) + " AND request_sequence < " + n,
        "UPDATE murre_internal.dedup_watermark SET session_id = " + lit(a.session_id) + ", request_sequence = " + n +
            position + " WHERE " + g + " AND session_id IS DISTINCT FROM " + lit(a.session_id) +
            " AND request_sequence < " + n,
        "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id, session_id, request_epoch, "
        "request_sequence, applied_index, applied_term, last_request_id) SELECT " +
            lit(a.group_id) + ", " + lit(a.catalog_id) + ", " + lit(a.tenant_id) + ", " + lit(a.session_id) + ", " +
            lit(a.request_epoch) + ", " + n + ", " + Dec(a.applied_index) + ", " + Dec(a.applied_term) + ", " +
            lit(a.last_request_id) + " WHERE NOT EXISTS (SELECT 1 FROM murre_internal.dedup_watermark WHERE " + g + ")",
        "SELECT CASE WHEN count(*) = 1 AND coalesce(max(request_sequence), 0) >= " + n +
            " THEN 1 ELSE error('dedup watermark advancement postcondition failed') END FROM "
            "murre_internal.dedup_watermark WHERE " +
            g,
    };
}

// The window is 16 times the retention, capped at the maximum because 2^60 * 16 would overflow 64
// bits. With retention 100 and index 2000 the window is 1600, and rows up to index 400 go.
std::string MurreDedupWatermarkPruneSql(const std::string& group_id, uint64_t applied_index, uint64_t retention) {
    // Watermarks outlive the outcomes of their scope by fifteen retention windows.
    uint64_t window = retention >= (uint64_t(1) << 60) ? std::numeric_limits<uint64_t>::max() : retention * 16;
    // Also keeps the unsigned subtraction below from wrapping. The empty string tells the caller
    // there is nothing to run.
    if (applied_index == 0 || window >= applied_index) return std::string();
    return "DELETE FROM murre_internal.dedup_watermark WHERE group_id = " + MurreSqlQuoteLiteral(group_id) +
           " AND applied_index > 0 AND applied_index <= " + Dec(applied_index - window);
}

// Keeps the newest `retention` indexes of the group: at index 250 with retention 100, outcomes up
// to 150 are deleted. Rows with applied_index 0 are never pruned.
std::vector<std::string> MurreDurableRequestLedgerPruneSql(const std::string& group_id, uint64_t applied_index,
                                                           uint64_t retention) {
    if (applied_index <= retention) return {};
    std::vector<std::string> out{
        "DELETE FROM murre_internal.result_cache WHERE group_id = " + MurreSqlQuoteLiteral(group_id) +
        " AND applied_index > 0 AND applied_index <= " + Dec(applied_index - retention)};
    auto watermark = MurreDedupWatermarkPruneSql(group_id, applied_index, retention);
    if (!watermark.empty()) out.push_back(std::move(watermark));
    return out;
}

}  // namespace duckdb
