/*
 * Checks a group's settings and turns its peer list into the member list a start uses and the
 * lookup index readers share. The runtime's constructor runs MurreValidateGroupConfig once, while
 * each start that gets past its dependency checks runs MurreResolveGroupPeers. Both stop at the
 * first failed rule, and the caller tells them apart by exception type. No function here keeps
 * state between calls.
 */
#include "extensions/murre/runtime/group_config.hpp"

#include <stdexcept>
#include <unordered_set>

namespace duckdb {

namespace {
// The largest signed 32-bit value. Ids travel as 64-bit numbers in the configuration but must fit
// NuRaft's 32-bit server id.
constexpr std::uint64_t kMaxRaftId = 2147483647;
}

void MurreValidateGroupConfig(const MurreMultiRaftGroupConfig& c) {
    if (c.raft_group_id.empty()) throw std::invalid_argument("raft_group_id is required");
    if (c.local_raft_id == 0) throw std::invalid_argument("local_raft_id must be greater than zero");
    if (c.local_raft_id > kMaxRaftId) throw std::invalid_argument("local_raft_id exceeds NuRaft server id range");
    // With a zero count limit HeadBatchCountLocked would return 0, so a flush would take nothing
    // from a queue that is not empty.
    if (c.max_batch_size == 0) throw std::invalid_argument("max_batch_size must be greater than zero");
    if (c.max_batch_bytes == 0) throw std::invalid_argument("max_batch_bytes must be greater than zero");
    if (c.max_pending_proposals == 0) throw std::invalid_argument("max_pending_proposals must be greater than zero");
    if (c.max_inflight_batches == 0) throw std::invalid_argument("max_inflight_batches must be greater than zero");
}

std::vector<MurreMultiRaftPeer> MurreResolveGroupPeers(const MurreMultiRaftGroupConfig& c) {
    if (c.local_raft_id == 0) throw std::runtime_error("multi-raft group requires non-zero local_raft_id");
    if (c.local_raft_id > kMaxRaftId)
        throw std::runtime_error("multi-raft local_raft_id exceeds NuRaft server id range");
    const std::string node = c.local_node_id.empty() ? "local" : c.local_node_id;
    const std::string endpoint = c.local_endpoint.empty() ? "local://" + c.raft_group_id : c.local_endpoint;
    std::vector<MurreMultiRaftPeer> peers = c.peers;
    if (peers.empty()) peers.push_back({node, endpoint, c.local_raft_id, false, 1});
    std::unordered_set<std::uint64_t> ids;
    std::unordered_set<std::string> nodes, endpoints;
    bool has_local = false;
    for (const auto& p : peers) {
        if (p.raft_id == 0 || p.node_id.empty() || p.uri.empty())
            throw std::runtime_error("multi-raft group peer requires raft_id, node_id, and endpoint");
        if (p.raft_id > kMaxRaftId)
            throw std::runtime_error("multi-raft group peer raft_id exceeds NuRaft server id range");
        if (!ids.insert(p.raft_id).second) throw std::runtime_error("multi-raft group peer raft_id is duplicated");
        if (!nodes.insert(p.node_id).second) throw std::runtime_error("multi-raft group peer node_id is duplicated");
        if (!endpoints.insert(p.uri).second)
            throw std::runtime_error("multi-raft group peer endpoint is duplicated");
        if (p.raft_id == c.local_raft_id) {
            // The comparison uses the defaulted name, so with an empty local_node_id the local
            // peer must be called "local".
            if (p.node_id != node)
                throw std::runtime_error("multi-raft local peer node_id does not match local_node_id");
            has_local = true;
        }
    }
    if (!has_local) throw std::runtime_error("multi-raft group peers do not include local_raft_id");
    return peers;
}

std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> MurreBuildCommittedPeerIndex(
    std::vector<MurreMultiRaftPeer> peers, std::uint64_t membership_config_index) {
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    index->membership_config_index = membership_config_index;
    // The peers move in before the maps are filled, because the maps hold positions in this
    // vector. Peers a/1 and b/2 give a→0, b→1 by name and 1→0, 2→1 by raft id.
    index->peers = std::move(peers);
    index->positions_by_node_id.reserve(index->peers.size());
    index->positions_by_raft_id.reserve(index->peers.size());
    for (std::size_t i = 0; i < index->peers.size(); ++i) {
        const auto& p = index->peers[i];
        // Both identities are tested before either is inserted, and a throw discards the
        // half-built index, so a caller gets a complete index or none.
        if (p.node_id.empty() || p.raft_id == 0 || index->positions_by_node_id.count(p.node_id) ||
            index->positions_by_raft_id.count(p.raft_id))
            throw std::invalid_argument("committed Raft membership contains an invalid or duplicate identity");
        index->positions_by_node_id.emplace(p.node_id, i);
        index->positions_by_raft_id.emplace(p.raft_id, i);
    }
    return index;
}

const char* MurreAdmissionDecisionName(MurreAdmissionDecision decision) {
    switch (decision) {
        case MurreAdmissionDecision::ACCEPT:
            return "ACCEPT";
        case MurreAdmissionDecision::QUEUE:
            return "QUEUE";
        case MurreAdmissionDecision::RETRYABLE_REJECT:
            return "RETRYABLE_REJECT";
        case MurreAdmissionDecision::HARD_REJECT:
            return "HARD_REJECT";
    }
    // Reached only by a value outside the enum, such as one cast from a raw number.
    return "UNKNOWN";
}

}  // namespace duckdb
