// raft-kv: key-value replicas in separate processes, for whole-process tests.
#include "extensions/murre/testing/kv/kv_command.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_raft_kv_command() {
    register_command(
        "raft-kv",
        "node ID DIR PORT,PORT,PORT [OPTION=N...] | check elect|kill9|sigstop|transfer|join|snapshot DIR BASEPORT "
        "[WRITES]",
        murre::kv::raft_kv_main);
}

}  // namespace harness
