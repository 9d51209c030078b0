// murre-wire: frames, reads, replicated entries, rejections and peer lists.
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "extensions/murre/tools/murre_wire_tool.hpp"

namespace duckdb {

int MurreWireCommand(const std::vector<std::string>& args) {
    return MurreWireTool(args);
}

}  // namespace duckdb
