#pragma once
// The command-line faces of the test doubles, test nodes and probes, as a table of the same
// shape as the product's tools.
#include <span>
#include <string>
#include <vector>

#include "extensions/murre/tools/commands/murre_tool_commands.hpp"

namespace duckdb {

std::span<const MurreToolCommand> MurreTestCommands();

int MurreDmlApplyCommand(const std::vector<std::string>& args);
int MurreDmlRouteCommand(const std::vector<std::string>& args);
int MurreGroupRuntimeCommand(const std::vector<std::string>& args);
int MurreRaftGroupCommand(const std::vector<std::string>& args);
int MurreRaftKvCommand(const std::vector<std::string>& args);
int MurreRaftNodeCommand(const std::vector<std::string>& args);
int MurreClusterServeCommand(const std::vector<std::string>& args);
int MurrePhysicalCommand(const std::vector<std::string>& args);
int MurreSnapshotCommand(const std::vector<std::string>& args);
int MurreProbeNodeCommand(const std::vector<std::string>& args);
int MurreRaftServiceCommand(const std::vector<std::string>& args);

}  // namespace duckdb
