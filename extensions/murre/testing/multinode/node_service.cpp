/*
 * Runs a test Raft node with one or more groups inside a DuckDB process and answers the control
 * port's commands on it. MurreInstallMultinodeService stores the settings and registers a factory;
 * the service it makes owns a MurreMultinodeNode, whose Start builds the log engine, the transport
 * and one runtime per group. A group applies either to a key-value target or to a DML shard, and
 * that choice decides which commands the node answers. Writes pass through Submit on the group's
 * leader, while live SQL goes to the DML router, which can forward a proposal to another node's
 * control port. Leader-bound commands sent elsewhere get a redirect. Stop takes the pieces down in
 * an order that leaves no user of a stopped part.
 */
#include "extensions/murre/testing/multinode/node_service.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/shard_router.hpp"
#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/runtime/adapter/state_machine.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/testing/dml/command_log.hpp"
#include "extensions/murre/testing/multinode/control_port.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/transport/runtime_transport_view.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// How long Submit waits for a proposal's outcome. Running out of time does not prove that the
// append failed, which is why Submit separates "unknown" from "fail".
constexpr std::uint64_t kWriteWaitMs = 3000;
constexpr std::uint64_t kLeaseGrantPeriodMs = 40;
constexpr std::uint8_t kForwardTransportFailedClass = 9;

// A missing file and an empty one look the same, and callers read both as "nothing stored": LogKey
// then makes a key, and ReadSnapshotFile reports index 0.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Shared by the config, state and snapshot files of every group. A failure leaves as an exception,
// so a persistence callback cannot return normally after it.
void WriteWhole(const std::string& path, const std::string& bytes) {
    auto written = qm::write_file_atomic(path, bytes);
    // A vote or configuration that was not stored must not be acted on.
    if (!written) throw std::runtime_error("raft node state could not be written: " + written.error().message);
}

// The log store is always encrypted: a test node keeps a random key of its own beside its data,
// readable by its owner only, made on first start and reused after a restart.
std::string LogKey(const std::string& path) {
    // A stored key has to win: the log files of an earlier start were encrypted with it, and a
    // fresh key would make them unreadable.
    std::string key = ReadWhole(path);
    if (!key.empty()) return key;
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[32];
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) throw std::runtime_error("no random bytes");
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : bytes) {
        // High half first, so the byte 0xaf becomes "af" and 32 bytes become 64 characters. The
        // hex text itself is the key that is stored and returned, not the bytes behind it.
        key.push_back(hex[b >> 4]);
        key.push_back(hex[b & 15]);
    }
    qm::AtomicWriteOptions options;
    options.new_file_mode = 0600;
    auto written = qm::write_file_atomic(path, key, options);
    if (!written) throw std::runtime_error("raft node log key could not be written: " + written.error().message);
    return key;
}

