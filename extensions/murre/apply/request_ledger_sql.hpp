#pragma once
// The request ledger of a group's database: stored request outcomes (`murre_internal.result_cache`)
// and per-scope dedup watermarks (`murre_internal.dedup_watermark`). Pure builders of SQL text;
// callers run the statements inside the transaction that applies the request.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

// `MurreMultiRaftApplyOutcomeName` gives "ok", "precondition_failed", ... as stored in `outcome_code`.
// Exact and case-sensitive: no trimming, no folding.
bool MurreParseDurableRequestOutcomeCode(const std::string& text, MurreMultiRaftApplyOutcome& outcome);

struct MurreDurableRequestKey {
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string request_id;
    std::string request_epoch;
};

struct MurreDurableRequestOutcomeRow {
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string request_id;
    uint64_t entry_hash = 0;
    uint64_t applied_index = 0;
    uint64_t applied_term = 0;
    std::string outcome_code;
    std::string result_metadata;
    std::string payload_identity;
};

struct MurreDedupWatermarkAdvance {
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string request_epoch;
    std::string session_id;
    std::string last_request_id;
    uint64_t request_sequence = 0;
    uint64_t applied_index = 0;
    uint64_t applied_term = 0;
};

// A SQL string literal: quotes doubled. The parser reads statements as C strings, so a NUL byte is
// spliced in as ('a' || chr(0) || 'b') and the statement keeps every byte of the text.
std::string MurreSqlQuoteLiteral(const std::string& text);
// A SQL identifier in double quotes, inner double quotes doubled.
std::string MurreSqlQuoteIdentifier(const std::string& name);
// "s.t" -> "\"s\".\"t\""; an empty name or an empty part is refused.
std::string MurreQuoteDmlTableIdentifier(const std::string& dotted_name);

// Two lower-case hex digits per byte, high nibble first.
std::string MurreHexEncode(const std::string& bytes);
// len(type) ":" type, then the hex of the payload.
std::string MurrePayloadIdentity(const std::string& payload_type, const std::string& payload_hex);
// len(g) ":" g len(c) ":" c len(t) ":" t, then the request id; lengths in bytes.
std::string MurreRequestLookupKey(const std::string& group_id, const std::string& catalog_id,
                                  const std::string& tenant_id, const std::string& request_id);
std::string MurreDmlRequestScopeKey(const std::string& group_id, const std::string& catalog_id,
                                    const std::string& tenant_id, const std::string& request_epoch);

std::vector<std::string> MurreDurableRequestLedgerSchemaStatements();
// The ledger schema's statement that gives rows stored before the lookup key their key.
std::string MurreRequestLookupKeyBackfillSql();
std::vector<std::string> MurreDedupWatermarkSchemaStatements();

// The engine can write the ledger's lookup index to disk without the rows it recovered from the
// write-ahead log: a database opened after a crash and closed again before anything used the index
// keeps an index that misses them, and lookups through it would take requests applied before the
// crash for new ones. Those rows are the newest, so the newest row's key is counted through the
// index and by a scan; when only the scan finds it, the index is built again.
std::string MurreNewestRequestLookupKeySql();
// One row, two counts of `key`'s rows as text: through the index, then by a scan.
std::string MurreRequestLookupIndexCheckSql(const std::string& key);
std::vector<std::string> MurreRequestLookupIndexRebuildStatements();
std::string MurreDmlRequestsViewStatement();

// One SELECT: rows of six texts (kind, entry hash, payload identity, outcome code, metadata, high water).
std::string MurreDurableRequestLookupSql(const MurreDurableRequestKey& key, const std::string& payload_identity);
// With `guard`, writing the same outcome twice leaves one row.
std::string MurreDurableRequestOutcomeInsertSql(const MurreDurableRequestOutcomeRow& row, bool guard);
// Five statements, or none for a request without an ordered identity.
std::vector<std::string> MurreDedupWatermarkAdvanceSql(const MurreDedupWatermarkAdvance& advance);
std::vector<std::string> MurreDurableRequestLedgerPruneSql(const std::string& group_id, uint64_t applied_index,
                                                           uint64_t retention);
// The watermark half of the prune, or an empty text.
std::string MurreDedupWatermarkPruneSql(const std::string& group_id, uint64_t applied_index, uint64_t retention);

}  // namespace duckdb
