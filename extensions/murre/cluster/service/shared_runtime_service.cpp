/*
 * Runs one shared Raft runtime for a database instance and answers status, leadership and
 * peer-identity questions from it. A process-wide activator builds the runtime; Start publishes it
 * in the service and as the process's current one, and Stop withdraws it from both before the
 * private log directory is removed. The runtime pointer is stored and swapped atomically, while
 * the lifecycle mutex orders starts and stops. Queries work on their own copy of the pointer and
 * answer with an empty, false, zero or -1 result when there is no runtime.
 */
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"

#include <thread>

#include "common/deadline.hpp"
#include "common/uuid.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/group_identity.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"

namespace duckdb {
namespace {

// Guards the activator and the current runtime. The activator is called, and a replaced runtime
// released, outside this mutex: it is not recursive, so a call back into these functions would
// otherwise deadlock.
std::mutex g_runtime_mutex;
MurreClusterRuntimeActivator g_activator;
std::shared_ptr<MurreClusterRuntime> g_current;

// The default sender: one forwarder, built from the certificate, key and CA files of the options,
// carries all of the service's messages.
class ForwarderSender final : public MurreClusterMessageSender {
   public:
    explicit ForwarderSender(const MurreClusterOptions& options)
        : forwarder_(options.cert_file, options.key_file, options.client_ca_file) {}
    std::string Send(const std::string& endpoint, const std::string& expected_node_id, MemoryStream& request,
                     std::uint64_t timeout_ms, const Decoder& decoder) override {
        return forwarder_.ForwardMessageToEndpoint(endpoint, expected_node_id, request, timeout_ms, decoder);
    }

