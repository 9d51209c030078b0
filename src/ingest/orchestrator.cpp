/*
 * Runs one sync pass: it finds the sources, plans each against the file registry, parses them
 * partly ahead on other threads, and writes them in order through a single connection. A source's
 * rows and its registry row share a transaction, so a failed source keeps its earlier registry
 * state. A large pass gathers many sources into one transaction and, if that fails, writes each of
 * them again alone. Pass holds the state the steps share; its counters and usage keys move only
 * after a commit. Snapshot edits are superseded and the side ingests run once every source has
 * been handled.
 */
#include "src/ingest/orchestrator.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/parallel_for.hpp"
#include "common/utf8.hpp"
#include "src/ingest/archive.hpp"
#include "src/ingest/codex_sync.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/file_registry.hpp"
#include "src/ingest/parse_ahead.hpp"
#include "src/ingest/prompt_history.hpp"
#include "src/ingest/record_writer.hpp"
#include "src/ingest/row_stage.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/source_reader.hpp"
#include "src/ingest/statement_runner.hpp"
#include "src/ingest/stored_keys.hpp"
#include "src/ingest/transcript_order.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::string_view kOrchestratorTarget = "quillmarsh_desktop::ingest";

using Clock = std::chrono::steady_clock;

// Source bytes, and sources, that a large pass writes in one transaction.
constexpr std::uint64_t kGroupBytes = 16ull << 20;
// Whichever limit is reached first closes the group. The check comes after a source is added, so
// the last one may carry the group past the byte limit.
constexpr std::size_t kGroupSources = 16384;

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
double secs_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lets the caller's hook fail a source after its rows are written but before its registry row,
// which must roll both back.
qm::Result<void> seam_check(const PassOptions& options, std::string_view path) {
    if (options.fail_before_registry && options.fail_before_registry(path))
        return qm::fail("injected failure before the registry row");
    return {};
}

// "BEGIN", the body, "COMMIT"; on any failure "ROLLBACK" with its own error ignored.
template <class Body>
qm::Result<void> in_transaction(duckdb_ffi::Connection& conn, Body&& body) {
    // When BEGIN itself fails the body is not run and there is nothing to roll back.
    if (auto r = execute_logged(conn, "BEGIN TRANSACTION"); !r) return r;
    auto r = body();
    if (r) r = execute_logged(conn, "COMMIT");
    if (!r) (void)conn.execute("ROLLBACK");
    return r;
}

// The stem ends up in SQL conditions as text, so a name that is not valid UTF-8 gives nothing and
// its source has no rows selected for removal.
std::optional<std::string> utf8_stem(const std::filesystem::path& p) {
    std::string stem = p.stem().native();
    if (stem.empty() || !qm::utf8::is_valid(stem)) return std::nullopt;
    return stem;
}

