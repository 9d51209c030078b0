#pragma once
// The command-line faces of the product layers, as a table a program registers: a name, its
// usage text and the function that runs it. Standard types only, so that any program can take it.
#include <span>
#include <string>
#include <vector>

namespace duckdb {

struct MurreToolCommand {
    const char* name;
    const char* usage;
    // Arguments after the command name; the result is the process exit status.
    int (*run)(const std::vector<std::string>& args);
};

std::span<const MurreToolCommand> MurreToolCommands();

int MurreActivationCommand(const std::vector<std::string>& args);
int MurreEchoCommand(const std::vector<std::string>& args);
int MurreServeCommand(const std::vector<std::string>& args);
int MurreWireCommand(const std::vector<std::string>& args);
int MurreRaftLogCommand(const std::vector<std::string>& args);
int MurreRaftMetaCommand(const std::vector<std::string>& args);
int MurreRaftStoreCommand(const std::vector<std::string>& args);
int MurreRaftPeerCommand(const std::vector<std::string>& args);
int MurreRaftSendCommand(const std::vector<std::string>& args);
int MurreRaftMultiCommand(const std::vector<std::string>& args);
int MurreRaftTypesCommand(const std::vector<std::string>& args);
int MurreReplicatedApplyCommand(const std::vector<std::string>& args);

}  // namespace duckdb
