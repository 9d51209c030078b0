// qm-harness murre-activation: one node's multi-group runtime on the real stack.
#include "extensions/murre/tools/activation_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_activation_command() {
    register_command("murre-activation",
                     "DB CERTDIR DIR k=v...  (stdin: groups | wait-leader G MS | submit G HEX MS | barriers G N "
                     "THREADS MS | status G | "
                     "internal-sql G SQL | user-sql G UUID TENANT SQL | metrics | quit)",
                     duckdb::MurreActivationTool);
}

}  // namespace harness
