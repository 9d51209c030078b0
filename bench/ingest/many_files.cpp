// ingest_bench --many-files [N ...]: cold and no-change passes over N one-line transcripts
// (default 5,000 and 50,000), against the same lines in one transcript, loaded in the same
// run: the difference is what each file costs the pass.
#include "bench/ingest/many_files.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/timing.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/ingest/orchestrator.hpp"

namespace ingest_bench {
namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

// Gives the 1 and 5 minute load averages, the first two fields of the file. If it cannot be
// opened, both strings stay empty and the result is a single space.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// An assistant line as the client writes it: one request with usage and a tool call.
std::string line_of(std::size_t i) {
    // Everything that varies in the line comes from i, so both tree layouts hold byte-identical
    // lines for the same count. For i = 41 the session is sess-41, the cwd ends in project1,
    // input_tokens is 3 + 41 = 44 and output_tokens is 120 + 41 = 161.
    const std::string sid = "sess-" + std::to_string(i);
    nlohmann::json a = {{"parentUuid", nullptr},
                        {"isSidechain", false},
                        {"userType", "external"},
                        {"cwd", "/home/dev/project" + std::to_string(i % 40)},
                        {"sessionId", sid},
                        {"version", "2.0.14"},
                        {"gitBranch", "main"},
                        {"type", "assistant"},
                        {"uuid", sid + "-1"},
                        {"timestamp", "2025-06-01T10:00:00.000Z"},
                        {"requestId", "req_" + sid},
                        {"message",
                         {{"id", "msg_" + sid},
                          {"role", "assistant"},
                          {"model", "claude-sonnet-4-5-20250929"},
                          {"content",
                           {{{"type", "text"}, {"text", "Looking at the parser now."}},
                            {{"type", "tool_use"},
                             {"id", "toolu_" + sid},
                             {"name", "Read"},
                             {"input", {{"file_path", "/home/dev/project/src/parser.rs"}}}}}},
                          {"stop_reason", "tool_use"},
                          {"usage",
                           {{"input_tokens", 3 + i % 50},
                            {"output_tokens", 120 + i % 300},
                            {"cache_creation_input_tokens", 1000},
                            {"cache_read_input_tokens", 20000},
                            {"service_tier", "standard"}}}}}};
    // dump() without an indent escapes newlines inside strings, so the one appended here is the
    // only one and each record stays on one line.
    return a.dump() + "\n";
}

// `files` transcripts of one line each, or all the lines in one transcript.
std::uint64_t write_tree(const fs::path& claude, std::size_t lines, bool one_file) {
    std::uint64_t bytes = 0;
    // Opened only for the single-transcript layout. Its destructor flushes it on return, so the
    // transcript is complete before measure() starts a sync.
    std::ofstream single;
    if (one_file) {
        fs::create_directories(claude / "projects" / "-home-dev-project0");
        single.open(claude / "projects" / "-home-dev-project0" / "all.jsonl", std::ios::binary);
    }
    for (std::size_t i = 0; i < lines; ++i) {
        std::string text = line_of(i);
        bytes += text.size();
        if (one_file) {
            single << text;
            continue;
        }
        fs::path dir = claude / "projects" / ("-home-dev-project" + std::to_string(i % 40));
        // For the first 40 lines i % 40 equals i, so these rounds create each directory once and
        // later files reuse them.
        if (i < 40) fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so tens of thousands of files
        // never hold more than one descriptor open here.
        std::ofstream(dir / ("sess-" + std::to_string(i) + ".jsonl"), std::ios::binary) << text;
    }
    return bytes;
}

// Result of one measure() call. The records, files and cold stats come from the first sync alone;
// the idle passes add only idle_ms.
struct Figures {
    double cold_secs = 0;
    double cold_cpu_secs = 0;
    double idle_ms = 0;  // median of the no-change passes
    std::uint64_t records = 0;
    std::uint64_t files = 0;
    ingest::orchestrator::SyncStats cold;
};

// Builds one layout, syncs it into its own database, then repeats the sync on the unchanged tree.
// The tree and database names differ by layout, so the second call of a pair does not meet rows
// from the first.
Figures measure(const fs::path& root, std::size_t lines, bool one_file) {
    const fs::path claude = root / (one_file ? "one" : "many");
    const fs::path db_path = root / (one_file ? "one.duckdb" : "many.duckdb");
    // Done before the clock starts, as is opening the database, so neither counts towards the cold
    // figures.
    write_tree(claude, lines, one_file);
    Figures f;
    auto db = duckdb_ffi::Database::open(db_path.string());
    if (!db) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), db.error().message.c_str());
        std::exit(1);
    }
    (void)db->conn().execute("SET TimeZone = 'UTC'");
    ingest::orchestrator::SyncInputs in{claude.string(), std::nullopt, "bench"};
    auto t = Clock::now();
    const double cpu_before = qm::bench::CpuSeconds();
    auto cold = ingest::orchestrator::run_sync(db->conn(), in);
    f.cold_secs = qm::bench::SecondsSince(t);
    // Subtracting the earlier reading removes CPU time already spent, such as on generating the
    // tree.
    f.cold_cpu_secs = qm::bench::CpuSeconds() - cpu_before;
    if (!cold) {
        std::fprintf(stderr, "sync failed: %s\n", cold.error().message.c_str());
        std::exit(1);
    }
    f.cold = *cold;
    f.records = cold->total_records;
    f.files = cold->new_files;
    std::vector<double> idle;
    // Same connection, same inputs and no writes to the tree in between, which is what makes these
    // no-change passes.
    for (int i = 0; i < 5; ++i) {
        t = Clock::now();
        (void)ingest::orchestrator::run_sync(db->conn(), in);
        idle.push_back(qm::bench::SecondsSince(t) * 1000);
    }
    std::sort(idle.begin(), idle.end());
    // With five sorted samples this is index 2, the true middle, so one slow pass does not move
    // the figure. An even sample count would give the upper of the two middle values.
    f.idle_ms = idle[idle.size() / 2];
    // Only the transcripts go here. The database is still open until this function returns, so its
    // file is left for the caller to remove with the root.
    fs::remove_all(claude);
    return f;
}

}  // namespace

