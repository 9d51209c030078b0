#pragma once
// The replicated log entry: protobuf murre.raft.v1.ReplicatedEntry, serialised deterministically
// and sealed with an FNV-1a 64 checksum. Every node of a cluster must produce and accept exactly
// the same bytes.
#include <cstdint>
#include <string>

namespace duckdb {

constexpr uint32_t MURRE_CLUSTER_ABI_VERSION = 12;
// The lowest cluster ABI an envelope version 2 entry may name.
constexpr uint32_t MURRE_ENVELOPE_V2_MIN_CLUSTER_ABI = 5;
// Automatic transaction batch ids: version 2 entries exempt from the epoch and sequence rule.
constexpr const char* MURRE_AUTO_TXN_BATCH_PREFIX = "__murre_auto_txn_batch:";
// True when the id begins with the prefix (the prefix alone counts).
inline bool MurreIsAutomaticTransactionBatchRequestId(const std::string& request_id) {
    return request_id.rfind(MURRE_AUTO_TXN_BATCH_PREFIX, 0) == 0;
}

struct MurreReplicatedEntry {
    uint32_t envelope_version = 1;
    uint32_t required_cluster_abi_version = MURRE_CLUSTER_ABI_VERSION;
    std::string group_id;
    std::string catalog_group;
    std::string catalog_id;
    std::string tenant_id;
    std::string session_id;
    uint32_t payload_type = 3;  // APPEND_CHUNK
    uint32_t payload_version = 1;
    std::string request_id;
    std::string request_epoch;
    uint64_t request_sequence = 0;
    std::string payload;
};

enum class MurreReplicatedEntryClass : uint8_t {
    Decodable = 0,
    NotAnEntry = 1,             // unparsable, no group, or a bad checksum
    RejectedDeterministic = 2,  // intact, but every replica of this build refuses it the same way
};

// Raise InvalidInputException on a refused entry (IOException if protobuf itself fails).
std::string MurreEncodeReplicatedEntry(const MurreReplicatedEntry& entry);
MurreReplicatedEntry MurreDecodeReplicatedEntry(const std::string& bytes);

uint32_t MurreReplicatedEntryClusterAbiVersion();
std::string MurreReplicatedEntryGoldenHex();
std::string MurreBuildUnsupportedEntryForTest(const std::string& group_id, const std::string& catalog_id,
                                              const std::string& tenant_id, const std::string& request_id);

// Never raise for bad input; the reason is DuckDB's JSON text of the validation error.
MurreReplicatedEntryClass MurreClassifyReplicatedEntry(const std::string& bytes, std::string& reason);
bool MurreTryExtractDeterministicRejectedReplicatedEntry(const std::string& bytes, MurreReplicatedEntry& entry,
                                                         std::string& reason);

// True, or an InvalidInputException naming the first failed check.
bool MurreReplicatedEntryAbiSelfTest();

}  // namespace duckdb
