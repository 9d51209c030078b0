// raft-kv: key-value replicas in separate processes, for whole-process tests.
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/testing/kv/kv_command.hpp"

namespace duckdb {

int MurreRaftKvCommand(const std::vector<std::string>& args) {
    return ::murre::kv::raft_kv_main(args);
}

}  // namespace duckdb
