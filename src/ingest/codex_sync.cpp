/*
 * Finds the Codex rollout and history files, discards stored rows that were counted under another
 * accounting version, and works out for each forked rollout which token events may repeat its
 * parent. prepare_codex runs these steps in that order, and the rebuild inside it is one
 * transaction. The rebuild and mark_codex_current share one version row in _ingest_meta: the
 * rebuild deletes it and mark_codex_current writes it back. While that row is absent or different,
 * every call of prepare_codex rebuilds again, so the marker is to be written once the files have
 * been read.
 */
#include "src/ingest/codex_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "src/ingest/codex_usage.hpp"
#include "src/ingest/parse_util.hpp"
#include "src/ingest/record_writer.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexSyncTarget = "quillmarsh_desktop::ingest";

// Depth-first walk that adds matching rollout files to `out`. is_directory follows symbolic links,
// so without the `visited` check a link back to a parent folder would recurse without end.
void walk_sessions(const fs::path& dir, std::vector<SourceFile>& out, Visited& visited) {
    if (!first_visit(dir, visited)) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    std::vector<fs::path> entries;
    // The error_code overloads do not throw: a folder that cannot be opened gives no entries, and
    // a failure midway ends the loop but keeps the paths listed so far.
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& p : entries) {
        std::error_code dec;
        if (fs::is_directory(p, dec)) {
            walk_sessions(p, out, visited);
        } else if (p.extension() == ".jsonl" && p.filename().native().starts_with("rollout-")) {
            // A file for which stat_source returns nothing is left out, and the walk goes on.
            if (auto s = stat_source(SourceKind::CodexRollout, p)) out.push_back(std::move(*s));
        }
    }
}

// Runs "<head>(v),(v),..." for the values in chunks of at most 500.
qm::Result<void> run_chunked(duckdb_ffi::Connection& conn, std::string_view head, std::string_view tail,
                             const std::vector<std::string>& quoted, std::string_view item_format) {
    // With 500 values per statement, 1200 values run as 500, 500 and 200. An empty list runs no
    // statement at all, so callers need not guard against an empty VALUES or IN list.
    for (std::size_t i = 0; i < quoted.size(); i += kKeysPerStatement) {
        std::string sql(head);
        for (std::size_t k = i; k < std::min(quoted.size(), i + kKeysPerStatement); ++k) {
            if (k > i) sql += ",";
            // The format is chosen at run time because callers need different shapes: "({})" makes
            // a row for VALUES, "{}" a bare item for an IN list.
            sql += fmt::format(fmt::runtime(item_format), quoted[k]);
        }
        sql += tail;
        // Stops at the first failing chunk. Earlier chunks have already run, so undoing them is
        // left to the caller's transaction.
        if (auto r = execute_logged(conn, sql); !r) return r;
    }
    return {};
}

std::vector<std::string> quoted_all(const std::set<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(qm::sql::literal(v, qm::sql::Nul::drop));
    return out;
}

// Collects the distinct session ids named in the history files. Lines that do not parse, are not
// objects or have no session_id are passed over, and a read error keeps the ids found before it.
std::set<std::string> prompt_sessions(const std::vector<SourceFile>& sources) {
    std::set<std::string> ids;
    for (const auto& s : sources) {
        if (s.kind != SourceKind::CodexHistory) continue;
        (void)qm::io::read_lines(s.path, 0, {kCodexSyncTarget, "Error reading codex history line, stopping"},
                                 [&](std::string_view line, std::uint64_t) {
                                     auto j = qm::json::try_parse(line);
                                     if (j && j->is_object())
                                         if (auto id = qm::json::get_string(*j, "session_id")) ids.insert(*id);
                                     return true;
                                 });
    }
    return ids;
}