// The earlier rows of a whole-file source, per table; nothing when a needed name is missing.
std::vector<std::pair<std::string_view, std::string>> replaced_rows(const SourceFile& source) {
    const auto& session = source.session_id;
    auto stem = utf8_stem(source.path);
    auto both = [](std::string a, std::string b) { return a + " AND " + b; };
    std::vector<std::pair<std::string_view, std::string>> out;
    switch (source.kind) {
        case SourceKind::Subagent: {
            // "agent-" is six characters long: "agent-a1b2" gives the id "a1b2", while a bare
            // "agent-" is refused because its id would be empty.
            if (!session || session->empty() || !stem || stem->size() <= 6 || !stem->starts_with("agent-")) break;
            std::string agent = stem->substr(6);
            out.emplace_back("claude_subagents", both(equals_predicate("parent_session_id", *session),
                                                      equals_predicate("agent_id", agent)));
            // Tool calls are matched to the agent through the messages they belong to, within the
            // same session.
            const std::string agent_calls =
                fmt::format("{} AND message_uuid IN (SELECT message_uuid FROM claude_conversations WHERE {})",
                            equals_predicate("session_id", *session),
                            both(equals_predicate("session_id", *session), equals_predicate("agent_id", agent)));
            // The agent's edits go with its calls, before them.
            out.emplace_back("claude_file_edits",
                             fmt::format("{} AND tool_use_id IN (SELECT tool_use_id FROM claude_tool_calls WHERE {})",
                                         equals_predicate("session_id", *session), agent_calls));
            out.emplace_back("claude_tool_calls", agent_calls);
            // This entry must stay last. The deletes run in list order, and both conditions above
            // look up the agent's messages in this table; once those are gone they would match
            // nothing and leave the calls and edits behind.
            out.emplace_back("claude_conversations",
                             both(equals_predicate("session_id", *session), equals_predicate("agent_id", agent)));
            break;
        }
        case SourceKind::FileHistory: {
            auto name = source.path.filename().native();
            if (!session || session->empty() || name.empty() || !qm::utf8::is_valid(name)) break;
            out.emplace_back("claude_file_edits",
                             both(equals_predicate("session_id", *session), equals_predicate("file_path", name)));
            break;
        }
        case SourceKind::Tasks:
            if (!session || session->empty()) break;
            out.emplace_back("claude_tasks",
                             both(equals_predicate("session_id", *session), equals_predicate("source_type", "task")));
            break;
        case SourceKind::Todos: {
            if (!stem) break;
            // "abc-agent-def" gives the owner "abc". Without the marker, find returns npos and the
            // whole stem is the owner.
            std::string owner = stem->substr(0, stem->find("-agent-"));
            if (owner.empty()) break;
            out.emplace_back("claude_tasks",
                             both(equals_predicate("session_id", owner), equals_predicate("source_type", "todo")));
            break;
        }
        case SourceKind::Plans:
            if (!stem) break;
            out.emplace_back("claude_tasks",
                             both(equals_predicate("source_type", "plan"), equals_predicate("task_id", *stem)));
            break;
        // The other kinds list nothing, so replacing one of them archives no rows by this route.
        default:
            break;
    }
    return out;
}

// The state of one pass. Sources are written one at a time, either into the shared group or alone,
// and both ways end in write_rows or registry_row. run_sync fills the first fields by position, so
// their order matters.
struct Pass {
    duckdb_ffi::Connection& conn;
    const SyncInputs& inputs;
    const PassOptions& options;
    SyncStats stats;
    CodexForkContexts fork_contexts;
    CodexUsageKeys usage_keys;
    FileRegistry registry;
    // Set only for a large pass, and its presence is what turns grouping on. It has to follow the
    // database: commit() after a commit, discard() after a rollback, forget() before rows are
    // deleted.
    std::optional<StoredKeys> stored_keys;
    // Set by any Codex source that fails, and keeps the pass from marking the Codex data as
    // current.
    bool codex_failed = false;
    bool made_staging_tables = false;

    // Empty when the source is skipped.
    std::optional<ReadPlan> plan(const SourceFile& source) {
        auto found = registry.find(path_text(source.path));
        // A null entry tells plan_read that the registry does not know this path.
        ReadPlan plan = plan_read(source, found == registry.end() ? nullptr : &found->second,
                                  format_modified_time(source.modified));
        if (plan.action == ReadPlan::Action::Skip) return std::nullopt;
        if (!has_reader(source.kind)) {
            qm::log::debug(kOrchestratorTarget, "No reader for this kind of source yet, leaving it unregistered",
                           {{"path", path_text(source.path)}, {"kind", kind_name(source.kind)}});
            return std::nullopt;
        }
        return plan;
    }

    // Sources written in the open shared transaction. Their rows are not kept: a source of a
    // failed transaction is parsed again and written alone.
    struct Grouped {
        // Points into run_sync's list of sources, which must not grow or be reordered while a
        // group is open.
        const SourceFile* source;
        ReadPlan plan;
        std::size_t rows;
        std::vector<std::string> new_usage_keys;
    };
    std::vector<Grouped> group{};
    std::uint64_t group_bytes = 0;
    // The registry rows of the group's new sources, written in one statement before its commit.
    std::vector<NewRegistryRow> group_registry{};
    // Where the group's rows that skip the staging tables go, until its commit.
    OpenAppenders group_appenders{};

