// qm-harness raft-node: one test node of the multi-node Raft checks.
#include "extensions/murre/testing/multinode/raft_node_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_raft_node_command() {
    register_command("raft-node",
                     "--id N --dir D --listen URI --peers NODE=URI,... --groups G --control ADDR:PORT [--certs DIR] "
                     "[--snapshot-distance N] [--unix-offset-ms X] [--legacy-follower-lease]",
                     duckdb::MurreRaftNodeTool);
}

}  // namespace harness
