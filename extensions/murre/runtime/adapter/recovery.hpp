#pragma once
// What a group's state machine counts as applied when its server starts: a seeded snapshot is
// installed into the target (when the target is behind it) and becomes the group's snapshot and
// log floor; otherwise the target's durable applied index is adopted, so the retained log is not
// applied twice. Nothing may move applied state backwards or leave a gap the log cannot fill.
#include "extensions/murre/runtime/adapter/state_machine.hpp"
#include "extensions/murre/runtime/adapter/state_manager.hpp"
#include "extensions/murre/runtime/group_config.hpp"

namespace duckdb {

// Throws std::runtime_error with the refusal.
void MurreRecoverGroupAtStart(const MurreMultiRaftGroupConfig& config, MurreMultiRaftStateMachine& state_machine,
                              MurreMultiRaftStateManager& state_manager);

}  // namespace duckdb
