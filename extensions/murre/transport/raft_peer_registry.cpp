/*
 * Keeps one peer list per group id in a map behind a mutex; a list is replaced as a whole and read
 * as a copy.
 */
#include "extensions/murre/transport/raft_peer_registry.hpp"

#include <stdexcept>

namespace duckdb {

void MurreMultiRaftPeerRegistry::SetGroupPeers(const std::string& group_id,
                                               const std::vector<MurreMultiRaftPeer>& peers) {
    if (group_id.empty()) {
        throw std::invalid_argument("multi-raft group peers require group_id");
    }
    for (const auto& peer : peers) {
        // One of the two is enough: a peer known only by its uri, or only by its node_id, is
        // accepted.
        if (peer.node_id.empty() && peer.uri.empty()) {
            throw std::invalid_argument("multi-raft group peer requires node_id or uri");
        }
    }
    // Copied before the lock is taken, so readers do not wait for it and a failed copy leaves the
    // map unchanged.
    std::vector<MurreMultiRaftPeer> copy = peers;
    std::lock_guard<std::mutex> lock(mutex_);
    groups_[group_id] = std::move(copy);
}

void MurreMultiRaftPeerRegistry::ClearGroupPeers(const std::string& group_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.erase(group_id);
}

std::vector<MurreMultiRaftPeer> MurreMultiRaftPeerRegistry::PeersForGroup(const std::string& group_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = groups_.find(group_id);
    // A group never set and a group stored with an empty list look the same to the caller.
    return found == groups_.end() ? std::vector<MurreMultiRaftPeer>{} : found->second;
}

}  // namespace duckdb