    void read_source(const SourceFile& source, const ReadPlan& plan, qm::Result<ParsedSource> parsed) {
        // A large pass shares one transaction between several sources: a commit per file
        // costs more than most files' rows.
        if (stored_keys && parsed && !plan.replace && parsed->replaces.empty())
            return write_grouped(source, plan, std::move(*parsed));
        // The open group is committed first: write_alone starts its own transaction, and DuckDB
        // does not nest them. This also keeps the sources stored in the order they were read.
        flush_group();
        write_alone(source, plan, std::move(parsed));
    }

    void write_alone(const SourceFile& source, const ReadPlan& plan, qm::Result<ParsedSource> parsed) {
        const std::string key = path_text(source.path);
        const std::string modified = format_modified_time(source.modified);
        bool ok = write_source(source, plan, key, modified, std::move(parsed));
        if (ok) count_file(plan);
        // Only Codex kinds count here. Other failed sources are logged and do not hold back the
        // Codex mark.
        if (!ok && (source.kind == SourceKind::CodexRollout || source.kind == SourceKind::CodexHistory))
            codex_failed = true;
    }

    void write_grouped(const SourceFile& source, const ReadPlan& plan, ParsedSource parsed) {
        // The first source opens the shared transaction. If that fails, it is written alone and
        // the group stays empty, so the next source tries again.
        if (group.empty()) {
            if (auto r = execute_logged(conn, "BEGIN TRANSACTION"); !r)
                return write_alone(source, plan, std::move(parsed));
        }
        const std::string key = path_text(source.path);
        const std::string modified = format_modified_time(source.modified);
        // A source without rows still gets its registry row, but needs neither the deduplication
        // nor the appenders.
        auto r = parsed.rows.empty()
                     ? registry_row(source, plan, key, modified, parsed, &group_registry)
                     : write_rows(source, plan, key, modified, parsed, &group_registry, &group_appenders);
        // Added before the result is checked, so that replay_group also takes the source that has
        // just failed. The parsed rows are dropped on return; only their number and the new usage
        // keys are kept.
        group.push_back({&source, plan, parsed.rows.size(), std::move(parsed.new_usage_keys)});
        if (!r) return replay_group();
        // Only the unread part counts: size 1000 with offset 400 adds 600. The min keeps the
        // unsigned subtraction from wrapping when the file is now shorter than its offset.
        group_bytes += source.size - std::min(source.size, plan.start_offset);
        if (group_bytes >= kGroupBytes || group.size() >= kGroupSources) flush_group();
    }

    // Commits the shared transaction; when it fails, every source of it is written again alone.
    void flush_group() {
        if (group.empty()) return;
        // The buffered rows and then the registry rows must reach the database before COMMIT, or a
        // source could be registered without its rows. A failure at any of these steps sends the
        // whole group to replay.
        if (auto r = group_appenders.flush(); !r) return replay_group();
        if (!group_registry.empty()) {
            if (auto r = append_file_registry_rows(conn, group_registry); !r) return replay_group();
            group_registry.clear();
        }
        const auto commit_start = Clock::now();
        auto committed = execute_logged(conn, "COMMIT");
        stats.committed_secs += secs_since(commit_start);
        if (!committed) return replay_group();
        // The keys, the counters and the usage keys change only from here on, once the commit has
        // succeeded; before it, the group may still be undone.
        if (stored_keys) stored_keys->commit();
        for (auto& g : group) {
            counted(g.rows, g.new_usage_keys);
            count_file(g.plan);
        }
        group.clear();
        group_bytes = 0;
    }

    // Undoes the shared transaction and stores each source in one of its own, in the same order.
    // One bad source therefore costs only itself: in a group of 500 the other 499 can still be
    // stored, and the bad one is logged. Each file is parsed again, since the group kept no rows.
    void replay_group() {
        group_appenders.discard();
        (void)conn.execute("ROLLBACK");
        // Keys noted for the rows just rolled back must go with them, or the replay could take its
        // own rows for ones already stored.
        if (stored_keys) stored_keys->discard();
        std::vector<Grouped> sources = std::move(group);
        group.clear();
        group_bytes = 0;
        group_registry.clear();
        for (auto& g : sources) write_alone(*g.source, g.plan, parse(*g.source, g.plan));
    }

