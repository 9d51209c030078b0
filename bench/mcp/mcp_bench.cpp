// Round trips over pipes to `qm-harness mcp`: p50 and p99 per request kind, and the first
// validate_query call (which builds the schema database). QM_BENCH_ROUNDS sets the count.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/scoped.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns one child process and the two pipes to its stdin and stdout. One request is in flight at a
// time: round_trip writes a line and blocks until a line comes back.
class Server {
   public:
    explicit Server(const std::string& data_dir) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the parent's ends. If it still held the write end of its own
        // stdin, closing to_ in the destructor would bring it no end of input and waitpid would
        // block.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        ::setenv("QUILLMARSH_DATA_DIR", data_dir.c_str(), 1);
        std::string prog = std::string(QM_BUILD_DIR) + "/qm-harness";
        char* argv[] = {prog.data(), const_cast<char*>("mcp"), nullptr};
        // environ is read here, so the setenv above has to come first for the child to see the
        // data directory.
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) std::exit(1);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // Order matters: closing the child's stdin is what tells it to finish, and waiting first would
    // block for good.
    ~Server() {
        ::close(to_);
        ::waitpid(pid_, nullptr, 0);
        ::close(from_);
    }
    // Seconds for one request and its answer line.
    double round_trip(const std::string& line) {
        auto t0 = Clock::now();
        std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(1);
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                // Bytes past the newline stay in buf_ for the next call.
                buf_.erase(0, nl + 1);
                break;
            }
            char chunk[65536];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) std::exit(1);
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

   private:
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

// params goes in as raw JSON, so callers pass valid text, or an empty string to leave the member
// out. The id can stay 1 because requests never overlap.
std::string call(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" + (params.empty() ? "" : ",\"params\":" + params) +
           "}";
}

void report(const char* what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    // With 2000 samples p50 is index 1000 and p99 index 1980 of the sorted times; min keeps the
    // index inside the vector.
    auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<std::size_t>(q * t.size()))]; };
    std::printf("%-16s n=%-5zu p50=%9.1f us  p99=%9.1f us\n", what, t.size(), at(0.5) * 1e6, at(0.99) * 1e6);
}

}  // namespace

int main() {
    const char* r = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = r && *r ? std::atoi(r) : 2000;
    qm::testing::TempDir dir("qm-mcp-bench");
    Server s(dir.path().string());
    const std::string validate = call(
        "tools/call",
        R"({"name":"validate_query","arguments":{"query":"SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND {range_end}"}})");
    // Sent before the loop, so the schema database is built here and the validate_query rounds
    // below measure calls that find it ready.
    std::printf("validate_query first call: %.1f ms\n", s.round_trip(validate) * 1e3);
    struct Kind {
        const char* name;
        std::string line;
    } kinds[] = {
        {"ping", call("ping", "")},
        {"tools/list", call("tools/list", "")},
        {"schemas", call("resources/read", R"({"uri":"quillmarsh://schemas"})")},
        {"validate_query", validate},
        {"get_view", call("tools/call", R"({"name":"get_view","arguments":{"view_id":"optimization-dashboard"}})")},
    };
    for (const auto& k : kinds) {
        std::vector<double> t;
        for (int i = 0; i < rounds; ++i) t.push_back(s.round_trip(k.line));
        report(k.name, t);
    }
    return 0;
}