// Expects an open transaction and neither commits nor rolls back. The temp tables come first
// because the DELETE statements below select their session ids from them.
qm::Result<void> rebuild(duckdb_ffi::Connection& conn, const std::vector<SourceFile>& sources,
                         const std::set<std::string>& rollout_ids, const std::set<std::string>& prompt_ids) {
    // CREATE OR REPLACE lets a second rebuild on the same connection start from empty tables
    // instead of failing on the existing ones.
    for (const auto* table : {"_codex_rebuild_rollout_sessions", "_codex_rebuild_prompt_sessions"}) {
        bool rollouts = std::string_view(table) == "_codex_rebuild_rollout_sessions";
        if (auto r = execute_logged(
                conn, fmt::format("CREATE OR REPLACE TEMP TABLE {} (session_id VARCHAR PRIMARY KEY)", table));
            !r)
            return r;
        auto quoted = quoted_all(rollouts ? rollout_ids : prompt_ids);
        if (auto r = run_chunked(conn, fmt::format("INSERT INTO {} (session_id) VALUES ", table), "", quoted, "({})");
            !r)
            return r;
    }
    // Limits the deletes to sessions that still have a rollout on disk. Rows of a session whose
    // file is gone stay, since nothing could fill them again.
    const std::string in_rollouts =
        "agent_source = 'codex' AND session_id IN (SELECT session_id FROM _codex_rebuild_rollout_sessions)";
    for (const auto* table : {"claude_tool_calls", "claude_conversations", "claude_sessions"}) {
        if (auto r = execute_logged(conn, fmt::format("DELETE FROM {} WHERE {}", table, in_rollouts)); !r) return r;
    }
    // Prompts are matched against the ids from the history file, not those of the rollouts,
    // because a session can appear in one and not the other. Removing the version row makes
    // codex_current answer false until the marker is written again.
    for (std::string sql :
         {std::string("DELETE FROM claude_prompts WHERE agent_source = 'codex' AND session_id IN (SELECT session_id "
                      "FROM _codex_rebuild_prompt_sessions)"),
          std::string("DELETE FROM _codex_usage_events WHERE session_id IN (SELECT session_id FROM "
                      "_codex_rebuild_rollout_sessions)"),
          "DELETE FROM _ingest_meta WHERE key = " + qm::sql::literal(kCodexVersionKey, qm::sql::Nul::drop)}) {
        if (auto r = execute_logged(conn, sql); !r) return r;
    }
    // `sources` can hold other kinds of files too; their registry rows must survive, so only the
    // two Codex kinds are picked.
    std::vector<std::string> paths;
    for (const auto& s : sources) {
        if (s.kind == SourceKind::CodexRollout || s.kind == SourceKind::CodexHistory)
            paths.push_back(qm::sql::literal(path_text(s.path), qm::sql::Nul::drop));
    }
    return run_chunked(conn, "DELETE FROM _file_registry WHERE file_path IN (", ")", paths, "{}");
}

// What the first line of a rollout says about it. Every field stays empty when that line is not a
// session_meta object with an object payload.
struct RolloutMeta {
    std::optional<std::string> id, parent;
    std::optional<Timestamp> start;
};

RolloutMeta first_line_meta(const fs::path& path) {
    RolloutMeta meta;
    std::string line;
    (void)qm::io::read_lines(path, 0, {kCodexSyncTarget, "Error reading codex line, stopping"},
                             [&](std::string_view first, std::uint64_t) {
                                 // Copied because the text is parsed after read_lines has
                                 // returned, when the view may no longer be valid.
                                 line = first;
                                 // Returning false ends the reading, so a long rollout costs only
                                 // its first line here.
                                 return false;
                             });
    auto j = qm::json::try_parse(qm::text::trim(line));
    if (!j || !j->is_object() || qm::json::get_string(*j, "type") != "session_meta") return meta;
    const nlohmann::json* payload = qm::json::get(*j, "payload");
    if (!payload || !payload->is_object()) return meta;
    meta.id = qm::json::get_string(*payload, "id");
    meta.parent = qm::json::get_string(*payload, "forked_from_id");
    // forked_from_id takes precedence; the parent of a spawned subagent thread is looked up only
    // when that field gave nothing.
    if (!meta.parent) {
        const auto ptr = nlohmann::json::json_pointer("/source/subagent/thread_spawn/parent_thread_id");
        // contains is asked first because at() throws when a step of the pointer is missing.
        if (payload->contains(ptr) && payload->at(ptr).is_string()) meta.parent = payload->at(ptr).get<std::string>();
    }
    // The time is that of the outer line, not of the payload. build_fork_contexts uses it as the
    // moment of the fork.
    if (auto it = j->find("timestamp"); it != j->end()) meta.start = codex_parser::codex_time(*it);
    return meta;
}

}  // namespace