    // A source read and stored; one that could not be read or written is not counted.
    void count_file(const ReadPlan& plan) { (plan.is_new ? stats.new_files : stats.modified_files) += 1; }

    // A committed source's rows.
    void counted(std::size_t rows, const std::vector<std::string>& new_usage_keys) {
        // A source that wrote no rows does not mark the pass as changed.
        if (rows == 0) return;
        stats.total_records += rows;
        stats.changed = true;
        // Only now: the keys of a rolled-back file must stay unknown, or its events are lost.
        usage_keys.insert(new_usage_keys.begin(), new_usage_keys.end());
    }

    // The rows of a source and its registry row, inside the caller's transaction. A new
    // source's registry row goes to `deferred` when given, for the caller to write.
    qm::Result<void> write_rows(const SourceFile& source, const ReadPlan& plan, const std::string& key,
                                const std::string& modified, const ParsedSource& parsed,
                                std::vector<NewRegistryRow>* deferred = nullptr, OpenAppenders* open = nullptr) {
        auto staged = [&] {
            if (options.after_staging) options.after_staging(key);
        };
        StoredKeys* keys = stored_keys ? &*stored_keys : nullptr;
        if (auto n = dedup_tables(conn, parsed.rows, staged, keys, &made_staging_tables, open); !n)
            return std::unexpected(n.error());
        // After the rows and before the registry row, so that an injected failure falls where the
        // two would disagree without the shared transaction.
        if (auto r = seam_check(options, key); !r) return r;
        return registry_row(source, plan, key, modified, parsed, deferred);
    }

    qm::Result<void> registry_row(const SourceFile& source, const ReadPlan& plan, const std::string& key,
                                  const std::string& modified, const ParsedSource& parsed,
                                  std::vector<NewRegistryRow>* deferred = nullptr) {
        // Only a new source can wait, because its row is a plain insert that fits the group's
        // single statement. A known source is updated at once, still inside the caller's
        // transaction.
        if (plan.is_new && deferred) {
            deferred->push_back(new_registry_row(key, source.size, source.modified, parsed.new_offset, parsed.head_fp));
            return {};
        }
        if (plan.is_new)
            return execute_logged(conn, upsert_file_registry(key, source.size, modified, parsed.new_offset));
        return update_file_registry(conn, key, source.size, modified, parsed.new_offset);
    }

    // Called by the parse-ahead workers as well as by replay_group. It changes nothing in the
    // pass, and everything it finds travels in its result.
    qm::Result<ParsedSource> parse(const SourceFile& source, const ReadPlan& plan) const {
        auto parsed = parse_source_file(conn, source, plan.start_offset, inputs.user_name, fork_contexts, usage_keys);
        if (parsed && plan.is_new) parsed->head_fp = head_fingerprint_text(source.path);
        return parsed;
    }

