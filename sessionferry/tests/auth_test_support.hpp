#pragma once
// Test support for the account tests: the built sessionferry program run with piped input,
// and temporary home folders. The account peer is the shared one of common/testing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "common/testing/account_peer.hpp"
#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"

namespace sf_test {

namespace fs = std::filesystem;

using qm::testing::read_file;
using qm::testing::write_file;

inline unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

using qm::testing::ScopedEnv;
using qm::testing::TempDir;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` with `env` added to (or replacing in) the current environment, feeding `input`
// on standard input and collecting both output streams. Ends the child after `limit`.
inline RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& input, const fs::path& cwd = {},
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    std::thread writer([fd = in_pipe[1], input] {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    writer.join();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline fs::path source_dir() {
    return fs::path(QM_SOURCE_DIR);
}
inline fs::path build_dir() {
    return fs::path(QM_BUILD_DIR);
}
// The program sits in the build folder; where that name is taken by a folder, in bin/ or below it.
inline fs::path sessionferry_binary() {
    for (const fs::path& p : {build_dir() / "sessionferry", build_dir() / "bin" / "sessionferry",
                              build_dir() / "sessionferry" / "sessionferry"})
        if (fs::is_regular_file(p)) return p;
    return build_dir() / "sessionferry";
}
using qm::testing::AccountPeer;

// The standard scenario: five topics, three of them claude_ topics, and one invite code.
inline nlohmann::json default_scenario() {
    return {{"topics",
             {{{"table_name", "claude_conversations"}, {"topic_id", 11}, {"database", "tallyglass_stream_catalog"}},
              {{"table_name", "other_metrics"}, {"topic_id", 12}, {"database", "tallyglass_stream_catalog"}},
              {{"table_name", "claude_tool_calls"}, {"topic_id", 13}, {"database", "tallyglass_stream_catalog"}},
              {{"table_name", "codex_sessions"}, {"topic_id", 14}, {"database", "tallyglass_stream_catalog"}},
              {{"table_name", "claude_sessions"}, {"topic_id", 15}, {"database", "tallyglass_stream_catalog"}}}},
            {"invites", {"INV-42"}}};
}

}  // namespace sf_test
