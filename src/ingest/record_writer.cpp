#include "src/ingest/record_writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "src/ingest/codex_usage.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/file_registry.hpp"
#include "src/ingest/row_stage.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::string_view kRecordWriterTarget = "quillmarsh_desktop::ingest";

using RowRefs = std::vector<const ParsedRow*>;

// The key that de-duplicates a table. Conversations and tool calls carry their own ids.
// API errors and session starts have none of their own that the table keys: without one, a
// file read again from its start, or a changed sub-agent transcript, would write them once
// more per read.
std::optional<RowKey> row_key(std::string_view table) {
    if (table == ConversationRow::kTable) return RowKey{"{0}.message_uuid"};
    if (table == ToolCallRow::kTable) return RowKey{"{0}.tool_use_id"};
    if (table == ApiErrorRow::kTable) return RowKey{"{0}.message_uuid"};
    // Edits found in transcripts carry their call's id; file-history snapshots have none and are
    // replaced with their source instead.
    if (table == FileEditRow::kTable) return RowKey{"{0}.tool_use_id"};
    // One start per session: the enrichment pass folds a session's rows into one anyway.
    if (table == SessionRow::kTable) return RowKey{"{0}.session_id || chr(31) || {0}.event_type"};
    return std::nullopt;
}

// A row's key, the same text as its table's key expression.
std::string dedup_key(const ParsedRow& row) {
    if (auto* c = std::get_if<ConversationRow>(&row)) return c->message_uuid;
    if (auto* t = std::get_if<ToolCallRow>(&row)) return t->tool_use_id;
    if (auto* e = std::get_if<ApiErrorRow>(&row)) return e->message_uuid;
    if (auto* f = std::get_if<FileEditRow>(&row)) return f->tool_use_id.value_or("");
    if (auto* s = std::get_if<SessionRow>(&row)) return s->session_id + '\x1f' + s->event_type;
    return {};
}

// The first row of every non-empty key, and every row without one.
RowRefs first_of_each_key(const RowRefs& rows) {
    RowRefs kept;
    std::unordered_set<std::string> seen;
    for (const ParsedRow* row : rows) {
        std::string key = dedup_key(*row);
        if (!key.empty() && !seen.insert(std::move(key)).second) continue;
        kept.push_back(row);
    }
    return kept;
}

// A row's key as its table stores it: texts lose their NUL characters on the way in.
std::string stored_key(const ParsedRow& row) {
    std::string key = dedup_key(row);
    std::erase(key, '\0');
    return key;
}

// The key hashes of rows that may go straight into their table, or nothing when one of them
// may be stored already.
qm::Result<std::optional<std::vector<std::uint64_t>>> unstored_hashes(duckdb_ffi::Connection& conn,
                                                                      std::string_view table, RowKey key,
                                                                      const RowRefs& rows, StoredKeys& stored) {
    const std::string key_sql = fmt::format(fmt::runtime(key.expression), "t");
    std::vector<std::uint64_t> hashes;
    hashes.reserve(rows.size());
    for (const ParsedRow* row : rows) {
        std::string k = stored_key(*row);
        if (k.empty()) continue;
        const std::uint64_t h = StoredKeys::hash(k);
        auto held = stored.may_hold(conn, table, key_sql, h);
        if (!held) return std::unexpected(held.error());
        if (*held) return std::nullopt;
        hashes.push_back(h);
    }
    return hashes;
}

// Whether `table` already stores one of the rows' keys, compared as texts. Only for batches of
// at most kKeysPerStatement keys: a few new lines then go straight into their table instead of
// paying for a staging table's creation, its move and its drop.
qm::Result<bool> stores_any_key(duckdb_ffi::Connection& conn, std::string_view table, RowKey key, const RowRefs& rows) {
    std::string list;
    for (const ParsedRow* row : rows) {
        std::string k = stored_key(*row);
        if (k.empty()) continue;
        if (!list.empty()) list.push_back(',');
        qm::sql::append_literal(list, k);
    }
    if (list.empty()) return false;
    const std::string key_sql = fmt::format(fmt::runtime(key.expression), "t");
    auto found = conn.query_rows(fmt::format("SELECT 1 FROM {} t WHERE {} IN ({}) LIMIT 1", table, key_sql, list));
    if (!found) return std::unexpected(found.error());
    return !found->rows.empty();
}

