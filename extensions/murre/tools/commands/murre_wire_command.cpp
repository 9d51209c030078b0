// qm-harness murre-wire: frames, reads, replicated entries, rejections and peer lists.
#include "extensions/murre/tools/murre_wire_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_wire_command() {
    register_command("murre-wire",
                     "frame KIND k=v... | read HEX | entry encode k=v...|decode HEX|classify HEX|golden|selftest | "
                     "rejection format CLASS k=v...|extract TEXT | peers TEXT [NODE]",
                     duckdb::MurreWireTool);
}

}  // namespace harness
