/*
 * Checks two things that cluster nodes have to agree on: the raft ids derived from a peer list and
 * the bytes of a replicated entry. One probe runs the caller's options through parsing and id
 * assignment and prints the mapping; the other does so with a fixed list and then encodes,
 * compares and decodes an entry built from a seed. An unknown node id is reported as invalid
 * input, a broken expectation as an internal error.
 */
#include "extensions/murre/probes/boundary/boundary_probes.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

std::string MurreClusterConfigBoundaryProbe(const std::string& node_id, const std::string& role,
                                            const std::string& peers) {
    MurreClusterOptions options;
    options.node_id = node_id;
    options.role = StringUtil::Lower(role);
    options.peers = ParseMurreClusterPeers(peers);
    AssignDeterministicMurreRaftIds(options);
    // A raft_id of 0 means that node_id matched none of the peers, as assigned ids start at 1.
    // With peers n1 and n0, n0 gets 1 and n1 gets 2, while n2 ends here.
    if (options.raft_id == 0) {
        throw InvalidInputException("murre_cluster_config_boundary_probe node_id is not present in peers");
    }
    return StringUtil::Format("ok,%s,%llu,%s", options.node_id, options.raft_id, FormatMurrePeerRaftIds(options.peers));
}

std::string MurreDeterministicSimBoundaryProbe(uint64_t seed) {
    MurreClusterOptions options;
    options.node_id = "n1";
    options.role = "voter";
    // The list is out of order, so n0=1,n1=2,n2=3 comes out only if the ids follow the node ids
    // and not the order of the text.
    options.peers = ParseMurreClusterPeers(
        "n2:voter=murre:127.0.0.1:41002,n0:voter=murre:127.0.0.1:41000,n1:voter=murre:127.0.0.1:41001");
    AssignDeterministicMurreRaftIds(options);
    if (options.raft_id != 2 || FormatMurrePeerRaftIds(options.peers) != "n0=1,n1=2,n2=3") {
        throw InternalException("deterministic simulator boundary probe observed unstable cluster id mapping");
    }
    MurreReplicatedEntry entry;
    entry.envelope_version = 1;
    entry.required_cluster_abi_version = 12;
    // The small moduli make scopes repeat between seeds, while session, request id and payload
    // carry the full seed: 12 gives g5, catalog-2 and tenant-1.
    entry.group_id = "g" + std::to_string(seed % 7);
    entry.catalog_id = "catalog-" + std::to_string(seed % 5);
    entry.tenant_id = "tenant-" + std::to_string(seed % 11);
    entry.session_id = "session-" + std::to_string(seed);
    entry.payload_type = 3;
    entry.payload_version = 1;
    entry.request_id = entry.session_id + ":0000000001";
    entry.request_sequence = 0;
    entry.payload = "boundary-payload-" + std::to_string(seed);
    auto first = MurreEncodeReplicatedEntry(entry);
    auto second = MurreEncodeReplicatedEntry(entry);
    if (first != second) {
        throw InternalException("deterministic simulator boundary probe observed nondeterministic entry encoding");
    }
    auto decoded = MurreDecodeReplicatedEntry(first);
    if (decoded.group_id != entry.group_id || decoded.catalog_id != entry.catalog_id ||
        decoded.tenant_id != entry.tenant_id || decoded.session_id != entry.session_id ||
        decoded.request_id != entry.request_id || decoded.payload != entry.payload) {
        throw InternalException("deterministic simulator boundary probe failed entry round-trip");
    }
    // The size grows with the digits of the seed, which is part of several encoded fields.
    return StringUtil::Format("ok,%llu,%llu,n0=1,n1=2,n2=3", seed, static_cast<uint64_t>(first.size()));
}

}  // namespace duckdb
