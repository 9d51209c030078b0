#include "extensions/murre/probes/raftops/lifecycle_probe.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"

namespace duckdb {

void MurreCheckRaftLifecycleMode(const std::string& mode) {
    for (const char* known : {"construct", "start", "unregister", "shutdown", "unregister_shutdown"}) {
        if (mode == known) return;
    }
    throw InvalidInputException("unknown murre_raft_lifecycle_probe mode '%s'", mode);
}

bool MurreRaftLifecycleProbe(DatabaseInstance& db, const std::string& mode) {
    MurreCheckRaftLifecycleMode(mode);
    MurreClusterOptions options;
    options.enabled = true;
    options.node_id = "lifecycle";
    options.role = "voter";
    options.raft_id = 1;
    options.cert_file = "test/certs/n0.crt";
    options.key_file = "test/certs/n0.key";
    options.client_ca_file = "test/certs/ca.crt";
    options.raft_log_store = "segmented";
    options.peers = {MurreClusterPeer{"lifecycle", "voter", MurreUri("murre:127.0.0.1:1", false), 1}};
    auto service = MurreMakeClusterRaftService(db, options);
    if (mode == "construct") return true;
    service->Start();
    if (!service->IsStarted()) throw InternalException("murre_raft_transport_probe failed: %s", "service->Started()");
    if (mode == "start") return true;
    if (mode == "unregister" || mode == "unregister_shutdown") service->StopRaftListener();
    if (mode == "shutdown" || mode == "unregister_shutdown") service->Stop();
    return true;
}

}  // namespace duckdb
