#pragma once
// Reads the new part of one source file into rows. Append-only logs are read in complete
// lines from a start offset; a line still being written is left for the next pass.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

// What a forked Codex rollout inherits from its parent: the parent's usage up to the fork
// (input, cached input, output, reasoning output, total) and the window of its replay.
struct CodexForkContext {
    std::vector<std::array<std::int64_t, 5>> baseline;
    std::optional<Timestamp> replay_window;
};
using CodexForkContexts = std::unordered_map<std::string, CodexForkContext>;
using CodexUsageKeys = std::unordered_set<std::string>;

struct ParsedSource {
    std::vector<ParsedRow> rows;
    std::uint64_t new_offset = 0;
    // Codex usage keys first emitted by this source; the pass learns them only after its commit.
    std::vector<std::string> new_usage_keys;
    // The head fingerprint of a new source (see head_fingerprint_text), taken just after its
    // read on the parsing thread, for its registry row.
    std::optional<std::string> head_fp;
    // Rows of an earlier read that these rows replace, as (table, condition): removed in the
    // rows' own transaction, before they are written.
    std::vector<std::pair<std::string_view, std::string>> replaces;
};

// Whether this build can read a kind. Kinds without a reader are skipped by the pass and
// stay out of the registry, so they are read in full once their reader exists.
bool has_reader(SourceKind kind);

qm::Result<ParsedSource> parse_source_file(duckdb_ffi::Connection& conn, const SourceFile& source,
                                           std::uint64_t start_offset, const std::string& user_id,
                                           const CodexForkContexts& fork_contexts, const CodexUsageKeys& usage_keys);

// Calls `on_line` with every complete line (line feed included) from `start_offset`, and
// the offset just past it, by the rules of qm::io::read_lines: regular files only, lines that
// are not valid UTF-8 or longer than 64 MiB skipped with a warning, a read error stops with
// `stop_message`. JSON lines nested beyond the JSON depth limit are skipped with a warning
// too. Returns the offset after the last complete line, or the open/seek error.
enum class LineFormat { text, json };
using LineHandler = std::function<void(std::string_view line, std::uint64_t end_offset)>;
qm::Result<std::uint64_t> read_complete_lines(const std::filesystem::path& path, std::uint64_t start_offset,
                                              std::string_view stop_message, LineFormat format,
                                              const LineHandler& on_line);

// True, with a warning naming the line, when a JSON line is nested beyond the depth limit.
bool json_line_too_deep(std::string_view line, const std::filesystem::path& path, std::uint64_t line_start);

// The session id and the encoded project folder that a transcript's path gives.
std::string transcript_session_id(const std::filesystem::path& path);
std::string transcript_project(const std::filesystem::path& path);

}  // namespace ingest::orchestrator
