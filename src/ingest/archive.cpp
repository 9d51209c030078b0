/*
 * Moves rows out of the ingest tables in two statements: an INSERT ... SELECT that stores each
 * matching row as JSON text, then a DELETE with the same condition. An error at any step returns
 * at once, so the delete runs only after the copy succeeded.
 */
#include "src/ingest/archive.hpp"

#include <algorithm>
#include <array>

#include "src/ingest/schema.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::array<std::string_view, 9> kArchivableTables = {
    "claude_tasks",      "claude_prompts",    "claude_activity",     "claude_sessions",      "claude_subagents",
    "claude_file_edits", "claude_tool_calls", "_codex_usage_events", "claude_conversations",
};

}  // namespace

qm::Result<void> archive_and_delete(duckdb_ffi::Connection& conn, std::string_view table, std::string_view condition,
                                    std::string_view reason) {
    if (auto r = execute_logged(conn, schema::row_archive_statement()); !r) return r;
    // The name goes into the SQL unquoted, so it must match a list entry exactly, case included.
    if (std::find(kArchivableTables.begin(), kArchivableTables.end(), table) == kArchivableTables.end())
        return qm::fail("Refusing to archive/delete unknown table: " + std::string(table));
    std::string name(table);
    std::string copy =
        "INSERT INTO _row_archive (archived_at, source_table, reason, row_json) SELECT current_timestamp, " +
        qm::sql::literal(table, qm::sql::Nul::drop) + ", " + qm::sql::literal(reason, qm::sql::Nul::drop) +
        ", to_json(t)::VARCHAR FROM " + name + " AS t WHERE " + std::string(condition);
    if (auto r = execute_logged(conn, copy); !r) return r;
    // Both statements run on the caller's connection without a transaction of their own, so
    // undoing the copy after a failed delete is up to the caller.
    return execute_logged(conn, "DELETE FROM " + name + " WHERE " + std::string(condition));
}

std::string equals_predicate(std::string_view column, std::string_view value) {
    return std::string(column) + " = " + qm::sql::literal(value, qm::sql::Nul::drop);
}

}  // namespace ingest::orchestrator
