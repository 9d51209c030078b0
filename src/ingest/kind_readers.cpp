/*
 * Turns one source of any kind but a Claude Code transcript into a ParsedSource: its rows, the
 * offset to go on from and, for a Codex rollout, its usage keys and the rows it replaces. Line
 * logs share read_line_log, which goes on from the given offset and reports how far it got; the
 * other kinds hand the whole path to their parser. The only errors passed on are those of the line
 * logs and the rollout reader. The database is not written here: the caller stores what comes
 * back.
 */
#include "src/ingest/kind_readers.hpp"

#include <sys/stat.h>

#include "src/ingest/codex_parser.hpp"
#include "src/ingest/debug_parser.hpp"
#include "src/ingest/file_edit_parser.hpp"
#include "src/ingest/subagent_parser.hpp"
#include "src/ingest/tasks_parser.hpp"
#include "src/ingest/telemetry_parser.hpp"

namespace ingest::orchestrator {

namespace {

// Zero when stat fails, for instance because the file has gone since it was listed, so a vanished
// file does not fail the read.
std::uint64_t size_now(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A line log whose lines each give at most one row.
template <class Parse>
qm::Result<ParsedSource> read_line_log(const SourceFile& source, std::uint64_t start_offset,
                                       std::string_view stop_message, LineFormat format, Parse parse) {
    ParsedSource parsed;
    auto end =
        read_complete_lines(source.path, start_offset, stop_message, format, [&](std::string_view line, std::uint64_t) {
            // A line that yields no row is passed over without stopping the read, and the offset
            // still moves beyond it.
            if (auto row = parse(line)) parsed.rows.emplace_back(std::move(*row));
        });
    if (!end) return std::unexpected(end.error());
    // The offset comes from the line reader and not from the file size, so a last line that is not
    // yet complete is left for a later read.
    parsed.new_offset = *end;
    return parsed;
}

}  // namespace

qm::Result<ParsedSource> read_by_kind(duckdb_ffi::Connection& conn, const SourceFile& source,
                                      std::uint64_t start_offset, const std::string& user_id,
                                      const CodexForkContexts& fork_contexts, const CodexUsageKeys& usage_keys) {
    // Sources without a session id all share the name "unknown" in their rows.
    const std::string session = source.session_id.value_or("unknown");
    switch (source.kind) {
        case SourceKind::Subagent: {
            ParsedSource parsed{subagent_parser::parse_subagent_file(source.path, session, user_id), 0, {}, {}, {}};
            parsed.new_offset = size_now(source.path);
            return parsed;
        }
        case SourceKind::FileHistory: {
            ParsedSource parsed{{}, size_now(source.path), {}, {}, {}};
            if (auto row = file_edit_parser::parse_snapshot(source.path, session, user_id))
                parsed.rows.emplace_back(std::move(*row));
            return parsed;
        }
        case SourceKind::Telemetry:
            return read_line_log(
                source, start_offset, "Error reading telemetry line, stopping", LineFormat::json,
                [&](std::string_view l) { return telemetry_parser::parse_telemetry_line(l, user_id); });
        case SourceKind::DebugLog:
            return read_line_log(
                source, start_offset, "Error reading debug line, stopping", LineFormat::text,
                [&](std::string_view l) { return debug_parser::parse_debug_line(l, session, user_id); });
        case SourceKind::CodexHistory:
            return read_line_log(
                source, start_offset, "Error reading codex history line, stopping", LineFormat::json,
                [&](std::string_view l) { return telemetry_parser::parse_codex_history_line(l, user_id); });
        case SourceKind::Tasks:
            return ParsedSource{parse_tasks_file(source.path, user_id), 0, {}, {}, {}};
        case SourceKind::Todos:
            return ParsedSource{parse_todos_file(source.path, user_id), 0, {}, {}, {}};
        case SourceKind::Plans:
            return ParsedSource{parse_plan_file(source.path, user_id), 0, {}, {}, {}};
        case SourceKind::CodexRollout: {
            auto read =
                codex_parser::read_rollout(&conn, source.path, start_offset, user_id, fork_contexts, usage_keys);
            if (!read) return std::unexpected(read.error());
            ParsedSource parsed{std::move(read->rows), read->offset, std::move(read->new_usage_keys), {}, {}};
            // Each replaced open turn becomes table and condition pairs. The pass deletes those
            // rows in the transaction that writes the new ones, so a failed write leaves the old
            // rows in place.
            for (const auto& session : read->replaced_open_turns)
                for (auto& r : codex_parser::open_turn_rows(session)) parsed.replaces.push_back(std::move(r));
            return parsed;
        }
        // Transcripts have their own reader. If one arrives here it gives no rows and keeps its
        // offset, so nothing is skipped.
        case SourceKind::ClaudeSession:
            break;
    }
    return ParsedSource{{}, start_offset, {}, {}, {}};
}

}  // namespace ingest::orchestrator
