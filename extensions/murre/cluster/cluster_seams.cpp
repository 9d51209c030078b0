/*
 * Keeps process-wide slots for functions that other parts of the program install, and forwards
 * calls to them. One mutex guards the slots, apart from two plain function pointers that are
 * atomic. A call copies the function out under the mutex and runs the copy after releasing it, so
 * an installed function may be slow or come back into this code without a deadlock. An empty slot
 * leads to a refusal, a neutral result or a built-in implementation, depending on the call. The
 * single setters replace what was there, while installing write seams merges member by member.
 */
#include "extensions/murre/cluster/cluster_seams.hpp"

#include <atomic>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/storage/database_catalog_mutex.hpp"

namespace duckdb {
namespace {

// Installed once at start-up (or by a test before it serves); read on every call.
std::mutex seams_lock;
// The slot is a local static, built on first use, so code that installs during static
// initialization still finds it constructed. This accessor and those below take no lock: the
// reference they return may be read or written only while `seams_lock` is held.
MurreClusterRaftServiceFactory& Factory() {
    static MurreClusterRaftServiceFactory factory;
    return factory;
}
MurreAppliedIndexReader& AppliedIndexReader() {
    static MurreAppliedIndexReader reader;
    return reader;
}
MurreRaftLogCoverageReader& CoverageReader() {
    static MurreRaftLogCoverageReader reader;
    return reader;
}
MurreSnapshotDRSchedule& Schedule() {
    static MurreSnapshotDRSchedule schedule;
    return schedule;
}
MurreDmlReadFence& Fence() {
    static MurreDmlReadFence fence;
    return fence;
}
MurreActivationStatusRows& ActivationRows() {
    static MurreActivationStatusRows rows;
    return rows;
}
MurreActivationCatalogLeaseSource& ActivationLeases() {
    static MurreActivationCatalogLeaseSource source;
    return source;
}
// These two are bare function pointers, so they fit in an atomic and are read without the mutex.
// Null means that no source is installed.
std::atomic<uint64_t (*)()> stamp_source{nullptr};
std::atomic<bool (*)()> ack_drop_source{nullptr};
MurreClusterWriteSeams& WriteSeams() {
    static MurreClusterWriteSeams seams;
    return seams;
}

// An empty member leaves the slot as it is, so a partial install cannot remove what an earlier one
// set. The caller holds `seams_lock`.
template <class F>
void Take(F& slot, const F& given) {
    if (given) slot = given;
}

// The installed member, empty when none is.
template <class F>
F Installed(F MurreClusterWriteSeams::*member) {
    // The return value is copied before the guard lets go, so a concurrent install cannot change
    // it halfway through.
    std::lock_guard guard(seams_lock);
    return WriteSeams().*member;
}

// The installed member, or the refusal of a build without it.
template <class F>
F Require(F MurreClusterWriteSeams::*member, const char* name) {
    // Holds its own copy, so the check and the later call concern the same function even if the
    // slot is reset in between.
    auto function = Installed(member);
    if (!function) throw InvalidInputException("%s is not available in this build", name);
    return function;
}

// The mutex is not recursive, so this must not be called while `seams_lock` is held; the setters
// therefore use the slots directly.
template <class F>
F Copy(F& slot) {
    std::lock_guard guard(seams_lock);
    return slot;
}

}  // namespace

// Passing an empty factory uninstalls the current one.
void MurreSetClusterRaftServiceFactory(MurreClusterRaftServiceFactory factory) {
    std::lock_guard guard(seams_lock);
    Factory() = std::move(factory);
}

// Answers for this moment only, since the slot can change right afterwards; creating a service
// makes its own check.
bool MurreHasClusterRaftServiceFactory() {
    return static_cast<bool>(Copy(Factory()));
}

std::unique_ptr<MurreClusterRaftService> MurreMakeClusterRaftService(DatabaseInstance& db,
                                                                     MurreClusterOptions options) {
    auto factory = Copy(Factory());
    if (!factory) throw IOException("murre_cluster_serve: this build has no cluster Raft service");
    auto service = factory(db, std::move(options));
    // A factory that returns null is reported just like an absent one, so a caller never receives
    // a null service.
    if (!service) throw IOException("murre_cluster_serve: this build has no cluster Raft service");
    return service;
}

void MurreSetAppliedIndexReader(MurreAppliedIndexReader reader) {
    std::lock_guard guard(seams_lock);
    AppliedIndexReader() = std::move(reader);
}

std::optional<uint64_t> MurreTryReadReplicatedAppliedIndex(DatabaseInstance& db, const MurreClusterOptions& options,
                                                           const std::string& group) {
    auto reader = Copy(AppliedIndexReader());
    // No value means that no reader is installed, which a caller can tell apart from an applied
    // index of 0.
    if (!reader) return std::nullopt;
    return reader(db, options, group);
}

void MurreSetRaftLogCoverageReader(MurreRaftLogCoverageReader reader) {
    std::lock_guard guard(seams_lock);
    CoverageReader() = std::move(reader);
}

MurreRaftLogCoverage MurreReadRaftLogCoverage(DatabaseInstance& db, const MurreClusterOptions& options,
                                              const std::string& group, uint64_t applied_index) {
    auto reader = Copy(CoverageReader());
    // Without a reader the caller gets a default-constructed coverage, not an error.
    if (!reader) return {};
    return reader(db, options, group, applied_index);
}

void MurreSetSnapshotDRSchedule(MurreSnapshotDRSchedule schedule) {
    std::lock_guard guard(seams_lock);
    Schedule() = std::move(schedule);
}

// The reference points to the calling thread's own copy, and the next call on that thread
// overwrites it. Code that has to compare two schedules, or keep one across another call, must
// copy it first; it must also not use the reference after that thread has ended.
const MurreSnapshotDRSchedule& MurreCurrentSnapshotDRSchedule() {
    // Copied per thread so a later install never changes a schedule that is running.
    thread_local MurreSnapshotDRSchedule copy;
    copy = Copy(Schedule());
    return copy;
}

void MurreSetDmlReadFence(MurreDmlReadFence fence) {
    std::lock_guard guard(seams_lock);
    Fence() = std::move(fence);
}

// An empty string means that there is no reason to fence, which is also the answer when no fence
// is installed.
std::string MurreMultiRaftDmlReadFenceReason() {
    auto fence = Copy(Fence());
    return fence ? fence() : std::string();
}

void MurreSetActivationStatusRows(MurreActivationStatusRows source) {
    std::lock_guard guard(seams_lock);
    ActivationRows() = std::move(source);
}

bool MurreAppendActivationStatusRows(std::vector<std::pair<std::string, std::string>>& rows) {
    MurreActivationStatusRows source;
    {
        std::lock_guard guard(seams_lock);
        source = ActivationRows();
    }
    // Runs outside the locked block above, so the source may take its time or call back into this
    // code. False comes back when there is no source or when the source itself says so; without
    // one, `rows` stays unchanged.
    return source && source(rows);
}

void MurreSetActivationCatalogLeaseSource(MurreActivationCatalogLeaseSource source) {
    std::lock_guard guard(seams_lock);
    ActivationLeases() = std::move(source);
}

// Returns null when no source is installed, so callers must test the lease before using it.
std::shared_ptr<MurrePhysicalCatalogReadLease> MurreAcquireActivationCatalogReadLease(const std::string& group) {
    auto source = Copy(ActivationLeases());
    return source ? source(group) : nullptr;
}

void MurreSetRevocationAckDropSource(bool (*source)()) {
    // The release store pairs with the acquire load in the reader: whatever the installing thread
    // wrote before this line is visible to a thread that sees the new pointer.
    ack_drop_source.store(source, std::memory_order_release);
}

bool MurreRevocationAckDropped() {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread clears the source in between.
    auto source = ack_drop_source.load(std::memory_order_acquire);
    return source && source();
}

void MurreSetRaftResponderStampSource(uint64_t (*source)()) {
    stamp_source.store(source, std::memory_order_release);
}

uint64_t MurreRaftResponderStamp() {
    auto source = stamp_source.load(std::memory_order_acquire);
    // The stamp is 0 when no source is installed.
    return source ? source() : 0;
}

// Merges under a single hold of the lock, so a copy of the whole set shows all of this install or
// none of it. Installing only `validate_pre_proposal` and later only `format_apply_response`
// leaves both in place. A new member of the struct needs its own line here, or installs silently
// ignore it.
void MurreInstallClusterWriteSeams(const MurreClusterWriteSeams& given) {
    std::lock_guard guard(seams_lock);
    auto& seams = WriteSeams();
    Take(seams.bind_internal_connection, given.bind_internal_connection);
    Take(seams.bind_connection_to_default, given.bind_connection_to_default);
    Take(seams.validate_pre_proposal, given.validate_pre_proposal);
    Take(seams.classify_proposal_lock, given.classify_proposal_lock);
    Take(seams.format_apply_response, given.format_apply_response);
    Take(seams.route_append_chunk, given.route_append_chunk);
    Take(seams.decode_for_proposal_cache, given.decode_for_proposal_cache);
    Take(seams.entry_identity_matches, given.entry_identity_matches);
    Take(seams.submit_forwarded_proposal, given.submit_forwarded_proposal);
    Take(seams.lock_catalog_shared, given.lock_catalog_shared);
}

void MurreResetClusterWriteSeamsForTesting() {
    std::lock_guard guard(seams_lock);
    // Assigns a fresh struct because merging skips empty members and so cannot clear one.
    WriteSeams() = MurreClusterWriteSeams();
}

// Returns an independent copy of the set; later installs and resets do not reach it.
MurreClusterWriteSeams MurreCurrentClusterWriteSeams() {
    return Copy(WriteSeams());
}

// There is no built-in binding to fall back on: without an installed member this throws, and the
// connection is left as it was.
void MurreBindLeaseInternalConnection(const MurreClusterCatalogLease& lease, Connection& connection) {
    Require(&MurreClusterWriteSeams::bind_internal_connection, "BindInternalConnection")(lease, connection);
}

bool MurreBindLeaseConnectionToDefault(const MurreClusterCatalogLease& lease, Connection& connection) {
    return Require(&MurreClusterWriteSeams::bind_connection_to_default, "BindConnectionToDefault")(lease, connection);
}

void MurreClusterValidatePreProposal(Connection& connection, const std::string& group, const std::string& catalog,
                                     const std::string& tenant, const std::string& session, uint32_t payload_type,
                                     const std::string& request_id, const std::string& payload,
                                     MurreTypedMutationProposalLockMode mode, const std::string& catalog_group) {
    // An installed seam takes the place of the built-in validation instead of running before it,
    // so it has to do all the checking that its callers rely on.
    if (auto seam = Installed(&MurreClusterWriteSeams::validate_pre_proposal)) {
        return seam(connection, group, catalog, tenant, session, payload_type, request_id, payload, mode,
                    catalog_group);
    }
    MurreValidateTypedMutationPreProposal(connection, group, catalog, tenant, session, payload_type, request_id,
                                          payload, mode, catalog_group);
}

// Classifies through the seam if there is one, otherwise through the built-in classifier, which
// gets the same arguments. The copy lives in the `if`, so no lock is held during either call.
MurreTypedMutationProposalLockMode MurreClusterClassifyProposalLock(Connection& connection, const std::string& catalog,
                                                                    const std::string& tenant, uint32_t payload_type,
                                                                    const std::string& payload) {
    if (auto seam = Installed(&MurreClusterWriteSeams::classify_proposal_lock))
        return seam(connection, catalog, tenant, payload_type, payload);
    return MurreClassifyTypedMutationProposalLock(connection, catalog, tenant, payload_type, payload);
}

std::string MurreFormatTypedMutationApplyResponse(const std::string& catalog, uint32_t payload_type,
                                                  const std::string& payload, const std::string& outcome,
                                                  const std::string& detail) {
    return Require(&MurreClusterWriteSeams::format_apply_response, "MurreFormatTypedMutationApplyResponse")(
        catalog, payload_type, payload, outcome, detail);
}

// Without a route installed this throws instead of returning false, and `message` is not written.
bool MurreTryRouteMultiRaftAppendChunk(const std::string& tenant, const std::string& catalog, const std::string& schema,
                                       const std::string& table, DataChunk& chunk, uint64_t shard_key_index,
                                       const std::string& request_id, std::string& message) {
    return Require(&MurreClusterWriteSeams::route_append_chunk, "MurreTryRouteMultiRaftAppendChunk")(
        tenant, catalog, schema, table, chunk, shard_key_index, request_id, message);
}

// The result is shared and const, so several holders can keep one decoded entry without copying
// it. The fallback decodes the payload anew on each call; nothing is cached here.
std::shared_ptr<const MurreReplicatedEntry> MurreDecodeReplicatedEntryForProposalCache(const std::string& payload) {
    if (auto seam = Installed(&MurreClusterWriteSeams::decode_for_proposal_cache)) return seam(payload);
    return std::make_shared<const MurreReplicatedEntry>(MurreDecodeReplicatedEntry(payload));
}

bool MurreReplicatedEntryIdentityMatches(const MurreReplicatedEntry& entry,
                                         const MurreForwardedMultiRaftSubmission& envelope) {
    if (auto seam = Installed(&MurreClusterWriteSeams::entry_identity_matches)) return seam(entry, envelope);
    // The fallback copies the envelope's identity fields into an applied command and hands it to
    // the overload that compares against that type. The names agree except that `raft_group_id`
    // becomes `group_id`. A field added to the identity must be copied here too, or the comparison
    // sees its default value.
    MurreMultiRaftAppliedCommand identity;
    identity.command_version = envelope.command_version;
    identity.tenant_id = envelope.tenant_id;
    identity.catalog_id = envelope.catalog_id;
    identity.table_id = envelope.table_id;
    identity.shard_epoch = envelope.shard_epoch;
    identity.bucket_id = envelope.bucket_id;
    identity.shard_id = envelope.shard_id;
    identity.group_id = envelope.raft_group_id;
    identity.request_id = envelope.request_id;
    identity.request_epoch = envelope.request_epoch;
    identity.request_sequence = envelope.request_sequence;
    return MurreReplicatedEntryIdentityMatches(entry, identity);
}

MurreForwardedMultiRaftResult MurreSubmitForwardedMultiRaftProposalToLocalLeader(
    const MurreForwardedMultiRaftSubmission& submission) {
    return Require(&MurreClusterWriteSeams::submit_forwarded_proposal,
                   "MurreSubmitForwardedMultiRaftProposalToLocalLeader")(submission);
}

// Returns the lock as an untyped handle: the catalog stays locked in shared mode until the last
// copy of the handle is destroyed. Callers therefore have to keep it in a variable for as long as
// they need the catalog to hold still.
std::shared_ptr<void> MurreLockDatabaseCatalogShared(DatabaseInstance& db) {
    if (auto seam = Installed(&MurreClusterWriteSeams::lock_catalog_shared)) return seam(db);
    auto mutex = MurreDatabaseCatalogMutex(db);
    mutex->lock_shared();
    // The deleter frees no memory, it only unlocks. It captures the mutex's own shared pointer, so
    // the mutex outlives the handle even if its other owners let go first. Should creating the
    // handle fail, `shared_ptr` still runs the deleter, so the lock does not stay held.
    return std::shared_ptr<void>(mutex.get(), [mutex](void*) { mutex->unlock_shared(); });
}

}  // namespace duckdb
