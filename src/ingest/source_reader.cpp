/*
 * Turns the unread part of a source file into rows. parse_source_file sends Claude sessions to
 * read_claude_session and the other kinds to read_by_kind. The session reader feeds complete lines
 * through parse_claude_session_line and one SeenKeys filter, then drains the calls still waiting
 * for a result. The parse context and the filter last for one read, so on a resumed read the
 * database stands in for the lines before the offset.
 */
#include "src/ingest/source_reader.hpp"

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "src/ingest/kind_readers.hpp"
#include "src/ingest/session_parser.hpp"
#include "src/ingest/sql_insert.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::string_view kSourceReaderTarget = "quillmarsh_desktop::ingest";

// Seeds version, branch and working directory from the newest stored row, so a resumed
// transcript keeps what its earlier lines set.
void restore_context(duckdb_ffi::Connection& conn, ClaudeParseContext& ctx) {
    auto result =
        conn.query_rows("SELECT cc_version, git_branch, project_path FROM claude_conversations WHERE session_id = " +
                        qm::sql::literal(ctx.session_id, qm::sql::Nul::drop) + " ORDER BY ts DESC LIMIT 1");
    // A failed query counts like a session with no stored row: the read goes on with the context
    // as it stands, with cwd still taken from the path.
    if (!result || result->rows.empty() || result->rows[0].size() < 3) return;
    const auto& row = result->rows[0];
    // A NULL or empty column leaves its field alone, so an empty project_path does not erase the
    // folder name already in cwd.
    auto non_empty = [](const nlohmann::json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
    if (non_empty(row[0])) ctx.version = row[0].get<std::string>();
    if (non_empty(row[1])) ctx.git_branch = row[1].get<std::string>();
    if (non_empty(row[2])) ctx.cwd = row[2].get<std::string>();
}

// What earlier passes stored of the transcript's edits: its edit calls without a result (a
// later line may answer them) and the last version of each file it edited.
StoredEdits load_stored_edits(duckdb_ffi::Connection& conn, const std::string& session_id) {
    StoredEdits out;
    const std::string session = qm::sql::literal(session_id, qm::sql::Nul::drop);
    auto calls = conn.query_rows(
        "SELECT tool_use_id, tool_name, tool_input_path, epoch_us(ts) FROM claude_tool_calls WHERE session_id = " +
        session +
        " AND tool_result_status IS NULL AND tool_name IN ('Edit', 'edit', 'MultiEdit', 'Write', 'write', "
        "'NotebookEdit')");
    if (calls)
        for (const auto& r : calls->rows) {
            if (r.size() < 4 || !r[0].is_string() || !r[1].is_string()) continue;
            // Only the id and the tool name are required. A call without a path keeps nullopt, and
            // one without a time keeps the epoch.
            StoredEdits::Call c{r[1].get<std::string>(), std::nullopt, Timestamp{}};
            if (r[2].is_string()) c.file_path = r[2].get<std::string>();
            if (r[3].is_number_integer()) c.ts = Timestamp{std::chrono::microseconds(r[3].get<std::int64_t>())};
            out.unanswered.emplace(r[0].get<std::string>(), std::move(c));
        }
    // The maximum counts only edits whose call is stored with a NULL is_subagent. If a file has
    // versions 1, 2 and 3 and version 3 came from a call with that column set, the result is 2.
    auto versions =
        conn.query_rows("SELECT file_path, max(version) FROM claude_file_edits WHERE session_id = " + session +
                        " AND tool_use_id IN (SELECT tool_use_id FROM claude_tool_calls WHERE session_id = " + session +
                        " AND is_subagent IS NULL) GROUP BY file_path");
    if (versions)
        for (const auto& r : versions->rows)
            if (r.size() >= 2 && r[0].is_string() && r[1].is_number_integer())
                out.versions.emplace(r[0].get<std::string>(), r[1].get<std::int32_t>());
    return out;
}

qm::Result<ParsedSource> read_claude_session(duckdb_ffi::Connection& conn, const SourceFile& source,
                                             std::uint64_t start_offset, const std::string& user_id) {
    ClaudeParseContext ctx;
    ctx.session_id = transcript_session_id(source.path);
    ctx.cwd = transcript_project(source.path);
    ctx.user_id = user_id;

    // The callback refers to the very ctx that stores it, so ctx must stay in place: a copy or a
    // moved-to context would still point into this function's frame. A read from offset 0 gets no
    // callback, since it sees the earlier lines itself.
    if (start_offset > 0) ctx.load_stored_edits = [&conn, &ctx] { return load_stored_edits(conn, ctx.session_id); };

    SeenKeys seen;
    ParsedSource parsed;
    bool restored = start_offset == 0;
    auto offset = read_complete_lines(source.path, start_offset, "Error reading line, stopping", LineFormat::json,
                                      [&](std::string_view line, std::uint64_t) {
                                          // Runs before the first delivered line is parsed, so
                                          // that the rows of that line already carry the restored
                                          // values.
                                          if (!restored) {
                                              // The stored look-up scans every conversation row.
                                              if (!line_sets_context(line)) restore_context(conn, ctx);
                                              // Set even when the look-up was skipped: a restore
                                              // at a later line would put stored values over newer
                                              // ones from the transcript.
                                              restored = true;
                                          }
                                          for (auto& row : parse_claude_session_line(line, ctx))
                                              push_unseen(std::move(row), seen, parsed.rows);
                                      });
    // An open or seek error drops the whole read. A read error partway still gives an offset, and
    // the rows up to it are kept.
    if (!offset) return std::unexpected(offset.error());
    // Must follow the last line, because until then a line may still bring the result. A call
    // stored here without one is what load_stored_edits finds on a later pass, if it is an edit.
    for (auto& call : drain_pending_tool_calls(ctx)) push_unseen(std::move(call), seen, parsed.rows);
    parsed.new_offset = *offset;
    return parsed;
}

}  // namespace

