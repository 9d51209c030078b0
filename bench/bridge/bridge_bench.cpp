// Rows per second of query_rows against the engine's own materialisation of the same
// result, and the round trip of one small query through the database worker's channel.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/database.hpp"
#include "duckdb.hpp"
#include "src/db.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000000;
constexpr int kRepeats = 5;

const char* kCreate =
    "CREATE TABLE bench AS SELECT i AS id, 'name-' || (i % 1000) AS name, i * 0.5 AS score, "
    "TIMESTAMP '2024-01-01' + to_seconds(i) AS ts, i % 3 = 0 AS flag FROM range(1000000) t(i)";
const char* kSelect = "SELECT id, name, score, ts, flag FROM bench";

// Median time of the call alone after untimed runs, so that one run slowed by a busy
// machine moves no figure; the result it returns is freed outside the timing.
template <class F>
double median_seconds(F&& run) {
    // Warm-up: the first runs also grow the engine's and the allocator's memory, and the
    // engine's share of a large result still shrinks over the first three.
    for (int i = 0; i < 3; i++) (void)run();
    std::vector<double> times;
    for (int i = 0; i < kRepeats; i++) {
        auto start = Clock::now();
        auto result = run();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median of many short calls, in microseconds, after a warm-up.
template <class F>
double median_micros(F&& run) {
    constexpr int kCalls = 2000;
    std::vector<double> times;
    for (int i = 0; i < kCalls + 100; i++) {
        auto start = Clock::now();
        run();
        if (i >= 100) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void print_load_average(const char* when) {
    double load[3];
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main() {
    print_load_average("before");
    // query_rows through the C interface.
    auto opened = duckdb_ffi::Database::open(":memory:");
    if (!opened) return fail("cannot open the database: " + opened.error().message);
    std::optional<duckdb_ffi::Database> ffi_db(std::move(*opened));
    duckdb_ffi::Connection& con = ffi_db->conn();
    CppApiProcessorData* handle = con.handle();
    if (auto ok = con.execute(kCreate); !ok) return fail(ok.error().message);
    size_t rows_seen = 0;
    double ffi = median_seconds([&] {
        auto result = con.query_rows(kSelect);
        rows_seen = result ? result->rows.size() : 0;
        return result;
    });
    if (rows_seen != kRows) return fail("query_rows returned " + std::to_string(rows_seen) + " rows");
    // What a caller that reads the values pays on top: their parse from the text, or the
    // values built straight from the arrays.
    std::vector<double> parses;
    (void)median_seconds([&] {
        auto result = con.query_rows(kSelect);
        auto start = Clock::now();
        if (result) (void)result->rows.values();
        parses.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        return result;
    });
    std::sort(parses.begin(), parses.end());
    double parse = parses[parses.size() / 2];
    double values = median_seconds([&] { return con.query_values(kSelect); });
    size_t json_bytes = 0;
    double text = median_seconds([&] {
        auto result = con.query_json(kSelect);
        json_bytes = result ? result->size() : 0;
        return result;
    });
    if (json_bytes == 0) return fail("query_json returned nothing");
    // query_json of each column alone, to show which writer costs what.
    std::vector<std::pair<const char*, double>> per_column;
    for (const char* column : {"id", "name", "score", "ts", "flag"}) {
        std::string sql = std::string("SELECT ") + column + " FROM bench";
        per_column.emplace_back(column, median_seconds([&] { return con.query_json(sql); }));
    }
    // The engine's Arrow collection alone: the part of query_rows before any JSON.
    double arrow = median_seconds([&] {
        auto* query = duckdb_cpp_start_streaming_query_cpp_api(handle, kSelect, nullptr);
        ArrowArray* array = nullptr;
        ArrowSchema* schema = nullptr;
        uint64_t rows = 0;
        while (query && duckdb_cpp_fetch_next_chunk_cpp_api(query, &array, &schema, &rows, nullptr) == 0) {
            array->release(array);
            schema->release(schema);
            duckdb_cpp_free_arrow_structs(array, schema);
        }
        if (schema && schema->release) schema->release(schema);
        duckdb_cpp_free_arrow_structs(nullptr, schema);
        return std::unique_ptr<CppStreamingQuery, decltype(&duckdb_cpp_close_streaming_query_cpp_api)>(
            query, duckdb_cpp_close_streaming_query_cpp_api);
    });
    // SELECT 42 in this thread, by stage: started (parsed, planned, run and collected as Arrow
    // arrays) and closed; then also fetched and written as JSON.
    double started = median_micros([&] {
        auto* query = duckdb_cpp_start_read_only_query_cpp_api(handle, "SELECT 42", nullptr, 0, nullptr);
        duckdb_cpp_close_streaming_query_cpp_api(query);
    });
    double in_thread = median_micros([&] { (void)con.query_read_only("SELECT 42"); });
    ffi_db.reset();  // closes the engine before the next one opens

    // The engine's own materialisation, with the same configuration.
    duckdb::DBConfig config;
    config.options.maximum_memory = duckdb::DBConfig::ParseMemoryLimit("2GB");
    config.options.maximum_threads = 2;
    duckdb::DuckDB db(nullptr, &config);
    duckdb::Connection engine(db);
    if (auto r = engine.Query(kCreate); r->HasError()) return fail(r->GetError());
    double native = median_seconds([&] {
        auto result = engine.Query(kSelect);
        rows_seen = result->HasError() ? 0 : result->RowCount();
        return result;
    });
    if (rows_seen != kRows) return fail("engine returned " + std::to_string(rows_seen) + " rows");

    std::printf("query_rows (1,000,000 rows x 5 columns): %.0f rows/s (%.1f ms)\n", kRows / ffi, ffi * 1e3);
    std::printf("engine materialisation (same result):    %.0f rows/s (%.1f ms)\n", kRows / native, native * 1e3);
    std::printf("ratio engine/query_rows:                 %.2fx\n", ffi / native);
    std::printf("of which the engine's Arrow collection:  %.1f ms\n", arrow * 1e3);
    std::printf("query_rows and parsing every value:      %.1f ms (+ %.1f ms)\n", (ffi + parse) * 1e3, parse * 1e3);
    std::printf("query_values (values from the arrays):   %.1f ms\n", values * 1e3);
    std::printf("query_json (the same rows as JSON text): %.0f rows/s (%.1f ms, %.1f MB)\n", kRows / text, text * 1e3,
                json_bytes / 1048576.0);
    std::printf("ratio engine/query_json:                 %.2fx\n", text / native);
    for (const auto& [column, seconds] : per_column)
        std::printf("  query_json of %-5s alone:              %.1f ms\n", column, seconds * 1e3);

    print_load_average("after");

    // Round trip of SELECT 42 through the worker's request channel.
    auto dir = std::filesystem::temp_directory_path() / ("qm-bridge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The worker's bootstrap looks for agent logs under HOME; keep it away from real ones.
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("QUILLMARSH_DATA_DIR", dir.c_str(), 1);
    std::optional<db::Worker> worker(db::start_worker((dir / "bench.duckdb").string()));
    (void)worker->bootstrap().done().wait_for(std::chrono::seconds(10));
    const db::DbSender& tx = worker->sender();
    constexpr int kTrips = 2000;
    std::vector<double> trips;
    trips.reserve(kTrips);
    for (int i = 0; i < kTrips + 100; i++) {
        auto start = Clock::now();
        auto r = db::query(tx, "SELECT 42");
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!r) return fail("round trip failed: " + r.error().message);
        if (i >= 100) trips.push_back(us);  // after warm-up
    }
    std::sort(trips.begin(), trips.end());
    std::printf("round trip SELECT 42 via worker channel: median %.1f us, p99 %.1f us\n", trips[kTrips / 2],
                trips[kTrips * 99 / 100]);
    std::printf("  SELECT 42 in the caller's thread:      median %.1f us\n", in_thread);
    std::printf("    of which parse, plan, run, collect:  median %.1f us\n", started);
    worker.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
