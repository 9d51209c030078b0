#pragma once
// How the metadata state machine and the segmented log cooperate on restart: file-mode replay
// up to "raft-applied.bin", an applied index ahead of the log refused, typed entries applied to
// the caller's database and resumed without replay, a compacted applied index kept, one behind
// the retained log refused. Works in D and D + "_typed", "_compact", "_behind"; the typed phase
// removes what it applied again, so a rerun on the same database passes.
#include <functional>
#include <memory>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"

namespace duckdb {

class DatabaseInstance;

inline constexpr const char* kMurreReplayProbeLabel = "durable Raft replay probe";

// (database, group id, file system, durable directory, log store) -> the state machine.
using MurreProbeDurableMachineFactory = std::function<std::unique_ptr<MurreMemoryStateMachine>(
    DatabaseInstance&, const std::string&, FileSystem&, const std::string&, std::shared_ptr<nuraft::log_store>)>;

std::string ProbeDurableMurreRaftReplay(DatabaseInstance& database, FileSystem& fs, const std::string& directory);
std::string ProbeDurableMurreRaftReplayInternal(DatabaseInstance& database, FileSystem& fs,
                                                const std::string& directory,
                                                const MurreProbeDurableMachineFactory& make);

// The typed phase alone.
void MurreProbeTypedReplayPhase(DatabaseInstance& database, FileSystem& fs, const std::string& directory,
                                const MurreProbeDurableMachineFactory& make);

// Drops the physically scoped and the logical schema of the replay identity of `directory` and
// deletes its group's rows of applied state, result cache and dedup watermark.
void MurreCleanTypedReplayFixture(DatabaseInstance& database, const std::string& directory, const char* failure);

}  // namespace duckdb
