#pragma once
// Where a Raft HTTP/2 client connects and whom it must find there. The peer's server
// certificate has to carry the peer's node id even when the peer is addressed by an IP address
// or another name: the URL is rewritten to name the node id, and a connect-to entry sends the
// connection to the host and port the URL named before.
#include <string>

namespace duckdb {

struct MurreRaftPeerTarget {
    std::string url;         // ends in "/murre"; its host is the node id
    std::string connect_to;  // "node:port:host:port", empty when the URL named the node id already
};

// Refuses (InvalidInputException) anything that is not a host name: labels of letters, digits
// and inner hyphens, at most 63 bytes each and 253 in all. The node id lands in the URL and in
// the connect-to entry, where a colon or a wildcard would change where curl connects.
void MurreCheckRaftPeerNodeId(const std::string& node_id);

// The construction checks of a client and the rewrite; InvalidInputException on bad input.
MurreRaftPeerTarget MurreBindRaftPeerTarget(const std::string& peer_url, const std::string& cert_file,
                                            const std::string& key_file, const std::string& client_ca_file,
                                            const std::string& expected_node_id);

}  // namespace duckdb
