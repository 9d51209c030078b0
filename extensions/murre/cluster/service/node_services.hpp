#pragma once
// What a program installs so that murre_cluster_serve starts a real node: the shared-runtime
// cluster Raft service as the server's factory, the node's runtime activation behind it, the
// responder stamp of Raft responses, the leader's side of proposals a follower forwards, and the
// write path's physical-catalog bindings and apply response texts, the activation behind
// murre_multiraft_serve_activate, and the owners of the test knobs.
namespace duckdb {

void MurreInstallClusterNodeServices();
// The owners of the test knobs above the engine library (part of the node's services).
void MurreInstallNodeKnobOwners();

}  // namespace duckdb