   private:
    MurreClusterForwarder forwarder_;
};

}  // namespace

void MurreSetClusterRuntimeActivator(MurreClusterRuntimeActivator activator) {
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    g_activator = std::move(activator);
}

// Throws when no activator is installed. An activator may still return null, which Start turns
// into an exception.
std::shared_ptr<MurreClusterRuntime> MurreActivateClusterRuntime(MurreClusterRuntimeStart& start) {
    MurreClusterRuntimeActivator activator;
    {
        std::lock_guard<std::mutex> lock(g_runtime_mutex);
        activator = g_activator;
    }
    if (!activator) throw InvalidInputException("multi-group runtime activation is not available in this build");
    return activator(start);
}

void MurreSetCurrentClusterRuntime(std::shared_ptr<MurreClusterRuntime> runtime) {
    // Declared outside the locked scope, so that if this is the last reference, the old runtime is
    // destroyed after the mutex is released.
    std::shared_ptr<MurreClusterRuntime> old;
    {
        std::lock_guard<std::mutex> lock(g_runtime_mutex);
        old = std::exchange(g_current, std::move(runtime));
    }
}

// Clears the current runtime only if it is the expected one, so that a stopping service cannot
// remove a runtime that another has installed. A null argument clears nothing and returns false.
bool MurreClearCurrentClusterRuntimeIf(const MurreClusterRuntime* expected) {
    // Declared before the lock and therefore destroyed after it, which keeps a runtime's
    // destructor from running under the mutex.
    std::shared_ptr<MurreClusterRuntime> old;
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    if (!expected || g_current.get() != expected) return false;
    old = std::move(g_current);
    g_current.reset();
    return true;
}

std::shared_ptr<MurreClusterRuntime> MurreCurrentClusterRuntime() {
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    return g_current;
}

void MurreInstallSharedRuntimeClusterRaftService() {
    MurreSetClusterRaftServiceFactory([](DatabaseInstance& db, MurreClusterOptions options) {
        return MurreCreateSharedRuntimeClusterRaftService(db, std::move(options));
    });
}

std::unique_ptr<MurreClusterRaftService> MurreCreateSharedRuntimeClusterRaftService(DatabaseInstance& instance,
                                                                                    MurreClusterOptions options) {
    return std::make_unique<MurreSharedRuntimeClusterRaftService>(instance, std::move(options));
}

// The group id and the sender are computed from options_, since the parameter has been moved from
// by then. Members are initialised in the order of their declaration, so options_ must stay
// declared ahead of both.
MurreSharedRuntimeClusterRaftService::MurreSharedRuntimeClusterRaftService(DatabaseInstance& instance,
                                                                           MurreClusterOptions options)
    : instance_(instance),
      options_(std::move(options)),
      file_system_(FileSystem::GetFileSystem(instance)),
      cluster_group_id_(MurreClusterGroupId(options_)),
      sender_(std::make_shared<ForwarderSender>(options_)),
      instance_id_(qm::random_uuid_v4()),
      abi_registry_(std::make_shared<MurreClusterAbiRegistry>()) {
    // The node's own version is recorded like a peer's, so a lookup by Raft id finds it too.
    abi_registry_->RecordPeerAbi(options_.raft_id, MurreReplicatedEntryClusterAbiVersion());
}

MurreSharedRuntimeClusterRaftService::~MurreSharedRuntimeClusterRaftService() {
    // An exception leaving a destructor would terminate the process, so a failed stop ends here.
    try {
        Stop();
    } catch (...) {
    }
}

void MurreSharedRuntimeClusterRaftService::SetMessageSenderForTesting(
    std::shared_ptr<MurreClusterMessageSender> sender) {
    // The pointer is replaced without a lock, so no send may be under way.
    sender_ = std::move(sender);
}

std::string MurreSharedRuntimeClusterRaftService::WorkDirForTesting() const {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    return work_dir_.path;
}

std::string MurreSharedRuntimeClusterRaftService::SendToPeer(const MurreMultiRaftPeer& peer, MemoryStream& request,
                                                             std::uint64_t timeout_ms,
                                                             const MurreClusterMessageSender::Decoder& decoder) {
    return sender_->Send(peer.uri, peer.node_id, request, timeout_ms, decoder);
}

// Holds the lifecycle mutex throughout, so a concurrent Stop waits until the start has finished or
// failed. A call while a runtime is set returns without doing anything.
void MurreSharedRuntimeClusterRaftService::Start() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (std::atomic_load(&activation_)) return;
    MurreClusterRuntimeStart start;
    start.instance = &instance_;
    start.file_system = &file_system_;
    start.options = options_;
    // Without a configured log directory a private one is created, with TMPDIR as the base when it
    // is set. It is kept in work_dir_ for Stop to remove; a configured directory is not entered
    // there.
    if (start.options.raft_log_dir.empty()) {
        std::string temp;
        if (auto env = file_system_.GetEnvVariable("TMPDIR"); !env.empty()) temp = env;
        work_dir_ = MurreCreatePrivateRaftLogDirectory(temp, options_.raft_id);
        start.options.raft_log_dir = work_dir_.path;
    }
    // The observer holds the registry weakly, so a runtime that outlives the service does not keep
    // it alive. Reports that come after the registry is gone are dropped.
    std::weak_ptr<MurreClusterAbiRegistry> registry = abi_registry_;
    start.peer_abi_observer = [registry](std::uint64_t raft_id, std::uint64_t version) {
        if (auto held = registry.lock()) held->RecordPeerAbi(raft_id, version);
    };
    // Makes the runtime visible while its activation is still going on. The callback must not take
    // the lifecycle mutex, which Start already holds.
    start.on_created = [this](const std::shared_ptr<MurreClusterRuntime>& created) {
        std::atomic_store(&activation_, created);
    };
    std::shared_ptr<MurreClusterRuntime> runtime;
    try {
        runtime = MurreActivateClusterRuntime(start);
        if (!runtime) throw InvalidInputException("multi-group runtime activation returned no runtime");
    } catch (...) {
        // Takes back what on_created may have published. Otherwise the failed runtime would stay
        // visible and the next Start would return early as if one were running.
        std::atomic_store(&activation_, std::shared_ptr<MurreClusterRuntime>());
        throw;
    }
    // Stored once more, because an activator need not have called on_created.
    std::atomic_store(&activation_, runtime);
    MurreSetCurrentClusterRuntime(runtime);
    runtime->PublishAsCurrent();
    for (const auto& id : runtime->RegisteredGroupIds()) abi_registry_->RefreshGroupAbiMembers(runtime.get(), id);
    // Set last, with release order to match the acquire load in IsStarted: a thread that sees true
    // also sees the setup above.
    started_.store(true, std::memory_order_release);
}

void MurreSharedRuntimeClusterRaftService::StopRaftListener() {
    Stop();
}

