#pragma once
// Sub-agent transcripts (projects/**/subagents/agent-<id>.jsonl): the transcript's own rows
// plus one summary row for `claude_subagents`.
#include <filesystem>
#include <string>
#include <vector>

#include "src/ingest/parsed_row.hpp"

namespace ingest::subagent_parser {

// The id after the "agent-" prefix of a file stem (the stem itself when it lacks it).
std::string agent_id_from_stem(const std::string& stem);

// `parent_session_id` is the session whose folder holds the `subagents` folder. Never fails:
// an unreadable transcript gives no rows.
std::vector<ParsedRow> parse_subagent_file(const std::filesystem::path& path, const std::string& parent_session_id,
                                           const std::string& user_id);

}  // namespace ingest::subagent_parser
