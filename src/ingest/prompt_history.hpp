#pragma once
// Claude Code's prompt history (history.jsonl): prompts newer than the newest stored Claude
// Code prompt go into `claude_prompts`, read by the engine's JSON reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest::orchestrator {

// history.jsonl of the Claude Code folder.
std::filesystem::path prompt_history_file(const std::string& claude_dir);

// The number of rows added. Malformed lines are skipped with a warning; the others load.
qm::Result<std::uint64_t> ingest_history(duckdb_ffi::Connection& conn, const std::string& claude_dir,
                                         const std::string& user_id);

// Byte offsets of the lines that cannot give a row: not a JSON object, or no numeric
// "timestamp".
std::vector<std::uint64_t> malformed_history_lines(const std::filesystem::path& path);

}  // namespace ingest::orchestrator
