// Every widget query of the built-in views and its first drill-down level through db::query,
// on the enrichment benchmark's corpus (QM_BENCH_ROWS, default a million conversation rows)
// with 8 engine threads, expanded for the widest time range: per query, per page, slowest five.
// QM_VIEWS_BENCH_DB names a database to read instead (a copy of it is read, with the engine's
// own thread count); QM_VIEWS_BENCH_PAGE keeps one page's queries, in their order on the page,
// each run QM_VIEWS_BENCH_RUNS times (default 1), the median shown.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/enrich/corpus.hpp"
#include "common/logging.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/cpp_api.h"
#include "src/db.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/tests/template_expansion.hpp"

// Prepares a throwaway database file, either copied or built, opens it through the worker and
// times the queries one after another. Exits with 1 if the database cannot be prepared or a query
// is counted as failed.
int main() {
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop=error", qm::log::Stream::stderr_stream, ""});
    const char* r = std::getenv("QM_BENCH_ROWS");
    const long long rows = r && *r ? std::atoll(r) : 1'000'000;
    const char* existing = std::getenv("QM_VIEWS_BENCH_DB");
    const char* page = std::getenv("QM_VIEWS_BENCH_PAGE");
    const char* runs_text = std::getenv("QM_VIEWS_BENCH_RUNS");
    // At least one run, even for 0 or text that is no number, because the median below indexes
    // into the list of times.
    const int runs = runs_text && *runs_text ? std::max(1, std::atoi(runs_text)) : 1;
    // The process id keeps benchmarks running at the same time from sharing a file.
    std::string path =
        (std::filesystem::temp_directory_path() / ("views_bench_" + std::to_string(::getpid()) + ".duckdb")).string();
    if (existing && *existing) {
        // The write-ahead log can hold changes not yet merged into the main file, so it is copied
        // too, under the name the engine expects beside the copy. It is tried only after the first
        // copy succeeded, so `ec` still holds whichever error came first.
        std::error_code ec;
        std::filesystem::copy_file(existing, path, ec);
        if (!ec && std::filesystem::exists(std::string(existing) + ".wal"))
            std::filesystem::copy_file(std::string(existing) + ".wal", path + ".wal", ec);
        if (ec) {
            std::fprintf(stderr, "cannot copy %s: %s\n", existing, ec.message().c_str());
            return 1;
        }
    } else {
        CppApiProcessorData* h = duckdb_cpp_create_connection_with_path_cpp_api(path.c_str());
        duckdb_ffi::Connection c(h);
        (void)c.execute("SET TimeZone = 'UTC'; SET threads = 8");
        // Each step needs the one before it: the schema, then the rows, then the enrichment over
        // them. The chain stops at the first failure.
        if (!ingest::schema::ensure_schema(c) || !c.execute(bench_corpus::corpus_sql(rows)) ||
            !ingest::orchestrator::run_enrichment(c)) {
            std::fprintf(stderr, "cannot build the corpus\n");
            return 1;
        }
        duckdb_cpp_destroy_connection_cpp_api(h);
    }
    // The building connection is closed by now, so the worker opens a finished file. Waiting for
    // its bootstrap, ten minutes at most, keeps start-up work out of the first query's time.
    db::Worker worker = db::start_worker(path);
    (void)worker.bootstrap().done().wait_for(std::chrono::minutes(10));
    const db::DbSender& tx = worker.sender();
    // The thread count is a setting of the running engine and is not stored in the file, so the
    // one made while building has to be repeated here.
    if (!existing || !*existing) (void)db::execute(tx, "SET threads = 8");

    // Takes the last range in the list, so the timings cover the widest one only while the list
    // ends with it.
    const auto& all = views_test::kRanges[std::size(views_test::kRanges) - 1];
    nlohmann::json filters = {
        {"agent_source", ""}, {"fts_query", "step"}, {"ui", {{"filters", {{"selected_streak", ""}}}}}};
    struct Timing {
        std::string what;
        double ms;
    };
    std::vector<Timing> timings;
    std::map<std::string, double> pages;
    int failures = 0;
    for (const auto& [id, doc] : builtin_views::builtin_views()) {
        // A page name that matches nothing skips every view; the report then shows 0 queries and
        // the exit status is 0.
        if (page && *page && id != page) continue;
        // The page's own order when one page is timed, else the components' names.
        std::vector<std::string> order;
        if (page && *page)
            for (const auto& row : doc["layout"]["rows"])
                for (const auto& cell : row["cells"]) order.push_back(cell["component"]);
        else
            for (const auto& [cid, c] : doc["components"].items()) order.push_back(cid);
        for (const auto& cid : order) {
            const auto& c = doc["components"][cid];
            if (!c["data"].contains("query")) continue;
            const auto& data = c["data"];
            auto bindings = data.value("bindings", nlohmann::json::object());
            // The widget's own query must come first, since its result supplies the clicked value
            // for the drill-down. Only the first drill-down level is taken, and none when a single
            // page is timed.
            std::vector<std::pair<std::string, std::string>> levels = {{"", data["query"]}};
            if (data.contains("drill_down") && !(page && *page))
                levels.push_back({"/drill", data["drill_down"][0]["query"]});
            // Stands in for the user's click. It starts empty for each widget and stays so if the
            // query fails or returns no rows; the drill-down is then expanded without a value.
            std::optional<std::string> clicked;
            for (const auto& [suffix, tmpl] : levels) {
                auto e = views_test::expand(tmpl, bindings, filters, all, suffix.empty() ? std::nullopt : clicked);
                std::vector<double> times;
                qm::Result<db::QueryResult> res;
                for (int run = 0; run < runs; ++run) {
                    auto t0 = std::chrono::steady_clock::now();
                    res = db::query(tx, e.sql, e.params);
                    times.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
                std::sort(times.begin(), times.end());
                // With an even number of runs this is the upper of the two middle times: the third
                // smallest of 4.
                const double ms = times[times.size() / 2];
                std::string what = id + "/" + cid + suffix;
                // A failed query is left out of the timings and the page's sum, but the widget's
                // next level still runs.
                if (!res) {
                    std::printf("FAILED %s: %s\n", what.c_str(), res.error().message.c_str());
                    ++failures;
                    continue;
                }
                if (suffix.empty() && !res->rows.empty() && !res->rows[0].empty()) {
                    const auto& v = res->rows[0][0];
                    // Strings are taken as they are because dump() would wrap them in quotes;
                    // other values become their JSON text, so the number 42 becomes "42".
                    clicked = v.is_string() ? v.get<std::string>() : v.dump();
                }
                // Printed right away to keep the page's order, which the sort by time below loses.
                if (page && *page) std::printf("  %-60s %8.1f ms\n", what.c_str(), ms);
                timings.push_back({what, ms});
                // Adds up the medians, drill-downs included, as if the page's queries ran one
                // after another.
                pages[id] += ms;
            }
        }
    }
    // Slowest first, so the closing list can simply take the first five, or fewer if there are not
    // that many.
    std::sort(timings.begin(), timings.end(), [](const Timing& a, const Timing& b) { return a.ms > b.ms; });
    if (existing && *existing)
        std::printf("%zu queries on a copy of %s\n", timings.size(), existing);
    else
        std::printf("%zu queries on %lld conversation rows\n", timings.size(), rows);
    for (const auto& t : timings) std::printf("  %-60s %8.1f ms\n", t.what.c_str(), t.ms);
    std::printf("pages (all queries in sequence):\n");
    for (const auto& [id, ms] : pages) std::printf("  %-24s %8.1f ms\n", id.c_str(), ms);
    std::printf("slowest five:\n");
    for (std::size_t i = 0; i < std::min<std::size_t>(5, timings.size()); ++i)
        std::printf("  %-60s %8.1f ms\n", timings[i].what.c_str(), timings[i].ms);
    std::filesystem::remove(path);
    // Removing a log that does not exist is not an error, so no check is needed.
    std::filesystem::remove(path + ".wal");
    return failures ? 1 : 0;
}
