// The engine's fixed cost of one statement, the floor under every bookkeeping statement of
// replicated apply: a kept plan run N times, a plan made and run N times, and a plain query,
// for `SELECT 1` and a one-row INSERT in one transaction, on a file database and in memory, each
// on a connection with the engine's own scheduling and on one that runs a task of every event on
// its own thread (as the apply connections do), side by side.
//   statement_cost DIR [--runs N] [--threads T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"

namespace {

using namespace duckdb;
using qm::bench::Clock;
using qm::bench::LoadAverage;

double Micros(Clock::time_point since, int runs) {
    return qm::bench::Ms(Clock::now() - since) * 1000 / runs;
}

void Check(QueryResult& result) {
    if (result.HasError()) {
        std::fprintf(stderr, "%s\n", result.GetError().c_str());
        std::exit(1);
    }
}

void Measure(const char* label, const std::string& path, int runs, const std::string& threads, bool caller_runs) {
    DuckDB db(path.empty() ? nullptr : path.c_str());
    Connection c(db);
    if (caller_runs) ClientConfig::GetConfig(*c.context).set_variables["caller_runs_one_task"] = Value::BOOLEAN(true);
    if (!threads.empty()) Check(*c.Query("SET threads = " + threads));
    Check(*c.Query("CREATE OR REPLACE TABLE t(id BIGINT, v VARCHAR)"));

    auto kept = c.Prepare("SELECT 1");
    auto start = Clock::now();
    for (int i = 0; i < runs; i++) Check(*kept->Execute());
    auto kept_us = Micros(start, runs);

    start = Clock::now();
    for (int i = 0; i < runs; i++) Check(*c.Prepare("SELECT 1")->Execute());
    auto fresh_us = Micros(start, runs);

    start = Clock::now();
    for (int i = 0; i < runs; i++) Check(*c.Query("SELECT 1"));
    auto query_us = Micros(start, runs);

    Check(*c.Query("BEGIN"));
    auto insert = c.Prepare("INSERT INTO t VALUES ($1, $2)");
    start = Clock::now();
    for (int i = 0; i < runs; i++) Check(*insert->Execute(Value::BIGINT(i), Value("row")));
    auto insert_kept_us = Micros(start, runs);
    start = Clock::now();
    for (int i = 0; i < runs; i++) {
        Check(*c.Prepare("INSERT INTO t VALUES ($1, $2)")->Execute(Value::BIGINT(i), Value("row")));
    }
    auto insert_fresh_us = Micros(start, runs);
    Check(*c.Query("COMMIT"));

    std::printf(
        "%s threads=%s caller_runs_one_task=%s select1_kept_us=%.1f select1_prepare_each_us=%.1f "
        "select1_query_us=%.1f insert_kept_us=%.1f insert_prepare_each_us=%.1f %s\n",
        label, threads.empty() ? "default" : threads.c_str(), caller_runs ? "on" : "off", kept_us, fresh_us, query_us,
        insert_kept_us, insert_fresh_us, LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: statement_cost DIR [--runs N] [--threads T]\n");
        return 2;
    }
    std::string dir = argv[1];
    int runs = 2000;
    std::string threads;
    for (int i = 2; i + 1 < argc; i++) {
        if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--threads") threads = argv[i + 1];
    }
    std::filesystem::create_directories(dir);
    auto path = dir + "/statement_cost.db";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".wal");
    for (bool caller_runs : {false, true}) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".wal");
        Measure("file", path, runs, threads, caller_runs);
        Measure("memory", "", runs, threads, caller_runs);
    }
    return 0;
}