void discover_codex_rollouts(const fs::path& codex_dir, std::vector<SourceFile>& out) {
    Visited visited;
    walk_sessions(codex_dir / "sessions", out, visited);
}

std::vector<SourceFile> discover_codex_sources(const fs::path& codex_dir) {
    std::vector<SourceFile> out;
    std::error_code ec;
    // A missing or unreadable Codex folder yields an empty list rather than an error, so a machine
    // without Codex passes through quietly.
    if (auto st = fs::status(codex_dir, ec); ec || !fs::exists(st)) return out;
    discover_codex_rollouts(codex_dir, out);
    fs::path history = codex_dir / "history.jsonl";
    if (fs::is_regular_file(history, ec)) {
        if (auto s = stat_source(SourceKind::CodexHistory, history)) out.push_back(std::move(*s));
    }
    return out;
}

std::string codex_session_id_from_path(const fs::path& path) {
    std::string stem = path.stem().native();
    if (stem.empty() || !qm::utf8::is_valid(stem)) return {};
    // A UUID written as text is 36 characters long, so a stem ending in one yields the UUID: 64
    // bytes are cut at offset 28. A shorter stem is used whole.
    return stem.size() >= 36 ? stem.substr(stem.size() - 36) : stem;
}

namespace {

// Whether the stored Codex rows are of the current accounting version.
qm::Result<bool> codex_current(duckdb_ffi::Connection& conn) {
    // A failed query is returned as an error and kept apart from "not current"; otherwise a
    // passing database error would trigger the deletes of a rebuild.
    auto stored = conn.query_rows("SELECT value FROM _ingest_meta WHERE key = " +
                                  qm::sql::literal(kCodexVersionKey, qm::sql::Nul::drop));
    if (!stored) return std::unexpected(stored.error());
    // No row, a null value or another version text all count as not current.
    return !stored->rows.empty() && !stored->rows[0].empty() && stored->rows[0][0].is_string() &&
           stored->rows[0][0].get<std::string>() == kCodexUsageVersion;
}

}  // namespace

qm::Result<bool> prepare_codex_rebuild(duckdb_ffi::Connection& conn, const std::vector<SourceFile>& sources) {
    auto current = codex_current(conn);
    if (!current) return qm::fail("Failed to prepare Codex ingestion", current.error().message);
    if (*current) return false;

    // Ids are gathered before BEGIN, so the history file is not read while the transaction is
    // open.
    std::set<std::string> rollout_ids;
    for (const auto& s : sources)
        if (s.kind == SourceKind::CodexRollout) rollout_ids.insert(codex_session_id_from_path(s.path));
    std::set<std::string> prompt_ids = prompt_sessions(sources);

    if (auto r = execute_logged(conn, "BEGIN TRANSACTION"); !r)
        return qm::fail("Failed to prepare Codex ingestion", r.error().message);
    auto r = rebuild(conn, sources, rollout_ids, prompt_ids);
    // COMMIT runs only after a successful rebuild, and its own failure lands in the same rollback
    // branch below.
    if (r) r = execute_logged(conn, "COMMIT");
    // The result of ROLLBACK is dropped so that the error reported is the one that caused it.
    if (!r) {
        (void)conn.execute("ROLLBACK");
        return qm::fail("Failed to prepare Codex ingestion", r.error().message);
    }
    qm::log::info(kCodexSyncTarget, "Prepared retained Codex sessions for corrected request/replay accounting",
                  {{"version", kCodexUsageVersion},
                   {"retained_rollout_sessions", rollout_ids.size()},
                   {"retained_prompt_sessions", prompt_ids.size()}});
    return true;
}

