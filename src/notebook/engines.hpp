#pragma once
// Finding the Claude Code and Codex CLIs, and which of them the notebook can use.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/app_handle.hpp"

namespace agent_runner {

// The fixed folders searched after the home folder's; by default the two system ones.
std::vector<std::filesystem::path> agent_dirs();
void set_agent_dirs(std::vector<std::filesystem::path> dirs);

// Each outside program (`which`, the help probe) gets this long before it is killed.
inline constexpr std::chrono::seconds kProbeLimit{10};

std::optional<std::string> find_claude_binary();
std::optional<std::string> find_codex_binary();
// Whether `exec --help` of that CLI lists both "--output-schema" and "--sandbox".
bool codex_supports_output_schema(const std::string& path);
// The probe's answer for the first Codex CLI asked about, kept from then on. The program
// keeps one for its whole life (`codex_schema_support()`).
class CodexSchemaSupport {
   public:
    bool supported(const std::string& path);

   private:
    std::mutex mu_;
    std::optional<bool> value_;
};
CodexSchemaSupport& codex_schema_support();

// "claude" and/or "codex", in that order.
std::vector<std::string> available_engines(CodexSchemaSupport& support = codex_schema_support());

// Logs the failure and sends "chat-error" then "status-changed" "done".
void emit_codex_error(app::AppHandle* app, const std::string& session_id, const std::string& message);

}  // namespace agent_runner
