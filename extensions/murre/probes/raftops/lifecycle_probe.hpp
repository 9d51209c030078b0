#pragma once
// murre_raft_lifecycle_probe: the node's cluster Raft service built from a fixed single-node
// configuration and walked through construct, start, unregister and stop.
#include <string>

#include "duckdb/main/database.hpp"

namespace duckdb {

// Refuses a mode outside construct, start, unregister, shutdown and unregister_shutdown.
void MurreCheckRaftLifecycleMode(const std::string& mode);
bool MurreRaftLifecycleProbe(DatabaseInstance& db, const std::string& mode);

}  // namespace duckdb