// Works in two passes: the first reads the opening line of every rollout to map ids to paths, the
// second builds a context for each rollout that names a parent. A parent can therefore stand
// before or after its forks in the list.
CodexForkContexts build_fork_contexts(const std::vector<fs::path>& rollouts) {
    CodexForkContexts contexts;
    if (rollouts.empty()) return contexts;

    std::vector<RolloutMeta> metas;
    std::unordered_map<std::string, fs::path> by_id;
    for (const auto& p : rollouts) {
        metas.push_back(first_line_meta(p));
        // try_emplace keeps the first path when two rollouts carry the same id; with sorted input
        // that is the lowest path on every run.
        if (metas.back().id) by_id.try_emplace(*metas.back().id, p);
    }

    // Caches events by parent path, so a parent with several forks is read only once.
    std::unordered_map<std::string, std::vector<TokenCountEvent>> parent_events;
    for (const auto& m : metas) {
        if (!m.parent) continue;
        auto it = by_id.find(*m.parent);
        if (it != by_id.end() && !parent_events.count(it->second.native()))
            parent_events.emplace(it->second.native(), read_token_count_events(it->second));
    }

    for (std::size_t i = 0; i < rollouts.size(); ++i) {
        // metas[i] belongs to rollouts[i], as the loop above pushes exactly one entry per path,
        // even for an unreadable first line.
        const auto& m = metas[i];
        if (!m.parent) continue;
        CodexForkContext ctx;
        auto parent = by_id.find(*m.parent);
        // A rollout that names itself as parent gets no baseline, otherwise its own events would
        // be taken for repeats.
        if (parent != by_id.end() && parent->second != rollouts[i]) {
            for (const auto& ev : parent_events[parent->second.native()]) {
                // Keeps the parent's events up to the fork. With a start of 12:00:05 and events at
                // 12:00:01, 12:00:04 and 12:00:09, the baseline holds the first two. Without a
                // start time all events are taken.
                if (m.start && ev.ts > *m.start) break;
                ctx.baseline.push_back(codex_parser::to_tuple(ev.counts));
            }
        }
        auto own = read_token_count_events(rollouts[i]);
        // Two first events at most a second apart are taken as a sign of a replayed burst: a gap
        // of 400 ms sets the window to the first event's time, a gap of 3 s leaves it unset.
        // handle_token_count falls back on it when the baseline matches nothing.
        if (own.size() >= 2) {
            auto gap = parse_util::millis_between(own[0].ts, own[1].ts);
            if (gap >= 0 && gap <= 1000) ctx.replay_window = own[0].ts;
        }
        contexts[path_text(rollouts[i])] = std::move(ctx);
    }
    return contexts;
}

qm::Result<bool> prepare_codex(duckdb_ffi::Connection& conn, const fs::path& codex_dir,
                               std::vector<SourceFile>& sources, CodexForkContexts& fork_contexts) {
    auto codex = discover_codex_sources(codex_dir);
    sources.insert(sources.end(), codex.begin(), codex.end());
    std::vector<fs::path> rollouts;
    for (const auto& s : sources)
        if (s.kind == SourceKind::CodexRollout) rollouts.push_back(s.path);
    // Listing order differs between file systems; sorting makes the choice between duplicate ids
    // in build_fork_contexts repeatable.
    std::sort(rollouts.begin(), rollouts.end());

    auto rebuilt = prepare_codex_rebuild(conn, sources);
    // On failure `sources` already holds the Codex files, while fork_contexts is untouched.
    if (!rebuilt) return rebuilt;
    fork_contexts = build_fork_contexts(rollouts);
    return rebuilt;
}

qm::Result<void> mark_codex_current(duckdb_ffi::Connection& conn) {
    // Rewriting the same row would make every pass a write, and each write's checkpoint
    // leaves the file a block larger.
    auto current = codex_current(conn);
    if (!current) return qm::fail("Failed to mark Codex ingestion current", current.error().message);
    if (*current) return {};
    std::string key = qm::sql::literal(kCodexVersionKey, qm::sql::Nul::drop);
    // Delete and insert together cover both a missing row and one with another version. If the
    // insert fails, the error goes to the caller.
    for (const auto& sql : {"DELETE FROM _ingest_meta WHERE key = " + key,
                            "INSERT INTO _ingest_meta (key, value) VALUES (" + key + ", " +
                                qm::sql::literal(kCodexUsageVersion, qm::sql::Nul::drop) + ")"}) {
        if (auto r = execute_logged(conn, sql); !r)
            return qm::fail("Failed to mark Codex ingestion current", r.error().message);
    }
    return {};
}

}  // namespace ingest::orchestrator
