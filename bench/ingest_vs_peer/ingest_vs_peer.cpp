// A cold load and a rescan against ccusage, in the same run, over generated transcript trees.
//   ingest_vs_peer [--runs N] [--small MB] [--large MB] [--engine-sql SQL]
//   (defaults 5, 20, 200; 0 skips a corpus). --engine-sql runs on every fresh database before
//   its load, to weigh an engine setting against the defaults the application keeps.
// Per corpus and run, alternating: ccusage `session --json --offline`; our cold load (open a
// fresh database, sync, enrich, the sessions query); our no-change pass and the same query.
// The sync's share spent in its commits (the engine's checkpoints among them) is printed beside
// it; QUILLMARSH_LOG=info adds every step's own timing. Both programs' per-session costs must agree. ccusage is
// installed (pinned, from the lock file beside this bench) into the build tree on first use.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/timing.hpp"
#include "bench/ingest_vs_peer/corpus.hpp"
#include "common/child_process.hpp"
#include "common/logging.hpp"
#include "common/testing/npm_peer.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/ingest/orchestrator.hpp"

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::Median;
using qm::bench::Ms;

namespace {

constexpr const char* kPeerVersion = "20.0.24";
// Rows without a positive cost are left out here, as run_peer leaves them out of ccusage's answer.
// Both sides must filter alike, or compare would count a zero-cost session as missing from one of
// them.
constexpr const char* kSessionsQuery =
    "SELECT session_id, total_cost_usd FROM claude_sessions WHERE total_cost_usd > 0 ORDER BY session_id";

std::string g_engine_sql;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return "load " + one + " " + five;
}

// Ends the process from wherever it is called. std::exit does not unwind the stack, so the
// callers' locals are not destroyed and main's last remove_all is not reached: the corpus and
// database of a failed run stay in the temp directory.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ingest_vs_peer: %s\n", what.c_str());
    std::exit(1);
}

// The pinned ccusage in the build tree, installed from the lock file when missing.
fs::path install_peer() {
    auto cli = qm::testing::install_npm_peer(QM_PEER_SOURCE_DIR, QM_PEER_INSTALL_DIR, "ccusage", kPeerVersion);
    if (!cli) die(cli.error());
    return *cli;
}

using Costs = std::map<std::string, double>;

struct PeerRun {
    double ms;
    Costs costs;
};

