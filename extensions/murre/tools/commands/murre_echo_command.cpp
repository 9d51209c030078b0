// murre-echo: the mutual-TLS HTTP/2 transport with an echoing dispatch.
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "extensions/murre/tools/murre_echo_tool.hpp"

namespace duckdb {

int MurreEchoCommand(const std::vector<std::string>& args) {
    return MurreEchoTool(args);
}

}  // namespace duckdb
