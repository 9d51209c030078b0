#pragma once
// Codex rollouts (sessions/**/rollout-*.jsonl), read turn by turn: a turn's rows are held
// back until a line closes it, and the offset handed back moves only past such lines, so an
// open turn is read again whole by the next pass.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/codex_usage.hpp"
#include "src/ingest/parsed_row.hpp"

namespace ingest::codex_parser {

struct CodexRolloutState {
    std::string session_id;
    std::string cwd = "unknown";
    std::string user_id;
    OptText git_branch, cli_version, model, effort, speed;
    OptText turn_id;
    OptText last_row_id;
    std::uint32_t row_counter = 0;
    std::uint64_t line_offset = 0;  // start of the line being read; part of minted ids

    std::vector<ParsedRow> turn_rows;
    std::map<std::string, ToolCallRow> pending_tool_calls;
    std::vector<UsageEvent> turn_usage;
    UsageKeySet turn_usage_keys;
    bool turn_had_reasoning = false;

    UsageAccounting usage;

    std::string mint_id();
    bool has_buffered() const;
    bool only_turn_id_buffered() const;
};

// A rollout unmodified this long has no writer any more: a turn still open at its end will
// never be closed by a line, and is emitted as closed instead.
inline constexpr std::chrono::minutes kOpenTurnIdle{15};

// A turn still open at the end of a read is counted at once: its rows are written with ids that
// end in this mark, and the next read of the rollout replaces them, whether the turn has closed
// by then or not.
inline constexpr std::string_view kOpenTurnMark = ":open";

// The stored rows of a session's open turn, as (table, condition) pairs.
std::vector<std::pair<std::string_view, std::string>> open_turn_rows(const std::string& session_id);

// Whether a file last modified at `modified` was left alone for kOpenTurnIdle or longer by `now`.
bool is_idle(Timestamp modified, std::chrono::system_clock::time_point now);

// The session id a rollout's file name gives: the last 36 bytes of its stem.
std::string session_id_from_name(const std::filesystem::path& path);

// "fast" when the Codex home above the rollout configures a priority or fast service tier.
OptText configured_service_tier(const std::filesystem::path& rollout);

// One "response_item" payload.
void parse_rollout_line(CodexRolloutState& st, const nlohmann::json& payload, Timestamp ts);

// Closes the turn in progress and returns its rows: the turn's rows, the unanswered tool
// calls, a substitute assistant row when usage came without one, then the usage events.
std::vector<ParsedRow> flush_turn(CodexRolloutState& st, bool aborted, std::uint64_t line_offset);

ConversationRow new_conversation_row(CodexRolloutState& st, bool assistant, OptText text, Timestamp ts);
ToolCallRow new_tool_call_row(CodexRolloutState& st, std::string call_id, std::string tool_name, Timestamp ts);
void complete_tool_call(CodexRolloutState& st, const std::string& call_id, const nlohmann::json* output,
                        std::string_view exit_marker, Timestamp ts);

struct RolloutRead {
    std::vector<ParsedRow> rows;
    std::uint64_t offset = 0;
    // Keys of the usage events this read emitted as new. The pass adds them to its known set
    // only once the file's rows are committed.
    std::vector<std::string> new_usage_keys;
    // Sessions whose stored open turn these rows replace.
    std::vector<std::string> replaced_open_turns;
};

// Feeds the complete lines of one rollout read, from `start_offset` on.
class RolloutReader {
   public:
    // `conn` may be null (no resume query). `known_keys` must outlive the reader.
    RolloutReader(duckdb_ffi::Connection* conn, const std::filesystem::path& path, std::uint64_t start_offset,
                  const std::string& user_id, const orchestrator::CodexForkContexts& contexts,
                  const UsageKeySet& known_keys);

    // One complete line (line feed included) that starts at byte `line_start`.
    void on_line(std::string_view line, std::uint64_t line_start);
    // `end_offset`: just past the last complete line. `idle`: nothing writes the file any more,
    // so an open turn is closed here.
    RolloutRead finish(std::uint64_t end_offset, bool idle);
    // Set when the read cannot be stored as it is.
    const std::optional<std::string>& failure() const { return failure_; }

   private:
    // Looks up the stored open turn of a session the read names, whose usage the read counts anew.
    void reopen(const std::string& session_id);
    // Emits the open turn with marked ids; the offset stays before it.
    void emit_open_turn();
    void handle_event(const nlohmann::json& payload, Timestamp ts, std::uint64_t line_start, bool& closed,
                      bool& opened_next);
    void close_turn(bool aborted, std::uint64_t line_start, bool& closed);
    void resume(duckdb_ffi::Connection& conn, const std::filesystem::path& path, std::uint64_t start_offset);
    void resume_usage_only(const std::filesystem::path& path, std::uint64_t start_offset);

    duckdb_ffi::Connection* conn_ = nullptr;
    std::optional<std::string> failure_;
    CodexRolloutState st_;
    RolloutRead out_;
};

// The whole read of one rollout: open, seek, complete lines only.
qm::Result<RolloutRead> read_rollout(duckdb_ffi::Connection* conn, const std::filesystem::path& path,
                                     std::uint64_t start_offset, const std::string& user_id,
                                     const orchestrator::CodexForkContexts& contexts, const UsageKeySet& known_keys);

}  // namespace ingest::codex_parser
