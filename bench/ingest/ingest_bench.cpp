// Initial load, one-line sync and peak memory of the ingestion pass over a generated
// ~/.claude corpus.
//   ingest_bench [MEGABYTES] [--keep] [--breakdown] [--threads N] [--parse-only]   (default 200 MB)
//   ingest_bench --many-files [N ...]   (one-line transcripts, default 5000 and 50000)
// Above 200 MB it also loads 200 MB in a child process and prints the growth of the peak RSS
// from 200 MB to MEGABYTES (--load-only: the load and its peak RSS alone).
// --parse-only runs the pass's parsers over the corpus and writes nothing: the memory the
// pass itself takes, without the engine's.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/timing.hpp"
#include "common/child_process.hpp"
#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/parse_ahead.hpp"
#include "src/ingest/record_writer.hpp"
#include "src/ingest/source_reader.hpp"

#include "bench/ingest/many_files.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qm::bench::Clock;

namespace {

// The highest resident size the process has reached so far, in kB, or -1 if the line is not found.
// It does not fall when memory is freed, so a value read later includes every earlier phase; two
// loads can only be compared in separate processes.
long vm_hwm_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Line mixes and sizes modelled on real transcripts: many short progress lines, prompts,
// assistant turns with thinking and tool calls, and tool results that vary from a few
// bytes to tens of kilobytes.
class Corpus {
   public:
    // Every text, size and choice is drawn from this one generator, so equal seeds give equal
    // corpora with the same standard library. One draw more or less changes everything generated
    // after it.
    explicit Corpus(std::uint64_t seed) : rng_(seed) {}

