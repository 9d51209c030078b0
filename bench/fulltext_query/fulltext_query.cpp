// Ranked search, range counting and stored reads of the full-text core against Lucene++ 3.0.8 on
// the same generated documents, and the SQL scans over fast and stored columns.
// Usage: fulltext_query [documents, default 1000000] [work directory]
//        fulltext_query --glob <work directory>   (the glob case alone, over a kept work directory)
// With a work directory the indexes are kept there, and those found there are read again
// instead of being built, for repeated runs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bench/fulltext_ingest/corpus.hpp"
#include "bench/fulltext_ingest/docs_table.hpp"
#include "bench/fulltext_ingest/lucene_peer.hpp"
#include "bench/fulltext_query/lucene_query.hpp"
#include "duckdb.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/multi_index/resolve.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/reader/doc_values.hpp"
#include "tantivy-client/src/reader/searcher.hpp"

using namespace fulltext_bench;
namespace fs = std::filesystem;
namespace tq = tantivy_client::query;

namespace {

using Clock = std::chrono::steady_clock;
double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The one-minute load average, printed beside the figures.
double load_average() {
    double load[3] = {0, 0, 0};
    return getloadavg(load, 3) > 0 ? load[0] : -1;
}

// What `uptime` prints: the machine's load, for the figures to be judged by.
std::string uptime_line() {
    std::string out;
    if (FILE* p = popen("uptime", "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "load average " + std::to_string(load_average()) : out;
}

// A figure of the run: a ratio to Lucene++ (of time, or of peak memory) or a rate, with its aim.
struct Figure {
    std::string name;
    double value;
    double aim;        // NAN: none
    bool at_least;     // the aim is a floor, not a ceiling
    bool lucene_time;  // a ratio to Lucene++'s time, which is also to be at most 1.0
};

// Prints the figures with their aims and the run's verdict: met when every aim is, and every
// ratio to Lucene++'s time is at most 1.0.
void print_verdict(const std::vector<Figure>& figures) {
    std::vector<std::string> missed;
    for (const auto& f : figures) {
        std::string aim;
        bool met = true;
        if (!std::isnan(f.aim)) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "aim %s %g", f.at_least ? ">=" : "<=", f.aim);
            aim = buf;
            met = f.at_least ? f.value >= f.aim : f.value <= f.aim;
        }
        if (f.lucene_time) {
            aim += aim.empty() ? "time <= 1.0 of Lucene++'s" : ", time <= 1.0 of Lucene++'s";
            met = met && f.value <= 1.0;
        }
        if (!met) missed.push_back(f.name);
        std::printf("  %-34s %8.2f  %-36s %s\n", f.name.c_str(), f.value, aim.c_str(), met ? "met" : "MISSED");
    }
    if (missed.empty()) {
        std::printf("verdict: every aim met\n");
        return;
    }
    std::string list;
    for (const auto& m : missed) list += (list.empty() ? "" : "; ") + m;
    std::printf("verdict: %zu aim%s missed: %s\n", missed.size(), missed.size() == 1 ? "" : "s", list.c_str());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A body's space-separated words.
std::vector<std::string> split_words(const std::string& b) {
    std::vector<std::string> ws;
    std::size_t at = 0;
    while (at <= b.size()) {
        auto sp = b.find(' ', at);
        if (sp == std::string::npos) sp = b.size();
        ws.push_back(b.substr(at, sp - at));
        at = sp + 1;
    }
    return ws;
}

// Two-word queries drawn from the documents' own words.
std::vector<std::pair<std::string, std::string>> make_queries(const Corpus& c, std::size_t n) {
    std::mt19937_64 rng(7);
    std::vector<std::pair<std::string, std::string>> out;
    auto word = [&] {
        const auto& b = c.bodies[rng() % c.bodies.size()];
        auto ws = split_words(b);
        return ws[rng() % ws.size()];
    };
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(word(), word());
    return out;
}

// Two-word phrases that occur in the documents: adjacent words of a random document, with
// `common` both among the 200 most frequent words.
std::vector<std::pair<std::string, std::string>> make_phrases(const Corpus& c, std::size_t n, bool common) {
    std::mt19937_64 rng(11);
    std::unordered_set<std::string> top;
    if (common) {
        std::unordered_map<std::string, std::size_t> count;
        for (std::size_t d = 0; d < c.bodies.size(); d += 10) {
            for (auto& w : split_words(c.bodies[d])) ++count[w];
        }
        std::vector<std::pair<std::size_t, std::string>> by;
        for (auto& [w, k] : count) by.emplace_back(k, w);
        std::sort(by.rbegin(), by.rend());
        for (std::size_t i = 0; i < by.size() && i < 200; ++i) top.insert(by[i].second);
    }
    std::vector<std::pair<std::string, std::string>> out;
    while (out.size() < n) {
        const auto& b = c.bodies[rng() % c.bodies.size()];
        auto ws = split_words(b);
        if (ws.size() < 2) continue;
        auto i = rng() % (ws.size() - 1);
        if (common && (!top.count(ws[i]) || !top.count(ws[i + 1]))) continue;
        out.emplace_back(ws[i], ws[i + 1]);
    }
    return out;
}

// The peak resident size of this process alone in kB, for the parent to read.
void print_peak_rss() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmHWM:", 6) == 0) std::fputs(line + 6, stdout);
    if (status) std::fclose(status);
}

// A fresh process's open of an index and one term's top 10 with their stored bodies: what a
// command-line search or a new MCP process pays. Run as "<self> --cold ours|lucene <index> <word>".
int cold_query(const std::string& kind, const std::string& index, const std::string& word) {
    std::size_t got = 0;
    if (kind == "lucene") {
        got = LuceneQueries(index).top10(word, word);
    } else {
        auto s = tantivy_client::reader::Searcher::open(index, nullptr);
        if (!s) return 1;
        auto body = *(*s)->schema().find("body");
        tantivy_client::reader::DocValueReader stored((*s)->schema(), {body});
        std::vector<tantivy_client::fts::JsonValue> row;
        auto q = tq::parse_query(word, (*s)->schema());
        auto top = tq::top_k(**q, **s, 10);
        if (!top) return 1;
        for (const auto& d : *top) {
            if (!stored.read(*(*s)->segments()[d.segment], d.doc, row)) return 1;
            got += std::get<std::string>(row[0].v).size();
        }
    }
    print_peak_rss();
    return got > 0 ? 0 : 1;
}

// A copy of an index whose segment files carry one checksum for the whole file, as they were
// written before: opening it reads every file whole, as every open did before, for figures of
// the two ways in one run.
void copy_with_whole_checksums(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        const auto name = e.path().filename().string();
        if (tantivy_client::fts::is_segment_file_name(name) && bytes.size() >= 28 &&
            bytes.compare(bytes.size() - 8, 8, "qmftsxh2") == 0) {
            bytes.resize(tantivy_client::fts::get_u64_le(reinterpret_cast<const std::uint8_t*>(bytes.data()) +
                                                         bytes.size() - 28));
            tantivy_client::Bytes footer;
            tantivy_client::fts::put_u64_le(footer, XXH64(bytes.data(), bytes.size(), 0));
            bytes.append(footer.begin(), footer.end());
            bytes += "qmftsxh1";
        } else if (name == tantivy_client::fts::kMetaFile) {
            // The meta file of such an index does not say that its segments' files are chunked.
            auto meta = tantivy_client::fts::parse_meta(bytes);
            if (meta) {
                for (auto& seg : meta->segments) seg.chunk_checksums = false;
                bytes = tantivy_client::fts::meta_text(*meta);
            }
        }
        std::ofstream(to / name, std::ios::binary) << bytes;
    }
}