// Runs ccusage once as a child process and returns its wall time with its costs keyed by the
// "period" field, the key that compare matches against our session_id.
PeerRun run_peer(const fs::path& cli, const fs::path& home, const fs::path& claude) {
    qm::child_process::Options o;
    o.capture_limit = 256u << 20;
    // Only the corpus: no other agent's logs of this machine's user.
    o.env = {{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", claude.string()}, {"CODEX_HOME", (home / "none").string()}};
    auto t = Clock::now();
    auto r = qm::child_process::run({cli.string(), "session", "--json", "--offline"}, o);
    // Read before the JSON is parsed, so the peer's figure holds its own process time and none of
    // this program's work.
    const double ms = Ms(Clock::now() - t);
    if (!r || !r->succeeded()) die("ccusage failed: " + (r ? r->stderr_text : r.error().message));
    PeerRun out{ms, {}};
    auto j = nlohmann::json::parse(r->stdout_text);
    for (const auto& s : j.at("session")) {
        double cost = s.at("totalCost").get<double>();
        // Entries that share a period are added up, so one key holds the session's whole cost.
        if (cost > 0) out.costs[s.at("period").get<std::string>()] += cost;
    }
    return out;
}

duckdb_ffi::Database open_db(const fs::path& path) {
    auto db = duckdb_ffi::Database::open(path.string());
    if (!db) die("cannot open " + path.string() + ": " + db.error().message);
    (void)db->conn().execute("SET TimeZone = 'UTC'");
    if (!g_engine_sql.empty())
        if (auto r = db->conn().execute(g_engine_sql); !r) die("--engine-sql: " + r.error().message);
    // *db is not a plain local name, so without std::move the return would ask for a copy of the
    // database instead of moving it out of the result.
    return std::move(*db);
}

Costs query_costs(duckdb_ffi::Connection& conn) {
    auto rows = conn.query_rows(kSessionsQuery);
    if (!rows) die("sessions query: " + rows.error().message);
    Costs out;
    for (const auto& row : rows->rows) out[row[0].get<std::string>()] = row[1].get<double>();
    return out;
}

// The write-ahead log has to go with its database: DuckDB would otherwise find it beside the new
// file of the same name. fs::remove on a missing file just returns false, so the first run needs
// no special case.
void remove_db(const fs::path& p) {
    fs::remove(p);
    fs::remove(fs::path(p.string() + ".wal"));
}

// Sessions whose costs differ by more than a rounding error, or that only one side has.
std::size_t compare(const Costs& ours, const Costs& peer, bool print) {
    std::size_t bad = 0;
    for (const auto& [id, cost] : peer) {
        auto it = ours.find(id);
        // The tolerance is absolute up to a cost of 1 and relative above it: 0.5 may differ by
        // 1e-9, 250 by 2.5e-7.
        const bool same = it != ours.end() && std::fabs(it->second - cost) <= 1e-9 * std::max(1.0, std::fabs(cost));
        if (!same && print && bad < 5)
            std::printf("  differs: %s ccusage %.9f ours %s\n", id.c_str(), cost,
                        it == ours.end() ? "missing" : std::to_string(it->second).c_str());
        bad += same ? 0 : 1;
    }
    // The loop above walks ccusage's sessions and cannot see one that exists on our side alone, so
    // this one looks the other way round.
    for (const auto& [id, cost] : ours)
        if (!peer.contains(id)) {
            if (print && bad < 5) std::printf("  only ours: %s %.9f\n", id.c_str(), cost);
            ++bad;
        }
    return bad;
}

// Writes one corpus, then in each run times ccusage, a cold load and a rescan over it one after
// the other, so that a slow spell of the machine can fall on both programs. The medians are taken
// after the last run, and the corpus is deleted at the end.
void corpus_runs(const fs::path& root, const fs::path& cli, std::uint64_t mb, int runs) {
    const fs::path claude = root / ("claude-" + std::to_string(mb));
    const fs::path home = root / "home";
    fs::create_directories(home);
    auto t = Clock::now();
    // Megabytes become bytes by the shift: 20 << 20 is 20,971,520. Division by 1048576.0 below
    // turns the size written back into the same unit.
    const std::uint64_t bytes = peer_corpus::Writer(mb).write(claude, mb << 20);
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(claude)) files += e.is_regular_file() ? 1 : 0;
    std::printf("\ncorpus: %.1f MB in %zu files (written in %.1f s)\n", bytes / 1048576.0, files,
                Ms(Clock::now() - t) / 1000);

    const ingest::orchestrator::SyncInputs inputs{claude.string(), std::nullopt, "bench"};
    const fs::path db_path = root / "cold.duckdb";
    std::vector<double> peer_ms, cold_ms, rescan_ms, open_ms, sync_ms, commit_ms, wait_ms, enrich_ms;
    for (int run = 0; run < runs; ++run) {
        PeerRun peer = run_peer(cli, home, claude);
        peer_ms.push_back(peer.ms);

        // Without this the second run would open the first one's tables and the load would not be
        // cold. The previous db was destroyed at the end of its iteration, so the file is closed
        // by now.
        remove_db(db_path);
        auto start = Clock::now();
        auto db = open_db(db_path);
        auto opened = Clock::now();
        auto stats = ingest::orchestrator::run_sync(db.conn(), inputs);
        if (!stats) die("sync: " + stats.error().message);
        auto synced = Clock::now();
        (void)ingest::orchestrator::run_enrichment(db.conn());
        auto enriched = Clock::now();
        Costs ours = query_costs(db.conn());
        // Counts from before the open, so it covers open, sync, enrichment and query. The open,
        // sync and enrich times printed in brackets leave the query out and therefore add up to
        // less.
        cold_ms.push_back(Ms(Clock::now() - start));
        open_ms.push_back(Ms(opened - start));
        sync_ms.push_back(Ms(synced - opened));
        commit_ms.push_back(stats->committed_secs * 1000);
        wait_ms.push_back(stats->waited_secs * 1000);
        enrich_ms.push_back(Ms(enriched - synced));

        // The rescan uses the connection that is already open, so its time has no open in it.
        start = Clock::now();
        auto again = ingest::orchestrator::run_sync(db.conn(), inputs);
        if (!again) die("no-change sync: " + again.error().message);
        // Enrichment is paid for just when the sync reports a change, so an untouched tree costs
        // one sync and one query.
        if (again->changed) (void)ingest::orchestrator::run_enrichment(db.conn());
        Costs rescanned = query_costs(db.conn());
        rescan_ms.push_back(Ms(Clock::now() - start));

        // Details are printed for the first run's cold load alone; later mismatches are still
        // counted. A session wrong in both comparisons counts twice.
        const std::size_t bad = compare(ours, peer.costs, run == 0) + compare(rescanned, peer.costs, false);
        std::printf(
            "run %d: ccusage %.0f ms, cold %.0f ms (open %.0f, sync %.0f of which commits %.0f and waits for parsers "
            "%.0f, enrich %.0f), "
            "rescan %.1f ms; %zu sessions, %s (%s)\n",
            run + 1, peer.ms, cold_ms.back(), open_ms.back(), sync_ms.back(), commit_ms.back(), wait_ms.back(),
            enrich_ms.back(), rescan_ms.back(), peer.costs.size(),
            bad == 0 ? "per-session costs equal" : (std::to_string(bad) + " sessions DIFFER").c_str(),
            load_average().c_str());
        if (bad) die("the per-session costs differ");
    }
    const double peer = Median(peer_ms), cold = Median(cold_ms), rescan = Median(rescan_ms);
    // The MB/s figure divides by the sync alone, not by the whole cold load: 200 MB with a median
    // sync of 2000 ms gives 100 MB/s.
    std::printf(
        "%.0f MB medians of %d: ccusage %.0f ms; cold load %.0f ms = %.2fx ccusage (sync %.0f of which commits "
        "%.0f, enrich %.0f, %.0f MB/s); no-change pass + query %.1f ms = %.3fx ccusage (%s)\n",
        bytes / 1048576.0, runs, peer, cold, cold / peer, Median(sync_ms), Median(commit_ms), Median(enrich_ms),
        bytes / 1048576.0 / (Median(sync_ms) / 1000), rescan, rescan / peer, load_average().c_str());
    remove_db(db_path);
    fs::remove_all(claude);
}

// The fixed cost: a sync of an empty tree on a fresh database, with and without the open.
void empty_tree(const fs::path& root, int runs) {
    const fs::path empty = root / "empty";
    fs::create_directories(empty / "projects");
    const ingest::orchestrator::SyncInputs inputs{empty.string(), std::nullopt, "bench"};
    const fs::path db_path = root / "empty.duckdb";
    std::vector<double> open_ms, first_ms, second_ms, reopened_ms;
    for (int run = 0; run < std::max(runs, 5); ++run) {
        remove_db(db_path);
        {
            // The inner block destroys this database before the one below opens the same file, so
            // the reopened sync meets tables that are already on disk.
            auto t = Clock::now();
            auto db = open_db(db_path);
            open_ms.push_back(Ms(Clock::now() - t));
            t = Clock::now();
            if (auto r = ingest::orchestrator::run_sync(db.conn(), inputs); !r) die("empty sync: " + r.error().message);
            first_ms.push_back(Ms(Clock::now() - t));
            t = Clock::now();
            (void)ingest::orchestrator::run_sync(db.conn(), inputs);
            second_ms.push_back(Ms(Clock::now() - t));
        }
        // The start-up of a later session: the tables exist already.
        auto db = open_db(db_path);
        auto t = Clock::now();
        (void)ingest::orchestrator::run_sync(db.conn(), inputs);
        reopened_ms.push_back(Ms(Clock::now() - t));
    }
    std::printf(
        "empty tree: first sync on a fresh database %.1f ms (+ open %.1f ms), first sync after reopening %.1f ms, "
        "later sync %.2f ms (%s)\n",
        Median(first_ms), Median(open_ms), Median(reopened_ms), Median(second_ms), load_average().c_str());
    remove_db(db_path);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::uint64_t small = 20, large = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--engine-sql") {
            g_engine_sql = argv[i + 1];
            continue;
        }
        // Text that does not start with a number gives 0, which skips a corpus for --small and
        // --large and is raised to 1 for --runs.
        const auto v = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--runs")
            runs = static_cast<int>(std::max<unsigned long long>(v, 1));
        else if (a == "--small")
            small = v;
        else if (a == "--large")
            large = v;
        else
            die("unknown option " + a);
    }
    qm::log::install({"QUILLMARSH_LOG", "warn", qm::log::Stream::stderr_stream, ""});
    const fs::path cli = install_peer();
    // The process id keeps two benches running at once out of each other's trees.
    const fs::path root = fs::temp_directory_path() / ("qm-ingest-vs-peer-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::printf("ccusage %s at %s; %d alternating runs per corpus; the machine may be shared: read the ratios\n",
                kPeerVersion, cli.c_str(), runs);
    if (!g_engine_sql.empty()) std::printf("engine SQL on every fresh database: %s\n", g_engine_sql.c_str());
    empty_tree(root, runs);
    for (std::uint64_t mb : {small, large})
        if (mb > 0) corpus_runs(root, cli, mb, runs);
    fs::remove_all(root);
    return 0;
}
