// qm-harness murre-cluster-serve: a cluster node over a scripted Raft service.
#include "extensions/murre/testing/cluster/cluster_serve_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_cluster_serve_command() {
    register_command("murre-cluster-serve",
                     "DB CERTDIR --node N --peers P [--script F] [--allow IDS]  (stdin: SQL, !raft-info, !admin)",
                     duckdb::MurreClusterServeTool);
}

}  // namespace harness