    // Stores one source in a transaction of its own and returns false once it has logged a
    // failure, so the pass goes on with the next source. Deletions and new rows share one
    // transaction, a source without rows needs just its registry statement, and the rest are
    // inserted together.
    bool write_source(const SourceFile& source, const ReadPlan& plan, const std::string& key,
                      const std::string& modified, qm::Result<ParsedSource> parsed) {
        if (!parsed) {
            qm::log::error(kOrchestratorTarget, "Failed to process file, skipping",
                           {{"path", key}, {"error", parsed.error().message}});
            return false;
        }
        auto write_rows = [&] { return this->write_rows(source, plan, key, modified, *parsed); };

        // The keys of the rows that a replaced source deletes are not known here.
        const bool replaces = plan.replace || !parsed->replaces.empty();
        // This comes before the deletes: keys of deleted rows, if kept, could make the source's
        // new rows look like duplicates of rows that no longer exist.
        if (replaces && stored_keys) stored_keys->forget();
        auto keys_after = [&](bool committed) {
            if (stored_keys) committed ? stored_keys->commit() : stored_keys->discard();
        };
        if (replaces) {
            // Old rows go and new rows arrive in one transaction, so a failure halfway leaves the
            // earlier rows as they were.
            auto r = in_transaction(conn, [&]() -> qm::Result<void> {
                std::string reason = "replace modified source " + key;
                if (plan.replace)
                    for (const auto& [table, condition] : replaced_rows(source))
                        if (auto a = archive_and_delete(conn, table, condition, reason); !a) return a;
                // Stand-ins of rows that this read writes for good: nothing of the source is lost.
                for (const auto& [table, condition] : parsed->replaces)
                    if (auto d = execute_logged(conn, "DELETE FROM " + std::string(table) + " WHERE " + condition); !d)
                        return d;
                return write_rows();
            });
            keys_after(r.has_value());
            if (!r) {
                qm::log::error(kOrchestratorTarget, "Failed to replace records",
                               {{"path", key}, {"error", r.error().message}});
                return false;
            }
            counted(parsed->rows.size(), parsed->new_usage_keys);
            // Set apart from counted(), which ignores a source with no rows: a replacement may
            // delete rows and write none, and that is a change too.
            stats.changed = true;
            return true;
        }
        if (parsed->rows.empty()) {
            // A single statement, so it needs no explicit transaction. It still records the new
            // size and offset.
            if (auto r = registry_row(source, plan, key, modified, *parsed); !r) {
                qm::log::warn(kOrchestratorTarget, "Failed to update registry",
                              {{"path", key}, {"error", r.error().message}});
                return false;
            }
            return true;
        }
        auto r = in_transaction(conn, write_rows);
        keys_after(r.has_value());
        if (!r) {
            qm::log::error(kOrchestratorTarget, "Failed to insert records",
                           {{"path", key}, {"error", r.error().message}});
            return false;
        }
        counted(parsed->rows.size(), parsed->new_usage_keys);
        return true;
    }

    // A session's edits are those its transcripts' calls made; its file-history snapshots stand
    // for them only while no transcript shows one, or every edit would count twice.
    void supersede_snapshot_edits() {
        // Without new or deleted rows the earlier passes' result still holds, and the query is
        // spared.
        if (!stats.changed) return;
        auto r = in_transaction(conn, [&] {
            // A null tool_use_id marks a snapshot edit. The test is per session, not per file: one
            // transcript edit in a session archives all of that session's snapshot edits.
            return archive_and_delete(conn, FileEditRow::kTable,
                                      "tool_use_id IS NULL AND session_id IN (SELECT session_id FROM "
                                      "claude_file_edits WHERE tool_use_id IS NOT NULL)",
                                      "superseded by the edits of the session's transcripts");
        });
        if (!r) qm::log::warn(kOrchestratorTarget, "Failed to replace snapshot edits", {{"error", r.error().message}});
    }

    // A failure in either ingest is only logged, since the sources are already committed. The two
    // are independent, so the second runs even when the first fails.
    void side_ingests() {
        if (auto n = ingest_activity(conn, inputs.claude_dir, inputs.user_name, &registry); !n) {
            qm::log::warn(kOrchestratorTarget, "Failed to ingest claude_activity", {{"error", n.error().message}});
        } else {
            stats.total_records += *n;
            if (*n > 0) stats.changed = true;
        }
        if (auto n = ingest_history(conn, inputs.claude_dir, inputs.user_name); !n) {
            qm::log::warn(kOrchestratorTarget, "Failed to ingest claude_prompts", {{"error", n.error().message}});
        } else {
            stats.total_records += *n;
            if (*n > 0) stats.changed = true;
        }
    }
};

struct PlannedRead {
    const SourceFile* source;
    ReadPlan plan;
};

// Parsers that read nothing but their file may run ahead of the writer. The others read
// rows that the sources before them write: a resumed transcript its stored context, a
// Codex rollout the usage keys of the rollouts before it.
bool parses_alone(const PlannedRead& read) {
    switch (read.source->kind) {
        case SourceKind::CodexRollout:
            return false;
        case SourceKind::ClaudeSession:
            // A transcript read from its start has no earlier context to look up, so it may run
            // ahead. One resumed at a later offset must wait for the sources before it.
            return read.plan.start_offset == 0;
        default:
            return true;
    }
}