// A group's newest snapshot, made or installed, kept as "INDEX TERM\n" and the group envelope:
// a restarted node starts from it, since the log before it may be compacted away.
class SnapshotFilePublication final : public MurreMultiRaftPreparedSnapshotPersistence {
   public:
    // Preparing only keeps the path and the finished bytes. The file changes in Publish, so a
    // preparation dropped before that leaves the previous snapshot in place.
    SnapshotFilePublication(std::string path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {}
    void Publish() override { WriteWhole(path_, bytes_); }

   private:
    std::string path_, bytes_;
};

// Index 0 means that no snapshot is stored; Start and the seed loader both test for it.
struct StoredSnapshot {
    std::uint64_t index = 0, term = 0;
    std::string envelope;
};

// Only the first line feed separates header and envelope, so the envelope may contain more of
// them. "120 3\n" and some bytes give index 120, term 3 and those bytes. A file without a line
// feed counts as no snapshot, while a header that is not two numbers throws, so that a damaged
// file is not taken for a first start.
StoredSnapshot ReadSnapshotFile(const std::string& path) {
    StoredSnapshot out;
    const std::string text = ReadWhole(path);
    const auto eol = text.find('\n');
    if (eol == std::string::npos) return out;
    std::istringstream head(text.substr(0, eol));
    if (!(head >> out.index >> out.term)) throw std::runtime_error("raft node snapshot file is not readable: " + path);
    out.envelope = text.substr(eol + 1);
    return out;
}

// The code's name followed by the reason, on one line. Submit searches this text for an unknown
// outcome before it chooses the first word of its answer.
std::string Describe(const MurreMultiRaftProposalResult& r) {
    std::string text = MurreMultiRaftProposalCodeName(r.code);
    if (!r.reason.empty()) text += " " + r.reason;
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Live SQL mode: the sharded table, its scope and its shard key (the column the runner's
// command SQL writes).
constexpr const char* kShardedTenant = "default_tenant";
constexpr const char* kShardedCatalog = "default_catalog";
// This name and the shard key must match the table and a column in kShardedTableSchema, because
// ShardKeyCounts builds its query from them.
constexpr const char* kShardedTable = "t";
constexpr const char* kShardKey = "shard_key";
// Start runs this directly on each group's shard file and not through the log, so every node has
// to create the same table. IF NOT EXISTS lets a restart run it over an existing file.
constexpr const char* kShardedTableSchema =
    "CREATE TABLE IF NOT EXISTS t(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)";
// What a forwarded proposal may wait at the leader, and the slack of the asking side.
constexpr std::uint64_t kForwardedWaitMs = 5000;
// Added to the asking side's wait only, so that a leader which uses up its own 5000 ms can still
// deliver its result before the asker gives up at 6000 ms.
constexpr std::uint64_t kForwardSlackMs = 1000;
// Proposals this process handed to another node's leader, and those it took from other nodes.
std::atomic<std::uint64_t> g_forwarded_out{0};
// Both counters belong to the process and not to a node object, so they keep counting when a node
// is replaced. Status prints them in live SQL mode.
std::atomic<std::uint64_t> g_forwarded_in{0};

// The table hash-sharded over every group of the node, as a committed grouping record and the
// shard map the table grouping layer derives from it.
void ShardTableOverGroups(const std::vector<std::string>& groups, MurreShardCatalogCache& cache) {
    // Works from this node's group list alone, without asking other nodes. Nodes therefore need
    // the same number of groups to agree on which group owns a key.
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    auto grouping = registry.PrepareHashSharded(kShardedTenant, kShardedCatalog, kShardedTable, kShardKey,
                                                static_cast<std::uint32_t>(groups.size()));
    // The record is published before owners and map are derived from it. Each step throws on
    // failure, and Start calls this before it creates a group, so no group runs over a missing
    // map.
    if (!registry.PublishCommittedRecord(grouping, 1))
        throw std::runtime_error("raft node: the table grouping was not published");
    std::vector<MurreSqlGroupPoolEntry> pool;
    for (const auto& g : groups) pool.push_back({g, g, g});
    auto owners = MurreDeriveSqlGroupingOwners(grouping, pool);
    if (owners.code != MurreSqlOwnersCode::ok)
        throw std::runtime_error("raft node: no owners for the sharded table: " + owners.message);
    auto reconciled = MurreReconcileSqlGroupingIntoCache(grouping, owners.owners, cache);
    if (reconciled.code != MurreGroupingReconcileCode::ok_sharded)
        throw std::runtime_error("raft node: the sharded table's map was not built: " + reconciled.message);
}

// One result for every way a forward can go wrong. The cause is only in the reason's details, and
// the ids are copied back so the caller can match the result to its request.
MurreMultiRaftProposalResult ForwardFailure(const MurreMultiRaftProposalInput& input, const std::string& endpoint,
                                            const std::string& why) {
    MurreMultiRaftProposalResult r;
    r.code = MurreMultiRaftProposalCode::group_stopped;
    r.raft_group_id = input.raft_group_id;
    r.request_id = input.request_id;
    std::vector<MurreRejectionDetail> details = {{"endpoint", endpoint}, {"reason", why}};
    r.reason = MurreFormatRejection(kForwardTransportFailedClass, details);
    return r;
}

// A proposal handed to the leader's control port and its result read back. Anything that may
// not have reached the leader is a transport failure, which the live router sends again with the
// same request id.
MurreMultiRaftProposalResult ForwardToControlPort(const std::map<std::string, std::string>& controls,
                                                  const MurreMultiRaftPeer& leader,
                                                  const MurreMultiRaftProposalInput& input, std::uint64_t wait_ms) {
    // Peers are looked up by node id. Without a known control port nothing is sent, and the
    // attempt is not counted as forwarded.
    auto found = controls.find(leader.node_id);
    if (found == controls.end()) return ForwardFailure(input, leader.node_id, "no_control_port");
    // The proposal is copied into the log-line form, and ProposalInputOf turns it back on the
    // other node. A field added to proposals has to be carried by both copies and by the line
    // format, or it is lost on the way. Index and term stay at their defaults, since the receiver
    // does not read them.
    MurreMultiRaftAppliedCommand c;
    c.group_id = input.raft_group_id;
    c.shard_id = input.shard_id;
    c.tenant_id = input.tenant_id;
    c.catalog_id = input.catalog_id;
    c.table_id = input.table_id;
    c.command_version = input.command_version;
    c.shard_epoch = input.shard_epoch;
    c.bucket_id = input.bucket_id;
    c.request_id = input.request_id;
    c.request_epoch = input.request_epoch;
    c.request_sequence = input.request_sequence;
    c.payload_type = input.payload_type;
    c.payload = input.payload;
    // Counted before the attempt, so a proposal that got no answer is included.
    g_forwarded_out.fetch_add(1);
    const auto wait = std::min(wait_ms, kForwardedWaitMs);
    // With wait_ms at 10000 the wait is cut to 5000 and the ask allows 6000. With 2000 the ask
    // ends after 3000, though the leader may work on it for 5000; that gives "no_answer", and the
    // command may still be applied.
    const std::string answer = MurreAskControlPort(found->second, "fwd " + MurreDmlLogLine(c), wait + kForwardSlackMs);
    std::istringstream in(answer);
    std::string word, reason;
    unsigned code = 0;
    MurreMultiRaftProposalResult r;
    // SubmitForwarded answers "ok CODE PENDING APPLIED REASON", with the reason as one encoded
    // word so that its spaces do not split it. "error not_a_live_sql_node" fails at the first
    // word, and a code above 255 is refused before it is cast to the enum.
    if (!(in >> word) || word != "ok" || !(in >> code >> r.pending_index >> r.applied_index >> reason) || code > 255) {
        return ForwardFailure(input, found->second, answer.empty() ? "no_answer" : "unexpected_answer");
    }
    try {
        r.reason = MurreDmlLogUnfield(reason);
    } catch (const std::exception&) {
        // The leader did answer, but its reason cannot be decoded, so the outcome is not trusted
        // and is reported like any other failed forward.
        return ForwardFailure(input, found->second, "unexpected_answer");
    }
    // Code, indexes and reason are what travels back; the ids come from the local input, and the
    // other fields of the result keep their defaults.
    r.code = static_cast<MurreMultiRaftProposalCode>(code);
    r.raft_group_id = input.raft_group_id;
    r.request_id = input.request_id;
    return r;
}

// For texts that go into an answer: a line feed inside one would end the answer early for the
// reader.
std::string OneLine(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Guards g_settings and g_current, which are touched by the installer, the factory, the service's
// Start and MurreCurrentMultinodeNode.
std::mutex g_mutex;
MurreMultinodeSettings g_settings;
// Weak, so that this global does not keep a node alive after its service is gone.
std::weak_ptr<MurreMultinodeNode> g_current;

// Fits the node into DuckDB's cluster service interface. Lifecycle, leadership, read leases, peer
// authorization and status reach the node. The other operations answer with a fixed refusal,
// false, zero or null, because a test drives writes and membership through the control port. The
// refusal text is the same whether or not the node runs, so it says nothing about its state;
// IsStarted does.
class MurreMultinodeService final : public MurreClusterRaftService {
   public:
    MurreMultinodeService(DatabaseInstance& db, MurreClusterOptions options, MurreMultinodeSettings settings)
        : node_(std::make_shared<MurreMultinodeNode>(db, std::move(options), std::move(settings))) {}
    // Stops explicitly instead of relying on the node's destructor, since a caller of
    // MurreCurrentMultinodeNode may still hold the node.
    ~MurreMultinodeService() override { node_->Stop(); }

    void Start() override {
        // The node is published only after its Start returned. If Start throws, g_current stays as
        // it was.
        node_->Start();
        std::lock_guard lock(g_mutex);
        g_current = node_;
    }
    // The node has no separate step for its listener, so this ends the whole node.
    void StopRaftListener() override { Stop(); }
    void Stop() override { node_->Stop(); }
    bool IsStarted() override { return node_->Started(); }
    bool IsReady() override { return node_->Started(); }
    bool IsClusterGroupLeader() override { return node_->IsLeader(ClusterGroupId()); }
    bool IsLeader(const std::string& group) override { return node_->IsLeader(group); }
    std::int32_t ClusterGroupLeaderId() override { return node_->LeaderId(ClusterGroupId()); }
    std::int32_t LeaderId(const std::string& group) override { return node_->LeaderId(group); }
    bool IsRaftGroupOfCatalogGroup(const std::string&, const std::string&) override { return false; }
    std::string ForwardTypedMutationToLeader(const std::string&, const std::string&, const std::string&, std::uint32_t,
                                             const std::string&, const std::string&, const std::string&,
                                             const std::string&, std::uint64_t) override {
        return kRefusal;
    }
    std::string ForwardReadIndex(const std::string&) override { return kRefusal; }
    std::string ServeReadIndex(const std::string&) override { return kRefusal; }
    std::shared_ptr<MurreClusterReadHandle> AcquireReadHandle(const std::string&) override { return nullptr; }
    MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string&) override { return nullptr; }
    std::vector<std::string> RegisteredGroupIds() override { return node_->GroupIds(); }
    std::string TryServeFollowerRead(const std::string&, MurreClusterReadLeaseToken&) override { return kRefusal; }
    bool RevalidateFollowerReadLease(const std::string&, const MurreClusterReadLeaseToken&) override { return false; }
    std::string FenceFollowerReadLeaseReadAcknowledgement(const std::string&) override { return kRefusal; }
    void ObserveFollowerReadLease(const std::string& group, std::uint64_t leader,
                                  const MurreFollowerReadLease& grant) override {
        node_->ObserveLease(group, leader, grant);
    }
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLease(
        const std::string& group, std::uint64_t leader, const MurreFollowerReadLeaseRevocation& revocation) override {
        return node_->RevokeLease(group, leader, revocation);
    }
    std::string RequestFollowerReadLease(const std::string& group, const std::string& node_id) override {
        return node_->RequestLease(group, node_id);
    }
    bool WaitForAppliedIndex(std::uint64_t, std::uint64_t, const std::string&) override { return false; }
    bool WaitForProposalCoalescerIdle(const std::string&, std::uint64_t) override { return false; }
    std::uint64_t LocalRaftId() override { return node_->RaftId(); }
    // The index getters of this interface answer 0 for every group; Status shows the real commit
    // and applied indexes.
    std::uint64_t CommitIndex(const std::string&) override { return 0; }
    std::uint64_t AppliedIndex(const std::string&) override { return 0; }
    std::uint64_t ClusterGroupAppliedIndex() override { return 0; }
    std::uint64_t ClusterGroupLastSnapshotIndex() override { return 0; }
    std::string ReadRefusalReason(bool, const std::string&) override { return kRefusal; }
    std::string ApplyQuarantineRefusal(const std::string&) override { return ""; }
    std::string MutationIngressRefusal(const std::string&, bool& is_leader) override {
        is_leader = false;
        return kRefusal;
    }
    std::string LinearizableReadBarrier(const std::string&) override { return kRefusal; }
    std::string NoRefusalReason() override { return ""; }
    std::string AppendSqlGroupMapMutation(const std::string&, const std::string&, const std::string&,
                                          const std::string&) override {
        return kRefusal;
    }
    std::string AppendReplicatedEntry(const std::string&, std::uint64_t) override { return kRefusal; }
    std::string AddRaftLearner(const std::string&, const std::string&, std::uint64_t) override { return kRefusal; }
    std::string AddConfiguredRaftLearner(const std::string&) override { return kRefusal; }
    std::string PromoteRaftLearner(const std::string&, std::uint64_t) override { return kRefusal; }
    std::string RaftPromotionReadiness(const std::string&, const std::string&, std::uint64_t, std::uint64_t,
                                       std::uint64_t) override {
        return kRefusal;
    }
    std::string PromoteRaftLearnerWithReadiness(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                                                const std::string&) override {
        return kRefusal;
    }
    std::string RemoveRaftServer(const std::string&, std::uint64_t) override { return kRefusal; }
    std::string OrchestrateGroupMembership(const std::string&, const std::string&, const std::string&,
                                           const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                                           std::uint64_t) override {
        return kRefusal;
    }
    std::string RemoveConfiguredRaftServer(const std::string&) override { return kRefusal; }
    std::string PromoteConfiguredRaftServer(const std::string&) override { return kRefusal; }
    // Every peer of a test node speaks this build's ABI.
    void ObservePeerClusterAbi(std::int64_t, std::int64_t) override {}
    MurreMembershipPeerAuthorization CheckCommittedPeerIdentity(const std::string& group,
                                                                const std::string& verified_node_id,
                                                                std::uint64_t source_raft_id,
                                                                std::uint64_t target_raft_id,
                                                                bool allow_lone_learner) override {
        return node_->Authorize(group, verified_node_id, source_raft_id, target_raft_id, allow_lone_learner);
    }
    // The first group doubles as the cluster group. The node's constructor numbers its groups from
    // 1, so it exists as soon as the settings ask for at least one.
    std::string ClusterGroupId() override { return "g1"; }
    std::string EnsureCatalogGroup(const std::string&, std::uint64_t) override { return kRefusal; }
    std::string EnsureCatalogScopeBinding(const std::string&, const std::string&, const std::string&) override {
        return kRefusal;
    }
    std::string ActivateCatalogScopeBinding(const std::string&, const std::string&, const std::string&) override {
        return kRefusal;
    }
    std::string SetCatalogGroupResidencyForTesting(const std::string&, std::uint64_t, bool) override {
        return kRefusal;
    }
    std::string FenceCatalogGroupResidencyReadForTesting(const std::string&, std::uint64_t, bool) override {
        return kRefusal;
    }
    // A single row holding the same line that the control command "status" returns.
    MurreClusterStatusRows RaftInfo(bool) override { return {{"raft_node_status", node_->Status()}}; }

   private:
    static constexpr const char* kRefusal = "raft_not_started";
    std::shared_ptr<MurreMultinodeNode> node_;
};

}  // namespace

MurreMultinodeNode::MurreMultinodeNode(DatabaseInstance& db, MurreClusterOptions options,
                                       MurreMultinodeSettings settings)
    : db_(db), options_(std::move(options)), settings_(std::move(settings)) {
    // Three groups give g1, g2 and g3. The position in this list is also the position in appliers_
    // and, on a key-value node, in targets_, so Start must create the groups in this order.
    for (std::uint32_t i = 1; i <= settings_.groups; ++i) group_ids_.push_back("g" + std::to_string(i));
}

MurreMultinodeNode::~MurreMultinodeNode() {
    Stop();
}

// Holds the lifecycle mutex throughout, so it cannot overlap with Stop, and returns at once when
// already started. started_ is set only near the end: other methods test it before they touch
// registry_, which keeps them away from a half-built node.
void MurreMultinodeNode::Start() {
    std::lock_guard lock(lifecycle_mutex_);
    if (started_.load()) return;
    std::vector<MurreMultiRaftPeer> peers;
    std::string endpoint;
    for (const auto& p : options_.peers) {
        MurreMultiRaftPeer built;
        built.node_id = p.node_id;
        built.uri = p.uri.CanonicalUri();
        built.raft_id = p.raft_id;
        // This node's own address comes from the shared peer list, so the groups announce the same
        // URI that the other nodes are configured with.
        if (p.node_id == options_.node_id) endpoint = built.uri;
        peers.push_back(std::move(built));
    }
    // Checked before the log engine or any file is made, so a wrong peer list leaves nothing
    // behind.
    if (endpoint.empty()) throw std::runtime_error("raft node: the peer list does not name this node");
    auto& fs = FileSystem::GetFileSystem(db_);
    // One log engine and one key serve all groups of the node.
    engine_ = MurreCreateDuckDBMultiRaftLogEngine(fs, settings_.dir + "/log", LogKey(settings_.dir + "/log.key"));
    transport_ = std::make_shared<MurreRuntimeTransportView>(MurreCreateMultiRaftMurreHttpTransport(
        options_.raft_id, options_.cert_file, options_.key_file, options_.client_ca_file, nullptr));
    executor_ = std::make_shared<MurreMultiRaftSnapshotExecutor>(1);
    registry_ = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    auto residency = std::make_shared<MurreResidentGroupAdmission>();
    shard_cache_.reset();
    shard_store_.reset();
    // Either setting makes this a DML node, where every group applies to a shard database; with
    // neither, every group gets a key-value target. Maps from the file enter the cache first, then
    // the map of the sharded table.
    if (!settings_.dml_maps.empty() || settings_.dml_sharded) {
        shard_cache_ = std::make_shared<MurreShardCatalogCache>();
        if (!settings_.dml_maps.empty())
            for (auto& m : MurreReadDmlShardMaps(settings_.dml_maps)) shard_cache_->Refresh(m);
        if (settings_.dml_sharded) ShardTableOverGroups(group_ids_, *shard_cache_);
        shard_store_ = std::make_shared<MurreAttachedDbApplyTarget>(db_);
        std::filesystem::create_directories(settings_.dir + "/dml");
    }
    auto& shard_cache = shard_cache_;
    auto& shard_store = shard_store_;
    for (const auto& group : group_ids_) {
        // Stays null on a DML node. That is what later leaves targets_ empty and marks the node as
        // not being a key-value node.
        std::shared_ptr<MurreKvApplyTarget> kv;
        std::shared_ptr<MurreMultiRaftApplyTarget> target;
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = group;
        if (shard_store) {
            // Each group has a runner of its own, but all runners share one store and one shard
            // map cache. ShardDigest and ShardKeyCounts read through that same store.
            auto runner = std::make_shared<MurreDmlApplyTargetRunner>(shard_store, shard_cache);
            ref.database_path = settings_.dir + "/dml/" + group + ".db";
            // The harness tables exist before the runtime opens the runner and applies anything.
            shard_store->OpenShard(group, ref.database_path);
            if (settings_.dml_sharded) {
                shard_store->Apply(group, kShardedTableSchema);
            } else {
                for (auto* sql : kMurreDmlHarnessSchema) shard_store->Apply(group, sql);
            }
            // Closed again because the runtime opens the shard itself through the runner; the
            // opening above only serves to create the tables.
            shard_store->CloseShard(group);
            target = runner;
        } else {
            kv = std::make_shared<MurreKvApplyTarget>();
            target = kv;
        }
        // Target, consensus adapter and read gate are made for this group alone. Transport, log
        // engine, admission, pending counters and snapshot executor are shared by all groups of
        // the node.
        MurreMultiRaftGroupConfig c;
        c.raft_group_id = group;
        c.catalog_group = group;
        c.local_node_id = options_.node_id;
        c.local_raft_id = options_.raft_id;
        c.local_endpoint = endpoint;
        c.peers = peers;
        c.transport = transport_;
        c.log_engine = engine_;
        c.apply_target = target;
        c.apply_target_ref = ref;
        c.consensus = MurreCreateNuRaftConsensusAdapter();
        c.read_gate = std::make_shared<MurreGroupReadGate>(group);
        c.resident_admission = residency;
        c.pending_counters = registry_->PendingCounters();
        c.snapshot_executor = executor_;
        c.snapshot_distance = settings_.snapshot_distance;
        c.coalescing_window_us = 1000;
        c.start_proposal_worker = true;
        const std::string base = settings_.dir + "/" + group;
        // The four callbacks copy `base`, since they are used long after this loop iteration has
        // ended. On a first start the files are missing and the loaders return an empty string.
        c.persist_config = [base](const std::string& b) { WriteWhole(base + ".config", b); };
        c.load_config = [base] { return ReadWhole(base + ".config"); };
        c.persist_state = [base](const std::string& b) { WriteWhole(base + ".state", b); };
        c.load_state = [base] { return ReadWhole(base + ".state"); };
        const std::string snapshot_path = base + ".snapshot";
        const auto stored = ReadSnapshotFile(snapshot_path);
        // Without a stored snapshot the seed fields stay unset, and the group starts from its log
        // alone.
        if (stored.index) {
            c.seed_snapshot_index = stored.index;
            c.seed_snapshot_term = stored.term;
            // Reads the file again instead of holding the envelope in memory. If a newer snapshot
            // was published since, its own index and term are returned with it, so the three
            // values always belong together.
            c.seed_snapshot_loader = [snapshot_path](std::uint64_t& index, std::uint64_t& term, std::string& payload) {
                const auto now = ReadSnapshotFile(snapshot_path);
                index = now.index;
                term = now.term;
                payload = now.envelope;
                return now.index != 0;
            };
        }
        // Builds the complete file content, the "INDEX TERM" header and then the envelope, and
        // hands it back unpublished. The header has to keep the form that ReadSnapshotFile parses.
        c.snapshot_persistence = [snapshot_path, group](std::uint64_t index, std::uint64_t term,
                                                        const std::string& payload) {
            return std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence>(std::make_unique<SnapshotFilePublication>(
                snapshot_path, std::to_string(index) + " " + std::to_string(term) + "\n" +
                                   MurreBuildSnapshotPayload(index, group, group, payload)));
        };
        registry_->CreateGroup(std::move(c));
        // The group must exist in the node's registry before the process-wide table points to it.
        // Stop undoes the two steps in reverse.
        MurreRegisterMultiRaftRuntimeRegistry(registry_, group);
        // targets_ receives only key-value targets, while appliers_ receives one entry per group.
        // Equal sizes after Start therefore mean a key-value node, which ProposeDml and Get rely
        // on.
        if (kv) targets_.push_back(std::move(kv));
        appliers_.push_back(std::move(target));
    }
    if (settings_.dml_sharded) {
        MurreLiveSubmitTimings timings;
        // Long enough for an election after a leader dies; a statement that outlasts it is resent.
        timings.local_wait_ms = 10000;
        MurreSetLiveSubmitTimingsForTesting(timings);
        // The capability version is set before the switch below it, and only when multi-shard is
        // wanted; the switch itself is written in both cases, so a setting left over in the
        // process is replaced.
        if (settings_.multi_shard) MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);
        MurreSetMultiRaftSqlMultiShardEnabled(settings_.multi_shard);
        // Installed after all groups exist, because from here on SQL can be routed to them through
        // the registry in this config.
        MurreSetMultiRaftDmlLiveConfig(true, LiveConfig());
        // Opens the sql, fwd, counts and route commands, which test this flag, and tells Stop that
        // there is a config to clear.
        live_installed_ = true;
    }
    // Must be cleared before the thread starts, or GrantLeases would leave its loop at once.
    stopping_.store(false);
    started_.store(true);
    lease_thread_ = std::thread([this] { GrantLeases(); });
}

// Cache and registry are shared with the node, so the router sees the same shard map and the same
// groups that the control commands use.
MurreMultiRaftDmlLiveConfig MurreMultinodeNode::LiveConfig() const {
    MurreMultiRaftDmlLiveConfig config;
    config.shard_catalog_cache = shard_cache_;
    config.runtime_registry = registry_;
    config.tenant_id = kShardedTenant;
    config.catalog_id = kShardedCatalog;
    config.shard_key_column = kShardKey;
    config.local_node_id = options_.node_id;
    // The control addresses are copied into the function rather than reached through the node, so
    // a copy of this config stays usable without the node object.
    config.forward_to_leader = [controls = settings_.peer_controls](const MurreMultiRaftPeer& leader,
                                                                    const MurreMultiRaftProposalInput& input,
                                                                    std::uint64_t wait_ms) {
        return ForwardToControlPort(controls, leader, input, wait_ms);
    };
    return config;
}

// May be called repeatedly and without a Start: the service's Stop and both destructors end up
// here. The order matters, since each step removes a user of what the next one takes down.
void MurreMultinodeNode::Stop() {
    std::lock_guard lock(lifecycle_mutex_);
    stopping_.store(true);
    // Joined before the groups stop, because the thread looks them up and calls them. It notices
    // the flag after its current round and sleep.
    if (lease_thread_.joinable()) lease_thread_.join();
    // The exchange lets just one caller go on to the teardown, and from this moment the control
    // commands see a stopped node.
    if (!started_.exchange(false)) return;
    if (live_installed_) {
        // Cleared while the groups still run, so that new statements stop being routed to them
        // first.
        MurreClearMultiRaftDmlLiveConfig();
        live_installed_ = false;
    }
    for (const auto& group : group_ids_) {
        // Taken out of the process-wide table before it is stopped, so that later lookups there do
        // not find a group that is shutting down.
        MurreUnregisterMultiRaftRuntimeRegistry(registry_.get(), group);
        registry_->StopGroup(group);
    }
    // Last, because the groups share this executor for their snapshots.
    executor_->Stop();
}

// Followers ask the leader for read leases; here the leader offers them on its own schedule.
void MurreMultinodeNode::GrantLeases() {
    // Repeats the offer every round, so followers keep receiving grants while this node leads.
    // Groups are looked up afresh each time, as leadership can move between rounds; the node
    // itself and learners are passed over.
    while (!stopping_.load()) {
        for (const auto& group : group_ids_) {
            auto rt = registry_->LookupGroup(group);
            if (!rt || !rt->IsLeader()) continue;
            for (const auto& p : rt->CommittedPeers())
                if (p.node_id != options_.node_id && !p.learner) rt->RequestFollowerReadLease(p.node_id);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseGrantPeriodMs));
    }
}

