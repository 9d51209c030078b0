#pragma once
// Exactly-once bookkeeping of replicated entries on a group's connection: the entry's dedup hash,
// the stored-outcome lookup, outcome and watermark writes, and the group's applied index and term
// with the retention pruning behind it. Everything runs inside the caller's transaction.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

// The first 8 bytes of SHA-256 of the encoded entry, big-endian; envelope version 2 entries hash
// without their session id.
uint64_t MurreReplicatedEntryDedupHash(const MurreReplicatedEntry& entry);

// The group's stored applied index, 0 before its first entry.
uint64_t MurreLookupReplicatedApplyWatermark(Connection& connection, const std::string& group_id);
// Never moves back; an equal index rewrites the term. Prunes the ledger behind the new index.
void MurreAdvanceReplicatedAppliedState(Connection& connection, const std::string& group_id, uint64_t index,
                                        uint64_t term);

// Process-wide retention override in log entries, 0 when unset.
extern std::atomic<uint64_t> MurreDurableDedupRetentionOverride;
// The override, else the connection's setting when set and not 0, else 100000.
uint64_t MurreReplicatedApplyRetentionEntries(Connection& connection);

enum class MurreReplicatedRequestDedupKind : uint8_t {
    NEW = 0,
    STORED = 1,
    RETRY_WINDOW_EXPIRED = 2,
    IDENTITY_CONFLICT = 3,
};

// The rows of an ordered request's watermark scope as a lookup read them.
struct MurreDedupWatermarkSeen {
    uint64_t rows = 0;
    uint64_t high_water = 0;
};

struct MurreReplicatedRequestDedupLookup {
    MurreReplicatedRequestDedupKind kind = MurreReplicatedRequestDedupKind::NEW;
    MurreMultiRaftApplyOutcome outcome = MurreMultiRaftApplyOutcome::ok;
    std::string message;
    MurreDedupWatermarkSeen watermark;
    // The looked-up entry's MurreReplicatedEntryDedupHash.
    uint64_t entry_hash = 0;
};

MurreReplicatedRequestDedupLookup MurreLookupReplicatedRequestDedup(Connection& connection,
                                                                    const MurreReplicatedEntry& entry);

struct MurreReplicatedDedupDecision {
    bool found = false;
    MurreMultiRaftApplyOutcome outcome = MurreMultiRaftApplyOutcome::ok;
    std::string message;
    MurreDedupWatermarkSeen watermark;
    uint64_t entry_hash = 0;
};

// Found: the stored outcome answers the entry again. A pruned ordered retry and a request id
// replayed with other bytes raise MurreDeterministicApplyException.
MurreReplicatedDedupDecision MurreDurableReplicatedDedupDecision(Connection& connection,
                                                                 const MurreReplicatedEntry& entry);

// `entry_hash`, when given, is the entry's MurreReplicatedEntryDedupHash, already computed: an
// entry of many MiB is not encoded and hashed again.
void MurreStoreReplicatedOkOutcome(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                   uint64_t term, std::optional<uint64_t> entry_hash = std::nullopt);
// Stores the "ok" outcome of a request the lookup finds new: no answer stored and, for a request
// with a sequence, no watermark of its epoch at or past it. False, storing nothing, otherwise.
bool MurreStoreReplicatedOkOutcomeIfNew(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                        uint64_t term);
// Written only when the same outcome is not stored yet.
void MurreStoreReplicatedRequestOutcome(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                        uint64_t term, const std::string& outcome, const std::string& message);
// Ordered requests move their epoch's high water up; unordered ones keep one row per session.
// `seen`, when given, is the ordered scope as this transaction's lookup of the entry read it, with
// nothing written to the scope since: it is not read again.
void MurreAdvanceReplicatedDedupWatermark(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                          uint64_t term, const MurreDedupWatermarkSeen* seen = nullptr);

// As MurreAdvanceReplicatedDedupWatermark, for a request MurreStoreReplicatedOkOutcomeIfNew
// stored in this transaction: an ordered one's row moves forward in one statement.
void MurreAdvanceReplicatedDedupWatermarkOfNewRequest(Connection& connection, const MurreReplicatedEntry& entry,
                                                      uint64_t index, uint64_t term);

// "ROLLBACK", every error ignored.
void MurreRollbackReplicatedApplyTransaction(Connection& connection) noexcept;

}  // namespace duckdb