    // Adds whole words until the size is reached, so the result may run over by part of the last
    // word and its space; 0 gives an empty string. The vocabulary mixes in quotes, an apostrophe,
    // a backslash, a tab, braces and accented letters, which JSON escaping and SQL quoting have to
    // survive.
    std::string words(std::size_t bytes) {
        static const char* vocab[] = {"the",    "parser", "returns", "an",         "error",  "when",    "input",
                                      "is",     "empty",  "fix",     "test",       "build",  "module",  "function",
                                      "config", "value",  "file",    "it's",       "path",   "session", "résumé",
                                      "line",   "offset", "O'Brien", "\"quoted\"", "{json}", "\\n",     "tab\t"};
        std::string s;
        std::uniform_int_distribution<std::size_t> pick(0, std::size(vocab) - 1);
        while (s.size() < bytes) {
            if (!s.empty()) s.push_back(' ');
            s += vocab[pick(rng_)];
        }
        return s;
    }
    // Both ends are included, and lo must not exceed hi.
    std::size_t between(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // One session transcript of about `target` bytes.
    std::string session(const std::string& sid, const std::string& cwd, std::size_t target) {
        std::string out;
        int n = 0;
        auto ts = [&] {
            long ms = 1748772000000L + static_cast<long>(n) * 1733;
            char buf[40];
            std::time_t secs = ms / 1000;
            std::tm tm{};
            gmtime_r(&secs, &tm);
            std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
            return std::string(buf) + "." + std::to_string(100 + ms % 900) + "Z";
        };
        auto base = [&](const char* type) {
            ++n;
            return Json{{"parentUuid", sid + "-" + std::to_string(n - 1)},
                        {"isSidechain", false},
                        {"userType", "external"},
                        {"cwd", cwd},
                        {"sessionId", sid},
                        {"version", "2.0.14"},
                        {"gitBranch", "main"},
                        {"type", type},
                        {"uuid", sid + "-" + std::to_string(n)},
                        {"timestamp", ts()}};
        };
        // dump escapes newlines inside strings, which keeps every record on one line.
        auto emit = [&](const Json& j) { out += j.dump() + "\n"; };
        Json start = base("progress");
        start["data"] = {{"type", "hook_progress"}, {"hookEvent", "SessionStart"}};
        emit(start);
        int tool = 0;
        // The size is checked only between turns, so a session runs past its target by up to one
        // whole turn.
        while (out.size() < target) {
            Json u = base("user");
            u["message"] = {{"role", "user"}, {"content", words(between(40, 1500))}};
            emit(u);
            // One prompt leads to 1 to 6 steps, each an assistant message with a tool call, up to
            // 3 progress lines and the result of the call.
            int steps = static_cast<int>(between(1, 6));
            for (int k = 0; k < steps; ++k) {
                Json a = base("assistant");
                Json content = Json::array();
                if (chance(0.6))
                    content.push_back({{"type", "thinking"},
                                       {"thinking", words(between(100, 2500))},
                                       {"signature", std::string(200, 'S')}});
                content.push_back({{"type", "text"}, {"text", words(between(50, 1200))}});
                // Unique within the corpus, since it joins the session id and a running number. It
                // ties together the tool call, its progress lines and its result.
                std::string id = "toolu_" + sid + "_" + std::to_string(++tool);
                static const char* tools[] = {"Bash", "Read", "Edit", "Grep", "Glob", "Write", "Agent", "WebFetch"};
                // The upper bound is the last index of tools and has to change with the list.
                std::string name = tools[between(0, 7)];
                content.push_back({{"type", "tool_use"},
                                   {"id", id},
                                   {"name", name},
                                   {"input",
                                    {{"command", words(between(10, 200))},
                                     {"file_path", cwd + "/src/mod.rs"},
                                     {"pattern", "TODO"},
                                     {"description", words(30)}}}});
                a["message"] = {
                    {"id", "msg_" + id},
                    {"role", "assistant"},
                    {"model", "claude-sonnet-4-5-20250929"},
                    {"content", content},
                    {"stop_reason", "tool_use"},
                    {"usage",
                     {{"input_tokens", between(3, 5000)},
                      {"output_tokens", between(10, 3000)},
                      {"cache_creation_input_tokens", between(0, 20000)},
                      {"cache_read_input_tokens", between(0, 200000)},
                      {"cache_creation", {{"ephemeral_5m_input_tokens", 0}, {"ephemeral_1h_input_tokens", 0}}},
                      {"service_tier", "standard"}}}};
                a["requestId"] = "req_" + id;
                emit(a);
                for (int p = static_cast<int>(between(0, 3)); p > 0; --p) {
                    Json pr = base("progress");
                    pr["data"] = {
                        {"type", "hook_progress"}, {"hookEvent", "PostToolUse"}, {"hookName", "PostToolUse:" + name}};
                    pr["toolUseID"] = id;
                    emit(pr);
                }
                Json r = base("user");
                // One result in ten is large, 8,000 to 40,000 bytes; the others have 20 to 3,000.
                std::size_t result = chance(0.1) ? between(8000, 40000) : between(20, 3000);
                // The extra pair of braces around the result makes content an array with one
                // object; without it the value would be the object itself.
                r["message"] = {{"role", "user"},
                                {"content",
                                 {{{"type", "tool_result"},
                                   {"tool_use_id", id},
                                   {"content", words(result)},
                                   {"is_error", chance(0.05)}}}}};
                // Drawn anew and not cut from the result above: a result of 30,000 bytes comes
                // with 2,000 bytes of other text here.
                r["toolUseResult"] = {{"stdout", words(std::min<std::size_t>(result, 2000))}, {"stderr", ""}};
                emit(r);
            }
            // About 3 turns in 100 end with an error record, whose retry delay is a fraction and
            // not an integer.
            if (chance(0.03)) {
                Json s = base("system");
                s["subtype"] = "api_error";
                s["error"] = {{"type", "overloaded_error"}};
                s["retryInMs"] = 1500.5;
                s["retryAttempt"] = 1;
                s["maxRetries"] = 10;
                emit(s);
            }
        }
        return out;
    }

   private:
    std::mt19937_64 rng_;
};

// Writes transcripts until their sizes add up to at least bytes, so the total may run over by most
// of one file. The fixed seed makes a small corpus the beginning of a larger one, so the 200 MB
// child load reads the same first files as its parent. The returned total leaves out the stats
// file.
std::uint64_t generate(const fs::path& claude, std::uint64_t bytes) {
    Corpus c(42);
    std::uint64_t total = 0;
    int file = 0;
    while (total < bytes) {
        std::string project = "-home-dev-project" + std::to_string(file % 12);
        std::string sid = "sess-" + std::to_string(file);
        // About 15 files in 100 have 3 to 8 MB and the rest 0.1 to 1.5 MB, roughly 1.5 MB on
        // average, so the default corpus has around 140 transcripts.
        std::size_t target = c.chance(0.15) ? c.between(3'000'000, 8'000'000) : c.between(100'000, 1'500'000);
        std::string text = c.session(sid, "/home/dev/project" + std::to_string(file % 12), target);
        fs::create_directories(claude / "projects" / project);
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before any pass looks at it.
        std::ofstream(claude / "projects" / project / (sid + ".jsonl"), std::ios::binary) << text;
        total += text.size();
        ++file;
    }
    std::ofstream(claude / "stats-cache.json")
        << R"({"version":2,"dailyActivity":[{"date":"2025-06-01","messageCount":10,"sessionCount":1,"toolCallCount":3}]})";
    return total;
}

// Ends the whole program if the database cannot be opened, so callers need not check the result.
duckdb_ffi::Database open_db(const std::string& path) {
    auto db = duckdb_ffi::Database::open(path);
    if (!db) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), db.error().message.c_str());
        std::exit(1);
    }
    (void)db->conn().execute("SET TimeZone = 'UTC'");
    // Caps the engine's own buffer pool, to tell its cache apart from the pass's memory.
    if (const char* limit = std::getenv("QM_BENCH_MEMORY_LIMIT"))
        (void)db->conn().execute(std::string("SET memory_limit = ") + qm::sql::literal(limit));
    // Engine settings to try against the defaults, e.g. "SET checkpoint_threshold = '1GB'".
    if (const char* sql = std::getenv("QM_BENCH_SQL"))
        if (auto r = db->conn().execute(sql); !r) std::fprintf(stderr, "QM_BENCH_SQL: %s\n", r.error().message.c_str());
    return std::move(*db);
}