std::vector<std::string> MurreMultinodeNode::GroupIds() const {
    return group_ids_;
}

// started_ is tested first because registry_ is not set before Start. A stopped node and an
// unknown group both answer false.
bool MurreMultinodeNode::IsLeader(const std::string& group) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    return rt && rt->IsLeader();
}

// Answers -1 for a stopped node or an unknown group; when no configured peer has that id,
// NodeOfRaftId turns it into "none".
std::int32_t MurreMultinodeNode::LeaderId(const std::string& group) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    return rt ? static_cast<std::int32_t>(rt->LeaderId()) : -1;
}

// Searches the configured peers, not the committed members, so a leader can be named whatever the
// membership is at the moment.
std::string MurreMultinodeNode::NodeOfRaftId(std::int64_t raft_id) const {
    for (const auto& p : options_.peers)
        if (static_cast<std::int64_t>(p.raft_id) == raft_id) return p.node_id;
    return "none";
}

// "redirect n2" names the node to ask instead. "redirect none" means that no leader can be named
// now, and the client has to try again later.
std::string MurreMultinodeNode::Redirect(const std::string& group) {
    return "redirect " + NodeOfRaftId(LeaderId(group));
}

MurreMembershipPeerAuthorization MurreMultinodeNode::Authorize(const std::string& group,
                                                               const std::string& verified_node_id,
                                                               std::uint64_t source_raft_id,
                                                               std::uint64_t target_raft_id, bool) {
    // Refusals carry a fixed reason word. The checks run from the caller's identity to the node,
    // the group and then the member, so the first one that fails gives the reason.
    auto refuse = [](const char* reason) { return MurreMembershipPeerAuthorization{false, reason}; };
    if (verified_node_id.empty()) return refuse("mtls_identity_required");
    if (!started_.load()) return refuse("runtime_not_active");
    // The committed membership decides, not the configured peer list, so a removed node is refused
    // once its removal is committed. `committed` also has to stay in scope while `peers` refers
    // into it.
    auto committed = registry_->CommittedMembershipForAuthorization(group);
    if (!committed.registered) return refuse("group_not_found");
    if (!committed.has_committed_peers || !committed.committed_peers) return refuse("committed_membership_unavailable");
    // A message with a source id must be meant for this server. With source 0 there is no Raft id
    // to compare, and the verified node name alone has to be a committed member.
    if (source_raft_id != 0 && target_raft_id != committed.local_raft_id) return refuse("target_raft_id_mismatch");
    const auto& peers = *committed.committed_peers;
    if (source_raft_id == 0)
        return peers.ByNodeId(verified_node_id) ? MurreMembershipPeerAuthorization{true, ""}
                                                : refuse("node_not_committed");
    // Raft id and verified name have to belong to the same member. If id 2 is n2's and the
    // verified name is n3, the answer is raft_id_node_id_mismatch, although both are members.
    if (const auto* member = peers.ByRaftId(source_raft_id))
        return member->node_id == verified_node_id ? MurreMembershipPeerAuthorization{true, ""}
                                                   : refuse("raft_id_node_id_mismatch");
    return refuse("node_not_committed");
}

