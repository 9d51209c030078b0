#include "src/db.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/config.hpp"
#include "src/ingest/cost_model.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/sql_policy.hpp"
#include "src/view_copies.hpp"

namespace fs = std::filesystem;

namespace db {

namespace {

constexpr const char* kDbTarget = "quillmarsh_desktop::db";

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The engine names a file it cannot read as a database, or damage inside it, with these.
bool is_corrupt_file_error(const std::string& e) {
    return e.find("not a valid DuckDB database file") != std::string::npos || e.find("orrupt") != std::string::npos ||
           e.find("checksum") != std::string::npos || e.find("replaying WAL") != std::string::npos;
}

// Moves the database file and its own companions (write-ahead log, temporary folder) aside,
// in the same folder, under names that no later recovery matches again.
void quarantine(const std::string& path) {
    fs::path p(path);
    if (!p.has_filename()) return;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::string name = p.filename().string();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    for (const std::string& entry : {name, name + ".wal", name + ".tmp"}) {
        fs::path from = dir / entry;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        fs::path to = dir / ("." + name + ".quarantine-" + std::to_string(secs) + "-" + entry);
        fs::rename(from, to, ec);
        if (ec) {
            qm::log::error(kDbTarget, "Failed to quarantine DuckDB artifact; leaving it in place",
                           {{"file", from.string()}, {"error", ec.message()}});
        } else {
            qm::log::info(kDbTarget, "Quarantined DuckDB artifact", {{"file", from.string()}});
        }
    }
}

// What user SQL may read: folders (with everything below them) and single files.
struct FileAccess {
    std::vector<std::string> directories;
    std::vector<std::string> files;
};

// A list of quoted texts for a list-valued setting.
std::string sql_list(const std::vector<std::string>& items) {
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) list += ", ";
        list += qm::sql::literal(item);
    }
    return "[" + list + "]";
}

// Settings of a connection's own session; the others hold for the whole database.
const char* const kSessionSettings[] = {"SET TimeZone = 'UTC'"};

// False when a setting did not take: an engine that is not hardened must not serve user SQL.
// `further` is a second connection to the same database, which gets the session settings
// before the configuration is locked.
bool harden(duckdb_ffi::Connection& conn, const FileAccess& access, duckdb_ffi::Connection* further) {
    const std::vector<std::string> statements = {
        kSessionSettings[0],
        "SET autoinstall_known_extensions = false",
        "SET autoload_known_extensions = false",
        "SET allow_unsigned_extensions = false",
        // User SQL reaches the data directory and the few agent files that the ingestion
        // statements read, never the rest of the agent folders (credentials, settings, hooks).
        "SET allowed_directories = " + sql_list(access.directories),
        "SET allowed_paths = " + sql_list(access.files),
        "SET enable_external_access = false",
    };
    auto apply = [](duckdb_ffi::Connection& c, const std::string& sql) {
        auto r = c.execute(sql);
        if (!r)
            qm::log::error(kDbTarget, "Failed to apply DuckDB hardening setting",
                           {{"sql", sql}, {"error", r.error().message}});
        return r.has_value();
    };
    for (const auto& sql : statements)
        if (!apply(conn, sql)) return false;
    if (further)
        for (const char* sql : kSessionSettings)
            if (!apply(*further, sql)) return false;
    return apply(conn, "SET lock_configuration = true");
}

void migrate_timestamps(duckdb_ffi::Connection& conn) {
    auto start = Clock::now();
    qm::log::info(kDbTarget, "Checking timestamp columns for in-place TIMESTAMPTZ migration");
    int converted = 0;
    for (const auto& [table_name, column_name] : ingest::schema::timestamp_columns()) {
        const std::string table(table_name), column(column_name);
        auto r = conn.query_rows("SELECT data_type FROM information_schema.columns WHERE table_name = '" + table +
                                 "' AND column_name = '" + column + "'");
        if (!r || r->rows.empty() || r->rows[0].empty() || !r->rows[0][0].is_string()) continue;
        std::string type = r->rows[0][0].get<std::string>();
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (type.find("TIMESTAMP") == std::string::npos || type.find("WITH TIME ZONE") != std::string::npos) continue;
        auto alter = conn.execute(std::string("ALTER TABLE ") + table + " ALTER COLUMN " + column +
                                  " SET DATA TYPE TIMESTAMPTZ USING " + column + "::TIMESTAMPTZ");
        if (alter) {
            ++converted;
            qm::log::info(kDbTarget, "Converted timestamp column to TIMESTAMPTZ",
                          {{"table", table}, {"column", column}});
        } else {
            qm::log::error(kDbTarget, "Failed to convert timestamp column in place; preserving table unchanged",
                           {{"table", table}, {"column", column}, {"error", alter.error().message}});
        }
    }
    qm::log::info(kDbTarget, "Timestamp migration complete without dropping source tables", {{"converted", converted}});
    qm::log::info(kDbTarget, "[timing] migrate_timestamp_check", {{"ms", ms_since(start)}});
}