// Where the time of a load goes, on one thread: reading and parsing, the appends (straight
// into the tables, or into the staging tables), and the statements that move staged rows.
void breakdown(const fs::path& claude, const fs::path& db_path, double mb) {
    // Works on a database file of its own, so the rows of the main load do not turn this one into
    // a pass without changes.
    auto db = open_db(db_path.string());
    (void)ingest::orchestrator::run_sync(db.conn(), {(claude / "none").string(), std::nullopt, "bench"});
    double parse = 0, stage = 0, move = 0, commit = 0;
    std::uint64_t rows = 0;
    // Lives across all files, so that what one file stored is known when the next is deduplicated.
    ingest::orchestrator::StoredKeys keys;
    for (const auto& src : ingest::orchestrator::discover_sources(claude)) {
        // t serves as a lap timer: it is restarted at the start of each phase, and the time since
        // then goes to that phase's sum. BEGIN falls between two laps and is counted nowhere.
        auto t = Clock::now();
        auto parsed = ingest::orchestrator::parse_source_file(db.conn(), src, 0, "bench", {}, {});
        parse += qm::bench::SecondsSince(t);
        // The time spent on a source that fails to parse still counts as parsing, but nothing of
        // it is written.
        if (!parsed) continue;
        rows += parsed->rows.size();
        (void)db.conn().execute("BEGIN TRANSACTION");
        t = Clock::now();
        (void)ingest::orchestrator::dedup_tables(
            db.conn(), parsed->rows,
            [&] {
                // dedup_tables calls this at the point between its two phases. The time up to here
                // goes to the appends, and the restarted timer leaves what follows to the moves.
                stage += qm::bench::SecondsSince(t);
                t = Clock::now();
            },
            &keys);
        move += qm::bench::SecondsSince(t);
        t = Clock::now();
        (void)db.conn().execute("COMMIT");
        commit += qm::bench::SecondsSince(t);
        // Comes after COMMIT, so the keys of this file are confirmed only once its transaction has
        // been ended.
        keys.commit();
    }
    std::printf(
        "breakdown (one thread): read+parse %.2f s (%.1f MB/s), appends %.2f s, moves %.2f s, commits %.2f s; %llu "
        "rows\n",
        parse, mb / parse, stage, move, commit, static_cast<unsigned long long>(rows));
}

