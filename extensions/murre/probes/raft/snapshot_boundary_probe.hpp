#pragma once
// The logical snapshot contract of the metadata state machine at its edges, in memory: the
// completion of create_snapshot, a first chunk that is not the last, a partial install latched
// and cleared, an out-of-order object refused without install state, a chunked transfer that
// restores the same state, an install into a used machine refused, a damaged artifact refused.
#include <functional>
#include <memory>
#include <string>

#include "extensions/murre/meta/meta_state_machine.hpp"

namespace duckdb {

class DatabaseInstance;

// Builds each state machine of the run (an empty group id, no log store).
using MurreProbeStateMachineFactory = std::function<std::unique_ptr<MurreMemoryStateMachine>(DatabaseInstance&)>;

std::string ProbeMurreRaftSnapshotBoundary(DatabaseInstance& database);
std::string ProbeMurreRaftSnapshotBoundaryInternal(DatabaseInstance& database,
                                                   const MurreProbeStateMachineFactory& make);

}  // namespace duckdb
