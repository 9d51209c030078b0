#pragma once
// The raft-kv command: one replica, or replicas started as `<this program> raft-kv node ...`
// under a whole-process check. Returns the exit status.
#include <string>
#include <vector>

namespace murre::kv {

int raft_kv_main(const std::vector<std::string>& args);

}  // namespace murre::kv
