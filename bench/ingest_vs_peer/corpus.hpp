/*
 * Generates a pseudo-random tree of JSONL session transcripts of roughly a requested total size.
 * The public write() loops over sessions: it makes up an id, has transcript() build the whole text
 * in memory, saves it with put(), and sometimes does the same for a few sub-agents. All random
 * choices draw from one generator, and one request counter runs across all transcripts, so the
 * output depends on the seed and on the order of calls.
 */
#pragma once
// A ~/.claude tree shaped like real transcripts: each response streamed as one line per
// content block (thinking, text, tool call) sharing its message id, request id and usage;
// tool results; sub-agent files under their session; 1-5 MB per session file.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace peer_corpus {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Adding, removing or reordering a single draw changes everything generated after it. The standard
// distributions are not specified bit for bit, so the same seed can give another corpus with
// another standard library.
class Writer {
   public:
    explicit Writer(std::uint64_t seed) : rng_(seed) {}

    // Writes about `bytes` bytes under `claude`/projects; returns the bytes written.
    std::uint64_t write(const fs::path& claude, std::uint64_t bytes) {
        std::uint64_t total = 0;
        // The total is checked only between sessions, so the result can pass the requested size by
        // the end of the last session and its sub-agents. A request for 0 bytes writes nothing.
        for (int file = 0; total < bytes; ++file) {
            const std::string project = "-home-dev-project" + std::to_string(file % 5);
            const std::string cwd = "/home/dev/project" + std::to_string(file % 5);
            const std::string sid = session_id(file);
            const fs::path dir = claude / "projects" / project;
            fs::create_directories(dir);
            // The cap keeps the last session near what is still missing. With 500,000 bytes to go
            // it is 700,000, which is below the smallest draw and so always wins. The subtraction
            // cannot wrap because the loop condition guarantees total < bytes.
            std::uint64_t target = std::min<std::uint64_t>(between(1'000'000, 5'000'000), bytes - total + 200'000);
            std::string text = transcript(sid, cwd, "", static_cast<std::size_t>(target));
            total += put(dir / (sid + ".jsonl"), text);
            // About one session in two ran sub-agents.
            if (chance(0.5)) {
                fs::create_directories(dir / sid / "subagents");
                for (int a = static_cast<int>(between(1, 3)); a > 0; --a) {
                    std::string agent = fmt_hex(rng_());
                    // Sub-agents get the parent's session id and cwd; their own agent id is what
                    // tells their lines apart.
                    std::string sub = transcript(sid, cwd, agent, between(50'000, 400'000));
                    total += put(dir / sid / "subagents" / ("agent-" + agent + ".jsonl"), sub);
                }
            }
        }
        return total;
    }

   private:
    std::mt19937_64 rng_;
    std::uint64_t request_ = 0;

    // The temporary stream is closed before the size is returned, so the file is on hand for
    // readers once put() is done.
    static std::uint64_t put(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
        return text.size();
    }
    static std::string fmt_hex(std::uint64_t v) {
        // Sixteen hex digits and the terminator. Only the first eight digits are kept, so
        // 0x0123456789abcdef gives "01234567".
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
        return std::string(buf, 8);
    }
    // Shapes the id like a version 4 UUID. The file index fills the first eight digits, which
    // keeps ids distinct, and transcript() relies on that when it uses just those digits as a
    // prefix. File 18 gives 00000012-0012-4012-807e- and then twelve random digits, as 18 * 7 is
    // 0x7e.
    std::string session_id(int file) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", file, file & 0xffff, file & 0xfff,
                      (file * 7) & 0xfff, static_cast<unsigned long long>(rng_() & 0xffffffffffffULL));
        return buf;
    }
    // Both ends are inclusive, so callers that pick an array element must pass the last index, not
    // the size.
    std::size_t between(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    std::string words(std::size_t bytes) {
        // Quotes, a backslash, a tab and non-ASCII letters make the JSON need escaping and
        // multi-byte handling. The source must stay UTF-8, since dump() throws on invalid UTF-8.
        static const char* vocab[] = {"the",    "parser", "returns", "an",    "error",  "when",    "input",
                                      "is",     "empty",  "fix",     "test",  "build",  "module",  "function",
                                      "config", "value",  "file",    "it's",  "path",   "session", "résumé",
                                      "line",   "offset", "O'Brien", "\"q\"", "{json}", "\\n",     "tab\t"};
        std::string s;
        // Stops at the first word that reaches the size, so the result can be up to 8 bytes over.
        // Escaping makes it longer still once dumped.
        while (s.size() < bytes) {
            if (!s.empty()) s.push_back(' ');
            s += vocab[between(0, std::size(vocab) - 1)];
        }
        return s;
    }

    // Builds turns of one user prompt and one to six steps, where a step is an assistant response
    // followed by its tool result. An empty agent means a main session.
    std::string transcript(const std::string& sid, const std::string& cwd, const std::string& agent,
                           std::size_t target) {
        static const char* models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-6", "claude-haiku-4-5-20251001"};
        static const char* tools[] = {"Bash", "Read", "Edit", "Grep", "Glob", "Write", "Task", "WebFetch"};
        std::string out;
        int n = 0;
        const long base_ms = 1748772000000L + static_cast<long>(between(0, 86'400'000L * 60));
        std::string parent;
        // Starts a line with the common fields and links it to the one before through parent. Each
        // call moves the chain on, so its result must be emitted, and in call order, or a later
        // parentUuid would name a line that is absent or comes later.
        auto line = [&](const char* type) {
            ++n;
            long ms = base_ms + static_cast<long>(n) * 1733;
            std::time_t secs = ms / 1000;
            std::tm tm{};
            gmtime_r(&secs, &tm);
            char ts[40];
            // The fraction added below is 100 + ms % 900, which is always three digits without
            // padding but not the real millisecond. Order still holds, because steps of 1733 ms
            // always move the seconds on.
            std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
            // The agent id keeps sub-agent lines from sharing uuids with the parent session, whose
            // prefix and numbering are the same.
            std::string uuid = sid.substr(0, 8) + agent + "-" + std::to_string(n);
            Json j = {{"parentUuid", parent.empty() ? Json(nullptr) : Json(parent)},
                      {"isSidechain", !agent.empty()},
                      {"userType", "external"},
                      {"cwd", cwd},
                      {"sessionId", sid},
                      {"version", "2.0.14"},
                      {"gitBranch", "main"},
                      {"type", type},
                      {"uuid", uuid},
                      {"timestamp", std::string(ts) + "." + std::to_string(100 + ms % 900) + "Z"}};
            if (!agent.empty()) j["agentId"] = agent;
            parent = uuid;
            return j;
        };
        auto emit = [&](const Json& j) { out += j.dump() + "\n"; };
        const std::string model = models[between(0, 2)];
        // Checked between turns, so a transcript always ends on a complete turn and may exceed the
        // target by most of one.
        while (out.size() < target) {
            Json u = line("user");
            u["message"] = {{"role", "user"}, {"content", words(between(40, 1500))}};
            emit(u);
            for (int step = static_cast<int>(between(1, 6)); step > 0; --step) {
                // Counts stay under the long-context threshold, where both programs price alike.
                const Json usage = {{"input_tokens", between(3, 5000)},
                                    {"output_tokens", between(10, 3000)},
                                    {"cache_creation_input_tokens", between(0, 20000)},
                                    {"cache_read_input_tokens", between(0, 150000)},
                                    {"service_tier", "standard"}};
                // The counter never restarts, so a sub-agent's message, request and tool ids
                // differ from its parent's although both use the same session prefix.
                const std::string req = std::to_string(++request_);
                const std::string msg_id = "msg_" + sid.substr(0, 8) + "_" + req;
                const std::string tool_id = "toolu_" + sid.substr(0, 8) + "_" + req;
                const std::string tool = tools[between(0, 7)];
                Json blocks = Json::array();
                if (chance(0.6))
                    blocks.push_back({{"type", "thinking"},
                                      {"thinking", words(between(100, 2500))},
                                      {"signature", std::string(200, 'S')}});
                blocks.push_back({{"type", "text"}, {"text", words(between(50, 1200))}});
                blocks.push_back({{"type", "tool_use"},
                                  {"id", tool_id},
                                  {"name", tool},
                                  {"input",
                                   {{"command", words(between(10, 200))},
                                    {"file_path", cwd + "/src/mod.rs"},
                                    {"description", words(30)}}}});
                // Each response becomes two or three lines with the same message id, request id
                // and usage. Adding up usage per line would count it that many times.
                for (const auto& block : blocks) {
                    Json a = line("assistant");
                    a["message"] = {{"id", msg_id},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", model},
                                    {"content", Json::array({block})},
                                    {"stop_reason", nullptr},
                                    {"usage", usage}};
                    a["requestId"] = "req_" + sid.substr(0, 8) + "_" + req;
                    emit(a);
                }
                Json r = line("user");
                // About one result in ten is large. The stdout below is separate text capped near
                // 2,000 bytes, so a 30,000 byte result does not appear twice in full.
                std::size_t size = chance(0.1) ? between(8000, 40000) : between(20, 3000);
                r["message"] = {{"role", "user"},
                                {"content",
                                 {{{"type", "tool_result"},
                                   {"tool_use_id", tool_id},
                                   {"content", words(size)},
                                   {"is_error", chance(0.05)}}}}};
                r["toolUseResult"] = {{"stdout", words(std::min<std::size_t>(size, 2000))}, {"stderr", ""}};
                emit(r);
            }
        }
        return out;
    }
};

}  // namespace peer_corpus