// The runtime is shut down without the lifecycle mutex, so queries that need the mutex are not
// held up by it. The started flag falls first and turns new requests away, while the local copy
// keeps the runtime alive to the end.
void MurreSharedRuntimeClusterRaftService::Stop() {
    std::shared_ptr<MurreClusterRuntime> copy;
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        started_.store(false, std::memory_order_release);
        copy = std::atomic_load(&activation_);
    }
    // Only this service's own runtime: another served database keeps its current one.
    MurreClearCurrentClusterRuntimeIf(copy.get());
    if (copy) {
        copy->WithdrawIfCurrent();
        copy->StopCatalogGroupLifecycle();
    }
    MurrePrivateLogDirectory work_dir;
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        auto expected = copy;
        // Clears the pointer only if it still holds the runtime stopped here, so a different one
        // is left in place. A failed exchange overwrites its expected value, hence the separate
        // copy.
        std::atomic_compare_exchange_strong(&activation_, &expected, std::shared_ptr<MurreClusterRuntime>());
        // Taken out under the mutex, so that of two concurrent stops only one gets the directory
        // to remove.
        work_dir = std::exchange(work_dir_, MurrePrivateLogDirectory());
    }
    // Dropped before the directory is removed, so that if this is the last reference, the runtime
    // is destroyed while its log files still exist.
    copy.reset();
    MurreRemovePrivateRaftLogDirectory(work_dir);
}

// Taking the mutex makes the caller wait for a Start in progress, so it does not get a
// half-activated runtime. It must not be called by a thread that already holds the mutex.
std::shared_ptr<MurreClusterRuntime> MurreSharedRuntimeClusterRaftService::RuntimeUnderLifecycleLock() const {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    return std::atomic_load(&activation_);
}

std::optional<MurreMultiRaftGroupStatus> MurreSharedRuntimeClusterRaftService::GroupStatus(
    const std::string& group) const {
    if (group.empty()) return std::nullopt;
    auto runtime = RuntimeUnderLifecycleLock();
    if (!runtime) return std::nullopt;
    return runtime->StatusForGroup(group);
}

// Both tests are needed: the pointer is set before the start is complete, and the flag alone does
// not prove that a runtime is there.
bool MurreSharedRuntimeClusterRaftService::IsStarted() {
    return started_.load(std::memory_order_acquire) && LoadRuntime() != nullptr;
}

// Readiness asks for a known leader of the cluster group, which need not be this node.
bool MurreSharedRuntimeClusterRaftService::IsReady() {
    return IsStarted() && ClusterGroupLeaderId() >= 0;
}

bool MurreSharedRuntimeClusterRaftService::IsClusterGroupLeader() {
    auto status = GroupStatus(cluster_group_id_);
    return status && status->is_leader;
}

// Both the Raft id and the node id must match. A committed entry with this Raft id but another
// node id gives an empty role, as does a missing membership.
std::string MurreSharedRuntimeClusterRaftService::CommittedLocalRole() {
    auto runtime = LoadRuntime();
    if (!runtime) return std::string();
    auto membership = runtime->CommittedMembershipForGroup(cluster_group_id_);
    if (!membership.has_committed_peers || !membership.committed_peers) return std::string();
    for (const auto& peer : membership.committed_peers->peers) {
        if (peer.raft_id == options_.raft_id && peer.node_id == options_.node_id)
            return peer.learner ? "learner" : "voter";
    }
    return std::string();
}

// The cluster group is answered from its status record, which takes the lifecycle mutex; other
// groups ask the runtime directly.
bool MurreSharedRuntimeClusterRaftService::IsLeader(const std::string& group) {
    if (group.empty()) return false;
    if (IsClusterGroup(group)) return IsClusterGroupLeader();
    auto runtime = LoadRuntime();
    return runtime && runtime->IsLeaderForGroup(group);
}

// The value -1 means that there is no status to read. Callers test for zero or more, so id 0
// counts as a known leader.
std::int32_t MurreSharedRuntimeClusterRaftService::ClusterGroupLeaderId() {
    auto status = GroupStatus(cluster_group_id_);
    return status ? static_cast<std::int32_t>(status->leader_raft_id) : -1;
}

std::int32_t MurreSharedRuntimeClusterRaftService::LeaderId(const std::string& group) {
    if (group.empty()) return -1;
    if (IsClusterGroup(group)) return ClusterGroupLeaderId();
    auto runtime = LoadRuntime();
    return runtime ? static_cast<std::int32_t>(runtime->LeaderIdForGroup(group)) : -1;
}

