// murre-raft-service: one node's cluster Raft service, line by line on stdin.
#include "extensions/murre/loader/node/murre_node_loader.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/tools/raft_service_tool.hpp"

namespace duckdb {

int MurreRaftServiceCommand(const std::vector<std::string>& args) {
    // Its nodes run the test knobs.
    MurreInstallNodeTestSeam();
    return MurreRaftServiceTool(args);
}

}  // namespace duckdb
