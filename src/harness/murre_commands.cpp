// The Murre extension's commands: the product layers' tools and the test doubles' and probes'.
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_commands() {
    for (auto table : {duckdb::MurreToolCommands(), duckdb::MurreTestCommands()}) {
        for (const auto& command : table) register_command(command.name, command.usage, command.run);
    }
}

}  // namespace harness
