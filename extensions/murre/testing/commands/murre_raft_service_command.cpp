// qm-harness murre-raft-service: one node's cluster Raft service, line by line on stdin.
#include "extensions/murre/loader/node/murre_node_loader.hpp"
#include "extensions/murre/tools/raft_service_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_raft_service_command() {
    register_command("murre-raft-service", "DB CERTDIR k=v...  (stdin: start, stop, info, probe NAME ARGS, ...)",
                     [](const std::vector<std::string>& args) {
                         // Its nodes run the test knobs.
                         duckdb::MurreInstallNodeTestSeam();
                         return duckdb::MurreRaftServiceTool(args);
                     });
}

}  // namespace harness