void MurreMultinodeNode::ObserveLease(const std::string& group, std::uint64_t leader,
                                      const MurreFollowerReadLease& grant) {
    // A grant that arrives while the node is stopped, or for a group that is not published, is
    // dropped without an error.
    auto rt = started_.load() ? registry_->LookupPublishedGroup(group) : nullptr;
    if (rt) rt->ObserveFollowerReadLease(leader, grant, grant.echo_stamp);
}

MurreFollowerReadLeaseRevocationAck MurreMultinodeNode::RevokeLease(const std::string& group, std::uint64_t leader,
                                                                    const MurreFollowerReadLeaseRevocation& r) {
    auto rt = started_.load() ? registry_->LookupPublishedGroup(group) : nullptr;
    // When there is no such group here, the caller gets a default-made acknowledgement instead of
    // an error.
    return rt ? rt->RevokeFollowerReadLease(leader, r) : MurreFollowerReadLeaseRevocationAck();
}

std::string MurreMultinodeNode::RequestLease(const std::string& group, const std::string& node_id) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    return rt && rt->RequestFollowerReadLease(node_id) ? "ok" : "follower_read_lease_not_granted";
}

// The common way in for key-value commands and for the read barrier. The request id comes from the
// caller: sending the same id again is what leads to "ok duplicate".
std::string MurreMultinodeNode::Propose(const std::string& group, const std::string& payload, const std::string& id,
                                        std::string* outcome_message, const char* payload_type) {
    MurreMultiRaftProposalInput in;
    in.table_id = "kv";
    in.request_id = id;
    in.payload_type = payload_type;
    in.payload = payload;
    return Submit(group, std::move(in), outcome_message);
}

