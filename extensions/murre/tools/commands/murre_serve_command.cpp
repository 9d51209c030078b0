// murre-serve: a database served over Murre, with SQL from standard input.
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "extensions/murre/tools/murre_serve_tool.hpp"

namespace duckdb {

int MurreServeCommand(const std::vector<std::string>& args) {
    return MurreServeTool(args);
}

}  // namespace duckdb
