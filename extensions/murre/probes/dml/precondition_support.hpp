#pragma once
// The full-row precondition probe's SQL steps and its hand-built DML commands.
#include <memory>
#include <string>
#include <vector>

#include "duckdb/main/connection.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

// Throws "full-row precondition probe <step> failed: <error>" ("no result" without a result).
void MurreProbeRunQueryOrThrow(Connection& connection, const std::string& sql, const std::string& step);
// The first column of the one row the query returns, as text. Throws "full-row precondition probe
// query failed: %s" or "full-row precondition probe query returned no row".
std::string MurreProbeQueryFullRow(Connection& connection, const std::string& sql);

// A committed DML command of group "mmr-precondition-g0" at log index, term and applied index 1.
// Row i carries row id i, shard key "probe", request id `request_id` + "/row/" + i and value i
// (the row id itself when `values` is empty).
MurreMultiRaftAppliedCommand MurreProbeMakePreconditionDmlCommand(const std::string& request_id,
                                                                  const std::string& payload_type,
                                                                  const std::string& table_id,
                                                                  const std::string& update_text,
                                                                  const std::vector<std::string>& precondition_values,
                                                                  const std::vector<std::string>& row_ids,
                                                                  const std::vector<std::string>& values);

// Applies one command as its own batch; a rejection stays inside the returned command.
MurreMultiRaftAppliedCommand MurreProbeApplyDmlCommand(MurreMultiRaftApplyTarget& runner,
                                                       MurreMultiRaftAppliedCommand command);

// The scenario over `runner`, already opened on the probe's shard; the result text.
std::string MurreRunFullRowPreconditionScenario(Connection& connection, MurreMultiRaftApplyTarget& runner,
                                                const std::string& schema);
// The whole probe on this database: schema, seed, a real runner, the scenario.
std::string MurreFullRowPreconditionProbe(DatabaseInstance& db);
// The physical schema of the probe's scope.
std::string MurreFullRowPreconditionSchema();

}  // namespace duckdb