namespace {

// A parsed DML log line as a proposal; the caller names the group when it must.
MurreMultiRaftProposalInput ProposalInputOf(const MurreMultiRaftAppliedCommand& c) {
    // Index and term of the parsed line are left out, because a proposal has no place in the log
    // yet. The group is left empty as well: Submit fills it from its argument, and SubmitForwarded
    // takes it from the line.
    MurreMultiRaftProposalInput in;
    in.command_version = c.command_version;
    in.tenant_id = c.tenant_id;
    in.catalog_id = c.catalog_id;
    in.table_id = c.table_id;
    in.shard_epoch = c.shard_epoch;
    in.bucket_id = c.bucket_id;
    in.shard_id = c.shard_id;
    in.request_id = c.request_id;
    in.request_epoch = c.request_epoch;
    in.request_sequence = c.request_sequence;
    in.payload_type = c.payload_type;
    in.payload = c.payload;
    return in;
}

// A DML log line parsed into `c`; false with the answer text when it does not parse.
bool ParseDmlLine(const std::string& line, MurreMultiRaftAppliedCommand& c, std::string& error) {
    // The parser reports bad input by throwing; here that becomes answer text, so both callers can
    // return it as it is.
    try {
        c = MurreParseDmlLogLine(line);
        return true;
    } catch (const std::exception& e) {
        error = std::string("error ") + e.what();
        return false;
    }
}

}  // namespace