// "1234.jsonl" gives "1234"; an empty stem or one that is not valid UTF-8 gives "unknown".
std::string transcript_session_id(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    return !stem.empty() && qm::utf8::is_valid(stem) ? stem : "unknown";
}

// The flag set by one path component is read at the next, so the answer is whatever follows the
// first "projects": "/data/projects/-work-app/1234.jsonl" gives "-work-app". A path without
// "projects", or ending in it, gives "unknown".
std::string transcript_project(const std::filesystem::path& path) {
    bool after_projects = false;
    for (const auto& part : path) {
        if (after_projects) return qm::utf8::lossy(part.native());
        after_projects = part == "projects";
    }
    return "unknown";
}

bool json_line_too_deep(std::string_view line, const std::filesystem::path& path, std::uint64_t line_start) {
    if (!qm::json::nesting_exceeds(line)) return false;
    // Parsing would be refused anyway; the warning names the line that gave nothing.
    qm::log::warn(kSourceReaderTarget, "Skipping JSON line nested too deeply",
                  {{"path", path_text(path)}, {"offset", line_start}, {"limit", qm::json::kMaxDepth}});
    return true;
}

qm::Result<std::uint64_t> read_complete_lines(const std::filesystem::path& path, std::uint64_t start_offset,
                                              std::string_view stop_message, LineFormat format,
                                              const LineHandler& on_line) {
    return qm::io::read_lines(path, start_offset, {kSourceReaderTarget, stop_message},
                              [&](std::string_view line, std::uint64_t line_start) {
                                  if (format == LineFormat::json && json_line_too_deep(line, path, line_start))
                                      return true;
                                  // The line includes its line feed, so the sum is the start of
                                  // the next line and a valid place to resume: a 20-byte line at
                                  // 100 gives 120.
                                  on_line(line, line_start + line.size());
                                  return true;
                              });
}

bool has_reader(SourceKind) {
    return true;
}

qm::Result<ParsedSource> parse_source_file(duckdb_ffi::Connection& conn, const SourceFile& source,
                                           std::uint64_t start_offset, const std::string& user_id,
                                           const CodexForkContexts& fork_contexts, const CodexUsageKeys& usage_keys) {
    switch (source.kind) {
        case SourceKind::ClaudeSession:
            return read_claude_session(conn, source, start_offset, user_id);
        // Fork contexts and usage keys matter only on this branch; the session reader takes
        // neither.
        default:
            return read_by_kind(conn, source, start_offset, user_id, fork_contexts, usage_keys);
    }
}

}  // namespace ingest::orchestrator
