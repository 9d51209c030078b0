#pragma once
// The slot of the node's multi-group runtime brought up and torn down by hand. The runtime's
// activation lives above the engine library: it installs how a record of parameters becomes the
// process-wide current activation. Uninstalled, the SQL functions over it answer that they are
// not available in this build.
#include <functional>

#include "extensions/murre/cluster/runtime_params.hpp"

namespace duckdb {

class DatabaseInstance;
class FileSystem;

struct MurreServeActivation {
    // Activates the runtime and makes it the current activation; false when it built none.
    std::function<bool(DatabaseInstance&, FileSystem&, const MurreMultiGroupRuntimeParams&)> activate;
    // Empties the current activation.
    std::function<void()> deactivate;
    // Empties the current activation when it is one this database activated by hand.
    std::function<void(DatabaseInstance&)> release_for_database;
};
void MurreSetServeActivation(MurreServeActivation activation);
// A copy of what is installed now.
MurreServeActivation MurreCurrentServeActivation();
// Before a database closes: an activation made by hand over it goes with it.
void MurreReleaseServeActivationForDatabase(DatabaseInstance& db);

// The Raft log key of a runtime activated by hand: the node setting
// MURRE_MULTIRAFT_SERVE_ACTIVATE_LOG_KEY, else the shipped test label.
std::string MurreServeActivateLogKey();

}  // namespace duckdb
