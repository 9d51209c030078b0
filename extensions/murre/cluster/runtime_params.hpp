#pragma once
// What a node's multi-group runtime needs to start: identity, peers, transport TLS, the Raft log
// and its key, snapshot settings, the group count and mode, and the tuning variables read at
// each use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

class DatabaseInstance;
class FileSystem;
class MurrePhysicalCatalogReadLease;

struct MurreMultiGroupRuntimeParams {
    std::string local_node_id;
    std::uint64_t local_raft_id = 0;
    std::string local_endpoint;
    std::vector<MurreMultiRaftPeer> peers;
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    std::string raft_log_dir;
    std::string log_encryption_key;
    std::string snapshot_object_prefix;
    std::string snapshot_work_dir;
    std::string snapshot_catalog_id;
    std::string snapshot_tenant_id;
    std::uint32_t group_count = 0;
    std::string default_tenant = "default_tenant";
    std::string default_catalog = "default_catalog";
    std::string cluster_group_id = "msg";
    bool single_group_naming = false;
    bool replicated_entry_apply = false;
    bool live_dml_routing = true;
    std::string shared_catalog_name;
    std::shared_ptr<MurrePhysicalCatalogReadLease> control_catalog_lease;
    std::uint64_t max_batch_size = 1024;
    std::uint64_t max_inflight_batches = 16;
    bool runtime_tuning = false;
    // Kept for the transport's fail-stop report; the transport itself takes the ABI observer.
    std::function<void(std::uint64_t, std::uint64_t)> transport_fail_stop;
    // Called with a peer's Raft id and the cluster ABI version it announced.
    std::function<void(std::uint64_t peer_raft_id, std::uint64_t peer_cluster_abi)> peer_abi_observer;
};

inline constexpr const char* MURRE_ENV_ACTIVE_GROUP_CEILING = "MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING";
inline constexpr const char* MURRE_ENV_SERVE_MAX_BATCH_SIZE = "MURRE_MULTIRAFT_SERVE_MAX_BATCH_SIZE";
inline constexpr const char* MURRE_ENV_SERVE_MAX_INFLIGHT_BATCHES = "MURRE_MULTIRAFT_SERVE_MAX_INFLIGHT_BATCHES";
inline constexpr const char* MURRE_ENV_SERVE_SNAPSHOT_DISTANCE = "MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE";
// The node setting naming the default Raft log key label; unset means the shipped label.
inline constexpr const char* MURRE_ENV_RAFT_LOG_KEY_LABEL = "MURRE_RAFT_LOG_DEFAULT_KEY_LABEL";

// Refusals are InvalidInputExceptions.
MurreMultiGroupRuntimeParams MurreBuildSingleGroupRuntimeParamsFromClusterOptions(const MurreClusterOptions& options,
                                                                                  const std::string& log_key);
// Invalid-input refusals, and an IOException for a short read of the key file. No text carries
// the key.
std::string MurreResolveSharedRuntimeLogEncryptionKey(FileSystem& fs, const MurreClusterOptions& options);
// The label the default key of unencrypted store kinds is derived from.
std::string MurreRaftLogDefaultKeyLabel();

// Unset or empty gives `default_value` (unchecked); otherwise strtoull's reading, whole and in
// range, within [minimum, maximum].
std::uint64_t MurreReadEnvUnsignedOption(const char* name, std::uint64_t default_value, std::uint64_t minimum,
                                         std::uint64_t maximum);
std::uint64_t MurreServeRuntimeActiveGroupCeiling();
std::uint64_t MurreResolveServeMaxBatchSize(std::uint64_t configured);
std::uint64_t MurreResolveServeMaxInflightBatches(std::uint64_t configured);
std::uint64_t MurreServeSnapshotDistance();

// Returns the previous count; each unit fails one catalog-group activation.
std::uint64_t MurreSetDynamicGroupActivationFailuresForTesting(std::uint64_t count);
bool MurreConsumeDynamicGroupActivationFailureForTesting();

// From "murre_typed_mutation_proposal_timeout_ms": 30000 when unset, clamped to 100..300000.
std::uint64_t MurreTypedMutationProposalTimeoutMs(DatabaseInstance& db);
std::uint64_t MurreClampProposalTimeoutMs(bool found, bool is_null, std::uint64_t value);

}  // namespace duckdb