// The pass's parsers over every source, on the same threads and byte budget as a load; the
// rows are dropped as they are taken.
void parse_only(const fs::path& claude, const fs::path& db_path, double mb, std::size_t threads) {
    auto db = open_db(db_path.string());
    const auto sources = ingest::orchestrator::discover_sources(claude);
    std::vector<ingest::orchestrator::ParseJob> jobs;
    // One job for each source in the same order, because the parse callback below uses the job's
    // index to find its source.
    for (const auto& src : sources) jobs.push_back({true, src.size});
    // 0 means one thread for each hardware thread, kept between 1 and 8: 32 gives 8, and an
    // unknown count, reported as 0, gives 1.
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const long hwm_before = vm_hwm_kb();
    auto t = Clock::now();
    std::uint64_t rows = 0;
    {
        // Destroyed at the end of this scope, before the time is read and while the sources and
        // the database that its callback refers to still exist.
        ingest::orchestrator::ParseAhead ahead(std::move(jobs), threads, [&](std::size_t i) {
            return ingest::orchestrator::parse_source_file(db.conn(), sources[i], 0, "bench", {}, {});
        });
        // Takes the results in source order. Each parsed file is freed before the next one is
        // taken, so the peak does not grow by keeping rows that were already counted; a file that
        // failed adds none.
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (auto parsed = ahead.take(i)) rows += parsed->rows.size();
    }
    const double secs = qm::bench::SecondsSince(t);
    std::printf("parse only (%zu threads): %.2f s, %.1f MB/s, %llu rows\n", threads, secs, mb / secs,
                static_cast<unsigned long long>(rows));
    std::printf("peak RSS after parsing: %.1f MB (before: %.1f MB)\n", vm_hwm_kb() / 1024.0, hwm_before / 1024.0);
}

