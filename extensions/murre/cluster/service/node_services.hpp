#pragma once
// What a program installs so that murre_cluster_serve starts a real node: the shared-runtime
// cluster Raft service as the server's factory, the node's runtime activation behind it, the
// responder stamp of Raft responses, the leader's side of proposals a follower forwards, and the
// write path's physical-catalog bindings and apply response texts, and the activation behind
// murre_multiraft_serve_activate.
namespace duckdb {

void MurreInstallClusterNodeServices();
}  // namespace duckdb
