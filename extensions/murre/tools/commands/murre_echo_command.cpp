// qm-harness murre-echo: the mutual-TLS HTTP/2 transport with an echoing dispatch.
#include "extensions/murre/tools/murre_echo_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_echo_command() {
    register_command("murre-echo", "CERTDIR [--max-handlers N]  (stdin: status | stop | quit)", duckdb::MurreEchoTool);
}

}  // namespace harness
