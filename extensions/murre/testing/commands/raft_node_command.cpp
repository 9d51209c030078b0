// raft-node: one test node of the multi-node Raft checks.
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/testing/multinode/raft_node_tool.hpp"

namespace duckdb {

int MurreRaftNodeCommand(const std::vector<std::string>& args) {
    return MurreRaftNodeTool(args);
}

}  // namespace duckdb
