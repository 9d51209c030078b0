/*
 * Unpacks a TRANSACTION_BATCH into its child entries and answers questions about replicated
 * mutations from their payloads. Decoding checks each child against the outer entry, so code that
 * gets the children back can rely on one shared identity and on distinct request ids. The
 * REPLACE_ROWS search goes through that checked decoding, while the row count reads the batch
 * payload directly. The committed-noop rule compares that row count with the number found in a
 * failure message. Nothing here touches a database, and malformed bytes surface as exceptions.
 */
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"

#include <set>

#include "duckdb.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

// Refuses the whole batch at the first child that breaks a rule, so a caller gets either every
// child or none. The order of the checks decides which message a child with several faults
// reports.
std::vector<MurreReplicatedEntry> MurreDecodeTransactionBatchChildren(const MurreReplicatedEntry& entry) {
    auto encoded = MurreDecodeTransactionBatchPayload(entry.payload);
    // An automatic batch is known only by the form of its outer request id. Its children may come
    // from different sessions but must all be appends; in other batches any child type that passes
    // the checks above is allowed, but the session must match.
    bool automatic = MurreIsAutomaticTransactionBatchRequestId(entry.request_id);
    std::vector<MurreReplicatedEntry> children;
    std::set<std::string> seen;
    children.reserve(encoded.size());
    for (auto& bytes : encoded) {
        auto child = MurreDecodeReplicatedEntry(bytes);
        if (child.payload_type >= 19 && child.payload_type <= 23) {
            throw InvalidInputException("TransactionBatch child entries must not be internal control entries");
        }
        if (child.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::TRANSACTION_BATCH)) {
            throw InvalidInputException("TransactionBatch child entries must not be nested transaction batches");
        }
        if (child.group_id != entry.group_id || child.catalog_group != entry.catalog_group ||
            child.catalog_id != entry.catalog_id || child.tenant_id != entry.tenant_id) {
            throw InvalidInputException(
                "TransactionBatch child identity must match outer group/catalog-group/catalog/tenant");
        }
        if (child.required_cluster_abi_version != entry.required_cluster_abi_version) {
            throw InvalidInputException("TransactionBatch child cluster ABI must match the outer entry ABI");
        }
        if (automatic) {
            if (child.payload_type != static_cast<uint32_t>(MurreReplicatedPayloadType::APPEND_CHUNK)) {
                throw InvalidInputException("Automatic TransactionBatch children must be APPEND_CHUNK entries");
            }
        } else if (child.session_id != entry.session_id) {
            throw InvalidInputException("TransactionBatch child session_id must match outer session_id");
        }
        if (child.request_id.empty())
            throw InvalidInputException("TransactionBatch child request_id must not be empty");
        // Keeps the reserved id form to outer entries, since that form alone switches off the
        // session check.
        if (MurreIsAutomaticTransactionBatchRequestId(child.request_id)) {
            throw InvalidInputException(
                "automatic transaction batch request ids are reserved for the Raft proposal coalescer");
        }
        if (child.request_id == entry.request_id) {
            throw InvalidInputException("TransactionBatch child request_id must differ from outer request_id");
        }
        // The set holds child ids only, which is why the outer id needs its own comparison above.
        if (!seen.insert(child.request_id).second) {
            throw InvalidInputException("TransactionBatch child request_id is duplicated: %s", child.request_id);
        }
        children.push_back(std::move(child));
    }
    return children;
}

bool MurreReplicatedEntryContainsReplaceRowsCAS(const MurreReplicatedEntry& entry) {
    if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::REPLACE_ROWS)) return true;
    if (entry.payload_type != static_cast<uint32_t>(MurreReplicatedPayloadType::TRANSACTION_BATCH)) return false;
    // Nested batches are refused while decoding, so the recursion goes one level deep. A malformed
    // batch throws here instead of returning false.
    for (auto& child : MurreDecodeTransactionBatchChildren(entry)) {
        if (MurreReplicatedEntryContainsReplaceRowsCAS(child)) return true;
    }
    return false;
}

// Zero means that no single row count applies: another payload type, or a batch with more or fewer
// than one child. A batch of one DELETE_ROWS child with 3 rows gives 3, but two such children give
// 0.
uint64_t MurreTypedMutationRowPayloadCount(uint32_t payload_type, const std::string& payload) {
    switch (static_cast<MurreReplicatedPayloadType>(payload_type)) {
        case MurreReplicatedPayloadType::DELETE_ROWS:
            return MurreDecodeAppendChunkPayload(payload)->append_chunk->chunk.size();
        case MurreReplicatedPayloadType::REPLACE_ROWS: {
            auto halves = MurreDecodeReplaceRowsPayload(payload);
            // Only the old rows count, as they are what the precondition is about.
            return MurreDecodeAppendChunkPayload(halves.old_rows_payload)->append_chunk->chunk.size();
        }
        case MurreReplicatedPayloadType::TRANSACTION_BATCH: {
            auto children = MurreDecodeTransactionBatchPayload(payload);
            if (children.size() != 1) return 0;
            auto child = MurreDecodeReplicatedEntry(children[0]);
            // A batch inside a batch counts as 0, which also bounds the recursion.
            if (child.payload_type == payload_type) return 0;
            return MurreTypedMutationRowPayloadCount(child.payload_type, child.payload);
        }
        default:
            return 0;
    }
}

// True only when the number after the marker equals the payload's row count: "old-row precondition
// failed: 3" matches a 3-row delete but not a 4-row one. A zero count never matches, so payloads
// without a row count cannot pass.
bool MurreTypedMutationIsCompleteRowPreconditionNoop(uint32_t payload_type, const std::string& payload,
                                                     const std::string& message) {
    static const std::string marker = "old-row precondition failed: ";
    auto at = message.find(marker);
    if (at == std::string::npos) return false;
    at += marker.size();
    uint64_t count = 0;
    size_t digits = 0;
    for (; at < message.size() && message[at] >= '0' && message[at] <= '9'; at++, digits++) {
        auto digit = static_cast<uint64_t>(message[at] - '0');
        // Stops before the multiplication can wrap. With count 1844674407370955161, a digit of 5
        // still fits as UINT64_MAX, while a digit of 6 lowers the limit to 1844674407370955160 and
        // returns false.
        if (count > (UINT64_MAX - digit) / 10) return false;
        count = count * 10 + digit;
    }
    if (digits == 0) return false;
    auto rows = MurreTypedMutationRowPayloadCount(payload_type, payload);
    return rows != 0 && rows == count;
}

// The first status suffices alone, the second needs the row count to agree, and any other status
// is treated as a real failure.
bool MurreTypedMutationIsCommittedNoop(uint32_t payload_type, const std::string& payload, const std::string& status,
                                       const std::string& message) {
    if (status == "bootstrap_duplicate") return true;
    if (status == "precondition_failed") {
        return MurreTypedMutationIsCompleteRowPreconditionNoop(payload_type, payload, message);
    }
    return false;
}

}  // namespace duckdb
