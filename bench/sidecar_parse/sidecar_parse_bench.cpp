// Records/s and MB/s of the sidecar's parsers and topic writer (dry-run sink) on a generated
// ~/.claude corpus, on one core, and the peak memory of `sessionferry export` on a larger one:
//   sidecar_parse_bench [MB [EXPORT_MB]]   (defaults 64 and 1024; EXPORT_MB 0 skips the export)
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/session.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace sessionferry;
namespace fs = std::filesystem;

namespace {

// The words go into JSON strings unescaped, so the list must stay free of quotes, backslashes and
// control characters. Two of them aren't ASCII, which makes the parser handle multi-byte UTF-8.
std::string words(std::mt19937& rng, std::size_t n) {
    static const char* w[] = {"the",     "build", "fails",  "because",       "a",    "test", "expects",
                              "überall", "value", "返回",   "configuration", "file", "was",  "missing",
                              "retry",   "with",  "logging"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s.push_back(' ');
        // The count comes from the array itself, so a word can be added without touching this
        // line, though that changes the generated corpus.
        s += w[rng() % (sizeof w / sizeof *w)];
    }
    return s;
}

// Formats in UTC through gmtime, so the result doesn't depend on the machine's time zone and the
// closing Z is true. The milliseconds are fixed; callers get distinct times by passing distinct
// seconds.
std::string ts(std::int64_t secs) {
    std::time_t t = 1748772000 + secs;
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    return std::string(buf) + ".123Z";
}

// One session transcript: user prompt, assistant text + tool use, tool result, in a loop.
std::string transcript(std::mt19937& rng, std::size_t target_bytes) {
    std::string out;
    std::int64_t clock = 0;
    int n = 0;
    // Tested once per round of three lines, so the text ends on a complete round and passes
    // target_bytes by less than one round.
    while (out.size() < target_bytes) {
        // n goes up here, so the tool id has the old number and the uuids below the new one: the
        // first round has toolu_0 with u1, a1 and r1. The tool result repeats this id, which ties
        // it to its tool use.
        std::string id = "toolu_" + std::to_string(n++);
        std::string common =
            R"("sessionId":"sess","cwd":"/home/u/proj","version":"1.0.33","gitBranch":"main","userType":"external","isSidechain":false,)";
        out += R"({"type":"user",)" + common + R"("uuid":"u)" + std::to_string(n) + R"(","timestamp":")" + ts(clock++) +
               R"(","message":{"role":"user","content":")" + words(rng, 20 + rng() % 60) + "\"}}\n";
        // One line with three content blocks: thinking, text of 30 to 129 words, and the tool use.
        out +=
            R"({"type":"assistant",)" + common + R"("uuid":"a)" + std::to_string(n) + R"(","requestId":"req_)" +
            std::to_string(n) + R"(","timestamp":")" + ts(clock++) +
            R"(","message":{"role":"assistant","model":"claude-sonnet-4-5","stop_reason":"tool_use","usage":{"input_tokens":1200,"output_tokens":300,"cache_creation_input_tokens":50,"cache_read_input_tokens":9000,"service_tier":"standard"},"content":[{"type":"thinking","thinking":")" +
            words(rng, 40) + R"("},{"type":"text","text":")" + words(rng, 30 + rng() % 100) +
            R"("},{"type":"tool_use","id":")" + id + R"(","name":"Bash","input":{"command":"cargo test --all -- )" +
            words(rng, 5) + R"(","description":"run the tests"}}]}})" + "\n";
        // The largest line as a rule, with 100 to 399 words of tool output against 20 to 79 in the
        // prompt.
        out += R"({"type":"user",)" + common + R"("uuid":"r)" + std::to_string(n) + R"(","timestamp":")" + ts(clock++) +
               R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
               R"(","content":")" + words(rng, 100 + rng() % 300) + "\"}]}}\n";
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `sessionferry export` over a generated tree of `mb` megabytes: wall time and the child's
// peak resident memory.
void export_peak_rss(std::uint64_t mb) {
    // The process id keeps two benches running at once out of each other's tree.
    fs::path home = fs::temp_directory_path() / ("sidecar-export-bench-" + std::to_string(::getpid()));
    fs::path proj = home / ".claude" / "projects" / "-home-u-proj";
    fs::create_directories(proj);
    std::mt19937 rng(7);
    std::uint64_t total = 0;
    // One file is generated, written and dropped at a time, so this process doesn't hold the whole
    // tree. With 1,024 MB and files of at least 4 MB, that is at most 256 files.
    for (int i = 0; total < mb * 1024 * 1024; ++i) {
        std::string f = transcript(rng, 4 * 1024 * 1024);
        total += f.size();
        std::ofstream(proj / ("sess-" + std::to_string(i) + ".jsonl"), std::ios::binary) << f;
    }
    std::string program = std::string(QM_BUILD_DIR) + "/sessionferry";
    std::string out = (home / "export").string();
    std::vector<std::string> args{program, "export", "--skip-analytics", "--output", out};
    // posix_spawn wants writable char pointers ended by a null. They point into args, which must
    // therefore stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home_env = "HOME=" + home.string();
    // This is the child's whole environment: nothing is inherited, and HOME leads it to the
    // generated tree.
    std::vector<char*> envp{home_env.data(), const_cast<char*>("NO_COLOR=1"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's standard output to /dev/null, so it doesn't mix with the figures; its
    // errors still reach the terminal.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn returns the error number itself, not -1, so anything but 0 is a failure.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
        std::printf("export: could not start %s\n", program.c_str());
        return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // Filled by wait4 for this one child, so the memory of the bench itself isn't in it. Linux
    // gives ru_maxrss in kilobytes, hence the division by 1024 below.
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    double s = seconds_since(t0);
    std::uint64_t parquet = 0;
    // With an error code, a missing export folder yields an empty listing instead of an exception,
    // and the size is printed as 0.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec))
        if (e.path().extension() == ".parquet") parquet += e.file_size(ec);
    // A child ended by a signal has no exit status and is shown as exit -1.
    std::printf("export of %.0f MB:              %8.1f s  peak RSS %.0f MB  exit %d  (%.0f MB of Parquet)\n",
                static_cast<double>(total) / 1048576.0, s, static_cast<double>(ru.ru_maxrss) / 1024.0,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, static_cast<double>(parquet) / 1048576.0);
    fs::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    std::uint64_t export_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    // The fixed seed gives the same corpus on each run of a build, so figures from different runs
    // can be compared.
    std::mt19937 rng(42);
    const std::size_t per_file = 4 * 1024 * 1024;
    std::vector<std::string> files;
    std::uint64_t total = 0;
    // The corpus is built in memory before any clock starts. The default 64 MB takes at most 16
    // files.
    while (total < mb * 1024 * 1024) {
        files.push_back(transcript(rng, per_file));
        total += files.back().size();
    }
    const double corpus_mb = static_cast<double>(total) / 1048576.0;
    std::printf("corpus: %.1f MB of session transcripts in %zu files\n", corpus_mb, files.size());

    // 1. The transcript parser alone.
    {
        auto t0 = std::chrono::steady_clock::now();
        std::uint64_t records = 0;
        for (const auto& f : files) {
            // A new context for each file, so nothing the parser may keep in it passes from one
            // transcript to the next.
            SessionContext ctx;
            ctx.session_id = "sess";
            ctx.user_id = "u";
            for (std::string_view line : parser::split_lines(f))
                records += parser::parse_session_line(line, ctx).size();
        }
        double s = seconds_since(t0);
        std::printf("parse_session_line:            %8.1f MB/s  %10.0f records/s  (%llu records)\n", corpus_mb / s,
                    records / s, static_cast<unsigned long long>(records));
    }

    // 2. Parser and topic writer over the dry-run sink (batches are built, then dropped).
    {
        // Runs over the same corpus as the parser alone, so the extra time against that figure is
        // the cost of the writer.
        auto sender = std::make_shared<ingestion::NullBatchSender>();
        ingestion::TopicWriter writer(sender, 1000, 100);
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& f : files) {
            SessionContext ctx;
            ctx.session_id = "sess";
            ctx.user_id = "u";
            for (std::string_view line : parser::split_lines(f))
                for (auto& r : parser::parse_session_line(line, ctx)) (void)writer.write(std::move(r));
        }
        (void)writer.close();
        // Read after close, so the batch still being filled is counted too.
        double s = seconds_since(t0);
        std::printf("parse + TopicWriter (null):    %8.1f MB/s  %10.0f records/s  (%llu batches)\n", corpus_mb / s,
                    writer.records_sent() / s, static_cast<unsigned long long>(writer.batches_sent()));
    }

    // 3. A dry-run backfill from disk: file reading, offsets, parsing, writer.
    {
        fs::path home = fs::temp_directory_path() / ("sidecar-bench-" + std::to_string(::getpid()));
        fs::path proj = home / ".claude" / "projects" / "-home-u-proj";
        fs::create_directories(proj);
        // The files have just been written, so the system will usually serve them from its page
        // cache; the figure then says more about reading and parsing than about the disk.
        for (std::size_t i = 0; i < files.size(); ++i)
            std::ofstream(proj / ("sess-" + std::to_string(i) + ".jsonl"), std::ios::binary) << files[i];
        ::setenv("HOME", home.c_str(), 1);
        // HOME was changed just above, before the Backfiller is made, so a lookup through it lands
        // in the generated tree. It stays changed for the rest of the process; the export below
        // hands its child a HOME of its own.
        Config config;
        config.user.user_id = "u";
        ingestion::Backfiller backfiller(config, home / ".sessionferry" / "state.json",
                                         std::make_shared<ingestion::NullBatchSender>(), {.persist_state = false});
        auto t0 = std::chrono::steady_clock::now();
        auto report = backfiller.run(std::nullopt, true);
        double s = seconds_since(t0);
        // A failed run prints no figure, but the tree is removed either way.
        if (report)
            std::printf("dry-run backfill from disk:    %8.1f MB/s  %10.0f records/s  (%llu records)\n",
                        report->bytes_read / 1048576.0 / s, report->records_sent / s,
                        static_cast<unsigned long long>(report->records_sent));
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // 4. The export's memory, which must not grow with the input.
    if (export_mb > 0) export_peak_rss(export_mb);
    return 0;
}
