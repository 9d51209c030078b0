#pragma once
// Parsers of whole files and of the remaining line formats under ~/.claude.
#include "sessionferry/src/records.hpp"
#include "sessionferry/src/traits.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sessionferry::parser {

using records::ParsedRecord;
namespace fs = std::filesystem;

// history.jsonl, tasks/, todos/, plans/
std::optional<ParsedRecord> parse_history_line(std::string_view line, std::string_view user_id);
std::vector<ParsedRecord> parse_task_file(const fs::path& path, std::string_view user_id);
std::vector<ParsedRecord> parse_todo_file(const fs::path& path, std::string_view user_id);
std::vector<ParsedRecord> parse_plan_file(const fs::path& path, std::string_view user_id);

// readout-cost-cache.json, stats-cache.json, projects/**/subagents/*.jsonl
std::vector<ParsedRecord> parse_cost_cache(const fs::path& path, std::string_view user_id);
std::vector<ParsedRecord> parse_stats_cache(const fs::path& path, std::string_view user_id);
std::vector<ParsedRecord> parse_subagent_file(const fs::path& path, std::string_view parent_session_id,
                                              std::string_view user_id);

// Pieces of the sub-agent parser for readers that take a transcript a few lines at a time.
// The agent id is the file stem without "agent-"; the type comes from the meta file beside it.
std::string subagent_id(const fs::path& transcript);
std::string subagent_type(const fs::path& transcript);
SessionContext subagent_context(std::string_view parent_session_id, std::string_view agent_id,
                                std::string_view user_id);

// The running totals of one sub-agent transcript, from which its summary record is made.
class SubagentTally {
   public:
    // Conversation and tool-call records count; others are ignored.
    void add(const ParsedRecord& record);
    records::SubagentRecord record(std::string_view parent_session_id, std::string_view agent_id,
                                   std::string_view agent_type, const SessionContext& ctx,
                                   std::string_view user_id) const;

   private:
    std::int64_t messages_ = 0, tool_calls_ = 0, input_ = 0, output_ = 0, cache_read_ = 0;
    std::optional<records::UtcTime> earliest_, latest_;
};

// file-history/, debug/*.txt, telemetry/*.json
std::optional<ParsedRecord> parse_file_version(const fs::path& path, std::string_view session_id,
                                               std::string_view user_id);
std::optional<ParsedRecord> parse_debug_line(std::string_view line, std::string_view session_id,
                                             std::string_view user_id);
std::optional<ParsedRecord> parse_telemetry_line(std::string_view line, std::string_view user_id);

// The extension and language guessed from a text's first line; empty when none fits.
std::optional<std::pair<std::string, std::string>> guess_language(std::string_view text);

// The file name without its last extension; "unknown" when missing or not valid UTF-8.
std::string file_stem_or_unknown(const fs::path& path);
// A path component as text; "unknown" when empty or not valid UTF-8.
std::string name_or_unknown(const fs::path& name);

// Lines split at line feeds, a carriage return before each dropped, no piece after a final one.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace sessionferry::parser