std::size_t parser_threads(const PassOptions& options) {
    if (options.parser_threads > 0) return options.parser_threads;
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1. A
    // 32-thread machine gets 8.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// The transcripts to read take their own slots again, oldest first (see transcript_order).
// Each key reads the head of its file: many small files take those reads on several threads.
void order_transcripts(std::vector<PlannedRead>& reads, std::size_t threads) {
    // Only positions held by transcripts are refilled. With reads of a newer transcript, a plan
    // and an older transcript, the slots are 0 and 2; the older one moves to 0, the newer to 2,
    // and the plan stays at 1.
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < reads.size(); ++i)
        if (reads[i].source->kind == SourceKind::ClaudeSession) slots.push_back(i);
    std::vector<std::pair<TranscriptOrderKey, PlannedRead>> keyed(slots.size());
    // Each call writes only its own element of the presized vector, so the threads need no lock.
    // Below 64 transcripts one thread does it all.
    qm::parallel_for(slots.size(), slots.size() >= 64 ? threads : 1, [&](std::size_t k) {
        keyed[k] = {transcript_order_key(reads[slots[k]].source->path), reads[slots[k]]};
    });
    // Stable, so transcripts with equal keys keep the order in which they were listed.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < slots.size(); ++k) reads[slots[k]] = keyed[k].second;
}

}  // namespace

std::vector<std::string> engine_read_files(const SyncInputs& inputs) {
    return {path_text(stats_cache_file(inputs.claude_dir)), path_text(prompt_history_file(inputs.claude_dir))};
}