// An empty catalog group stands for the cluster group itself. A name from which no id can be
// derived counts as no match.
bool MurreSharedRuntimeClusterRaftService::IsRaftGroupOfCatalogGroup(const std::string& raft_group,
                                                                     const std::string& catalog_group) {
    if (raft_group.empty()) return false;
    if (catalog_group.empty()) return raft_group == cluster_group_id_;
    // Derived from the names alone, as every node derives it: a node still starting judges the
    // binding as it will once started, and its start is what it refuses the request for.
    try {
        return MurreCatalogGroupRaftIdFor(cluster_group_id_, catalog_group) == raft_group;
    } catch (...) {
        return false;
    }
}

std::vector<std::string> MurreSharedRuntimeClusterRaftService::RegisteredGroupIds() {
    auto runtime = LoadRuntime();
    return runtime ? runtime->RegisteredGroupIds() : std::vector<std::string>();
}

// Reads the index once more after the deadline, so progress made during the last sleep still
// counts, and even a zero timeout gets one check. Without a runtime the index reads as 0, so a
// wait for anything higher runs to the deadline.
bool MurreSharedRuntimeClusterRaftService::WaitForAppliedIndex(std::uint64_t index, std::uint64_t timeout_ms,
                                                               const std::string& group) {
    if (group.empty()) return false;
    const auto deadline = qm::deadline_after_ms(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (AppliedIndex(group) >= index) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return AppliedIndex(group) >= index;
}

// Keeps one runtime for the whole wait, whereas WaitForAppliedIndex loads it again at each poll.
bool MurreSharedRuntimeClusterRaftService::WaitForProposalCoalescerIdle(const std::string& group,
                                                                        std::uint64_t timeout_ms) {
    if (group.empty()) return false;
    auto runtime = LoadRuntime();
    if (!runtime) return false;
    const auto deadline = qm::deadline_after_ms(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (runtime->ProposalCoalescerIdleForGroup(group)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return runtime->ProposalCoalescerIdleForGroup(group);
}

std::uint64_t MurreSharedRuntimeClusterRaftService::LocalRaftId() {
    return options_.raft_id;
}

std::uint64_t MurreSharedRuntimeClusterRaftService::CommitIndex(const std::string& group) {
    auto runtime = LoadRuntime();
    return group.empty() || !runtime ? 0 : runtime->CommitIndexForGroup(group);
}

std::uint64_t MurreSharedRuntimeClusterRaftService::AppliedIndex(const std::string& group) {
    auto runtime = LoadRuntime();
    return group.empty() || !runtime ? 0 : runtime->AppliedIndexForGroup(group);
}

std::uint64_t MurreSharedRuntimeClusterRaftService::ClusterGroupAppliedIndex() {
    auto status = GroupStatus(cluster_group_id_);
    return status ? status->applied_index : 0;
}

std::uint64_t MurreSharedRuntimeClusterRaftService::ClusterGroupLastSnapshotIndex() {
    auto runtime = RuntimeUnderLifecycleLock();
    return runtime ? runtime->LastSnapshotIndexForGroup(cluster_group_id_) : 0;
}

std::string MurreSharedRuntimeClusterRaftService::ReadRefusalReason(bool, const std::string& group) {
    if (group.empty()) return "target_group_required";
    const bool started = IsStarted();
    // Before the start is complete no status or leadership is asked for; the refusal depends on
    // the group name alone.
    if (!started) return MurreReadRefusalText(group, false, nullptr, false, IsClusterGroup(group));
    auto status = GroupStatus(group);
    // The cluster group's leadership is read from the same status record (one copy, not three).
    const bool leads_or_knows = IsClusterGroup(group) ? status && (status->is_leader || status->leader_raft_id >= 0)
                                                      : IsLeader(group) || LeaderId(group) >= 0;
    return MurreReadRefusalText(group, true, status ? &*status : nullptr, leads_or_knows, IsClusterGroup(group));
}

// An empty answer means no refusal. The latch alone decides whether to refuse; the status is
// fetched afterwards for the wording and may be absent.
std::string MurreSharedRuntimeClusterRaftService::ApplyQuarantineRefusal(const std::string& group) {
    if (group.empty()) return "target_group_required";
    auto runtime = RuntimeUnderLifecycleLock();
    if (!MurreApplyQuarantineLatchesInProcess() || !runtime || !runtime->ApplyQuarantinedForGroup(group)) return "";
    auto status = GroupStatus(group);
    return MurreApplyQuarantineText(status ? &*status : nullptr);
}

// Asks the runtime first and goes through admission only if the group is not ready or has no known
// leader, then asks once more. An empty answer lets the mutation in, and is_leader then tells
// whether this node can take it itself.
std::string MurreSharedRuntimeClusterRaftService::MutationIngressRefusal(const std::string& group, bool& is_leader) {
    is_leader = false;
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    bool leader_known = false;
    if (runtime->MutationIngressStateForGroup(group, is_leader, leader_known) == 1 && leader_known) return "";
    if (auto refusal = EnsureGroupAdmitted(group, false); !refusal.empty()) return refusal;
    // Loaded again because the service may have stopped or restarted during admission, and the
    // earlier copy would answer for a runtime no longer in use.
    runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    if (runtime->MutationIngressStateForGroup(group, is_leader, leader_known) == 1 && leader_known) return "";
    return "dynamic_group_not_ready," + group;
}

std::string MurreSharedRuntimeClusterRaftService::NoRefusalReason() {
    return std::string();
}

std::string MurreSharedRuntimeClusterRaftService::ClusterGroupId() {
    return cluster_group_id_;
}

// Membership changes arrive with their own subsystem; until then each operation says so.

void MurreSharedRuntimeClusterRaftService::ObservePeerClusterAbi(std::int64_t raft_id, std::int64_t version) {
    // Refusing ids below 1 also keeps the cast from turning -1 into a huge id. Versions of 1 or
    // less, negative ones included, are recorded as 1.
    if (raft_id < 1) return;
    abi_registry_->RecordPeerAbi(static_cast<std::uint64_t>(raft_id),
                                 version > 1 ? static_cast<std::uint64_t>(version) : 1);
}

// The configured peers are tried first, without asking the runtime. The committed membership then
// covers nodes that are not in the configuration.
bool MurreSharedRuntimeClusterRaftService::IsBaseMemberOrConfiguredPeer(MurreClusterRuntime& runtime,
                                                                        const std::string& node_id) {
    for (const auto& peer : options_.peers) {
        if (peer.node_id == node_id) return true;
    }
    auto base = runtime.CommittedMembershipForGroup(cluster_group_id_);
    return base.committed_peers && base.committed_peers->ByNodeId(node_id) != nullptr;
}

// Decides whether a node may act for a group, judged by the group's committed membership. The node
// id must already be verified, since it is compared here but not proved. Paths without an explicit
// match end in a refusal that names its reason.
MurreMembershipPeerAuthorization MurreSharedRuntimeClusterRaftService::CheckCommittedPeerIdentity(
    const std::string& group, const std::string& verified_node_id, std::uint64_t source_raft_id,
    std::uint64_t target_raft_id, bool allow_lone_learner) {
    auto refuse = [](const char* reason) { return MurreMembershipPeerAuthorization{false, reason}; };
    if (group.empty()) return refuse("group_id_required");
    if (verified_node_id.empty()) return refuse("mtls_identity_required");
    auto runtime = LoadRuntime();
    if (!runtime) return refuse("runtime_not_active");
    auto committed = runtime->CommittedMembershipForGroup(group);
    if (!committed.registered) return refuse("group_not_found");
    if (!committed.has_committed_peers || !committed.committed_peers) return refuse("committed_membership_unavailable");
    const auto& peers = *committed.committed_peers;
    // A request that claims a source id must be addressed to this node: with local id 3, a target
    // of 2 is refused even if the source is a member.
    if (source_raft_id != 0 && target_raft_id != committed.local_raft_id) return refuse("target_raft_id_mismatch");
    // Zero means that no Raft id is claimed, so membership by node id is enough.
    if (source_raft_id == 0) {
        if (peers.ByNodeId(verified_node_id)) return {true, ""};
        return refuse("node_not_committed");
    }
    // A committed id settles the matter. If id 2 belongs to another node, the caller is refused
    // here and the exception for a lone learner is not tried.
    if (const auto* member = peers.ByRaftId(source_raft_id)) {
        if (member->node_id == verified_node_id) return {true, ""};
        return refuse("raft_id_node_id_mismatch");
    }
    // A lone learner has no committed leader to recognise: only a base-group member or a
    // configured peer may play that part, never any holder of a cluster certificate.
    if (allow_lone_learner && target_raft_id == committed.local_raft_id && peers.peers.size() == 1 &&
        IsBaseMemberOrConfiguredPeer(*runtime, verified_node_id)) {
        const auto& only = peers.peers.front();
        // The single member must be this node, still a learner, and the caller must be another
        // node. A lone voter gets no such exception.
        if (only.raft_id == target_raft_id && only.learner && only.node_id != verified_node_id) return {true, ""};
    }
    return refuse("node_not_committed");
}

}  // namespace duckdb
