// raft_kv: the raft-kv command on its own, for running the whole-process checks without the
// harness: `raft_kv raft-kv check ...`.
#include <string>
#include <vector>

#include "extensions/murre/testing/kv/kv_command.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "raft-kv") args.erase(args.begin());
    return murre::kv::raft_kv_main(args);
}