// Whether a small batch of a table may skip the staging table.
qm::Result<bool> appends_directly(duckdb_ffi::Connection& conn, std::string_view table, std::optional<RowKey> key,
                                  const RowRefs& rows) {
    if (!key) return true;
    if (rows.size() > kKeysPerStatement) return false;
    auto stored = stores_any_key(conn, table, *key, rows);
    if (!stored) return std::unexpected(stored.error());
    return !*stored;
}

}  // namespace

qm::Result<std::uint64_t> dedup_tables(duckdb_ffi::Connection& conn, std::span<const ParsedRow> rows,
                                       const std::function<void()>& after_staging, StoredKeys* stored, bool* staged_any,
                                       OpenAppenders* open) {
    auto flush_open = [&]() -> qm::Result<void> { return open ? open->flush() : qm::Result<void>(); };
    std::map<std::string_view, RowRefs> by_table;
    for (const ParsedRow& row : rows) by_table[sql_insert::table_of(row)].push_back(&row);

    std::uint64_t written = 0;
    std::vector<ParsedRow> usage_rows;  // folded Codex events that are not stored yet
    std::vector<std::pair<std::string_view, std::optional<RowKey>>> staged;
    for (auto& [table, refs] : by_table) {
        RowRefs remaining = std::move(refs);
        auto key = row_key(table);
        if (key) remaining = first_of_each_key(remaining);
        if (table == CodexUsageEventRow::kTable) {
            if (auto r = flush_open(); !r) return std::unexpected(r.error());
            auto usage = codex_parser::apply_usage_updates(conn, remaining);
            if (!usage) return std::unexpected(usage.error());
            written += usage->updated;
            usage_rows = std::move(usage->to_insert);
            remaining.clear();
            for (const auto& r : usage_rows) remaining.push_back(&r);
        }
        if (remaining.empty()) continue;
        if (stored) {
            std::optional<std::vector<std::uint64_t>> direct = std::vector<std::uint64_t>{};
            if (key) {
                auto hashes = unstored_hashes(conn, table, *key, remaining, *stored);
                if (!hashes) return std::unexpected(hashes.error());
                direct = std::move(*hashes);
            }
            if (direct) {
                auto r = open ? open->append(conn, table, remaining) : append_rows(conn, table, remaining);
                if (!r) return std::unexpected(r.error());
                written += remaining.size();
                for (std::uint64_t h : *direct) stored->hold(table, h);
                continue;
            }
            // After the move every staged key is stored, whether it was before or not.
            for (const ParsedRow* row : remaining)
                if (std::string k = stored_key(*row); !k.empty()) stored->hold(table, StoredKeys::hash(k));
        } else {
            auto direct = appends_directly(conn, table, key, remaining);
            if (!direct) return std::unexpected(direct.error());
            if (*direct) {
                if (auto r = append_rows(conn, table, remaining); !r) return std::unexpected(r.error());
                written += remaining.size();
                continue;
            }
        }
        if (auto r = stage_rows(conn, table, remaining); !r) return std::unexpected(r.error());
        staged.emplace_back(table, key);
        if (staged_any) *staged_any = true;
    }
    if (after_staging) after_staging();
    if (!staged.empty())
        if (auto r = flush_open(); !r) return std::unexpected(r.error());
    for (const auto& [table, key] : staged) {
        auto n = move_staged_rows(conn, table, key);
        if (!n) return n;
        written += *n;
    }
    return written;
}

std::filesystem::path stats_cache_file(const std::string& claude_dir) {
    return std::filesystem::path(claude_dir) / "stats-cache.json";
}