std::optional<std::int64_t> count(duckdb_ffi::Connection& conn, const std::string& sql) {
    auto r = conn.query_rows(sql);
    if (!r || r->rows.empty() || r->rows[0].empty()) return std::nullopt;
    const auto& v = r->rows[0][0];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool derived_state_current(duckdb_ffi::Connection& conn) {
    auto views = count(conn, "SELECT count(*) FROM information_schema.tables WHERE table_name IN ('v_goal_streaks')");
    if (!views || *views <= 0) return false;
    auto cols = count(conn,
                      "SELECT count(*) FROM information_schema.columns WHERE table_name = 'claude_conversations' AND "
                      "column_name IN ('model_normalized', 'estimated_cost_usd', 'cost_price_version')");
    if (!cols || *cols != 3) return false;
    auto stale = count(conn,
                       "SELECT count(*) FROM claude_conversations WHERE role = 'assistant' AND model IS NOT NULL AND "
                       "(model_normalized IS NULL OR estimated_cost_usd IS NULL OR cost_price_version IS NULL OR "
                       "cost_price_version NOT IN (" +
                           qm::sql::literal(ingest::orchestrator::PRICE_VERSION) + ", " +
                           qm::sql::literal(ingest::orchestrator::PRICE_VERSION_FALLBACK) + "))");
    return stale && *stale == 0;
}

// Without any agent folder nothing is read, but the pages, the agent and the MCP clients still
// query every table and view: they find them empty rather than missing.
void prepare_empty_schema(duckdb_ffi::Connection& conn) {
    if (auto r = ingest::schema::ensure_schema(conn); !r) {
        qm::log::error(kDbTarget, "Failed to create the analytics tables", {{"error", r.error().message}});
        return;
    }
    if (!derived_state_current(conn)) (void)ingest::orchestrator::run_enrichment(conn);
}

void bootstrap(duckdb_ffi::Connection& conn, const ingest::orchestrator::SyncInputs& inputs,
               const Bootstrap& progress) {
    auto start = Clock::now();
    std::error_code ec;
    if (!fs::exists(inputs.claude_dir, ec) && !inputs.codex_dir) {
        qm::log::info(kDbTarget, "No agent data dirs found, skipping bootstrap", {{"dir", inputs.claude_dir}});
        prepare_empty_schema(conn);
        progress.set_status("ready", "No data found");
        return;
    }
    auto check_start = Clock::now();
    auto tables =
        count(conn, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'claude_conversations'");
    bool had_tables = tables && *tables > 0;
    qm::log::info(kDbTarget, "[timing] check_tables_exist", {{"ms", ms_since(check_start)}, {"has_data", had_tables}});
    if (had_tables)
        progress.set_status("syncing", "Checking for new data...");
    else
        progress.set_status("scanning", "Parsing ~/.claude/ sessions...");

    auto sync_start = Clock::now();
    auto stats = ingest::orchestrator::run_sync(conn, inputs);
    bool changed = false;
    if (!stats) {
        qm::log::error(kDbTarget, "[timing] run_sync FAILED", {{"error", stats.error().message}});
    } else {
        changed = stats->changed;
        qm::log::info(kDbTarget, "[timing] run_sync",
                      {{"ms", ms_since(sync_start)},
                       {"new_files", stats->new_files},
                       {"modified_files", stats->modified_files},
                       {"records", stats->total_records}});
        progress.set_status("enriching",
                            "Loaded " + std::to_string(stats->total_records) + " records, building views...");
    }

    bool enrich = !had_tables || changed;
    if (!enrich) {
        if (derived_state_current(conn)) {
            qm::log::info(kDbTarget, "[timing] enrichment skipped — no new data");
        } else {
            qm::log::info(kDbTarget, "[timing] enrichment forced — derived state missing/stale (post-upgrade)");
            enrich = true;
        }
    }
    if (enrich) {
        auto enrich_start = Clock::now();
        (void)ingest::orchestrator::run_enrichment(conn);
        qm::log::info(kDbTarget, "[timing] run_enrichment", {{"ms", ms_since(enrich_start)}});
    }
    qm::log::info(kDbTarget, "[timing] bootstrap_data TOTAL", {{"ms", ms_since(start)}});
    progress.set_status("ready", "Data ready");
}

struct Serve {
    duckdb_ffi::Connection& conn;
    ingest::orchestrator::SyncInputs inputs;
    std::string codex_folder;

    void operator()(Query& q) {
        if (q.time_limit) return timed_query(q);
        q.reply.send(conn.query_read_only(q.sql, q.params));
    }
    // A watchdog interrupts the query at its limit, so that one slow query does not hold
    // every other request of the application behind it.
    void timed_query(Query& q) {
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false, fired = false;
        std::thread watchdog([&] {
            std::unique_lock lk(mu);
            if (!cv.wait_for(lk, *q.time_limit, [&] { return finished; })) {
                fired = true;
                conn.interrupt();
            }
        });
        auto r = conn.query_read_only(q.sql, q.params);
        {
            std::lock_guard lk(mu);
            finished = true;
        }
        cv.notify_all();
        watchdog.join();
        if (fired && !r) {
            auto ms = q.time_limit->count();
            q.reply.send(qm::fail("timed out after " +
                                  (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s")));
            return;
        }
        q.reply.send(std::move(r));
    }
    void operator()(QueryJson& q) { q.reply.send(conn.query_read_only_json(q.sql, q.params)); }
    // Whatever a statement wrote, the view copies follow it.
    void operator()(Execute& e) {
        auto r = conn.execute(e.sql);
        view_copies::rebuild(conn);
        e.reply.send(std::move(r));
    }
    void operator()(Sync& s) { s.reply.send(sync()); }
    void operator()(Reopen& r) { r.reply.send({}); }

    qm::Result<std::uint64_t> sync() {
        // A Codex folder made after the start (a first Codex run) is read from the next pass on.
        if (!codex_folder.empty()) {
            std::error_code ec;
            inputs.codex_dir = fs::exists(codex_folder, ec) ? std::optional(codex_folder) : std::nullopt;
        }
        auto stats = ingest::orchestrator::run_sync(conn, inputs);
        // A pass that failed may still have written some sources before it stopped.
        if (!stats || stats->changed) {
            // The enrichment reads the views themselves.
            view_copies::drop(conn);
            if (stats) (void)ingest::orchestrator::run_enrichment(conn);
            view_copies::rebuild(conn);
        }
        if (!stats) return std::unexpected(std::move(stats.error()));
        return stats->total_records;
    }
};

template <class T, class Make>
qm::Result<T> round_trip(const DbSender& tx, Make make) {
    auto [reply_tx, reply_rx] = qm::oneshot<qm::Result<T>>();
    if (tx.send(make(std::move(reply_tx)))) return qm::fail("channel closed", kNotSent);
    auto reply = reply_rx.recv();
    if (!reply) return qm::fail("channel closed", kNoReply);
    return std::move(*reply);
}

}  // namespace

void serve(duckdb_ffi::Connection& conn, const ingest::orchestrator::SyncInputs& inputs, qm::Receiver<DbRequest>& rx,
           std::string codex_folder) {
    Serve serve{conn, inputs, std::move(codex_folder)};
    while (auto req = rx.recv()) std::visit(serve, *req);
}

struct Explorer::State {
    std::mutex run_mu;  // one query at a time on the connection
    std::mutex mu;      // guards the fields below
    std::optional<duckdb_ffi::Database> db;
    std::uint64_t serial = 0;   // of the last run that started
    std::uint64_t running = 0;  // serial of the run on the connection now, 0 when idle
    std::string running_id;
    bool stopped = false;  // the running run was cancelled
    std::string refused;   // a run cancelled before it started
};

Explorer::Explorer() : state_(std::make_shared<State>()) {}

// The worker's side: it opens the connection once the database is hardened and closes it
// before the database goes.
class ExplorerOwner {
   public:
    static void open(const Explorer& e, duckdb_ffi::Database db) {
        std::lock_guard lk(e.state_->mu);
        e.state_->db = std::move(db);
    }
    static void close(const Explorer& e) {
        Explorer::State& s = *e.state_;
        {
            std::lock_guard lk(s.mu);
            if (s.db && s.running) s.db->conn().interrupt();
        }
        std::lock_guard run(s.run_mu);
        std::lock_guard lk(s.mu);
        s.db.reset();
    }
    // Interrupts the run `serial` until it has ended: an interrupt that comes before the
    // engine starts the query has no effect, so it is repeated (for up to two seconds).
    static void stop(Explorer::State& s, std::unique_lock<std::mutex>& lk, std::uint64_t serial) {
        for (int i = 0; i < 400 && s.db && s.running == serial; ++i) {
            s.db->conn().interrupt();
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lk.lock();
        }
    }
};

qm::Result<std::string> Explorer::query_json(const std::string& run_id, std::string_view sql,
                                             const QueryParams& params) const {
    State& s = *state_;
    {
        std::unique_lock lk(s.mu);
        if (s.running) ExplorerOwner::stop(s, lk, s.running);
    }
    std::lock_guard run(s.run_mu);
    duckdb_ffi::Connection* conn = nullptr;
    {
        std::lock_guard lk(s.mu);
        if (!s.db) return qm::fail("the explorer's connection is not open", kExplorerClosed);
        if (!run_id.empty() && s.refused == run_id) {
            s.refused.clear();
            return qm::fail("Query cancelled");
        }
        s.running = ++s.serial;
        s.running_id = run_id;
        s.stopped = false;
        conn = &s.db->conn();
    }
    auto r = conn->query_read_only_json(sql, params);
    std::lock_guard lk(s.mu);
    bool stopped = s.stopped;
    s.running = 0;
    s.running_id.clear();
    if (!r && stopped) return qm::fail("Query cancelled");
    return r;
}

bool Explorer::cancel(const std::string& run_id) const {
    if (run_id.empty()) return false;
    State& s = *state_;
    std::unique_lock lk(s.mu);
    if (!s.running || s.running_id != run_id) {
        s.refused = run_id;
        return false;
    }
    s.stopped = true;
    ExplorerOwner::stop(s, lk, s.running);
    return true;
}

bool Explorer::runs(const std::string& run_id) const {
    std::lock_guard lk(state_->mu);
    return state_->running && state_->running_id == run_id;
}

std::string login_user_name() {
    return qm::local_user::login_name().value_or("local");
}

void Bootstrap::set_status(std::string phase, std::string message) const {
    std::lock_guard lk(status_->mu);
    status_->value = BootstrapStatus{std::move(phase), std::move(message)};
}

std::optional<BootstrapStatus> Bootstrap::status() const {
    std::lock_guard lk(status_->mu);
    return status_->value;
}

namespace {

// Answers what comes while the database is not open: every request gets the reason, and a
// Reopen asks for the next try now (it is answered once that try is over).
struct Refuse {
    const std::string& why;
    std::vector<qm::OneshotSender<qm::Result<void>>>& reopen_waiters;

    void operator()(Query& q) { q.reply.send(qm::fail(why)); }
    void operator()(QueryJson& q) { q.reply.send(qm::fail(why)); }
    void operator()(Execute& e) { e.reply.send(qm::fail(why)); }
    void operator()(Sync& s) { s.reply.send(qm::fail(why)); }
    void operator()(Reopen& r) { reopen_waiters.push_back(std::move(r.reply)); }
};

// Opens the database; while it cannot be opened for a reason other than damage (another program
// holds it, say), the file stays where it is, the progress says why, and it is tried again after
// a growing pause or at once on request. The engine's refusal of a damaged file is handed back
// for the recovery; nothing when every sender went while it waited.
std::optional<qm::Result<duckdb_ffi::Database>> open_when_possible(const std::string& path, qm::Receiver<DbRequest>& rx,
                                                                   const Bootstrap& progress) {
    auto opened = duckdb_ffi::Database::open(path);
    std::vector<qm::OneshotSender<qm::Result<void>>> reopen_waiters;
    auto answer_waiters = [&] {
        for (auto& w : reopen_waiters) w.send({});
        reopen_waiters.clear();
    };
    std::string shown;
    auto delay = kFirstReopenDelay;
    while (!opened && !is_corrupt_file_error(opened.error().message)) {
        const OpenRefusal why = describe_open_refusal(path, opened.error().message);
        if (why.message != shown) {
            qm::log::error(kDbTarget, "Failed to open DuckDB database; leaving the file in place and trying again",
                           {{"path", path}, {"error", opened.error().message}});
            progress.set_status(why.phase, why.message);
            shown = why.message;
        }
        answer_waiters();
        const auto next_try = Clock::now() + delay;
        delay = std::min(delay * 2, kLastReopenDelay);
        while (reopen_waiters.empty() && Clock::now() < next_try) {
            auto req = rx.recv_for(next_try - Clock::now());
            if (req) {
                std::visit(Refuse{why.message, reopen_waiters}, *req);
            } else if (rx.closed()) {
                return std::nullopt;
            }
        }
        opened = duckdb_ffi::Database::open(path);
    }
    if (!shown.empty() && opened) qm::log::info(kDbTarget, "DuckDB database opened once it was free", {{"path", path}});
    answer_waiters();
    return opened;
}

// Returning drops the receiver, which closes the channel: every later request fails to send.
void worker_main(const std::string& path, qm::Receiver<DbRequest> rx, const Bootstrap& progress,
                 const Explorer& explorer) {
    auto start = Clock::now();
    if (path.find('\0') != std::string::npos) {
        qm::log::error(kDbTarget, "Invalid DB path");
        return;
    }

    auto opened = open_when_possible(path, rx, progress);
    if (!opened) return;  // every sender went while it waited
    if (!*opened) {
        const std::string& error = opened->error().message;
        qm::log::warn(kDbTarget, "DuckDB connection failed, quarantining artifacts before recovery",
                      {{"path", path}, {"error", error}});
        quarantine(path);
        *opened = duckdb_ffi::Database::open(path);
        if (!*opened) {
            qm::log::error(kDbTarget, "DuckDB recovery failed — cannot create connection",
                           {{"path", path}, {"error", (*opened).error().message}});
            qm::log::error(kDbTarget, "Failed to create DuckDB connection at " + path + " (even after recovery)");
            return;
        }
        qm::log::info(kDbTarget, "DuckDB recovered — fresh database created", {{"path", path}});
    }
    duckdb_ffi::Database& database = **opened;
    duckdb_ffi::Connection& conn = database.conn();

    // Inputs of every ingestion pass, fixed for the life of the thread.
    config::AppConfig cfg = config::load_config();
    ingest::orchestrator::SyncInputs inputs;
    inputs.claude_dir = config::configured_folder(cfg.local.claude_dir);
    std::string codex = config::configured_folder(cfg.local.codex_dir);
    std::error_code ec;
    if (fs::exists(codex, ec)) inputs.codex_dir = codex;
    inputs.user_name = login_user_name();

    auto further = database.connect_further();
    if (!further)
        qm::log::warn(kDbTarget, "No second DuckDB connection; the SQL explorer shares the worker's",
                      {{"error", further.error().message}});
    if (!harden(conn, FileAccess{{config::data_dir()}, ingest::orchestrator::engine_read_files(inputs)},
                further ? &further->conn() : nullptr)) {
        qm::log::error(kDbTarget, "DuckDB hardening failed; the database is not served", {{"path", path}});
        return;
    }
    if (further) ExplorerOwner::open(explorer, std::move(*further));
    qm::log::info(kDbTarget, "[timing] open_or_recover", {{"ms", ms_since(start)}, {"path", path}});
    migrate_timestamps(conn);
    bootstrap(conn, inputs, progress);
    // Also over a database whose agent folders are gone: its pages still read the views.
    auto copies_start = Clock::now();
    view_copies::rebuild(conn);
    qm::log::info(kDbTarget, "[timing] view_copies", {{"ms", ms_since(copies_start)}});
    progress.done().complete();

    serve(conn, inputs, rx, codex);

    ExplorerOwner::close(explorer);
    qm::log::info(kDbTarget, "DuckDB worker thread shutting down");
}

}  // namespace

Worker::Worker(const std::string& path) {
    auto [tx, rx] = qm::channel<DbRequest>(kChannelCapacity);
    tx_ = std::move(tx);
    try {
        thread_ = std::jthread([path, rx = std::move(rx), progress = bootstrap_, explorer = explorer_]() mutable {
            pthread_setname_np(pthread_self(), "duckdb-worker");
            worker_main(path, std::move(rx), progress, explorer);
            progress.done().complete();  // also when the database was never served
        });
    } catch (const std::system_error& e) {
        // The receiver went with the lambda: requests fail to send, as with an unopenable file.
        qm::log::error(kDbTarget, "Failed to spawn DuckDB worker thread", {{"error", e.what()}});
        bootstrap_.done().complete();
    }
}

Worker::~Worker() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
}

Worker start_worker(const std::string& path) {
    return Worker(path);
}

OpenRefusal describe_open_refusal(const std::string& path, const std::string& error) {
    constexpr std::string_view kLocked = "Could not set lock on file";
    constexpr std::string_view kHeldIn = "Conflicting lock is held in ";
    constexpr std::string_view kPid = " (PID ";
    if (error.find(kLocked) == std::string::npos)
        return {std::string(kPhaseUnavailable),
                "The database " + path + " cannot be opened (" + error + "). It is tried again every few seconds."};
    std::string holder = "another program";
    if (auto at = error.find(kHeldIn); at != std::string::npos) {
        const std::string rest = error.substr(at + kHeldIn.size());
        const auto pid_at = rest.find(kPid);
        const auto pid_end = pid_at == std::string::npos ? pid_at : rest.find(')', pid_at);
        if (pid_end != std::string::npos)
            holder = "another program, " + rest.substr(0, pid_at) + " (PID " +
                     rest.substr(pid_at + kPid.size(), pid_end - pid_at - kPid.size()) + ")";
    }
    return {std::string(kPhaseLocked), "The database " + path + " is locked: it is in use by " + holder +
                                           ". It opens here as soon as that program ends or closes it."};
}

std::string command_error_text(const qm::Error& e) {
    switch (e.code) {
        case kNotSent:
            return "DB channel send error: " + e.message;
        case kNoReply:
            return "DB channel recv error: " + e.message;
        default:
            return e.message;
    }
}

qm::Result<QueryResult> query(const DbSender& tx, std::string sql, QueryParams params) {
    return round_trip<QueryResult>(tx, [&](auto reply) {
        return DbRequest(Query{std::move(sql), std::move(params), std::move(reply)});
    });
}

qm::Result<QueryResult> query_with_limit(const DbSender& tx, std::string sql, std::chrono::milliseconds limit) {
    return round_trip<QueryResult>(tx, [&](auto reply) {
        return DbRequest(Query{std::move(sql), {}, std::move(reply), limit});
    });
}

qm::Result<std::string> query_json(const DbSender& tx, std::string sql, QueryParams params) {
    return round_trip<std::string>(tx, [&](auto reply) {
        return DbRequest(QueryJson{std::move(sql), std::move(params), std::move(reply)});
    });
}

qm::Result<void> execute(const DbSender& tx, std::string sql) {
    return round_trip<void>(tx, [&](auto reply) { return DbRequest(Execute{std::move(sql), std::move(reply)}); });
}

qm::Result<std::uint64_t> sync(const DbSender& tx) {
    return round_trip<std::uint64_t>(tx, [&](auto reply) { return DbRequest(Sync{std::move(reply)}); });
}

qm::Result<void> reopen(const DbSender& tx) {
    return round_trip<void>(tx, [&](auto reply) { return DbRequest(Reopen{std::move(reply)}); });
}

}  // namespace db
