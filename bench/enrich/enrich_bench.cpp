// Time of the enrichment pass over a generated corpus of about a million conversation rows
// (QM_BENCH_ROWS), on a database file with 8 engine threads: the first pass after a large
// ingestion, and a second one with nothing new. Step timings are logged to standard error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "bench/enrich/corpus.hpp"
#include "common/logging.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"

namespace {

using bench_corpus::corpus_sql;

// Unset or empty gives 1,000,000. Text that does not start with a number becomes 0 through atoll,
// and range(0) then yields an empty corpus.
long long corpus_rows() {
    const char* v = std::getenv("QM_BENCH_ROWS");
    return v && *v ? std::atoll(v) : 1'000'000;
}

class BenchDb {
   public:
    // The order matters: the schema must exist before the corpus script, which creates no table
    // but its temporary one. A failed step throws, so no pass is timed on a half-filled database.
    BenchDb() {
        path_ = (std::filesystem::temp_directory_path() / fmt::format("enrich_bench_{}.duckdb", ::getpid())).string();
        // A file left under the same process id would be opened with its old rows and the corpus
        // added to them.
        std::filesystem::remove(path_);
        auto db = duckdb_ffi::Database::open(path_);
        if (!db) throw std::runtime_error("cannot create " + path_ + ": " + db.error().message);
        db_.emplace(std::move(*db));
        exec("SET TimeZone = 'UTC'");
        exec("SET threads = 8");
        if (auto r = ingest::schema::ensure_schema(conn()); !r) throw std::runtime_error(r.error().message);
        exec(corpus_sql(corpus_rows()));
    }
    ~BenchDb() {
        // The database is closed first, so that its files are no longer in use when they are
        // deleted.
        db_.reset();
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".wal");
    }
    void exec(const std::string& sql) {
        if (auto r = conn().execute(sql); !r) throw std::runtime_error(r.error().message);
    }
    duckdb_ffi::Connection& conn() { return db_->conn(); }

   private:
    std::string path_;
    std::optional<duckdb_ffi::Database> db_;
};

void BM_Enrichment(benchmark::State& state) {
    const bool second_pass = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Built anew in each iteration while the clock is stopped, since a pass leaves its results
        // behind and the next would find less to do.
        BenchDb db;
        if (second_pass) (void)ingest::orchestrator::run_enrichment(db.conn());
        state.ResumeTiming();
        (void)ingest::orchestrator::run_enrichment(db.conn());
        state.PauseTiming();
        auto rows = db.conn().query_rows("SELECT count(*) FROM claude_conversations");
        if (rows && !rows->rows.empty()) state.counters["conversation_rows"] = rows->rows[0][0].get<double>();
        state.ResumeTiming();
    }
}

// Each iteration builds a whole corpus, so their number is fixed at one. Real time is reported
// because the main thread's CPU time would miss the work of the engine's other threads.
BENCHMARK(BM_Enrichment)
    ->ArgName("second_pass")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop::db=info", qm::log::Stream::stderr_stream, ""});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
