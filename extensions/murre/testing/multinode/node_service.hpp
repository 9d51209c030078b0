#pragma once
// The cluster Raft service of a test node: groups g1..gN, each a group runtime over the Raft
// adapter, the node's log engine and a kv apply target (or a DML runner on a shard file), all
// reached through the node's HTTP/2 mutual-TLS transport and the cluster server's Raft RPC intake. It answers peer
// admission, ABI observation, the follower-lease calls and Stop; every other service call answers "raft_not_started".
// The control port drives it through MurreMultinodeNode.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/runtime/proposal.hpp"

namespace duckdb {

class DatabaseInstance;
class MurreMultiRaftRuntimeRegistry;
class MurreMultiRaftLogEngine;
class MurreMultiRaftSnapshotExecutor;
class MurreKvApplyTarget;
class MurreMultiRaftApplyTarget;
class MurreMultiRaftRuntimeTransport;
class MurreShardCatalogCache;
struct MurreMultiRaftDmlLiveConfig;
class MurreAttachedDbApplyTarget;

struct MurreMultinodeSettings {
    std::string dir;
    std::uint32_t groups = 1;
    std::uint64_t snapshot_distance = 0;
    // When set, the shard maps' file: each group applies DML commands through a DML runner on
    // its own shard file in dir/dml instead of the kv target.
    std::string dml_maps;
    // Live SQL mode (without shard maps): DML runners as above, a table `t(id, shard_key, value)`
    // hash-sharded over all groups by `shard_key` and a live DML configuration installed.
    // Proposals for a group led elsewhere go to its leader's control port, found by node id.
    bool dml_sharded = false;
    std::map<std::string, std::string> peer_controls;
    // Statements over several groups run as cross-group transactions instead of being refused.
    bool multi_shard = false;
};

// One control-port answer: "ok ...", "fail ..." (certainly not applied), "unknown ..." (the
// outcome is not known), "redirect NODE" (not the leader; NODE may be "none") or "error ...".
class MurreMultinodeNode {
   public:
    MurreMultinodeNode(DatabaseInstance& db, MurreClusterOptions options, MurreMultinodeSettings settings);
    ~MurreMultinodeNode();

    void Start();
    void Stop();
    bool Started() const { return started_.load(); }

    std::string Put(const std::string& group, const std::string& key, std::int64_t value, const std::string& id);
    std::string Cas(const std::string& group, const std::string& key, std::int64_t expected, std::int64_t next,
                    const std::string& id);
    // mode: "lease" (leader lease), "follower" (follower lease) or "index" (a committed barrier).
    std::string Get(const std::string& group, const std::string& key, const std::string& mode);
    std::string Status();
    // One committed-command line of the DML harness (its index and term are ignored) proposed as is.
    std::string ProposeDml(const std::string& group, const std::string& line);
    // Live SQL mode: one statement through the live router under `request_id`. "ok commands=C
    // rows=R", "fail code=N ..." (refused before anything was proposed) or "unknown code=N ...".
    std::string ExecuteSql(const std::string& request_id, const std::string& sql);
    // A proposal another node's live router forwards here, submitted to the local leader as is:
    // "ok CODE PENDING APPLIED REASON" with the reason as a hex field.
    std::string SubmitForwarded(const std::string& line);
    // Live SQL mode, this node's shard of a group: "ok rows=N digest=HEX" over every table, and
    // "ok KEY=COUNT:MD5 ..." per shard key of the sharded table (KEY a hex field, MD5 of its
    // "id=value" lines in id order).
    std::string ShardDigest(const std::string& group);
    std::string ShardKeyCounts(const std::string& group);
    // "ok bucket=B group=G" of a shard key in the sharded table's map.
    std::string RouteKey(const std::string& key);
    std::string Membership(const std::string& op, const std::string& group, const std::string& node);
    std::string Transfer(const std::string& group, const std::string& node);

    MurreMembershipPeerAuthorization Authorize(const std::string& group, const std::string& verified_node_id,
                                               std::uint64_t source_raft_id, std::uint64_t target_raft_id,
                                               bool allow_lone_learner);
    void ObserveLease(const std::string& group, std::uint64_t leader, const MurreFollowerReadLease& grant);
    MurreFollowerReadLeaseRevocationAck RevokeLease(const std::string& group, std::uint64_t leader,
                                                    const MurreFollowerReadLeaseRevocation& revocation);
    std::string RequestLease(const std::string& group, const std::string& node_id);
    bool IsLeader(const std::string& group);
    std::int32_t LeaderId(const std::string& group);
    std::vector<std::string> GroupIds() const;
    std::uint64_t RaftId() const { return options_.raft_id; }

   private:
    std::string Propose(const std::string& group, const std::string& payload, const std::string& id,
                        std::string* outcome_message, const char* payload_type = "kv.command.v1");
    std::string Submit(const std::string& group, MurreMultiRaftProposalInput in, std::string* outcome_message);
    std::string Redirect(const std::string& group);
    std::string NodeOfRaftId(std::int64_t raft_id) const;
    void GrantLeases();
    MurreMultiRaftDmlLiveConfig LiveConfig() const;

    DatabaseInstance& db_;
    const MurreClusterOptions options_;
    const MurreMultinodeSettings settings_;
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry_;
    std::shared_ptr<MurreMultiRaftRuntimeTransport> transport_;
    std::shared_ptr<MurreMultiRaftLogEngine> engine_;
    std::shared_ptr<MurreMultiRaftSnapshotExecutor> executor_;
    std::vector<std::string> group_ids_;
    // kv targets, empty in DML mode; appliers_ holds every group's target either way.
    std::vector<std::shared_ptr<MurreKvApplyTarget>> targets_;
    std::vector<std::shared_ptr<MurreMultiRaftApplyTarget>> appliers_;
    std::shared_ptr<MurreShardCatalogCache> shard_cache_;
    std::shared_ptr<MurreAttachedDbApplyTarget> shard_store_;
    std::atomic<bool> live_installed_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> barrier_sequence_{0};
    std::thread lease_thread_;
    std::mutex lifecycle_mutex_;
};

// Makes every cluster server of this process serve through a node with these settings.
void MurreInstallMultinodeService(MurreMultinodeSettings settings);
// The node of the service most recently started; null before and after.
std::shared_ptr<MurreMultinodeNode> MurreCurrentMultinodeNode();

}  // namespace duckdb