qm::Result<std::uint64_t> ingest_activity(duckdb_ffi::Connection& conn, const std::string& claude_dir,
                                          const std::string& user_id, const FileRegistry* registry) {
    const std::filesystem::path file = stats_cache_file(claude_dir);
    // The engine reads the file: a FIFO or device there would stall it.
    if (!is_regular_source(file)) return 0;
    auto source = stat_source(SourceKind::Todos, file);
    if (!source) return qm::fail(fmt::format("Failed to stat {}: {}", file.string(), std::strerror(errno)));
    const std::string key = path_text(file);
    const std::string modified = format_modified_time(source->modified);
    const std::uint64_t size = source->size;

    auto loaded = registry ? qm::Result<FileRegistry>() : load_file_registry(conn);
    if (!loaded) return std::unexpected(loaded.error());
    const FileRegistry& current = registry ? *registry : *loaded;
    if (auto it = current.find(key);
        it != current.end() && it->second.file_size == size && it->second.last_modified == modified)
        return 0;
    // The engine's reader guesses the file's structure recursively, and deep nesting would
    // overflow its stack at every start; such a file is left out until it changes.
    if (auto text = qm::io::read_regular_file(file); !text || qm::json::nesting_exceeds(*text)) {
        qm::log::warn(kRecordWriterTarget, "Skipping statistics file that is unreadable or nested too deeply",
                      {{"path", key}, {"limit", qm::json::kMaxDepth}});
        return 0;
    }

    if (auto r = execute_logged(conn, "BEGIN TRANSACTION"); !r) return std::unexpected(r.error());

    const std::string same_row =
        "r.date_str = t.date_str AND r.ts IS NOT DISTINCT FROM t.ts AND r.message_count IS NOT DISTINCT FROM "
        "t.message_count AND r.session_count IS NOT DISTINCT FROM t.session_count AND r.tool_call_count IS NOT "
        "DISTINCT FROM t.tool_call_count AND r.user_id IS NOT DISTINCT FROM t.user_id";
    const std::string replaced = "NOT EXISTS ( SELECT 1 FROM _claude_activity_replacement r WHERE " + same_row + " )";
    const std::string quoted_path = qm::sql::literal(key, qm::sql::Nul::drop);

    auto steps = [&]() -> qm::Result<std::uint64_t> {
        std::string replacement = fmt::format(
            "CREATE OR REPLACE TEMP TABLE _claude_activity_replacement AS SELECT entry->>'date' AS date_str, "
            "(entry->>'date' || 'T00:00:00+00')::TIMESTAMPTZ AS ts, CAST(entry->>'messageCount' AS BIGINT) AS "
            "message_count, CAST(entry->>'sessionCount' AS BIGINT) AS session_count, CAST(entry->>'toolCallCount' "
            "AS BIGINT) AS tool_call_count, {} AS user_id FROM (SELECT unnest(from_json_strict(dailyActivity, "
            "'[\"JSON\"]')) AS entry FROM read_json_auto({}))",
            qm::sql::literal(user_id, qm::sql::Nul::drop), quoted_path);
        if (auto r = execute_logged(conn, replacement); !r) return std::unexpected(r.error());
        std::string reason = qm::sql::literal(fmt::format("replace modified source {}", key), qm::sql::Nul::drop);
        if (auto r = execute_logged(conn,
                                    "INSERT INTO _row_archive (archived_at, source_table, reason, row_json) SELECT "
                                    "current_timestamp, 'claude_activity', " +
                                        reason + ", to_json(t)::VARCHAR FROM claude_activity AS t WHERE " + replaced);
            !r)
            return std::unexpected(r.error());
        if (auto r = execute_logged(conn, "DELETE FROM claude_activity AS t WHERE " + replaced); !r)
            return std::unexpected(r.error());
        if (auto r = execute_logged(conn,
                                    "INSERT INTO claude_activity (date_str, ts, message_count, session_count, "
                                    "tool_call_count, user_id) SELECT r.date_str, r.ts, r.message_count, "
                                    "r.session_count, r.tool_call_count, r.user_id FROM _claude_activity_replacement r "
                                    "WHERE NOT EXISTS ( SELECT 1 FROM claude_activity t WHERE " +
                                        same_row + " )");
            !r)
            return std::unexpected(r.error());
        auto counted = conn.query_rows("SELECT count(*)::BIGINT FROM claude_activity");
        if (!counted) return qm::fail("Failed to count activity rows", counted.error().message);
        std::uint64_t n = 0;
        if (!counted->rows.empty() && !counted->rows[0].empty() && counted->rows[0][0].is_number_integer())
            n = counted->rows[0][0].get<std::uint64_t>();
        if (auto r = record_file_registry(conn, key, size, modified); !r) return std::unexpected(r.error());
        return n;
    };

    auto count = steps();
    if (!count) {
        (void)conn.execute("ROLLBACK");
        return count;
    }
    if (auto r = execute_logged(conn, "COMMIT"); !r) return std::unexpected(r.error());
    return count;
}

}  // namespace ingest::orchestrator