struct ChildRun {
    double wall_ms = 0, rss_mb = 0;
};

// The median wall time and peak resident size of three processes of "<self> <args>", each
// printing its peak resident size in kB.
ChildRun run_child(const char* self, const std::vector<std::string>& args) {
    std::vector<double> walls, rss;
    for (int i = 0; i < 3; ++i) {
        int out[2];
        if (pipe(out) != 0) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<const char*> argv = {self};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        auto t = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, self, &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) break;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        walls.push_back(us_since(t) / 1000);
        char text[64] = {};
        const auto got = read(out[0], text, sizeof text - 1);
        close(out[0]);
        rss.push_back(got > 0 ? std::atof(text) / 1024 : 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "%s %s run failed\n", args[0].c_str(), args[1].c_str());
    }
    return {median(walls), median(rss)};
}

ChildRun run_cold(const char* self, const std::string& kind, const std::string& index, const std::string& word) {
    return run_child(self, {"--cold", kind, index, word});
}

// A process that opens an index and asks it every query of `words` (a word pair a line) as a
// one-term, an OR, an AND and a phrase top-10 with the stored bodies: its peak resident size is
// what a long-lived searcher holds. Run as "<self> --warm ours|lucene <index> <words file>".
int warm_queries(const std::string& kind, const std::string& index, const std::string& words_file) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::ifstream in(words_file);
    for (std::string a, b; in >> a >> b;) pairs.emplace_back(a, b);
    std::size_t got = 0;
    if (kind == "lucene") {
        LuceneQueries peer(index);
        for (const auto& [a, b] : pairs)
            got += peer.term_top10(a) + peer.top10(a, b) + peer.and_top10(a, b) + peer.phrase_top10(a, b);
    } else {
        auto s = tantivy_client::reader::Searcher::open(index, nullptr);
        if (!s) return 1;
        auto body = *(*s)->schema().find("body");
        tantivy_client::reader::DocValueReader stored((*s)->schema(), {body});
        std::vector<tantivy_client::fts::JsonValue> row;
        for (const auto& [a, b] : pairs)
            for (const auto& text : {a, a + " " + b, a + " AND " + b, "body:\"" + a + " " + b + "\""}) {
                auto q = tq::parse_query(text, (*s)->schema());
                if (!q) return 1;
                auto top = tq::top_k(**q, **s, 10);
                if (!top) return 1;
                for (const auto& d : *top)
                    if (stored.read(*(*s)->segments()[d.segment], d.doc, row))
                        got += std::get<std::string>(row[0].v).size();
            }
    }
    print_peak_rss();
    return got > 0 ? 0 : 1;
}

