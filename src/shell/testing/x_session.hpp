#pragma once
// Running the desktop program under an X server of its own, for the window tests and the
// shell benchmark: child processes, Xvfb, and the X tools' view of our windows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/peer.hpp"

namespace shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kTitle = "Quillmarsh Zazerariroza";

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Under ThreadSanitizer: WebKit holds more locks at once than the deadlock detector can track,
// which stops the window with a failed sanitizer check.
inline void without_deadlock_detector() {
#if defined(__SANITIZE_THREAD__)
    const char* tsan = std::getenv("TSAN_OPTIONS");
    ::setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + " detect_deadlocks=0").c_str(), 1);
#endif
}

// A child process with its own environment and files for its streams.
class Proc {
   public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;
        std::string stdin_path = "/dev/null";
        bool stdin_pipe = false;
        fs::path out, err;
        int keep_fd = -1;  // passed on as itself
    };
    explicit Proc(const Options& o) {
        int pipe_fds[2] = {-1, -1};
        if (o.stdin_pipe && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
            without_deadlock_detector();
            int in = o.stdin_pipe ? pipe_fds[0] : ::open(o.stdin_path.c_str(), O_RDONLY);
            ::dup2(in, 0);
            int out = ::open(o.out.empty() ? "/dev/null" : o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(o.err.empty() ? "/dev/null" : o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != o.keep_fd) ::close(fd);
            std::vector<char*> argv;
            for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            ::_exit(127);
        }
        if (o.stdin_pipe) {
            ::close(pipe_fds[0]);
            stdin_write_ = pipe_fds[1];
        }
    }
    ~Proc() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_write_ >= 0) ::close(stdin_write_);
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // Writes to the standard input pipe (stdin_pipe).
    bool write_stdin(const std::string& text) {
        return stdin_write_ >= 0 &&
               ::write(stdin_write_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The exit status once it ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

   private:
    pid_t pid_ = -1;
    int stdin_write_ = -1;
    std::optional<int> status_;
};

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// An Xvfb of its own; DISPLAY names it once it runs.
class Xvfb {
   public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        proc_ = std::make_unique<Proc>(Proc::Options{{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                      "1920x1200x24", "-nolisten", "tcp", "-noreset"},
                                                     {},
                                                     "/dev/null",
                                                     false,
                                                     {},
                                                     {},
                                                     fds[1]});
        ::close(fds[1]);
        // The number ends with a newline; it may arrive in pieces.
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        name_ = ":" + number;
        ::setenv("DISPLAY", name_.c_str(), 1);
    }
    const std::string& name() const { return name_; }

   private:
    std::unique_ptr<Proc> proc_;
    std::string name_;
};

// The window ids of our title.
inline std::vector<std::string> windows() {
    std::vector<std::string> ids;
    std::istringstream in(run("xwininfo -root -tree 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        if (line.find("\"" + kTitle + "\"") != std::string::npos) {
            std::istringstream w(line);
            std::string id;
            w >> id;
            ids.push_back(id);
        }
    return ids;
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

using qm::testing::ReservedPort;

// Ends what a window left running under its own runtime folder: the accessibility bus that the
// web view starts outlives the program, and every start would leave one more.
inline void end_strays(const std::string& runtime_dir) {
    if (runtime_dir.empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read(entry.path() / "cmdline");
        if (cmdline.find(runtime_dir + "/") == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // Its launcher, left to init, ends with it.
        std::istringstream stat(read(entry.path() / "stat"));
        std::string field;
        pid_t parent = 0;
        for (int i = 0; i < 4 && stat >> field; ++i)
            if (i == 3) parent = std::atoi(field.c_str());
        if (parent > 1 &&
            read("/proc/" + std::to_string(parent) + "/cmdline").find("at-spi-bus-launcher") != std::string::npos)
            ::kill(parent, SIGTERM);
        ::kill(pid, SIGTERM);
    }
}

// A session bus of its own at <runtime_dir>/bus, where the window's libraries look before they
// would start one of their own that outlives the program; it ends with this object.
class SessionBus {
   public:
    explicit SessionBus(const fs::path& runtime_dir) {
        const fs::path socket = runtime_dir / "bus";
        Proc::Options o;
        o.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()};
        proc_ = std::make_unique<Proc>(o);
        wait_for([&] { return fs::exists(socket); }, 10s * qm::testing::kSlowdown);
    }

   private:
    std::unique_ptr<Proc> proc_;
};

// A WebDriver session on our own window.
class Driver {
   public:
    Driver(const std::string& desktop, const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log,
           const std::vector<std::string>& args = {})
        : port_(ReservedPort().release()) {
        for (const auto& [k, v] : env)
            if (k == "XDG_RUNTIME_DIR") runtime_dir_ = v;
        if (!runtime_dir_.empty() && !fs::exists(fs::path(runtime_dir_) / "bus"))
            bus_ = std::make_unique<SessionBus>(runtime_dir_);
        auto e = env;
        e.emplace_back("QUILLMARSH_WEBDRIVER", "1");
        proc_ = std::make_unique<Proc>(
            Proc::Options{{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
                          e,
                          "/dev/null",
                          false,
                          log,
                          log});
        http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // A sanitizer build answers many times slower.
        http_->set_read_timeout(60 * qm::testing::kSlowdown, 0);
        wait_for([&] { return static_cast<bool>(http_->Get("/status")); }, 10s * qm::testing::kSlowdown);
        json caps = {
            {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", desktop}, {"args", args}}}}}}}};
        auto r = post("/session", caps);
        session_ = r["value"].value("sessionId", "");
        // A script that waits on the page (a page switch under load) may take longer than 30 s.
        if (!session_.empty())
            post("/session/" + session_ + "/timeouts", {{"script", 120000 * qm::testing::kSlowdown}});
    }
    ~Driver() {
        if (!session_.empty()) http_->Delete("/session/" + session_);
        proc_.reset();
        // The window's program is the driver's child and may still be ending: the next
        // window on this display must not find it.
        wait_for([] { return windows().empty(); }, 30s * qm::testing::kSlowdown);
        end_strays(runtime_dir_);
    }
    bool ok() const { return !session_.empty(); }
    json post(const std::string& path, const json& body) {
        auto r = http_->Post(path, body.dump(), "application/json");
        if (!r) return json{{"value", {{"error", "no answer"}}}};
        return json::parse(r->body, nullptr, false);
    }
    // Runs an async script in the page; its first argument calls back with the result.
    json script(const std::string& body, const json& args = json::array()) {
        return post("/session/" + session_ + "/execute/async", {{"script", body}, {"args", args}})["value"];
    }
    // Clicks the first element matching `css` as a user would (pointer events).
    json click(const std::string& css) {
        json found = post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}})["value"];
        if (!found.is_object() || found.empty()) return found;
        return post("/session/" + session_ + "/element/" + found.begin().value().get<std::string>() + "/click",
                    json::object())["value"];
    }
    // Resizes the window; answers the rectangle it got.
    json resize(int width, int height) {
        return post("/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}})["value"];
    }
    // Calls the bridge: {"ok": value} or {"err": text}.
    json invoke(const std::string& cmd, const std::string& args_js = "{}") {
        return script(
            "const done = arguments[arguments.length - 1];"
            "window.__QM__.invoke(" +
            json(cmd).dump() + ", " + args_js +
            ").then(v => done({ok: v === undefined ? null : v}), e => done({err: String(e)}));");
    }

   private:
    int port_;
    std::string runtime_dir_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<Proc> proc_;
    std::unique_ptr<httplib::Client> http_;
    std::string session_;
};

}  // namespace shell::testing
