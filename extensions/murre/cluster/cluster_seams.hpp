#pragma once
// The pieces a cluster node uses that other parts of the extension provide: the cluster Raft
// service's factory, the start guard's applied index and log check, the snapshot DR schedule,
// the DML read fence and the responder stamp. Each is one installable function; uninstalled,
// each answers its absent case (never a success).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"

namespace duckdb {

class Connection;
class DataChunk;
class DatabaseInstance;
class MurrePhysicalCatalogReadLease;
struct MurreReplicatedEntry;

using MurreClusterRaftServiceFactory =
    std::function<std::unique_ptr<MurreClusterRaftService>(DatabaseInstance&, MurreClusterOptions)>;
void MurreSetClusterRaftServiceFactory(MurreClusterRaftServiceFactory factory);
bool MurreHasClusterRaftServiceFactory();
// Throws "murre_cluster_serve: this build has no cluster Raft service" without a factory.
std::unique_ptr<MurreClusterRaftService> MurreMakeClusterRaftService(DatabaseInstance& db, MurreClusterOptions options);

// The group's replicated applied index recorded in the node's databases; nullopt when none is.
using MurreAppliedIndexReader =
    std::function<std::optional<uint64_t>(DatabaseInstance&, const MurreClusterOptions&, const std::string& group)>;
void MurreSetAppliedIndexReader(MurreAppliedIndexReader reader);
std::optional<uint64_t> MurreTryReadReplicatedAppliedIndex(DatabaseInstance& db, const MurreClusterOptions& options,
                                                           const std::string& group);

// Whether a Raft log directory covers an applied index: the seeded snapshot index when one
// exists, else whether the log retains it. Uninstalled: no snapshot and no durable state.
struct MurreRaftLogCoverage {
    std::optional<uint64_t> snapshot_index;
    bool log_retains_applied = false;
};
using MurreRaftLogCoverageReader = std::function<MurreRaftLogCoverage(
    DatabaseInstance&, const MurreClusterOptions&, const std::string& group, uint64_t applied_index)>;
void MurreSetRaftLogCoverageReader(MurreRaftLogCoverageReader reader);
MurreRaftLogCoverage MurreReadRaftLogCoverage(DatabaseInstance& db, const MurreClusterOptions& options,
                                              const std::string& group, uint64_t applied_index);

struct MurreSnapshotDRScheduleRequest {
    std::string work_dir;
    std::string object_prefix;
    std::string base_group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string log_encryption_key;
    uint64_t upload_interval_ms = 0;
    uint64_t retention_count = 0;
    MurreClusterCatalogLease lease;
    std::function<std::vector<std::string>()> group_provider;
    std::function<MurreClusterCatalogLease(const std::string&)> lease_provider;
};
// "scheduled,<id>" on success; stop answers "stopped,..." or "not_found" when done.
struct MurreSnapshotDRSchedule {
    std::function<std::string(DatabaseInstance&, MurreSnapshotDRScheduleRequest)> schedule;
    std::function<std::string(const std::string& id, uint64_t timeout_ms)> stop;
    std::function<void(DatabaseInstance&, uint64_t timeout_ms)> stop_all_for_database;
    std::function<void(DatabaseInstance&, uint64_t timeout_ms)> reap_for_database;
};
void MurreSetSnapshotDRSchedule(MurreSnapshotDRSchedule schedule);
// Absent members are not available in this build.
const MurreSnapshotDRSchedule& MurreCurrentSnapshotDRSchedule();

// The DML read fence's reason; empty (no fence) when uninstalled.
using MurreDmlReadFence = std::function<std::string()>;
void MurreSetDmlReadFence(MurreDmlReadFence fence);
std::string MurreMultiRaftDmlReadFenceReason();

// This process's steady stamp for every Raft response; 0 (no stamp) when uninstalled.
void MurreSetRaftResponderStampSource(uint64_t (*source)());
uint64_t MurreRaftResponderStamp();

// The current runtime activation's scheduler, reconcile, lifecycle and preferred-leader status
// rows, appended to `rows`; false, appending nothing, without an activation or when uninstalled.
using MurreActivationStatusRows = std::function<bool(std::vector<std::pair<std::string, std::string>>& rows)>;
void MurreSetActivationStatusRows(MurreActivationStatusRows source);
bool MurreAppendActivationStatusRows(std::vector<std::pair<std::string, std::string>>& rows);

// A read lease on a group's physical catalog from the process's current runtime activation, for
// a server without a cluster Raft service; null without an activation, for a group it does not
// keep open, or when uninstalled. It may throw.
using MurreActivationCatalogLeaseSource =
    std::function<std::shared_ptr<MurrePhysicalCatalogReadLease>(const std::string& group)>;
void MurreSetActivationCatalogLeaseSource(MurreActivationCatalogLeaseSource source);
std::shared_ptr<MurrePhysicalCatalogReadLease> MurreAcquireActivationCatalogReadLease(const std::string& group);

// Whether revocation acknowledgements are being dropped (a test of lost acknowledgements: the
// revocation is still applied); false when uninstalled.
void MurreSetRevocationAckDropSource(bool (*source)());
bool MurreRevocationAckDropped();

// The write path's pieces owned elsewhere: replicated apply's pre-proposal validation and lock
// classification, DML apply's response formatting and append routing, the physical-catalog
// lease binding, and the group runtime's forwarded-proposal submission. Uninstalled, each
// throws the invalid-input error "<function> is not available in this build"; the two checks
// before proposal, being part of this library, fall back to replicated apply's own.

struct MurreForwardedMultiRaftSubmission {
    std::string verified_peer_node_id;
    std::string origin_node_id;
    uint32_t command_version = 0;
    std::string tenant_id, catalog_id, table_id;
    uint64_t shard_epoch = 0, bucket_id = 0;
    std::string shard_id, raft_group_id, request_id, request_epoch;
    uint64_t request_sequence = 0;
    std::string payload_type, payload;
    std::shared_ptr<const MurreReplicatedEntry> entry;
};

struct MurreForwardedMultiRaftResult {
    uint8_t code = 0;
    std::string raft_group_id, request_id;
    uint64_t pending_index = 0, applied_index = 0;
    std::string reason;
};

struct MurreClusterWriteSeams {
    std::function<void(const MurreClusterCatalogLease&, Connection&)> bind_internal_connection;
    std::function<bool(const MurreClusterCatalogLease&, Connection&)> bind_connection_to_default;
    std::function<void(Connection&, const std::string& group, const std::string& catalog, const std::string& tenant,
                       const std::string& session, uint32_t payload_type, const std::string& request_id,
                       const std::string& payload, MurreTypedMutationProposalLockMode mode,
                       const std::string& catalog_group)>
        validate_pre_proposal;
    std::function<MurreTypedMutationProposalLockMode(Connection&, const std::string& catalog, const std::string& tenant,
                                                     uint32_t payload_type, const std::string& payload)>
        classify_proposal_lock;
    std::function<std::string(const std::string& catalog, uint32_t payload_type, const std::string& payload,
                              const std::string& outcome, const std::string& detail)>
        format_apply_response;
    // True when routed; false with the router's message (possibly empty).
    std::function<bool(const std::string& tenant, const std::string& catalog, const std::string& schema,
                       const std::string& table, DataChunk& chunk, uint64_t shard_key_index,
                       const std::string& request_id, std::string& message)>
        route_append_chunk;
    std::function<std::shared_ptr<const MurreReplicatedEntry>(const std::string& payload)> decode_for_proposal_cache;
    std::function<bool(const MurreReplicatedEntry&, const MurreForwardedMultiRaftSubmission&)> entry_identity_matches;
    std::function<MurreForwardedMultiRaftResult(const MurreForwardedMultiRaftSubmission&)> submit_forwarded_proposal;
    // The database's catalog mutex, held shared by a read against snapshot installs.
    std::function<std::shared_ptr<void>(DatabaseInstance&)> lock_catalog_shared;
};
// Replaces only the members that are set in `seams` (each owner installs its own).
void MurreInstallClusterWriteSeams(const MurreClusterWriteSeams& seams);
void MurreResetClusterWriteSeamsForTesting();
MurreClusterWriteSeams MurreCurrentClusterWriteSeams();

void MurreBindLeaseInternalConnection(const MurreClusterCatalogLease& lease, Connection& connection);
bool MurreBindLeaseConnectionToDefault(const MurreClusterCatalogLease& lease, Connection& connection);
void MurreClusterValidatePreProposal(Connection& connection, const std::string& group, const std::string& catalog,
                                     const std::string& tenant, const std::string& session, uint32_t payload_type,
                                     const std::string& request_id, const std::string& payload,
                                     MurreTypedMutationProposalLockMode mode, const std::string& catalog_group);
MurreTypedMutationProposalLockMode MurreClusterClassifyProposalLock(Connection& connection, const std::string& catalog,
                                                                    const std::string& tenant, uint32_t payload_type,
                                                                    const std::string& payload);
std::string MurreFormatTypedMutationApplyResponse(const std::string& catalog, uint32_t payload_type,
                                                  const std::string& payload, const std::string& outcome,
                                                  const std::string& detail);
bool MurreTryRouteMultiRaftAppendChunk(const std::string& tenant, const std::string& catalog, const std::string& schema,
                                       const std::string& table, DataChunk& chunk, uint64_t shard_key_index,
                                       const std::string& request_id, std::string& message);
std::shared_ptr<const MurreReplicatedEntry> MurreDecodeReplicatedEntryForProposalCache(const std::string& payload);
bool MurreReplicatedEntryIdentityMatches(const MurreReplicatedEntry& entry,
                                         const MurreForwardedMultiRaftSubmission& envelope);
MurreForwardedMultiRaftResult MurreSubmitForwardedMultiRaftProposalToLocalLeader(
    const MurreForwardedMultiRaftSubmission& submission);
std::shared_ptr<void> MurreLockDatabaseCatalogShared(DatabaseInstance& db);

}  // namespace duckdb