// A glob over the 64 indexes in `glob_dir`, opened and read to the first batch, against the
// slowest single one, and its stages; gives a checksum, and the ratio in `ratio`.
std::size_t glob_case(duckdb::Connection& con, const fs::path& glob_dir, double& ratio) {
    std::size_t checksum = 0;
    auto timed_sql = [&](const std::string& sql) {
        auto t = Clock::now();
        auto res = con.Query(sql);
        if (res->HasError()) std::fprintf(stderr, "%s\n", res->GetError().c_str());
        return us_since(t);
    };
    auto first_batch = [&](const std::string& location) {
        con.Query("SELECT tantivy_cache_clear()");
        return timed_sql("SELECT * FROM read_tantivy('" + location + "') LIMIT 1");
    };
    // The slowest index is the one of highest median over three opens, so that one stalled run
    // among the 64 does not stand for it.
    double slowest = 0;
    for (const auto& e : fs::directory_iterator(glob_dir)) {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) runs.push_back(first_batch(e.path().string()));
        slowest = std::max(slowest, median(runs));
    }
    std::vector<double> glob_us, warm_us;
    const auto pattern = (glob_dir / "i*").string();
    for (int i = 0; i < 7; ++i) glob_us.push_back(first_batch(pattern));
    for (int i = 0; i < 7; ++i) warm_us.push_back(timed_sql("SELECT * FROM read_tantivy('" + pattern + "') LIMIT 1"));
    std::printf(
        "glob over 64 indexes to the first batch, p50: %.2f ms, slowest single %.2f ms (ratio %.2f, aim <= 1.5)\n",
        median(glob_us) / 1000, slowest / 1000, median(glob_us) / slowest);
    ratio = median(glob_us) / slowest;
    // Its stages: listing the matches, opening them as far as their metadata (as the statement's
    // bind does; the scan reads the segments of the indexes it reaches), opening them whole in
    // parallel and one after another, each from a cleared open-index cache, and the same
    // statement with every index already open.
    {
        std::vector<double> list_us, meta_us, parallel_us, serial_us;
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            auto paths = tantivy_client::multi_index::resolve_index_paths(pattern);
            list_us.push_back(us_since(t));
            tantivy_cache_clear();
            t = Clock::now();
            checksum += tantivy_client::reader::IndexSet::open(pattern, nullptr).has_value();
            meta_us.push_back(us_since(t));
            tantivy_cache_clear();
            t = Clock::now();
            checksum += tantivy_client::reader::Searcher::open_locations(*paths, nullptr).has_value();
            parallel_us.push_back(us_since(t));
            tantivy_cache_clear();
            t = Clock::now();
            for (const auto& p : *paths)
                checksum += tantivy_client::reader::Searcher::open_locations({p}, nullptr).has_value();
            serial_us.push_back(us_since(t));
        }
        std::printf(
            "  stages, p50: listing %.2f ms, opening to the metadata %.2f ms (with the listing), opening whole in "
            "parallel %.2f ms, one after another %.2f ms, the statement with the indexes open %.2f ms\n",
            median(list_us) / 1000, median(meta_us) / 1000, median(parallel_us) / 1000, median(serial_us) / 1000,
            median(warm_us) / 1000);
    }

    return checksum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--cold") return cold_query(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::string(argv[1]) == "--warm") return warm_queries(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::string(argv[1]) == "--glob") {
        // The glob case alone, over the folder of a kept work directory.
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        std::printf("uptime: %s\n", uptime_line().c_str());
        double ratio = 0;
        const auto sum = glob_case(con, fs::path(argv[2]) / "glob", ratio);
        std::printf("uptime at the end: %s (checksum %zu)\n", uptime_line().c_str(), sum);
        return 0;
    }
    std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const bool keep = argc > 2;
    auto root = keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("fulltext_query-" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string ours = (root / "ours").string(), lucene = (root / "lucene").string(),
                      whole = (root / "ours-whole").string();
    std::printf("documents: %zu\nuptime: %s\n", n, uptime_line().c_str());
    // Every figure with an aim or a ratio to Lucene++, gathered for the verdict at the end.
    std::vector<Figure> figures;
    auto corpus = make_corpus(n);

    // Our index, written through the engine.
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    if (!keep || !fs::exists(ours)) {
        fill_docs_table(con, corpus, n);
        auto r = con.Query("COPY docs TO '" + ours + "' (FORMAT tantivy, text_fields 'body', arena_bytes 200000000)");
        if (r->HasError()) {
            std::fprintf(stderr, "%s\n", r->GetError().c_str());
            return 1;
        }
        con.Query("DROP TABLE docs");
    }
    auto t0 = Clock::now();
    if (!keep || !fs::exists(lucene)) {
        auto docs = lucene_docs(corpus);
        lucene_index(corpus, docs, lucene, 0, n);
        std::printf("Lucene++ index built in %.1f s\n", us_since(t0) / 1e6);
    }

    {
        // A word of middling frequency: the first of the two-word queries.
        const auto word = make_queries(corpus, 1)[0].first;
        auto o = run_cold("/proc/self/exe", "ours", ours, word);
        auto l = run_cold("/proc/self/exe", "lucene", lucene, word);
        copy_with_whole_checksums(ours, whole);
        auto w = run_cold("/proc/self/exe", "ours", whole, word);
        std::printf(
            "cold process, open + one term top-10 with stored fetch, p50 of 3: ours %.1f ms %.1f MB peak RSS, Lucene++ "
            "%.1f ms %.1f MB (wall ratio %.2f, aim <= 2; RSS ratio %.2f, aim <= 3); reading every file whole at open "
            "as before: %.1f ms %.1f MB\n",
            o.wall_ms, o.rss_mb, l.wall_ms, l.rss_mb, o.wall_ms / l.wall_ms, o.rss_mb / l.rss_mb, w.wall_ms, w.rss_mb);
        figures.push_back({"cold open + top-10, wall", o.wall_ms / l.wall_ms, 2, false, true});
        figures.push_back({"cold open + top-10, peak RSS", o.rss_mb / l.rss_mb, 3, false, false});
    }
    auto whole_searcher = tantivy_client::reader::Searcher::open(whole, nullptr);
    if (!whole_searcher) {
        std::fprintf(stderr, "%s\n", whole_searcher.error().to_string().c_str());
        return 1;
    }

    auto searcher = tantivy_client::reader::Searcher::open(ours, nullptr);
    if (!searcher) {
        std::fprintf(stderr, "%s\n", searcher.error().to_string().c_str());
        return 1;
    }
    const auto& s = **searcher;
    LuceneQueries peer(lucene);

    // 1. BM25 top-10 of two-word OR queries with the stored documents fetched.
    auto queries = make_queries(corpus, 1000);
    auto body = *s.schema().find("body");
    tantivy_client::reader::DocValueReader stored(s.schema(), {body});
    // Ours twice: reading a term's postings the first time, and again once read.
    std::vector<double> ours_us, luc_us, whole_us, again_us;
    std::size_t checksum = 0;
    std::vector<tantivy_client::fts::JsonValue> row;
    // A query's top 10 through the core with the stored bodies read: their bytes.
    auto top10_bodies = [&](const tantivy_client::reader::Searcher& searcher, const std::string& text) {
        std::size_t bytes = 0;
        auto q = tq::parse_query(text, searcher.schema());
        auto top = tq::top_k(**q, searcher, 10);
        for (const auto& d : *top) {
            (void)stored.read(*searcher.segments()[d.segment], d.doc, row);
            bytes += std::get<std::string>(row[0].v).size();
        }
        return bytes;
    };
    for (const auto& [a, b] : queries) {
        auto t = Clock::now();
        checksum += top10_bodies(s, a + " " + b);
        ours_us.push_back(us_since(t));
        t = Clock::now();
        checksum += top10_bodies(s, a + " " + b);
        again_us.push_back(us_since(t));
        t = Clock::now();
        checksum += peer.top10(a, b);
        luc_us.push_back(us_since(t));
        t = Clock::now();
        checksum += top10_bodies(**whole_searcher, a + " " + b);
        whole_us.push_back(us_since(t));
    }
    double q_ours = median(ours_us), q_luc = median(luc_us);
    std::printf(
        "top-10 two-word OR with stored fetch, p50: ours %.0f us, Lucene++ %.0f us (ratio %.2f, aim <= 0.5); ours "
        "asked "
        "again %.0f us; files read whole at open as before: %.0f us\n",
        q_ours, q_luc, q_ours / q_luc, median(again_us), median(whole_us));
    figures.push_back({"two-word OR top-10", q_ours / q_luc, 0.5, false, true});

    // One-term top-10 with the stored bodies, each asked once before it is timed: everything it
    // reads is warm on both sides.
    {
        std::vector<double> t_ours, t_luc;
        for (const auto& [a, b] : queries) {
            auto q = tq::parse_query(a, s.schema());
            checksum += tq::top_k(**q, s, 10)->size() + peer.term_top10(a);
            auto t = Clock::now();
            checksum += top10_bodies(s, a);
            t_ours.push_back(us_since(t));
            t = Clock::now();
            checksum += peer.term_top10(a);
            t_luc.push_back(us_since(t));
        }
        const double w_ours = median(t_ours), w_luc = median(t_luc);
        std::printf("one-term top-10 with stored fetch, warm, p50: ours %.0f us, Lucene++ %.0f us (ratio %.2f)\n",
                    w_ours, w_luc, w_ours / w_luc);
        figures.push_back({"one-term top-10, warm", w_ours / w_luc, NAN, false, true});
    }
    // The peak resident size of a process asking the same queries of each kind.
    {
        const auto words = (root / "warm-words.txt").string();
        {
            std::ofstream out(words);
            for (std::size_t i = 0; i < 300; ++i) out << queries[i].first << ' ' << queries[i].second << '\n';
        }
        auto o = run_child("/proc/self/exe", {"--warm", "ours", ours, words});
        auto l = run_child("/proc/self/exe", {"--warm", "lucene", lucene, words});
        std::printf(
            "a process asking 300 queries of each kind, p50 of 3: ours %.1f MB peak RSS in %.0f ms, Lucene++ %.1f MB "
            "in %.0f ms (RSS ratio %.2f, aim <= 1.5)\n",
            o.rss_mb, o.wall_ms, l.rss_mb, l.wall_ms, o.rss_mb / l.rss_mb);
        figures.push_back({"warm queries process, peak RSS", o.rss_mb / l.rss_mb, 1.5, false, false});
    }

    // Phrase top-10, of any words and of common ones.
    for (bool common : {false, true}) {
        std::vector<double> p_ours, p_luc, p_whole, p_again;
        for (const auto& [a, b] : make_phrases(corpus, 1000, common)) {
            auto t = Clock::now();
            auto q = tq::parse_query("body:\"" + a + " " + b + "\"", s.schema());
            checksum += tq::top_k(**q, s, 10)->size();
            p_ours.push_back(us_since(t));
            t = Clock::now();
            checksum += tq::top_k(**q, s, 10)->size();
            p_again.push_back(us_since(t));
            t = Clock::now();
            auto wq = tq::parse_query("body:\"" + a + " " + b + "\"", (*whole_searcher)->schema());
            checksum += tq::top_k(**wq, **whole_searcher, 10)->size();
            p_whole.push_back(us_since(t));
            t = Clock::now();
            checksum += peer.phrase_top10(a, b);
            p_luc.push_back(us_since(t));
        }
        double ph_ours = median(p_ours), ph_luc = median(p_luc);
        std::printf(
            "phrase top-10%s, p50: ours %.0f us, Lucene++ %.0f us (ratio %.2f, aim <= 1.5); ours asked again %.0f us; "
            "files read whole at open as before: %.0f us\n",
            common ? " of common words" : "", ph_ours, ph_luc, ph_ours / ph_luc, median(p_again), median(p_whole));
        figures.push_back(
            {common ? "phrase top-10 of common words" : "phrase top-10", ph_ours / ph_luc, 1.5, false, true});
    }

    // 2. Counting a 10% range of the fast number.
    std::vector<double> r_ours, r_luc;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20; ++i) {
        std::uint64_t lo = rng() % (n - n / 10), hi = lo + n / 10;
        auto t = Clock::now();
        auto q = tq::make(tq::RangeQuery{*s.schema().find("id"), tq::RangeQuery::Bound{tq::be64(lo), true},
                                         tq::RangeQuery::Bound{tq::be64(hi), false}});
        checksum += *tq::count(*q, s);
        r_ours.push_back(us_since(t));
        t = Clock::now();
        checksum += peer.count_range(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
        r_luc.push_back(us_since(t));
    }
    double rg_ours = median(r_ours), rg_luc = median(r_luc);
    std::printf(
        "count of a 10%% range, p50: ours %.0f us, Lucene++ NumericRangeQuery %.0f us (ratio %.2f, aim <= 0.3)\n",
        rg_ours, rg_luc, rg_ours / rg_luc);
    figures.push_back({"count of a 10% range", rg_ours / rg_luc, 0.3, false, true});

    // 3. and 4. SQL scans over fast and stored columns; Lucene++ reading every stored document.
    auto timed_sql = [&](const std::string& sql) {
        auto t = Clock::now();
        auto res = con.Query(sql);
        if (res->HasError()) std::fprintf(stderr, "%s\n", res->GetError().c_str());
        return us_since(t);
    };
    timed_sql("SELECT count(*) FROM read_tantivy('" + ours + "')");
    double fast_us = timed_sql("SELECT sum(id), count(DISTINCT tag) FROM read_tantivy('" + ours + "')");
    std::printf("SELECT sum(id), count(DISTINCT tag) over fast columns: %.1f M rows/s (aim >= 20)\n", n / fast_us);
    figures.push_back({"fast columns, M rows/s", n / fast_us, 20, true, false});
    double stored_us = timed_sql("SELECT sum(length(body)) FROM read_tantivy('" + ours + "')");
    t0 = Clock::now();
    checksum += peer.read_all_stored();
    double luc_stored_us = us_since(t0);
    std::printf("stored reads: ours %.2f M docs/s, Lucene++ %.2f M docs/s (ratio %.2f, aim >= 2.5)\n", n / stored_us,
                n / luc_stored_us, luc_stored_us / stored_us);
    figures.push_back({"stored reads, rate over Lucene++'s", luc_stored_us / stored_us, 2.5, true, false});

    // 5. tantivy_search from SQL.
    std::vector<double> sql_us;
    for (std::size_t i = 0; i < 50; ++i)
        sql_us.push_back(timed_sql("SELECT id FROM tantivy_search('" + ours + "', '" + queries[i].first + " " +
                                   queries[i].second + "', 10)"));
    std::printf("tantivy_search(..., 10) from SQL, p50: %.2f ms (aim <= 2)\n", median(sql_us) / 1000);
    figures.push_back({"tantivy_search from SQL, p50 ms", median(sql_us) / 1000, 2, false, false});

    // Two-word AND top-10 with the stored bodies: ours through SQL, and through the core as the
    // OR above, against Lucene++'s conjunction, taking turns query by query.
    {
        std::vector<double> sql_and, core_and, luc_and;
        for (std::size_t i = 0; i < 300; ++i) {
            const auto& [a, b] = queries[i];
            sql_and.push_back(
                timed_sql("SELECT id, body FROM tantivy_search('" + ours + "', '" + a + " AND " + b + "', 10)"));
            auto t = Clock::now();
            checksum += top10_bodies(s, a + " AND " + b);
            core_and.push_back(us_since(t));
            t = Clock::now();
            checksum += peer.and_top10(a, b);
            luc_and.push_back(us_since(t));
        }
        const double a_sql = median(sql_and), a_core = median(core_and), a_luc = median(luc_and);
        std::printf(
            "two-word AND top-10 with stored bodies, p50: ours through SQL %.0f us, through the core %.0f us, Lucene++ "
            "%.0f us (SQL ratio %.2f, aim <= 1.0; core ratio %.2f)\n",
            a_sql, a_core, a_luc, a_sql / a_luc, a_core / a_luc);
        figures.push_back({"two-word AND top-10 through SQL", a_sql / a_luc, 1.0, false, true});
    }
    // Where that time goes, stage by stage over the same queries: the open (from the open-index
    // cache, as every search after the first), the parse, the ranking of every segment (the
    // top-k as the search runs it), and reading the ten results' columns. Decoding is the two
    // terms' documents and frequencies alone, which every way of ranking them pays. The engine's
    // own share is a limit-0 search (open and parse, no ranking) less those two stages.
    {
        std::vector<double> open_us, parse_us, rank_us, rows_us, zero_us, floor_us, decode_us;
        auto id = *s.schema().find("id");
        std::vector<std::uint32_t> docs, freqs;
        for (std::size_t i = 0; i < 50; ++i) {
            const auto text = queries[i].first + " " + queries[i].second;
            auto t = Clock::now();
            auto opened = tantivy_client::reader::Searcher::open(ours, nullptr);
            open_us.push_back(us_since(t));
            t = Clock::now();
            auto q = tq::parse_query(text, (*opened)->schema());
            parse_us.push_back(us_since(t));
            t = Clock::now();
            for (const auto& word : {queries[i].first, queries[i].second})
                for (const auto& seg : (*opened)->segments())
                    if (auto info = seg->term_info(tantivy_client::reader::field_prefix(body) + word)) {
                        checksum += seg->read_docs_and_freqs(*info, docs, freqs).has_value();
                        checksum += docs.size();
                    }
            decode_us.push_back(us_since(t));
            t = Clock::now();
            auto top = tq::top_k(**q, **opened, 10);
            rank_us.push_back(us_since(t));
            t = Clock::now();
            for (const auto& d : *top) checksum += *(*opened)->segments()[d.segment]->fast_number(id, d.doc);
            rows_us.push_back(us_since(t));
            zero_us.push_back(timed_sql("SELECT id FROM tantivy_search('" + ours + "', '" + text + "', 0)"));
            floor_us.push_back(timed_sql("SELECT 42"));
        }
        double engine = median(zero_us) - median(open_us) - median(parse_us);
        std::printf(
            "  stages, p50: open %.0f us, parse %.0f us, ranking %.0f us (decoding the postings alone %.0f us), rows "
            "%.0f us, engine %.0f us (a bare SELECT 42: %.0f us); %zu segments\n",
            median(open_us), median(parse_us), median(rank_us), median(decode_us), median(rows_us), engine,
            median(floor_us), s.segments().size());
    }

    // 6. A glob over 64 indexes, opened and read to the first batch, against the slowest single one.
    const auto glob_dir = root / "glob";
    const std::size_t per = std::max<std::size_t>(1, n / 64);
    const bool make_glob = !(keep && fs::exists(glob_dir));  // decided once: the first COPY creates the folder
    for (std::size_t k = 0; k < 64 && make_glob; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "i%02zu", k);
        con.Query("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(" + std::to_string(k * per) + ", " +
                  std::to_string((k + 1) * per) + ")) TO '" + (glob_dir / name).string() +
                  "' (FORMAT tantivy, text_fields 'body')");
    }
    double glob_ratio = 0;
    checksum += glob_case(con, glob_dir, glob_ratio);
    figures.push_back({"glob of 64 over the slowest single", glob_ratio, 1.5, false, false});

    std::printf("figures (p50 ratios to Lucene++ unless named otherwise) and aims; uptime at the end: %s\n",
                uptime_line().c_str());
    print_verdict(figures);
    std::printf("(checksum %zu)\n", checksum);
    if (!keep) fs::remove_all(root);
    return 0;
}
