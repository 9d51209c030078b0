#pragma once
// Real sends through the Raft clients: one to an endpoint that will not answer the RPC, and one
// through the multi-group transport to a peer's registered listener. Both wait at most 5 seconds.
#include <string>

namespace duckdb {

struct MurreProbeTlsFiles {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
};

// True when the send completed once, with no response and a non-empty error; otherwise
// InternalException "murre_raft_transport_probe failed: <check>".
bool MurreRaftTransportHttpProbe(const std::string& uri, const MurreProbeTlsFiles& tls);

// True when the RPC reached a registered listener of the group; otherwise InternalException
// "murre_raft_multiraft_http_registered_probe failed: <error>".
bool MurreRaftMultiRaftHttpRegisteredProbe(const std::string& uri, const std::string& group_id,
                                           const std::string& node_id, const MurreProbeTlsFiles& tls);

}  // namespace duckdb