std::string MurreMultinodeNode::ProposeDml(const std::string& group, const std::string& line) {
    // Equal sizes mean that every group has a key-value target. Before the first Start both lists
    // are empty, which is also equal, so the same answer is given then.
    if (targets_.size() == appliers_.size()) return "error not_a_dml_node";
    MurreMultiRaftAppliedCommand c;
    std::string error;
    if (!ParseDmlLine(line, c, error)) return error;
    auto in = ProposalInputOf(c);
    std::string outcome;
    auto answer = Submit(group, std::move(in), &outcome);
    // The outcome is added only to a plain "ok", as in "ok OUTCOME"; a duplicate keeps its own
    // wording even if an outcome came with it.
    return answer == "ok" && !outcome.empty() ? answer + " " + outcome : answer;
}

std::string MurreMultinodeNode::ExecuteSql(const std::string& request_id, const std::string& sql) {
    if (!started_.load() || !live_installed_) return "error not_a_live_sql_node";
    // The router decides which groups the statement needs and may forward to other nodes, so this
    // works whether or not the local node leads.
    auto r = MurreTryExecuteMultiRaftDml(sql, request_id);
    if (!r.handled) return "error not_handled";
    if (r.ok) return "ok commands=" + std::to_string(r.commands) + " rows=" + std::to_string(r.rows);
    // Code 4 is a failure of execution: some or all of its commands may have committed, unless it
    // is a cross-group transaction whose failed prepare was followed by a complete abort.
    const bool certain = r.code != 4 || r.reason.rfind("M7-8 transaction did not commit: prepare failed: ", 0) == 0;
    // Code 3 gives "fail code=3 ...". Code 4 gives "unknown code=4 ..." unless the reason starts
    // with the prepare-failed text, so a client must not count an unknown statement as undone.
    return std::string(certain ? "fail" : "unknown") + " code=" + std::to_string(r.code) + " " + OneLine(r.reason);
}

std::string MurreMultinodeNode::SubmitForwarded(const std::string& line) {
    if (!started_.load() || !live_installed_) return "error not_a_live_sql_node";
    MurreMultiRaftAppliedCommand c;
    std::string error;
    if (!ParseDmlLine(line, c, error)) return error;
    auto in = ProposalInputOf(c);
    // The sender put the group into the line, and it is taken over here because this path does not
    // go through Submit.
    in.raft_group_id = c.group_id;
    g_forwarded_in.fetch_add(1);
    // Goes to the leader on this node only. If leadership has moved, the result tells the asker
    // so, and the proposal is not passed on from node to node.
    auto r = registry_->SubmitShardCommandToLocalLeader(in, kForwardedWaitMs);
    // The leading "ok" means that there is a result to read, not that the proposal was accepted: a
    // rejection also travels as "ok" with its code. ForwardToControlPort parses exactly this order
    // of words.
    return "ok " + std::to_string(static_cast<unsigned>(r.code)) + " " + std::to_string(r.pending_index) + " " +
           std::to_string(r.applied_index) + " " + MurreDmlLogField(r.reason);
}

std::string MurreMultinodeNode::ShardDigest(const std::string& group) {
    if (!started_.load() || !shard_store_) return "error not_a_dml_node";
    // Only names from the group list get past here, so the store is not asked for a shard that was
    // never made.
    if (std::find(group_ids_.begin(), group_ids_.end(), group) == group_ids_.end()) return "error no_such_group";
    // Every table of the shard, each as its row count and the hash of its sorted rows.
    auto tables = shard_store_->QueryRows(group,
                                          "SELECT schema_name, table_name FROM duckdb_tables() WHERE database_name = "
                                          "current_database() AND NOT temporary ORDER BY schema_name, table_name");
    std::string lines;
    std::uint64_t rows = 0;
    for (const auto& t : tables) {
        const std::string name = MurreSqlQuoteIdentifier(t[0]) + "." + MurreSqlQuoteIdentifier(t[1]);
        // Rows are turned into text and sorted by it, so two replicas that store the same rows in
        // a different physical order get the same hash. An empty table makes string_agg return
        // NULL, which coalesce replaces so that a hash still comes out.
        auto hash = shard_store_->QueryRows(
            group,
            "SELECT count(*)::VARCHAR, sha256(coalesce(string_agg(r::VARCHAR, chr(10) ORDER BY r::VARCHAR), "
            "'')) FROM " +
                name + " r");
        // Name, count and hash of each table go into the text behind the final digest. An empty
        // table still adds its line, so replicas with different sets of tables differ even when
        // their rows agree.
        lines += name + " " + hash[0][0] + " " + hash[0][1] + "\n";
        rows += std::stoull(hash[0][0]);
    }
    // The shard itself hashes the collected text, which therefore has to be quoted as a literal.
    auto total = shard_store_->QueryRows(group, "SELECT sha256(" + MurreSqlQuoteLiteral(lines) + ")");
    return "ok rows=" + std::to_string(rows) + " digest=" + total[0][0];
}

std::string MurreMultinodeNode::ShardKeyCounts(const std::string& group) {
    if (!started_.load() || !live_installed_) return "error not_a_live_sql_node";
    if (std::find(group_ids_.begin(), group_ids_.end(), group) == group_ids_.end()) return "error no_such_group";
    std::string out = "ok";
    // One word per shard key, "KEY=COUNT:MD5", with the key encoded so that spaces in it cannot
    // split the answer. Rows a and b with values 1 and NULL are hashed as "a=1" and "b=NULL" on
    // two lines. Without coalesce the joined text of the second row would be NULL, and string_agg
    // would skip it.
    for (const auto& row : shard_store_->QueryRows(group, std::string("SELECT ") + kShardKey +
                                                              ", count(*)::VARCHAR, md5(string_agg(id || '=' || "
                                                              "coalesce(value, 'NULL'), chr(10) ORDER BY id)) FROM " +
                                                              kShardedTable + " GROUP BY 1 ORDER BY 1"))
        out += " " + MurreDmlLogField(row[0]) + "=" + row[1] + ":" + row[2];
    return out;
}

std::string MurreMultinodeNode::RouteKey(const std::string& key) {
    if (!started_.load() || !live_installed_) return "error not_a_live_sql_node";
    // The cached map alone gives the answer, so any live node can serve this whether or not it
    // leads the group.
    auto map = shard_cache_->GetShared(kShardedTenant, kShardedCatalog, kShardedTable);
    if (!map) return "error no_shard_map";
    // The map's own epoch is passed as the expected one, so the key is resolved against the map as
    // it stands.
    auto d = MurreResolveShardKey(*map, key, map->shard_epoch);
    // No bucket is printed for a refused key: the other fields of the decision are read only when
    // its code is ok.
    if (d.code != MurreRouteDecisionCode::ok) return "fail " + OneLine(d.message);
    return "ok bucket=" + std::to_string(d.bucket_id) + " group=" + d.raft_group_id;
}

