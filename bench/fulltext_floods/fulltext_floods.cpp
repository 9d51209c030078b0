// Queries whose cost could grow faster than what they read, timed against themselves at growing
// sizes: an OR of 256, 512 and 1,024 distinct words over one segment (each word in about one
// document in 1,024, so the postings read double with the words), and a phrase of 256, 512 and
// 1,000 times one word over a document of a million such words (the positions read stay the
// same). Time near linear in what is read keeps an OR's ratio near its postings' ratio and a
// phrase's near 1; a cost of words times postings would square them.
// Usage: fulltext_floods [documents, default 2000000]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/sql_timing.hpp"
#include "bench/common/timing.hpp"
#include "duckdb.hpp"

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::MedianMs;
using qm::bench::RunSql;

namespace {

std::string words(const char* stem, int n, bool numbered) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(stem) + (numbered ? std::to_string(i) : "");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const long docs = argc > 1 ? std::stol(argv[1]) : 2'000'000;
    const auto root = fs::temp_directory_path() / ("fulltext_floods-" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string many = (root / "many").string(), one = (root / "one").string(),
                      segment = (root / "segment").string(), repeated = (root / "repeated").string();
    std::printf("documents: %ld, %s\n", docs, qm::bench::LoadAverage().c_str());
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    const auto built = Clock::now();
    const bool ok =
        RunSql(con,
               "COPY (SELECT i AS id, concat_ws(' ', 'common', 'v' || (hash(i, 7) % 1024), 'w' || (hash(i, 8) % 50), "
               "'pad' || i) AS body FROM range(" +
                   std::to_string(docs) + ") t(i)) TO '" + many + "' (FORMAT tantivy, text_fields 'body')") &&
        RunSql(con, "COPY (SELECT 1) TO '" + segment + "' (FORMAT tantivy, merge_sources ['" + many + "'])") &&
        RunSql(con, "COPY (SELECT 1 AS id, repeat('x ', 1000000) AS body UNION ALL SELECT 2, 'x y x') TO '" + repeated +
                        "' (FORMAT tantivy, text_fields 'body')");
    if (!ok) return 1;
    std::printf("indexes built in %.1f s\n", qm::bench::SecondsSince(built));

    std::printf("OR of distinct words over one segment of %ld documents, p50:\n", docs);
    double or_base[2] = {0, 0};
    bool or_met = true, phrase_met = true;
    for (int n : {256, 512, 1024}) {
        const std::string q = words("v", n, true);
        const double top = MedianMs(con, "SELECT count(*) FROM tantivy_search('" + segment + "', '" + q + "', 10)", 7);
        const double all = MedianMs(con, "SELECT count(*) FROM tantivy_search('" + segment + "', '" + q + "')", 7);
        if (n == 256) or_base[0] = top, or_base[1] = all;
        or_met &= top / or_base[0] <= 1.5 * n / 256.0 && all / or_base[1] <= 1.5 * n / 256.0;
        std::printf(
            "  %4d words (about %ld postings): top-10 %8.1f ms (x%.2f), every match %8.1f ms (x%.2f); "
            "postings x%.2f\n",
            n, docs * n / 1024, top, top / or_base[0], all, all / or_base[1], n / 256.0);
    }
    std::printf("phrase of one repeated word over a document of a million of it, p50:\n");
    double phrase_base = 0;
    for (int n : {256, 512, 1000}) {
        const double t = MedianMs(
            con, "SELECT count(*) FROM tantivy_search('" + repeated + "', '\"" + words("x", n, false) + "\"', 10)", 7);
        if (n == 256) phrase_base = t;
        phrase_met &= t / phrase_base < 2;
        std::printf("  %4d words: %8.1f ms (x%.2f); words x%.2f, positions read x1.00\n", n, t, t / phrase_base,
                    n / 256.0);
    }
    const double common = MedianMs(
        con, "SELECT count(*) FROM tantivy_search('" + segment + "', '\"" + words("common", 1000, false) + "\"', 10)",
        7);
    std::printf("phrase of 1,000 times a word every document holds, top-10, p50: %.1f ms\n", common);
    std::printf("aims: an OR's ratio within 1.5 times its postings' ratio (%s), a phrase's below 2 (%s); %s\n",
                or_met ? "met" : "missed", phrase_met ? "met" : "missed", qm::bench::LoadAverage().c_str());
    fs::remove_all(root);
    return 0;
}
