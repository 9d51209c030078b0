// MurreServer's Raft side: everything goes to its cluster node, when it has one.
#include "extensions/murre/net/murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"

namespace duckdb {

MurreServer::MurreServer(weak_ptr<DatabaseInstance> database_p, MurreUri listen_uri_p, MurreMessageDispatch dispatch_p,
                         std::shared_ptr<MurreClusterNode> cluster_p)
    : database(std::move(database_p)),
      listen_uri(std::move(listen_uri_p)),
      dispatch(std::move(dispatch_p)),
      cluster(std::move(cluster_p)) {
    // The node receives a bare pointer to this server, so the destructor has to take it back.
    if (cluster) cluster->AttachServer(this);
}

MurreServer::~MurreServer() {
    if (!cluster) return;
    // An exception leaving a destructor would end the process.
    try {
        cluster->TeardownBeforeRaftShutdown();
        cluster->ShutdownRaft();
    } catch (...) {
    }
    // Placed after the catch so that it runs even when a step above throws: the node is shared and
    // may outlive this server.
    cluster->AttachServer(nullptr);
}

// Without a cluster node, this method and the ones below do nothing and report nothing.
void MurreServer::StartRaft() {
    if (cluster) cluster->StartRaft();
}

void MurreServer::StartConfiguredSnapshotDRSchedule() {
    if (cluster) cluster->StartConfiguredSnapshotDRSchedule();
}

void MurreServer::StopConfiguredSnapshotDRSchedule(uint64_t timeout_ms) {
    if (cluster) cluster->StopConfiguredSnapshotDRSchedule(timeout_ms);
}

void MurreServer::StopRaftListener() {
    if (cluster) cluster->StopRaftListener();
}

void MurreServer::ShutdownRaft() {
    if (cluster) cluster->ShutdownRaft();
}

}  // namespace duckdb
