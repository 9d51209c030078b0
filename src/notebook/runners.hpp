#pragma once
// One notebook question answered by one CLI. Each run reports everything to the web view
// through events and stores the reply as an assistant message of the session.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/app_handle.hpp"
#include "src/db.hpp"
#include "src/notebook/session_store.hpp"

namespace agent_runner {

struct RunInput {
    app::AppHandle* app = nullptr;
    std::string session_id;
    std::string question;
    std::string system_prompt;
};

class CodexSchemaSupport;

// How long a Codex run may take.
inline constexpr std::chrono::milliseconds kCodexTimeLimit{300'000};

struct CodexOptions {
    std::chrono::milliseconds time_limit = kCodexTimeLimit;
    CodexSchemaSupport* schema_support = nullptr;  // null: the program's own
};

// How long a Claude run may take, and how much it may write.
inline constexpr std::chrono::milliseconds kClaudeTimeLimit{300'000};
inline constexpr std::size_t kClaudeOutputLimit = 16u << 20;
// A prompt longer than this goes to the CLI on its standard input instead of as arguments,
// which the kernel caps at 128 KiB each; one longer than kClaudeStdinPromptLimit is refused.
inline constexpr std::size_t kClaudeArgumentLimit = 100u << 10;
inline constexpr std::size_t kClaudeStdinPromptLimit = 8u << 20;

struct ClaudeOptions {
    std::chrono::milliseconds time_limit = kClaudeTimeLimit;
};

void run_claude(const RunInput& in, const std::optional<std::string>& resume_id, const db::DbSender& db,
                const ClaudeOptions& options = {});
void run_codex(const RunInput& in, const CodexOptions& options = {});

// "exit status: 1", "signal: 9 (SIGKILL)": how the status of an ended process is worded.
std::string exit_status_text(std::optional<int> code, std::optional<int> signal);

}  // namespace agent_runner

namespace agent_runner {

// Stores the blocks as the engine's assistant message and sends "status-changed" "done"
// with it; a reply that cannot be stored is a "chat-error", then "done" without a message.
void store_reply(const RunInput& in, const std::filesystem::path& data_dir,
                 std::vector<session_store::MessageBlock> blocks, const char* engine);

}  // namespace agent_runner
