/*
 * Loads the history file into claude_prompts with one INSERT ... SELECT that DuckDB runs over the
 * file itself. The lines are also parsed here, but only to log the ones that give no row; that
 * pass does not steer what the insert stores. ingest_history runs the two in that order and counts
 * the table before and after the insert, so its result is a difference of counts.
 */
#include "src/ingest/prompt_history.hpp"

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/parse_util.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {

namespace {

constexpr std::string_view kPromptHistoryTarget = "quillmarsh_desktop::ingest";

// A result without rows, or whose cell is not an integer, counts as 0 and is no error; only a
// failed query is. A negative value is cut to 0 before the cast, which would turn it into a huge
// number.
qm::Result<std::uint64_t> count_prompts(duckdb_ffi::Connection& conn) {
    auto r = conn.query_rows("SELECT count(*)::BIGINT FROM claude_prompts");
    if (!r) return qm::fail("Failed to count prompt rows", r.error().message);
    if (r->rows.empty() || r->rows[0].empty() || !r->rows[0][0].is_number_integer()) return 0;
    auto n = r->rows[0][0].get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// True for [1], for {"display":"x"} and for a "timestamp" given as a string; false for
// {"timestamp":5}, even without a prompt text.
bool is_malformed(std::string_view line) {
    std::string_view text = qm::text::trim(line);
    if (text.empty()) return false;  // the reader passes over blank lines
    // Beyond what our parser reads, but the engine's reader takes such a line.
    if (qm::json::nesting_exceeds(text)) return false;
    auto j = qm::json::try_parse(text);
    if (!j || !j->is_object()) return true;
    // Without a time the row could not be stored: it is left out like an unreadable line.
    auto ts = j->find("timestamp");
    return ts == j->end() || !ts->is_number();
}

}  // namespace

std::filesystem::path prompt_history_file(const std::string& claude_dir) {
    return std::filesystem::path(claude_dir) / "history.jsonl";
}

std::vector<std::uint64_t> malformed_history_lines(const std::filesystem::path& path) {
    // The read's own result is dropped, so after a read error the offsets found up to there are
    // still returned.
    std::vector<std::uint64_t> bad;
    (void)qm::io::read_lines(path, 0, {kPromptHistoryTarget, "Error reading prompt history line, stopping"},
                             [&](std::string_view line, std::uint64_t start) {
                                 if (is_malformed(line)) bad.push_back(start);
                                 return true;
                             });
    return bad;
}

qm::Result<std::uint64_t> ingest_history(duckdb_ffi::Connection& conn, const std::string& claude_dir,
                                         const std::string& user_id) {
    std::filesystem::path path = prompt_history_file(claude_dir);
    // No history file is a normal state and gives 0 rows, not an error.
    if (!is_regular_source(path)) return 0;

    std::string path_text = qm::utf8::lossy(path.native());
    // One bad line must not keep the whole history out: the reader skips what it cannot
    // parse, and each such line is named here.
    for (std::uint64_t offset : malformed_history_lines(path)) {
        qm::log::warn(kPromptHistoryTarget, "Skipping malformed prompt history line",
                      {{"path", path_text}, {"offset", offset}});
    }

    auto before = count_prompts(conn);
    if (!before) return std::unexpected(before.error());

    // The strict > against the newest stored Claude Code time makes a second run over the same
    // file add nothing; on an empty table the mark is 1970. The text is cut to 32768 characters
    // but prompt_length is not: a prompt of 40000 stores 32768 and the length 40000. An empty
    // pastedContents, {}, is 2 characters long and so counts as no paste.
    std::string sql =
        "INSERT INTO claude_prompts (ts, prompt_text, project_path, has_pasted_content, prompt_length, user_id, "
        "agent_source) "
        "SELECT epoch_ms(\"timestamp\")::TIMESTAMPTZ, LEFT(display, 32768), project, "
        "COALESCE(\"pastedContents\" IS NOT NULL AND length(CAST(\"pastedContents\" AS VARCHAR)) > 2, FALSE), "
        "length(display)::BIGINT, " +
        qm::sql::literal(user_id, qm::sql::Nul::drop) +
        ", 'claude_code' "
        "FROM read_json(" +
        qm::sql::literal(path_text, qm::sql::Nul::drop) +
        ", format='newline_delimited', ignore_errors=true, columns={display: 'VARCHAR', \"pastedContents\": 'JSON', "
        "\"timestamp\": 'BIGINT', project: 'VARCHAR'}) "
        "WHERE epoch_ms(\"timestamp\")::TIMESTAMPTZ > (SELECT COALESCE(MAX(ts), '1970-01-01'::TIMESTAMPTZ) FROM "
        "claude_prompts WHERE agent_source = 'claude_code')";
    if (auto r = execute_logged(conn, sql); !r) return std::unexpected(r.error());

    auto after = count_prompts(conn);
    if (!after) return std::unexpected(after.error());
    // The counts are unsigned: a plain subtraction would wrap if the table had shrunk in between.
    return *after > *before ? *after - *before : 0;
}

}  // namespace ingest::orchestrator
