// Scans through an attached full-text database's table against read_tantivy on the same index,
// INSERT ... SELECT into an attached index against COPY of the same rows, and INSERT into an
// attached "s3://" bundle (s3_insert.hpp).
// Usage: fulltext_catalog [documents, default 1000000] [documents of the S3 bundle, default 500000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/timing.hpp"
#include "bench/fulltext_catalog/s3_insert.hpp"
#include "bench/fulltext_ingest/corpus.hpp"
#include "bench/fulltext_ingest/docs_table.hpp"
#include "duckdb.hpp"

using namespace fulltext_bench;
namespace fs = std::filesystem;

namespace {

using qm::bench::Clock;

// Documents of the corpus that make a bundle of about 64 MiB.
constexpr std::size_t kBundleDocs = 500'000;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool run(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r->GetError().c_str());
    return !r->HasError();
}

struct Timing {
    double total = 0, prepare = 0, execute = 0;  // medians, ms
    double paired = 0;  // the median of the ratios of runs taken back to back (first query's only)
};

// The medians of 31 runs of each query after one warm-up of each: the whole query, and apart
// its preparing (parse, bind, plan) and the execution of the prepared statement. The runs
// alternate, each round in the other order, so that a busy machine slows both alike.
std::pair<Timing, Timing> median_ms(duckdb::Connection& con, const std::string& a, const std::string& b) {
    constexpr int kRuns = 31;
    std::vector<double> samples[2][3];
    const std::string* sql[2] = {&a, &b};
    auto once = [&](int which) {
        auto t0 = Clock::now();
        run(con, *sql[which]);
        samples[which][0].push_back(ms_since(t0));
        t0 = Clock::now();
        auto prepared = con.Prepare(*sql[which]);
        samples[which][1].push_back(ms_since(t0));
        t0 = Clock::now();
        auto r = prepared->Execute();
        samples[which][2].push_back(ms_since(t0));
        if (r->HasError()) std::fprintf(stderr, "%s: %s\n", sql[which]->c_str(), r->GetError().c_str());
    };
    run(con, a);
    run(con, b);
    for (int i = 0; i < kRuns; ++i) {
        once(i % 2);
        once(1 - i % 2);
    }
    Timing t[2];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < samples[0][0].size(); ++i) ratios.push_back(samples[0][0][i] / samples[1][0][i]);
    t[0].paired = qm::bench::Median(ratios);
    for (int w = 0; w < 2; ++w) {
        t[w].total = qm::bench::Median(samples[w][0]);
        t[w].prepare = qm::bench::Median(samples[w][1]);
        t[w].execute = qm::bench::Median(samples[w][2]);
    }
    return {t[0], t[1]};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    std::size_t bundle_docs = argc > 2 ? std::stoul(argv[2]) : kBundleDocs;
    // First, while this process has no threads to fork with.
    bool met = fulltext_catalog_bench::s3_insert_bench(bundle_docs);
    auto root = fs::temp_directory_path() / ("fulltext_catalog-" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string index = (root / "i").string();
    std::printf("documents: %zu\n", n);
    auto corpus = make_corpus(n);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    fill_docs_table(con, corpus, n);
    bool ok = run(con, "COPY docs TO '" + index + "' (FORMAT tantivy, text_fields 'body')") &&
              run(con, "ATTACH '" + index + "' AS ft (TYPE tantivy)");
    if (!ok) return 1;

    const std::string read = "read_tantivy('" + index + "')";
    auto lo = n / 2, hi = n / 2 + n / 100 - 1;
    const std::pair<const char*, std::string> scans[] = {
        {"count(*)", "SELECT count(*) FROM %s"},
        {"1% range",
         "SELECT count(body) FROM %s WHERE id BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi)},
        {"sum(id)", "SELECT sum(id) FROM %s"},
    };
    for (auto& [what, sql] : scans) {
        auto [table, direct] =
            median_ms(con, duckdb::StringUtil::Format(sql, "ft.main.main"), duckdb::StringUtil::Format(sql, read));
        // Runs taken back to back are slowed alike by the machine's other work: their ratios vary
        // less than the medians do.
        auto ratio = table.paired;
        met &= ratio <= 1.1;
        std::printf("%-9s table %8.2f ms  read_tantivy %8.2f ms  ratio %.2f, of paired runs %.2f (aim <= 1.1)\n", what,
                    table.total, direct.total, table.total / direct.total, ratio);
        std::printf("          prepare %.2f / %.2f ms, execute %.2f / %.2f ms\n", table.prepare, direct.prepare,
                    table.execute, direct.execute);
    }

    // COPY into a fresh index, then INSERT of the same rows into an attached one-row index.
    const std::string copied = (root / "copied").string(), target = (root / "target").string();
    auto t0 = Clock::now();
    if (!run(con, "COPY docs TO '" + copied + "' (FORMAT tantivy, text_fields 'body')")) return 1;
    double copy_ms = ms_since(t0);
    if (!run(con, "COPY (FROM docs LIMIT 1) TO '" + target + "' (FORMAT tantivy, text_fields 'body')") ||
        !run(con, "ATTACH '" + target + "' AS tgt (TYPE tantivy)"))
        return 1;
    t0 = Clock::now();
    if (!run(con, "INSERT INTO tgt.main.main SELECT * FROM docs")) return 1;
    double insert_ms = ms_since(t0);
    double copy_rate = n / copy_ms * 1000, insert_rate = n / insert_ms * 1000;
    met &= insert_rate >= 0.9 * copy_rate;
    std::printf("INSERT ... SELECT %.0f rows/s  COPY %.0f rows/s  ratio %.2f (aim >= 0.9)\n", insert_rate, copy_rate,
                insert_rate / copy_rate);
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("aims %s\n", met ? "met" : "missed");
    return met ? 0 : 1;
}
