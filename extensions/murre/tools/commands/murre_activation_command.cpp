// murre-activation: one node's multi-group runtime on the real stack.
#include "extensions/murre/tools/activation_tool.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"

namespace duckdb {

int MurreActivationCommand(const std::vector<std::string>& args) {
    return MurreActivationTool(args);
}

}  // namespace duckdb
