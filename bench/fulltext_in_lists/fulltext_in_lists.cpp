// `WHERE id IN (...)` of 25 to 10,000 ids over the fast number column of an index of 2M
// documents, on one segment and on 16, with the ids ascending in document order and shuffled.
// Each list is timed against the same statement over the engine's own table of the same rows in
// the same order (the baseline, run alongside), read on one thread beside the index of one
// segment, whose segment one thread reads: one pass over the column keeps the index within a
// small factor of it however many the ids, where a pass per id would multiply the time by them.
// Usage: fulltext_in_lists [documents, default 2000000]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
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

// The statement's first row as text, empty on an error.
std::string first_row(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.substr(0, 120).c_str(), r->GetError().c_str());
        return {};
    }
    std::string out;
    for (duckdb::idx_t c = 0; c < r->ColumnCount(); ++c) out += (c ? "|" : "") + r->GetValue(c, 0).ToString();
    return out;
}

std::size_t segments_of(const std::string& index) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(index)) n += e.path().extension() == ".fast";
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const long docs = argc > 1 ? std::stol(argv[1]) : 2'000'000;
    const auto root = fs::temp_directory_path() / ("fulltext_in_lists-" + std::to_string(getpid()));
    fs::create_directories(root);
    std::printf("documents: %ld, %s\n", docs, qm::bench::LoadAverage().c_str());
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    duckdb::DBConfig single;
    single.options.maximum_threads = 1;
    duckdb::DuckDB db1(nullptr, &single);
    duckdb::Connection con1(db1);
    // Shuffled: a multiplier near the count times the golden ratio and prime to it makes the ids
    // a permutation that spreads every run of documents over all the values.
    long mul = static_cast<long>(static_cast<double>(docs) * 0.6180339887) | 1;
    while (std::gcd(mul, docs) != 1) mul += 2;
    const std::string n = std::to_string(docs);
    const std::string orders[] = {"i", "(i * " + std::to_string(mul) + ") % " + n};
    const char* order_names[] = {"ascending", "shuffled"};
    const auto built = Clock::now();
    std::vector<std::string> indexes;
    for (int o = 0; o < 2; ++o) {
        const auto many = (root / (std::string(order_names[o]) + "-many")).string(),
                   one = (root / (std::string(order_names[o]) + "-one")).string();
        auto rows = [&](long from, long to) {
            return "SELECT " + orders[o] + " AS id, 'w' || (i % 1000) AS body FROM range(" + std::to_string(from) +
                   ", " + std::to_string(to) + ") t(i)";
        };
        for (auto* c : {&con, &con1})
            if (!RunSql(*c, "CREATE TABLE " + std::string(order_names[o]) + " AS " + rows(0, docs))) return 1;
        // Sixteen statements of a sixteenth of the rows each: an index of sixteen segments.
        for (long part = 0; part < 16; ++part)
            if (!RunSql(con, "COPY (" + rows(docs * part / 16, docs * (part + 1) / 16) + ") TO '" + many +
                                 "' (FORMAT tantivy, text_fields 'body')"))
                return 1;
        if (!RunSql(con, "COPY (SELECT 1) TO '" + one + "' (FORMAT tantivy, merge_sources ['" + many + "'])")) return 1;
        indexes.push_back(one);
        indexes.push_back(many);
    }
    std::printf("indexes built in %.1f s\n", qm::bench::SecondsSince(built));

    std::mt19937_64 rng(7);
    std::vector<long> all(static_cast<std::size_t>(docs));
    std::iota(all.begin(), all.end(), 0L);
    std::vector<std::string> lists;
    const int sizes[] = {25, 200, 1000, 10000};
    for (int k : sizes) {
        std::shuffle(all.begin(), all.end(), rng);
        std::string list;
        for (int i = 0; i < k; ++i) list += (i ? "," : "") + std::to_string(all[static_cast<std::size_t>(i)]);
        lists.push_back(list);
    }
    bool same = true;
    double worst = 0;
    std::printf("count(*), sum(id) WHERE id IN (k ids), p50; baseline: the engine's own table of the same rows\n");
    for (std::size_t x = 0; x < indexes.size(); ++x) {
        const char* order = order_names[x / 2];
        const auto segments = segments_of(indexes[x]);
        auto& engine = segments == 1 ? con1 : con;
        std::printf("  %s ids, %zu segment(s), baseline on %s:\n", order, segments,
                    segments == 1 ? "one thread" : "every thread");
        double first = 0;
        for (std::size_t l = 0; l < lists.size(); ++l) {
            const std::string where = " WHERE id IN (" + lists[l] + ")";
            const std::string ours = "SELECT count(*), sum(id) FROM read_tantivy('" + indexes[x] + "')" + where,
                              theirs = "SELECT count(*), sum(id) FROM " + std::string(order) + where;
            const auto got = first_row(con, ours);
            same &= !got.empty() && got == first_row(engine, theirs);
            const double t = MedianMs(con, ours, 5), base = MedianMs(engine, theirs, 5);
            if (l == 0) first = t;
            worst = std::max(worst, t / base);
            std::printf(
                "    %5d ids: %8.1f ms, baseline %8.1f ms (ratio %.2f); x%.1f the time of 25 ids for x%.0f the ids\n",
                sizes[l], t, base, t / base, t / first, sizes[l] / 25.0);
        }
    }
    // A pass over the column per id would put 1,000 ids near a thousand times the baseline.
    const bool near = worst <= 2;
    std::printf(
        "aims: the rows of the engine's table (%s); every list within 2 times the baseline (%s, at most %.2f); %s\n",
        same ? "met" : "missed", near ? "met" : "missed", worst, qm::bench::LoadAverage().c_str());
    fs::remove_all(root);
    return same && near ? 0 : 1;
}
