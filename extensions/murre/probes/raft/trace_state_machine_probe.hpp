#pragma once
// Replays a caller's trace of single-row appends through one in-memory metadata state machine
// on the caller's database, then checks table by table that the database holds exactly the rows
// of the distinct requests: a request repeated with the same group, request id and content takes
// effect once.
//
// Trace: entries separated by ";" (empty ones skipped), each "group|tenant|table|request id|row
// id|value" with unsigned decimal numbers. Answer: "ok," and ten numbers: the run, entries,
// distinct requests, rows, value total, tables, digest of the committed entries, applied index,
// typed applies, apply failures.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extensions/murre/meta/meta_state_machine.hpp"

namespace duckdb {

class DatabaseInstance;

using MurreProbeTraceMachineFactory = std::function<std::unique_ptr<MurreMemoryStateMachine>(DatabaseInstance&)>;

std::string ProbeTypedMutationTraceStateMachine(DatabaseInstance& database, std::uint64_t run,
                                                const std::string& trace);
std::string ProbeTypedMutationTraceStateMachineInternal(DatabaseInstance& database, std::uint64_t run,
                                                        const std::string& trace,
                                                        const MurreProbeTraceMachineFactory& make);

}  // namespace duckdb
