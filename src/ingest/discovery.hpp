#pragma once
// The agent log files on disk, in the order a pass reads them.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

// The numbering is fixed: discovery order and the pass refer to kinds by it.
enum class SourceKind {
    ClaudeSession,
    Subagent,
    FileHistory,
    Telemetry,
    DebugLog,
    Tasks,
    Todos,
    Plans,
    CodexRollout,
    CodexHistory,
};

// Append-only logs are resumed at a saved offset; the others are read whole and replace
// their earlier rows.
bool is_append_only(SourceKind kind);
const char* kind_name(SourceKind kind);

struct SourceFile {
    SourceKind kind = SourceKind::ClaudeSession;
    std::optional<std::string> session_id;
    std::filesystem::path path;
    Timestamp modified;  // the epoch when the file system gives none
    std::uint64_t size = 0;
};

// Kinds 0-7 under the Claude Code folder. Never fails: unreadable folders and entries are
// left out.
std::vector<SourceFile> discover_sources(const std::filesystem::path& claude_dir);

// Reads size and modification time; empty when the metadata cannot be read or the path is not
// a regular file (see is_regular_source).
std::optional<SourceFile> stat_source(SourceKind kind, const std::filesystem::path& path,
                                      std::optional<std::string> session_id = std::nullopt);

// Whether `path` names a regular file (links followed). A FIFO, device or folder under a log's
// name would stall or flood a reader: it is left out with a warning. Missing: false, quietly.
bool is_regular_source(const std::filesystem::path& path);

// "YYYY-MM-DD HH:MM:SS+00", whole seconds, UTC; before 1970 gives the epoch.
std::string format_modified_time(Timestamp modified);

// The path as text, invalid UTF-8 replaced: the registry key.
std::string path_text(const std::filesystem::path& path);

// Folders already entered, by device and inode: links are followed, so a link back to an
// ancestor would otherwise recurse until the stack runs out.
using Visited = std::set<std::pair<dev_t, ino_t>>;
bool first_visit(const std::filesystem::path& dir, Visited& visited);

}  // namespace ingest::orchestrator
