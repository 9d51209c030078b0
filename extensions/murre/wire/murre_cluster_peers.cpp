/*
 * Turns the text of the peers option into records and derives Raft ids and a default group name
 * from them. Parsing leaves each raft_id at 0, so AssignDeterministicMurreRaftIds has to run
 * before the ids are formatted or a group name is built from them. Ids depend on the set of node
 * ids alone, so nodes that list the same peers in different orders agree without exchanging
 * anything.
 */
#include "extensions/murre/wire/murre_cluster_peers.hpp"

#include <algorithm>
#include <numeric>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"

namespace duckdb {
namespace {

constexpr const char* kEntryForm = "murre_cluster_serve peers entries must use node_id[:role]=murre:host:port";

// Sorts positions rather than peers, so the caller's list keeps its order and can be changed
// through them.
std::vector<size_t> SortedPositions(const std::vector<MurreClusterPeer>& peers, bool by_raft_id) {
    std::vector<size_t> order(peers.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return by_raft_id ? peers[a].raft_id < peers[b].raft_id : peers[a].node_id < peers[b].node_id;
    });
    return order;
}

}  // namespace

std::vector<MurreClusterPeer> ParseMurreClusterPeers(const std::string& text) {
    std::vector<MurreClusterPeer> peers;
    size_t start = 0;
    while (start < text.size()) {
        auto comma = text.find(',', start);
        auto piece = MurreTrimSpace(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // A comma at the very end moves start to text.size() and ends the loop, so "a=x," is one
        // entry, while "a=x,,b=y" yields an empty piece and is refused.
        start = comma == std::string::npos ? text.size() : comma + 1;
        if (piece.empty()) throw InvalidInputException("murre_cluster_serve peers contains an empty entry");
        auto eq = piece.find('=');
        if (eq == std::string::npos || eq == 0 || eq == piece.size() - 1) throw InvalidInputException(kEntryForm);
        auto name = piece.substr(0, eq);
        std::string node_id = name, role;
        auto colon = name.find(':');
        if (colon != std::string::npos) {
            node_id = name.substr(0, colon);
            // Checked before trimming: white space around the role is refused.
            role = StringUtil::Lower(name.substr(colon + 1));
            if (role != "voter" && role != "learner") {
                throw InvalidInputException("murre_cluster_serve peer role must be voter or learner");
            }
        }
        node_id = MurreTrimSpace(node_id);
        auto uri_text = MurreTrimSpace(piece.substr(eq + 1));
        if (node_id.empty() || uri_text.empty()) {
            throw InvalidInputException("murre_cluster_serve peers entries must use non-empty node_id and URI");
        }
        peers.push_back(MurreClusterPeer{std::move(node_id), std::move(role), MurreUri(uri_text, false), 0});
    }
    return peers;
}

void AssignDeterministicMurreRaftIds(MurreClusterOptions& options) {
    auto order = SortedPositions(options.peers, false);
    options.raft_id = 0;
    // Peers c, a, b get a=1, b=2, c=3. Adding a peer "aa" later would move b to 3 and c to 4.
    for (size_t k = 0; k < order.size(); k++) {
        auto& peer = options.peers[order[k]];
        // Sorting puts equal node ids side by side, so comparing with the previous one finds any
        // duplicate.
        if (k > 0 && peer.node_id == options.peers[order[k - 1]].node_id) {
            throw InvalidInputException("murre_cluster_serve peers contains duplicate node_id");
        }
        peer.raft_id = k + 1;
        if (peer.node_id == options.node_id) options.raft_id = k + 1;
    }
}

std::string FormatMurrePeerRaftIds(const std::vector<MurreClusterPeer>& peers) {
    std::string text;
    for (auto i : SortedPositions(peers, true)) {
        if (!text.empty()) text += ',';
        text += peers[i].node_id + "=" + std::to_string(peers[i].raft_id);
    }
    return text;
}

std::string MurreClusterGroupId(const MurreClusterOptions& options) {
    if (!options.group_id.empty()) return options.group_id;
    // Peers a and b give "murre-cluster:a=1,b=2", so the default name changes with the peer set.
    return "murre-cluster:" + FormatMurrePeerRaftIds(options.peers);
}

}  // namespace duckdb
