// murre-cluster-serve: a cluster node over a scripted Raft service.
#include "extensions/murre/testing/cluster/cluster_serve_tool.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"

namespace duckdb {

int MurreClusterServeCommand(const std::vector<std::string>& args) {
    return MurreClusterServeTool(args);
}

}  // namespace duckdb