// Measures the counts one after another. A failed open or cold sync ends the process with status 1
// inside measure(), so the return value here is always 0.
int run_many_files(const std::vector<std::size_t>& counts) {
    // The process id keeps runs going at the same time out of each other's trees.
    const fs::path root = fs::temp_directory_path() / ("qm-many-files-bench-" + std::to_string(::getpid()));
    for (std::size_t n : counts) {
        fs::create_directories(root);
        const Figures one = measure(root, n, true);
        const Figures many = measure(root, n, false);
        fs::remove_all(root);
        // Both runs parse the same lines, so subtracting the single-transcript time leaves the
        // cost of having many files. For 5,000 files, 1.5 s against 0.5 s gives 200 us a file.
        // Noise can make it negative when the two times are close.
        const double per_file_us = (many.cold_secs - one.cold_secs) / static_cast<double>(n) * 1e6;
        std::printf(
            "%zu one-line transcripts: cold %.2f s (CPU %.2f s; %llu files, %llu records), no-change pass %.1f ms; "
            "the same lines in one transcript: cold %.2f s (CPU %.2f s), no-change pass %.1f ms; ratio %.1fx cold, "
            "%.1f us more a file (load average %s)\n"
            "  the cold pass's writer: waited %.2f s for parsed sources, committed %.2f s, wrote %.2f s; "
            "in one transcript: waited %.2f s, committed %.2f s, wrote %.2f s\n",
            n, many.cold_secs, many.cold_cpu_secs, static_cast<unsigned long long>(many.files),
            static_cast<unsigned long long>(many.records), many.idle_ms, one.cold_secs, one.cold_cpu_secs, one.idle_ms,
            many.cold_secs / one.cold_secs, per_file_us, load_average().c_str(), many.cold.waited_secs,
            many.cold.committed_secs, many.cold.wrote_secs, one.cold.waited_secs, one.cold.committed_secs,
            one.cold.wrote_secs);
        // Shows this count's figures before the next, possibly long, measurement begins, even when
        // stdout is a pipe.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace ingest_bench