// Every write on a group passes here, and the first word of the answer tells a client what to do.
// "ok" is applied, "redirect" names another node, "unknown" may or may not have taken effect,
// "fail" is a refusal with a known outcome, and "error" means the request did not fit this node.
std::string MurreMultinodeNode::Submit(const std::string& group, MurreMultiRaftProposalInput in,
                                       std::string* outcome_message) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    if (!rt) return "error no_such_group";
    // A quick test that saves a useless submission. Leadership can still be lost right after it,
    // and then the result of SubmitAndWait has to tell.
    if (!rt->IsLeader()) return Redirect(group);
    in.raft_group_id = group;
    auto r = rt->SubmitAndWait(in, kWriteWaitMs);
    // A duplicate is a success too, since an earlier request with this id was already taken. The
    // separate wording lets Cas see that the first outcome is not at hand.
    if (r.code == MurreMultiRaftProposalCode::accepted || r.code == MurreMultiRaftProposalCode::duplicate_request) {
        if (outcome_message) *outcome_message = r.outcome_message;
        return r.code == MurreMultiRaftProposalCode::accepted ? "ok" : "ok duplicate";
    }
    const std::string text = Describe(r);
    // What the runtime cannot rule out having committed is reported as unknown: in its text, or
    // as the rejection's outcome detail (a timed-out append may still commit).
    if (r.code == MurreMultiRaftProposalCode::group_stopped || text.find("outcome unknown") != std::string::npos ||
        text.find("outcome=unknown") != std::string::npos)
        return "unknown " + text;
    // Reached only when neither the code nor the text leaves the outcome open, so a test may treat
    // the write as not done.
    return "fail " + text;
}

std::string MurreMultinodeNode::Put(const std::string& group, const std::string& key, std::int64_t value,
                                    const std::string& id) {
    // Key x and value 5 become "P x 5". Blanks separate the parts, which is why the control port
    // refuses keys that contain them. No outcome is asked for, because a put has only one.
    return Propose(group, "P " + key + " " + std::to_string(value), id, nullptr);
}

std::string MurreMultinodeNode::Cas(const std::string& group, const std::string& key, std::int64_t expected,
                                    std::int64_t next, const std::string& id) {
    std::string outcome;
    // Key x, expected 5 and next 7 become "C x 5 7". Whether it swapped is decided when the entry
    // is applied, so the outcome has to be fetched along with the answer.
    auto answer =
        Propose(group, "C " + key + " " + std::to_string(expected) + " " + std::to_string(next), id, &outcome);
    // A compare that did not match is "ok failed": the command was applied and changed nothing.
    // Any other outcome text becomes "unknown", since the entry was accepted but its effect was
    // not told.
    if (answer == "ok")
        return outcome == "cas_swapped" ? "ok swapped" : outcome == "cas_failed" ? "ok failed" : "unknown " + outcome;
    // A retried request's first answer is gone: whether it swapped is not known here.
    if (answer == "ok duplicate") return "unknown duplicate";
    return answer;
}

// Reads a register in one of three ways: on the leader under its lease, on a follower under a
// granted lease, or on the leader behind a committed barrier. Each one takes its proof first, then
// reads, then checks again that the value may be shown, and that order must stay.
std::string MurreMultinodeNode::Get(const std::string& group, const std::string& key, const std::string& mode) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    if (!rt) return "error no_such_group";
    // Only a key-value node has one target per group; on a DML node targets_ is empty and must not
    // be indexed.
    if (targets_.size() != group_ids_.size()) return "error not_a_kv_node";
    // Finds the position that group and target share. The runtime lookup above already showed that
    // the group exists, so the search ends inside the list.
    std::size_t index = 0;
    while (index < group_ids_.size() && group_ids_[index] != group) ++index;
    auto& kv = *targets_[index];
    // Reads the register at the moment it is called, so the place of each call below matters. A
    // key without a value gives "ok nil", which differs from every number.
    auto value_text = [&] {
        auto v = kv.Register(key);
        return v ? "ok " + std::to_string(*v) : std::string("ok nil");
    };
    if (mode == "lease") {
        if (!rt->IsLeader()) return Redirect(group);
        auto adapter = std::dynamic_pointer_cast<MurreNuRaftConsensusAdapter>(rt->Status().consensus);
        if (!adapter) return "error no_adapter";
        // The lease is checked before the value is read. Without a served lease another leader may
        // have committed a newer value, so the read is refused, not answered from local state.
        auto r = adapter->TryServeLeaderLeaseRead(0);
        if (!r.lease_served) return "fail no_lease " + std::string(r.label ? r.label : "");
        auto answer = value_text();
        // The value counts only once no follower lease can still hide a newer one.
        if (!rt->FenceFollowerReadLeaseReadAcknowledgement()) return "fail fence";
        return answer;
    }
    if (mode == "follower") {
        // There is no redirect in this mode: any node that holds a follower lease for the group
        // may answer from its own applied state.
        auto r = rt->TryServeFollowerReadLeaseLockFree();
        if (!r.lease_served)
            return "fail no_lease " + std::string(MurreFollowerReadLeaseRefusalName(rt->LastFollowerLeaseRefusal()));
        // Read between taking the lease and checking its token again. If the lease was lost
        // meanwhile, the value may be older than a write already acknowledged elsewhere, so it is
        // thrown away.
        auto answer = value_text();
        if (!rt->RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r))) return "fail lease_lost";
        return answer;
    }
    if (mode == "index") {
        // Each barrier needs an id not used before, since a repeated one would be answered as a
        // duplicate without committing anything new. The node id keeps two nodes apart, and the
        // sequence keeps apart the reads of one node, for example "rb-n2-7".
        const std::string id = "rb-" + options_.node_id + "-" + std::to_string(barrier_sequence_.fetch_add(1));
        // A committed, applied barrier of this leader's term puts every earlier write before the read.
        MurreReplicatedEntry barrier;
        barrier.group_id = group;
        barrier.catalog_id = "kv";
        barrier.tenant_id = "1";
        barrier.session_id = "__kv_read_barrier";
        barrier.payload_type = MURRE_ENTRY_READ_BARRIER;
        barrier.request_id = id;
        // A read barrier changes no data a follower could read, so it leaves follower leases standing.
        auto answer =
            Propose(group, MurreEncodeReplicatedEntry(barrier), id, nullptr, MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE);
        // For a read, a barrier with an unknown outcome is simply a failed read, because it
        // changed no data. Redirects, errors and other refusals pass through unchanged.
        if (answer != "ok") return answer.rfind("unknown", 0) == 0 ? "fail barrier " + answer : answer;
        auto value = value_text();
        // As for a lease read: a follower lease may still hide what was just applied here.
        if (!rt->FenceFollowerReadLeaseReadAcknowledgement()) return "fail fence";
        return value;
    }
    return "error unknown_read_mode";
}

