// mcp: the MCP server on standard input and output over the data directory, as the desktop
// program runs it; events go to standard error as `EVENT name json`.
#include <unistd.h>

#include "src/config.hpp"
#include "src/harness/harness.hpp"
#include "src/harness/stderr_app_handle.hpp"
#include "src/mcp/server.hpp"

namespace {

int mcp_cmd(const std::vector<std::string>& args) {
    if (!args.empty()) return 2;
    int answers = mcp::take_stdout_for_answers();
    harness::StderrAppHandle app;
    mcp::run_stdio_server(&app, STDIN_FILENO, answers, config::data_dir());
    return 0;
}

}  // namespace

void harness::register_mcp_command() {
    register_command("mcp", "", mcp_cmd);
}
