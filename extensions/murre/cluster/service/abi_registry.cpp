/*
 * Works out, for each group, the lowest cluster ABI version among its voters. Changes to observed
 * versions, overrides or voters happen under one mutex and rebuild a whole new map, which is
 * swapped in atomically. Readers load that map without taking the mutex.
 */
#include "extensions/murre/cluster/service/abi_registry.hpp"

#include <algorithm>

#include "extensions/murre/cluster/service/cluster_runtime.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

void MurreClusterAbiRegistry::RecordPeerAbi(std::uint64_t raft_id, std::uint64_t version) {
    if (raft_id == 0) return;
    version = std::max<std::uint64_t>(version, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observed_.find(raft_id);
    // A repeated announcement changes nothing, so it skips the rebuild.
    if (it != observed_.end() && it->second == version) return;
    observed_[raft_id] = version;
    RepublishLocked();
}

void MurreClusterAbiRegistry::SetOverride(std::uint64_t raft_id, std::uint64_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[raft_id] = version;
    RepublishLocked();
}

void MurreClusterAbiRegistry::RefreshGroupAbiMembers(MurreClusterRuntime* runtime, const std::string& group) {
    if (!runtime || group.empty()) return;
    auto membership = runtime->CommittedMembershipForGroup(group);
    // Without committed peers the voters recorded earlier stay in force.
    if (!membership.registered || !membership.has_committed_peers || !membership.committed_peers) return;
    std::vector<std::uint64_t> voters;
    for (const auto& peer : membership.committed_peers->peers) {
        if (!peer.learner) voters.push_back(peer.raft_id);
    }
    SetGroupVoters(group, std::move(voters));
}

void MurreClusterAbiRegistry::SetGroupVoters(const std::string& group, std::vector<std::uint64_t> voters) {
    std::lock_guard<std::mutex> lock(mutex_);
    group_voters_[group] = std::move(voters);
    RepublishLocked();
}

// The caller must hold mutex_. An override beats an observed version, and a voter with neither
// counts as this node's own version. With own version 3 and voters at 2 and unknown, the group
// gets 2; the result never exceeds the own version.
void MurreClusterAbiRegistry::RepublishLocked() {
    const std::uint64_t own = MurreReplicatedEntryClusterAbiVersion();
    auto next = std::make_shared<Published>();
    next->reserve(group_voters_.size());
    for (const auto& [group, voters] : group_voters_) {
        std::uint64_t minimum = own;
        for (auto id : voters) {
            std::uint64_t version = own;
            if (auto o = overrides_.find(id); o != overrides_.end()) {
                version = o->second;
            } else if (auto s = observed_.find(id); s != observed_.end()) {
                version = s->second;
            }
            minimum = std::min(minimum, version);
        }
        (*next)[group] = minimum;
    }
    std::atomic_store(&published_, std::shared_ptr<const Published>(std::move(next)));
    publications_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t MurreClusterAbiRegistry::MinimumAbiForGroup(const std::string& group) const {
    auto published = std::atomic_load(&published_);
    if (published && !group.empty()) {
        auto it = published->find(group);
        if (it != published->end()) return it->second;
    }
    // An unknown or empty group falls back to the own version.
    return MurreReplicatedEntryClusterAbiVersion();
}

}  // namespace duckdb
