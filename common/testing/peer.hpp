#pragma once
// Child processes of tests and benchmarks: a program with its standard output on a pipe, a
// Node peer on loopback that reports its port, and the small waits around them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.hpp"

extern char** environ;

namespace qm::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A child process with its standard output on a pipe (and standard error into a file).
class Child {
   public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {}, fs::path err_file = "/dev/null",
          fs::path out_file = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (out_file.empty())
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> a, en;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) en.push_back(s.data());
        en.push_back(nullptr);
        if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), en.data()) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // One line of standard output, waiting at most `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char b[4096];
            auto n = ::read(out_, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    std::string read_all(std::chrono::milliseconds timeout = 60s) {
        std::string all;
        while (auto l = read_line(timeout)) all += *l + "\n";
        return all + buf_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status (128 + signal when killed), or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

// A Node peer (`script`) that logs JSON lines to `log` and prints {"port": N} once it listens.
class Peer {
   public:
    Peer(const fs::path& script, std::vector<std::string> args, fs::path log) : log_(std::move(log)) {
        std::vector<std::string> argv{"node", script.string(), "--log", log_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, log_.string() + ".stderr");
        auto line = child_->read_line(60s);  // Node starts slowly on a busy machine
        if (!line)
            throw std::runtime_error(script.string() + " did not start: " + read_file(log_.string() + ".stderr"));
        port_ = json::parse(*line).at("port").get<int>();
    }
    int port() const { return port_; }
    void stop() { child_.reset(); }
    // SIGSTOP freezes the peer as a hung server would be; the destructor still kills it.
    void signal(int sig) { child_->signal(sig); }
    // Every JSON line logged so far; a last line still being written is left for later.
    std::vector<json> events() const {
        std::vector<json> out;
        std::string text = read_file(log_);
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(json::parse(l));
        return out;
    }
    std::vector<json> events(const std::string& kind) const {
        std::vector<json> out;
        for (auto& e : events())
            if (e.value("event", "") == kind) out.push_back(e);
        return out;
    }
    // Rows of every batch of `table`, in arrival order.
    std::vector<json> rows(const std::string& table) const {
        std::vector<json> out;
        for (auto& e : events("batch"))
            if (e["table"] == table && e.contains("rows"))
                for (auto& r : e["rows"]) out.push_back(r);
        return out;
    }

   private:
    fs::path log_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// Sanitizer builds run their programs several times slower: waits on a program to answer
// stretch by this much. A wait that must see nothing happen keeps its own length.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return cond();
}

// The port a peer prints as "PORT=<n>" on a line of its log, waited for; empty when it never
// comes. Node and its first certificates take a while on a busy machine.
inline std::string wait_for_printed_port(const std::function<std::string()>& log,
                                         std::chrono::milliseconds timeout = 60s) {
    std::string port;
    eventually(
        [&] {
            auto text = log();
            auto at = text.find("PORT=");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port = text.substr(at + 5, text.find('\n', at) - at - 5);
            return !port.empty();
        },
        timeout);
    return port;
}

// A loopback port held by a socket that is bound but does not listen: connections to it are
// refused, and no other socket, nor the kernel choosing a local port, can take it while it is
// held. A server that must be told its port before it starts gets it from release(), called just
// before the start, so that only that instant is left for another program to take the port.
// Where a server can choose its own port and report it, let it instead.
class ReservedPort {
   public:
    ReservedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(a.sin_port);
    }
    ~ReservedPort() { (void)release(); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    int port() const { return port_; }
    // Lets the port go and returns it.
    int release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return port_;
    }

   private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace qm::testing
