// qm-harness murre-serve: a database served over Murre, with SQL from standard input.
#include "extensions/murre/tools/murre_serve_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_serve_command() {
    register_command("murre-serve", "DB CERTDIR [--token T] [--keep-hooks]  (stdin: SQL lines)",
                     duckdb::MurreServeTool);
}

}  // namespace harness
