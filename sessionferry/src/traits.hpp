#pragma once
// The state kept for one transcript file while it is read.
#include "sessionferry/src/records.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sessionferry {

struct SessionContext {
    std::string session_id;
    std::string project_path;
    std::string user_id;
    std::optional<std::string> git_branch;
    std::optional<std::string> cc_version;
    std::optional<std::string> agent_id;
    std::unordered_map<std::string, records::ToolCallRecord> pending_tool_calls;  // by tool-use id
    std::vector<std::string> tool_uses_of_line;  // the ids of the tool uses the last line made
    // The model response the last line belongs to (its message id, else its request id); empty
    // when the last line was not the model's.
    std::string response_of_line;
    bool sidechain_line = false;  // the last line was marked isSidechain
    bool is_subagent = false;
};

}  // namespace sessionferry
