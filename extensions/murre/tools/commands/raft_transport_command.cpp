// raft-peer, raft-send and raft-multi: Raft RPCs over Murre between processes.
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "extensions/murre/tools/multi_raft_transport_tool.hpp"
#include "extensions/murre/tools/raft_transport_tool.hpp"

namespace duckdb {

int MurreRaftPeerCommand(const std::vector<std::string>& args) {
    return MurreRaftPeerTool(args);
}

int MurreRaftSendCommand(const std::vector<std::string>& args) {
    return MurreRaftSendTool(args);
}

int MurreRaftMultiCommand(const std::vector<std::string>& args) {
    return MurreRaftMultiTool(args);
}

}  // namespace duckdb