// Failing to prepare the schema or the Codex data, to load the registry or the usage keys, or to
// mark Codex current ends the pass with an error. Failures of single sources are only logged, and
// sources committed before an error stay stored.
qm::Result<SyncStats> run_sync(duckdb_ffi::Connection& conn, const SyncInputs& inputs, const PassOptions& options) {
    const auto start = Clock::now();
    // Staging tables are temporary and each pass that writes drops its own at its end, so a
    // connection's first pass finds none (and looking costs a walk over every table).
    if (auto r = schema::ensure_schema(conn); !r) return std::unexpected(r.error());
    qm::log::info(kOrchestratorTarget, "[timing] ensure_tables", {{"ms", ms_since(start)}});

    // Filled by position, from conn to stored_keys. A field added among these shifts the values
    // after it; the later ones take their own defaults.
    Pass pass{conn, inputs, options, {}, {}, {}, {}, {}};

    const auto scan_start = Clock::now();
    std::vector<SourceFile> sources = discover_sources(inputs.claude_dir);
    if (options.listing_order) options.listing_order(sources);
    if (inputs.codex_dir) {
        // Must come before the reads are planned: it is handed the source list itself, and the
        // reads then hold pointers into it. The fork contexts it fills are needed by the rollout
        // parser.
        auto rebuilt = prepare_codex(conn, *inputs.codex_dir, sources, pass.fork_contexts);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (*rebuilt) pass.stats.changed = true;
    }

    qm::log::info(kOrchestratorTarget, "[timing] scan_files",
                  {{"ms", ms_since(scan_start)}, {"files", sources.size()}});

    const auto registry_start = Clock::now();
    auto registry = load_file_registry(conn);
    if (!registry) return std::unexpected(registry.error());
    pass.registry = std::move(*registry);
    qm::log::info(kOrchestratorTarget, "[timing] load_registry",
                  {{"ms", ms_since(registry_start)}, {"entries", pass.registry.size()}});

    std::vector<PlannedRead> reads;
    for (const auto& source : sources)
        if (auto plan = pass.plan(source)) reads.push_back({&source, *plan});
    // The order is settled before the jobs are built, since job i and reads[i] must stay the same
    // source.
    order_transcripts(reads, parser_threads(options));
    // Only a rollout's parser reads the stored usage keys.
    if (std::ranges::any_of(reads, [](const PlannedRead& r) { return r.source->kind == SourceKind::CodexRollout; })) {
        auto keys = conn.query_values("SELECT event_key FROM _codex_usage_events");
        if (!keys) return qm::fail("Failed to load Codex usage keys", keys.error().message);
        for (const auto& row : keys->rows)
            if (!row.empty() && row[0].is_string()) pass.usage_keys.insert(row[0].get<std::string>());
    }
    {
        std::vector<ParseJob> jobs;
        // A copy of the flags, because the jobs themselves are moved into ParseAhead while the
        // loop below still needs to know which ran ahead.
        std::vector<bool> jobs_alone;
        jobs.reserve(reads.size());
        std::uint64_t bytes = 0;
        for (const auto& read : reads) {
            jobs.push_back(
                {parses_alone(read), read.source->size - std::min(read.source->size, read.plan.start_offset)});
            bytes += jobs.back().bytes;
            jobs_alone.push_back(jobs.back().alone);
        }
        // Either many bytes or many sources make the pass large. Below both limits each source has
        // its own transaction.
        if (!reads.empty() && (bytes >= options.direct_append_bytes || reads.size() >= options.direct_append_sources))
            pass.stored_keys.emplace();
        ParseAhead ahead(std::move(jobs), parser_threads(options),
                         [&](std::size_t i) { return pass.parse(*reads[i].source, reads[i].plan); });
        const auto loop_start = Clock::now();
        for (std::size_t i = 0; i < reads.size(); ++i) {
            // A parser that reads what the sources before it wrote needs them committed.
            if (!jobs_alone[i]) pass.flush_group();
            const auto take_start = Clock::now();
            auto parsed = ahead.take(i);
            // Only waits for sources that may run ahead are counted. Time taken for the others
            // stays in wrote_secs.
            if (jobs_alone[i]) pass.stats.waited_secs += secs_since(take_start);
            pass.read_source(*reads[i].source, reads[i].plan, std::move(parsed));
        }
        // The last group has usually not reached a limit and is still open here.
        pass.flush_group();
        // What is left of the loop's time: 10 s with 3 s waited and 2 s in group commits gives 5
        // s. Commits of sources written alone are not taken off, so they count as writing.
        pass.stats.wrote_secs = secs_since(loop_start) - pass.stats.waited_secs - pass.stats.committed_secs;
    }

    // Measured from registry_start, so this figure includes loading the registry and planning as
    // well as the reads.
    qm::log::info(kOrchestratorTarget, "[timing] read_sources",
                  {{"ms", ms_since(registry_start)}, {"files", reads.size()}});
    const auto tail_start = Clock::now();
    // The staging tables of this pass; a pass whose rows all went straight in made none.
    if (pass.made_staging_tables) {
        // A failed drop only warns, since the rows are already in their final tables.
        if (auto r = drop_staging_tables(conn); !r)
            qm::log::warn(kOrchestratorTarget, "Failed to drop the staging tables", {{"error", r.error().message}});
    }

    // Marked only when no Codex source failed in this pass, as the mark would otherwise cover data
    // that was not stored.
    if (inputs.codex_dir && !pass.codex_failed) {
        if (auto r = mark_codex_current(conn); !r) return std::unexpected(r.error());
    }

    // Runs after the last flush, because a transcript anywhere in the pass may supply the edits
    // that replace a session's snapshots.
    pass.supersede_snapshot_edits();
    const auto side_start = Clock::now();
    pass.side_ingests();
    qm::log::info(kOrchestratorTarget, "[timing] side_ingests",
                  {{"ms", ms_since(side_start)}, {"after_sources_ms", ms_since(tail_start)}});

    pass.stats.duration_secs = std::chrono::duration<double>(Clock::now() - start).count();
    qm::log::info(kOrchestratorTarget, "Sync complete",
                  {{"new_files", pass.stats.new_files},
                   {"modified_files", pass.stats.modified_files},
                   {"total_records", pass.stats.total_records},
                   {"duration_secs", pass.stats.duration_secs}});
    return pass.stats;
}

}  // namespace ingest::orchestrator
