#pragma once
// Committed DML commands and shard maps as text lines, for the harness's generated logs and the
// test nodes that replay them over Raft. Every text field travels as "x" + hex, so spaces, NUL
// and stray bytes survive a line.
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/shard_map.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

// The tables every harness shard holds before its first command.
extern const char* const kMurreDmlHarnessSchema[2];

std::string MurreDmlLogField(const std::string& text);
std::string MurreDmlLogUnfield(const std::string& field);

// "INDEX TERM GROUP SHARD TENANT CATALOG TABLE VERSION EPOCH BUCKET ID REQ_EPOCH SEQ TYPE PAYLOAD".
std::string MurreDmlLogLine(const MurreMultiRaftAppliedCommand& command);
// One line back; throws std::runtime_error on a malformed line.
MurreMultiRaftAppliedCommand MurreParseDmlLogLine(const std::string& line);
std::vector<MurreMultiRaftAppliedCommand> MurreReadDmlLog(const std::string& path);

void MurreWriteDmlShardMaps(const std::string& path, const std::vector<MurreShardMap>& maps);
std::vector<MurreShardMap> MurreReadDmlShardMaps(const std::string& path);

}  // namespace duckdb