// What the engine's buffer manager holds, per kind, from 0.1 MB on.
std::string engine_tags(duckdb_ffi::Connection& conn) {
    // 104,858 bytes is 0.1 MB rounded up. The filter looks at memory and temporary storage
    // together, so a kind that has been spilled almost entirely still appears.
    auto tags = conn.query_rows(
        "SELECT tag, memory_usage_bytes / 1048576.0, temporary_storage_bytes / 1048576.0 FROM duckdb_memory() "
        "WHERE memory_usage_bytes + temporary_storage_bytes >= 104858 ORDER BY tag");
    std::string out;
    if (!tags) return " " + tags.error().message;
    for (const auto& row : tags->rows) {
        // Skips a row of an unexpected shape, since get_ref on a value that is no string would
        // throw.
        if (row.size() < 3 || !row[0].is_string()) continue;
        char buf[96];
        // Every entry brings its own leading space, as do the error text and the word none; the
        // caller therefore prints no space before them.
        std::snprintf(buf, sizeof buf, " %s %.1f MB", row[0].get_ref<const std::string&>().c_str(),
                      row[1].is_number() ? row[1].get<double>() : 0.0);
        out += buf;
        if (row[2].is_number() && row[2].get<double>() >= 0.1) {
            std::snprintf(buf, sizeof buf, " (+%.1f MB spilled)", row[2].get<double>());
            out += buf;
        }
    }
    return out.empty() ? " none" : out;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// The peak RSS of a 200 MB load in a child process against this process's, after its load of
// `mb` megabytes.
void rss_growth(long peak_kb, std::uint64_t mb) {
    // A separate process is needed because this one's peak already includes the larger load.
    // /proc/self/exe starts the same binary whatever the working directory or argv[0].
    auto child = qm::child_process::run({"/proc/self/exe", "200", "--load-only"});
    // Has to match the text main prints after the initial load, character for character, or the
    // figure is not found and the growth is reported as failed.
    const std::string marker = "peak RSS after initial load: ";
    const auto at = child && child->succeeded() ? child->stdout_text.find(marker) : std::string::npos;
    if (at == std::string::npos) {
        std::printf("peak RSS growth: the 200 MB load in a child process failed\n");
        return;
    }
    // Parsing starts right behind the marker and stops at the space before MB.
    const double base = std::strtod(child->stdout_text.c_str() + at + marker.size(), nullptr);
    const double peak = peak_kb / 1024.0;
    // A base of 900 MB and a peak of 1,080 MB print as +20 %.
    std::printf("peak RSS growth from 200 MB to %llu MB of input: %.1f MB to %.1f MB (%+.0f %%; load average %s)\n",
                static_cast<unsigned long long>(mb), base, peak, (peak / base - 1) * 100, load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument; all that follow are then read as file counts, and
    // none of the options below apply.
    if (argc > 1 && std::string(argv[1]) == "--many-files") {
        qm::log::install({"QUILLMARSH_LOG", "warn", qm::log::Stream::stderr_stream, ""});
        std::vector<std::size_t> counts;
        for (int i = 2; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
        if (counts.empty()) counts = {5000, 50000};
        return ingest_bench::run_many_files(counts);
    }
    std::uint64_t mb = 200;
    bool keep = false, split = false, parsing_only = false, load_only = false;
    ingest::orchestrator::PassOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--keep")
            keep = true;
        else if (a == "--threads" && i + 1 < argc)
            options.parser_threads = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--breakdown")
            split = true;
        else if (a == "--load-only")
            load_only = true;
        else if (a == "--parse-only")
            parsing_only = true;
        else
            mb = std::strtoull(argv[i], nullptr, 10);
    }
    qm::log::install({"QUILLMARSH_LOG", "warn", qm::log::Stream::stderr_stream, ""});

    // The process id keeps the directories apart when the child load of rss_growth runs while its
    // parent's corpus and database still exist.
    fs::path root = fs::temp_directory_path() / ("qm-ingest-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path claude = root / "claude";
    auto t = Clock::now();
    std::uint64_t bytes = generate(claude, mb * 1024 * 1024);
    const double corpus_mb = bytes / 1048576.0;
    std::printf("corpus: %.1f MB in %zu files (generated in %.1f s)\n", corpus_mb,
                static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(claude), {})),
                qm::bench::SecondsSince(t));
    // Read after the corpus is generated, so the memory the generator took shows in the before
    // figure.
    const long hwm_before = vm_hwm_kb();

    if (parsing_only) {
        parse_only(claude, root / "bench.duckdb", corpus_mb, options.parser_threads);
        fs::remove_all(root);
        return 0;
    }
    {
        // The scope closes this database before the breakdown opens another and before the
        // directory is removed.
        auto db = open_db((root / "bench.duckdb").string());
        ingest::orchestrator::SyncInputs in{claude.string(), std::nullopt, "bench"};
        t = Clock::now();
        const double cpu_before = qm::bench::CpuSeconds();
        auto first = ingest::orchestrator::run_sync(db.conn(), in, options);
        double secs = qm::bench::SecondsSince(t);
        const double cpu = qm::bench::CpuSeconds() - cpu_before;
        if (!first) {
            std::fprintf(stderr, "sync failed: %s\n", first.error().message.c_str());
            return 1;
        }
        std::printf("initial load: %.2f s, %.1f MB/s, %llu records (load average %s; CPU time %.2f s)\n", secs,
                    corpus_mb / secs, static_cast<unsigned long long>(first->total_records), load_average().c_str(),
                    cpu);
        std::printf("  writer: waited for parsers %.2f s, wrote %.2f s, committed %.2f s\n", first->waited_secs,
                    first->wrote_secs, first->committed_secs);
        // The cast matters: DuckDB sums BIGINT values into a HUGEINT. If the query fails or gives
        // no number, -1 is printed in place of the size.
        auto engine = db.conn().query_rows("SELECT sum(memory_usage_bytes)::BIGINT FROM duckdb_memory()");
        double engine_mb = engine && !engine->rows.empty() && engine->rows[0][0].is_number()
                               ? engine->rows[0][0].get<double>() / 1048576.0
                               : -1;
        // rss_growth searches the child's output for the beginning of this line, so the wording
        // must change in both places together.
        std::printf("peak RSS after initial load: %.1f MB (before: %.1f MB; engine buffers now: %.1f MB)\n",
                    vm_hwm_kb() / 1024.0, hwm_before / 1024.0, engine_mb);
        std::printf("engine memory by tag:%s\n", engine_tags(db.conn()).c_str());
        // The child run ends here, once its peak is printed and before the repeated passes.
        if (load_only) {
            fs::remove_all(root);
            return 0;
        }
        // Called before the repeated passes below, so the peak handed over belongs to the initial
        // load and not to them.
        if (mb > 200) rss_growth(vm_hwm_kb(), mb);

        // Single passes of a few milliseconds: medians over several, on a busy machine.
        constexpr int kPasses = 9;
        // Takes a copy, so sorting does not disturb the caller's values. With 9 passes the element
        // at index 4 is the true middle; the vector must not be empty.
        auto median_ms = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::vector<double> idle, appended;
        // Nothing in the corpus has changed since the initial load, so these passes show what it
        // costs to find that out.
        for (int i = 0; i < kPasses; ++i) {
            t = Clock::now();
            (void)ingest::orchestrator::run_sync(db.conn(), in, options);
            idle.push_back(qm::bench::SecondsSince(t) * 1000);
        }
        std::printf("no-change sync: median %.1f ms of %d (min %.1f, max %.1f; load average %s)\n", median_ms(idle),
                    kPasses, *std::min_element(idle.begin(), idle.end()), *std::max_element(idle.begin(), idle.end()),
                    load_average().c_str());

        // All appended lines go to this one file, so it grows by one line before each of the
        // passes below.
        fs::path target = ingest::orchestrator::discover_sources(claude).front().path;
        std::uint64_t records = 0;
        // A bare line takes its context from the stored rows; a line as the client writes it
        // names its own.
        for (bool names_context : {false, true}) {
            // Cleared for each kind of line, so the bare and the full figures do not mix.
            appended.clear();
            records = 0;
            for (int i = 0; i < kPasses; ++i) {
                // The uuid combines the kind and the pass, as in appended-1-3 for the third full
                // line. Every line is thus a new record and cannot pass for one stored before.
                Json line = {{"type", "user"},
                             {"uuid", "appended-" + std::to_string(names_context) + "-" + std::to_string(i + 1)},
                             {"timestamp", "2025-07-01T00:00:00Z"},
                             {"message", {{"role", "user"}, {"content", "one more prompt"}}}};
                if (names_context) {
                    line["cwd"] = "/home/dev/bench";
                    line["version"] = "2.0.14";
                    line["gitBranch"] = "main";
                }
                // The stream closes before the clock starts, so the sync finds a complete line and
                // the write is not measured.
                std::ofstream(target, std::ios::app) << line.dump() << "\n";
                t = Clock::now();
                auto one = ingest::orchestrator::run_sync(db.conn(), in, options);
                appended.push_back(qm::bench::SecondsSince(t) * 1000);
                records += one ? one->total_records : 0;
            }
            std::printf(
                "one appended %s line: median %.1f ms of %d (min %.1f, max %.1f; %llu records in all; load average "
                "%s)\n",
                names_context ? "full" : "bare", median_ms(appended), kPasses,
                *std::min_element(appended.begin(), appended.end()),
                *std::max_element(appended.begin(), appended.end()), static_cast<unsigned long long>(records),
                load_average().c_str());
        }
    }
    // Runs after the appends, so it also reads the extra lines, which are too small to matter to
    // the rates.
    if (split) breakdown(claude, root / "breakdown.duckdb", corpus_mb);
    // The peak of the whole run, including the repeated passes and the breakdown if there was one,
    // and so at least the figure after the initial load.
    std::printf("peak RSS: %.1f MB\n", vm_hwm_kb() / 1024.0);

    if (!keep)
        fs::remove_all(root);
    else
        std::printf("kept %s\n", root.c_str());
    return 0;
}
