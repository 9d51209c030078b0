/*
 * Runs the sidecar as a child process, keeps the last lines of its error output and reports its
 * state. start spawns it with two pipes and a reader for each, stop_sidecar asks it to end and
 * then forces it, and status reaps a child that ended by itself. child_mu_ guards the child and
 * the current tail, code_mu_ the last exit code and stopping_mu_ the count of stops under way. The
 * last two may be taken while child_mu_ is held, never the other way round.
 */
#include "src/streaming/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/line_reader.hpp"
#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "common/sidecar_files.hpp"
#include "common/utf8.hpp"

// POSIX leaves it to the program to declare this; start passes it on so that the child gets our
// environment.
extern char** environ;

namespace commands::streaming {

namespace fs = std::filesystem;

// The last error lines of one child, shared between the reader that adds them and status, which
// copies them.
struct StreamingSupervisor::Tail {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;  // the reader met the end of the pipe, or stopped

    // The oldest lines go first once there are more than kTailLines, so a child that writes a lot
    // cannot make this grow without end.
    void push(std::string line) {
        std::lock_guard lk(mu);
        lines.push_back(std::move(line));
        while (lines.size() > kTailLines) lines.pop_front();
    }
    void end() {
        {
            // Set under the lock: otherwise status could test ended, miss the notify and then
            // sleep for its whole wait.
            std::lock_guard lk(mu);
            ended = true;
        }
        cv.notify_all();
    }
};

namespace {
// An ended child's pipe ends with it, unless a process it left behind holds it open.
constexpr auto kTailWait = std::chrono::seconds(1);
}  // namespace

namespace {

bool is_regular(const fs::path& p) {
    // With an error_code, a missing or unreadable path gives false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads a pipe to its end, handing on each line without its line feed (and a carriage
// return before it), cut to kMaxLineBytes; a reader that stopped would block the child.
// Until the pipe ends or `stop_fd` turns readable.
void read_lines(int fd, int stop_fd, const std::function<void(std::string)>& on_line) {
    std::string line;
    bool overflow = false;
    char buf[8192];
    for (;;) {
        // The wait has no time limit. stop_fd is what ends it while the pipe is silent but still
        // open.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the pipe: no process holds its write end any more.
        if (n <= 0) break;
        // One read may bring several lines or part of one, so line is carried over to the next
        // read. Bytes beyond the limit are read and dropped until the next line feed.
        for (ssize_t i = 0; i < n; ++i) {
            char ch = buf[i];
            if (ch == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (on_line) on_line(qm::utf8::lossy(line));
                line.clear();
                overflow = false;
            } else if (line.size() < StreamingSupervisor::kMaxLineBytes) {
                line.push_back(ch);
            } else {
                overflow = true;
            }
        }
    }
    (void)overflow;
    // A last line without a line feed is still handed on, such as a message cut short when the
    // child ended.
    if (!line.empty() && on_line) {
        if (line.back() == '\r') line.pop_back();
        on_line(qm::utf8::lossy(line));
    }
    ::close(fd);
}

// A child ended by a signal has no exit code: exit(3) gives 3, SIGKILL gives an empty result.
std::optional<int> code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

// Waits up to `limit` for the child; the status when it ended (and was reaped).
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit, bool& failed) {
    // The steady clock does not jump when the system time is set. The child is looked at before
    // the deadline is tested, so even a limit of 0 looks once.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // For example ECHILD, when there is no such child to wait for. failed tells this apart
        // from a timeout, since both return an empty result. An interrupted call is simply tried
        // again.
        if (r < 0 && errno != EINTR) {
            failed = true;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

fs::path own_folder() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // An empty path makes find_sidecar_binary skip the folder and go straight to PATH.
    return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::optional<fs::path> find_sidecar_binary(const fs::path& folder, const std::string& path_list) {
    // A copy in the given folder wins over any in the list.
    if (!folder.empty() && is_regular(folder / "sessionferry")) return folder / "sessionferry";
    std::size_t start = 0;
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        // The last entry has no colon after it, so the end of the text closes it; start then
        // becomes size + 1 and the loop ends. The empty entry in a::b is skipped, not taken as the
        // current folder.
        if (end == std::string::npos) end = path_list.size();
        std::string dir = path_list.substr(start, end - start);
        if (!dir.empty() && is_regular(fs::path(dir) / "sessionferry")) return fs::path(dir) / "sessionferry";
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<fs::path> find_sidecar_binary() {
    const char* path = std::getenv("PATH");
    return find_sidecar_binary(own_folder(), path ? path : "");
}

bool sidecar_config_present() {
    auto home = qm::local_user::home_dir();
    if (!home) return false;
    auto dir = qm::sidecar::folder(*home);
    if (!is_regular(dir / "config.toml")) return false;
    auto text = qm::io::read_regular_file(dir / "credentials.json");
    if (!text) return false;
    auto creds = qm::sidecar::Credentials::from_json_text(*text);
    // config.toml only has to exist, but the credentials must parse and hold at least one topic
    // token.
    return creds && !creds->topic_tokens.empty();
}

StreamingSupervisor::StreamingSupervisor(SupervisorOptions options)
    : options_(std::move(options)), tail_(std::make_shared<Tail>()) {
    tail_->ended = true;  // no child yet: nothing to read
}

StreamingSupervisor::~StreamingSupervisor() {
    // May block for both grace periods while the child ends.
    stop_sidecar();
}

std::expected<void, std::string> StreamingSupervisor::start() {
    {
        // A stop still waiting for the old child would otherwise let a second one start.
        std::unique_lock lk(stopping_mu_);
        stopping_cv_.wait_for(lk, options_.stop_wait, [&] { return stopping_ == 0; });
    }
    // stopping_mu_ is released before this lock is taken. stop_sidecar takes the two in the order
    // child_mu_, stopping_mu_, so holding both here the other way round could deadlock.
    std::lock_guard lk(child_mu_);
    if (child_) return std::unexpected(std::string("sessionferry is already running"));
    auto binary = options_.find_binary ? options_.find_binary() : find_sidecar_binary();
    if (!binary) return std::unexpected(std::string(kBinaryNotFound));

    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs we start. A stray copy of a
    // write end would keep the pipe open after the child is gone; for the same reason our own
    // write ends are closed right after the spawn.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected("spawn sessionferry: " + std::string(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because the close calls may change errno.
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected("spawn sessionferry: " + std::string(std::strerror(e)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies made as 1 and 2 stay open in the new program, while the pipe's own descriptors
    // close.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The desktop program blocks SIGTERM for its own waiting; a child that inherited that
    // mask could only ever be killed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The two sets below count only with these flags. The handlers are reset as well, since a
    // signal ignored here would stay ignored in the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::string program = binary->string();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    // argv points into the strings of argv_text, which must not change until the spawn is done.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected("spawn sessionferry: " + std::string(std::strerror(rc)));
    }
    {
        std::lock_guard c(code_mu_);
        // Cleared only after the spawn worked, so a failed start leaves the code of the child
        // before it on show.
        last_exit_code_.reset();
    }
    // A fresh tail per child, so that a reader of an earlier child cannot add to it.
    auto tail = std::make_shared<Tail>();
    tail_ = tail;
    auto read_into = [this](int fd, std::function<void(std::string)> on_line, std::function<void()> on_end) {
        // The lambda takes over fd: read_lines closes it, or the lines below do when no reader
        // could be started. on_end is copied into the reader, not moved, because that second path
        // calls it too, which spares status a wait for lines that cannot come.
        if (readers_.spawn([fd, on_line = std::move(on_line), on_end](const qm::StopSignal& stop) {
                read_lines(fd, stop.fd, on_line);
                if (on_end) on_end();
            }))
            return;
        ::close(fd);
        if (on_end) on_end();
        qm::log::warn("quillmarsh_desktop::streaming", "cannot start a reader of the sidecar's output");
    };
    // Nobody listens to standard output, but it must be drained, or the child would block once the
    // pipe is full.
    read_into(out[0], nullptr, nullptr);
    read_into(err[0], [tail](std::string l) { tail->push(std::move(l)); }, [tail] { tail->end(); });
    child_ = Child{pid, false};
    return {};
}

void StreamingSupervisor::stop_sidecar() {
    std::optional<Child> child;
    {
        std::lock_guard lk(child_mu_);
        // Whoever swaps the child out owns it: a second stop finds nothing, and status cannot reap
        // the pid meanwhile. The count rises while child_mu_ is still held, so nobody holding that
        // lock finds child_ emptied by a stop that is not yet counted.
        child.swap(child_);
        if (child) {
            std::lock_guard s(stopping_mu_);
            ++stopping_;
        }
    }
    if (!child) return;
    std::optional<int> code;
    bool failed = false;
    if (!child->reaped) ::kill(child->pid, SIGTERM);
    auto status = wait_for(child->pid, options_.term_grace, failed);
    // SIGKILL follows only a timeout. After a failed wait the pid may no longer be our child, so
    // it gets no further signal.
    if (!status && !failed) {
        ::kill(child->pid, SIGKILL);
        status = wait_for(child->pid, options_.kill_grace, failed);
    }
    if (status) code = code_of(*status);
    {
        std::lock_guard c(code_mu_);
        // Stored before the count drops, so a start that waited for the count clears it afterwards
        // and the old code does not show up for the new child.
        last_exit_code_ = code;
    }
    {
        std::lock_guard s(stopping_mu_);
        --stopping_;
    }
    stopping_cv_.notify_all();
}

nlohmann::ordered_json StreamingSupervisor::status() {
    auto binary = options_.find_binary ? options_.find_binary() : find_sidecar_binary();
    bool running = false;
    std::shared_ptr<Tail> tail;
    {
        std::lock_guard lk(child_mu_);
        // Copied so that the wait for the last lines runs without child_mu_ and does not hold up
        // start or stop. A start in between may replace tail_.
        tail = tail_;
        if (child_) {
            int st = 0;
            pid_t r = ::waitpid(child_->pid, &st, WNOHANG);
            // The call has reaped the child, so child_ must be dropped: the system may give the
            // pid to another process, which a later stop would then signal. Dropping it also lets
            // start run again.
            if (r == child_->pid) {
                std::lock_guard c(code_mu_);
                last_exit_code_ = code_of(st);
                child_.reset();
            } else {
                running = true;
            }
        }
    }
    nlohmann::ordered_json out;
    out["binary_path"] = binary ? nlohmann::ordered_json(qm::utf8::lossy(binary->string())) : nullptr;
    out["running"] = running;
    {
        std::lock_guard c(code_mu_);
        out["last_exit_code"] = last_exit_code_ ? nlohmann::ordered_json(*last_exit_code_) : nullptr;
    }
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    {
        // An ended child's last words may still be in its pipe: they are read first.
        std::unique_lock t(tail->mu);
        // A running child is not waited for, since its pipe stays open; the lines so far are
        // returned at once.
        if (!running) tail->cv.wait_for(t, kTailWait, [&] { return tail->ended; });
        for (const auto& l : tail->lines) lines.push_back(l);
    }
    out["last_stderr_tail"] = std::move(lines);
    out["config_present"] = sidecar_config_present();
    return out;
}

void stop_sidecar(StreamingSupervisor& supervisor) {
    supervisor.stop_sidecar();
}

}  // namespace commands::streaming