// One line of space-separated key=value words, with group values prefixed as in "g1.role=leader".
// A test can split it without knowing the order, so no value may contain a blank.
std::string MurreMultinodeNode::Status() {
    std::ostringstream out;
    // The election time-outs the groups run with, from which a test bounds an election.
    const auto params = MurreBuildNuRaftParams(MurreMultiRaftGroupConfig{});
    out << "ok node=" << options_.node_id << " raft_id=" << options_.raft_id
        << " election_lower_ms=" << params.election_timeout_lower_bound_ms
        << " election_upper_ms=" << params.election_timeout_upper_bound_ms;
    // A stopped node still reports its identity and the election bounds, but no group values.
    if (!started_.load()) return out.str() + " started=false";
    for (std::size_t i = 0; i < group_ids_.size(); ++i) {
        const auto& group = group_ids_[i];
        auto rt = registry_->LookupGroup(group);
        // A group that cannot be found is left out, and the others are still shown.
        if (!rt) continue;
        auto s = rt->Status();
        std::string members;
        for (const auto& p : rt->CommittedPeers())
            members += (members.empty() ? "" : ",") + p.node_id + (p.learner ? ":learner" : "");
        std::uint64_t snapshot = 0;
        try {
            // If this lookup throws, the group is shown with snapshot=0, so that one missing
            // number does not cost the whole status line.
            snapshot = registry_->LastSnapshotIndex(group);
        } catch (...) {
        }
        // Role and term from the Raft server itself, read as one: the runtime's status takes the
        // published leader and the term at different moments.
        std::string role = s.is_leader ? "leader" : "follower";
        // The runtime's own view is the fallback when the consensus adapter or its server is not
        // available.
        std::uint64_t term = s.current_term;
        auto adapter = std::dynamic_pointer_cast<MurreNuRaftConsensusAdapter>(s.consensus);
        if (auto server = adapter ? adapter->ServerForTesting() : nullptr) {
            // The term is read on both sides of the leader test. If it was 4 before and 5 after,
            // is_leader could belong to either, so the role is given as "changing"; with equal
            // terms, role and term fit together.
            const std::uint64_t before = server->get_term();
            const bool leads = server->is_leader();
            term = server->get_term();
            role = before != term ? "changing" : leads ? "leader" : "follower";
        }
        // The digest is printed in hex, and std::dec must follow or the later numbers would be hex
        // too. A DML node has no key-value targets and shows 0 here; ShardDigest is its
        // counterpart.
        out << " " << group << ".role=" << role << " " << group << ".term=" << term << " " << group
            << ".leader=" << NodeOfRaftId(s.leader_raft_id) << " " << group << ".commit=" << s.commit_index << " "
            << group << ".applied=" << appliers_[i]->AppliedIndex() << " " << group << ".digest=" << std::hex
            << (i < targets_.size() ? targets_[i]->Checksum() : 0) << std::dec << " " << group
            << ".snapshot=" << snapshot << " " << group << ".members=" << members << " " << group
            << ".lease_serves=" << s.follower_read_lease_local_serves << " " << group
            << ".lease_grants=" << s.follower_read_lease_grants_received << " " << group << ".lease_refusal="
            << (s.follower_read_lease_last_refusal.empty() ? "none" : s.follower_read_lease_last_refusal);
    }
    std::string failure = MurreRaftTransportLastFailure();
    // Blanks, line feeds and equal signs would break the key=value form, so they become
    // underscores.
    for (auto& c : failure)
        if (c == ' ' || c == '\n' || c == '=') c = '_';
    out << " transport_failure=" << (failure.empty() ? "none" : failure);
    if (live_installed_)
        out << " forwarded_out=" << g_forwarded_out.load() << " forwarded_in=" << g_forwarded_in.load();
    return out.str();
}

// Only the group's leader changes its membership; other nodes redirect. The node to act on must be
// in the configured peer list, which supplies its address and Raft id, but it need not be a member
// at present.
std::string MurreMultinodeNode::Membership(const std::string& op, const std::string& group, const std::string& node) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    if (!rt) return "error no_such_group";
    if (!rt->IsLeader()) return Redirect(group);
    const MurreClusterPeer* peer = nullptr;
    for (const auto& p : options_.peers)
        if (p.node_id == node) peer = &p;
    if (!peer) return "error no_such_node";
    std::string result;
    if (op == "add") {
        MurreMultiRaftPeer p;
        p.node_id = peer->node_id;
        p.uri = peer->uri.CanonicalUri();
        p.raft_id = peer->raft_id;
        // A new server joins as a learner: it receives the log without voting, and priority 0
        // keeps it from being elected. Making it a voter takes a separate "promote" once it has
        // caught up.
        p.learner = true;
        p.priority = 0;
        result = rt->AddLearner(p);
    } else if (op == "promote") {
        result = rt->PromoteServer(peer->node_id, peer->raft_id);
    } else if (op == "remove") {
        result = rt->RemoveServer(peer->node_id, peer->raft_id);
    } else {
        return "error unknown_command";
    }
    // The runtime's text is packed into a single word, so that it reads as one value after "ok" or
    // "fail".
    for (auto& c : result)
        if (c == '\n' || c == ' ') c = '_';
    // An empty result or one that starts with "ok" is a success. "not leader" becomes "fail
    // not_leader", and "ok" becomes "ok ok".
    return result.rfind("ok", 0) == 0 || result.empty() ? "ok " + result : "fail " + result;
}

// Asks the current leader to hand the group to a named peer, so it has to be sent to that leader.
std::string MurreMultinodeNode::Transfer(const std::string& group, const std::string& node) {
    auto rt = started_.load() ? registry_->LookupGroup(group) : nullptr;
    if (!rt) return "error no_such_group";
    if (!rt->IsLeader()) return Redirect(group);
    const MurreClusterPeer* peer = nullptr;
    for (const auto& p : options_.peers)
        if (p.node_id == node) peer = &p;
    if (!peer) return "error no_such_node";
    auto adapter = rt->Status().consensus;
    // Asked beforehand so that a target which cannot take over is told apart from a transfer that
    // was tried and refused.
    if (!adapter || !adapter->CanTransferLeadership(peer->raft_id)) return "fail cannot_transfer";
    return adapter->TransferLeadership(peer->raft_id) ? "ok" : "fail transfer_refused";
}

void MurreInstallMultinodeService(MurreMultinodeSettings settings) {
    {
        // The settings are stored before the factory is registered, so a service cannot be made
        // from the defaults.
        std::lock_guard lock(g_mutex);
        g_settings = std::move(settings);
    }
    MurreSetClusterRaftServiceFactory([](DatabaseInstance& db, MurreClusterOptions options) {
        MurreMultinodeSettings s;
        {
            std::lock_guard lock(g_mutex);
            // Copied under the lock each time a service is made. Installing other settings later
            // changes only services created after that.
            s = g_settings;
        }
        return std::unique_ptr<MurreClusterRaftService>(
            std::make_unique<MurreMultinodeService>(db, std::move(options), std::move(s)));
    });
}

// Null before the first service has started and after its node is gone. The returned pointer keeps
// the node alive during a command even if the service is destroyed meanwhile; the node may then be
// stopped, which its methods test for.
std::shared_ptr<MurreMultinodeNode> MurreCurrentMultinodeNode() {
    std::lock_guard lock(g_mutex);
    return g_current.lock();
}

}  // namespace duckdb
