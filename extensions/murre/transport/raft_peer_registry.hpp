#pragma once
// The peers of each multi-group Raft group, as the multi-group transport last published them.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

// Readers always get copies, so a list a client factory holds never changes underneath it.
class MurreMultiRaftPeerRegistry {
   public:
    // Validates the whole list first (std::invalid_argument): a refused call changes nothing.
    // An empty list is stored as an empty list, not as a removal.
    void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers);
    void ClearGroupPeers(const std::string& group_id);
    std::vector<MurreMultiRaftPeer> PeersForGroup(const std::string& group_id) const;

   private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<MurreMultiRaftPeer>> groups_;
};

}  // namespace duckdb
