#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "common/unique_fd.hpp"

extern char** environ;

namespace qm::child_process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDrainBudget = 1u << 20;
// What is left in the pipes once the child has exited; a process it left behind may keep
// writing, so this is bounded too.
constexpr std::size_t kFinalDrainBudget = 64u << 20;

using Fd = UniqueFd;

std::unexpected<Error> sys_fail(const std::string& what, int err) {
    return fail(what, std::strerror(err));
}

Result<std::pair<Fd, Fd>> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return sys_fail("Failed to create a pipe", errno);
    return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The inherited environment with the caller's changes.
std::vector<std::string> environment(const Options& o) {
    if (o.env.empty()) return {};
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [name, value] : o.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

struct Capture {
    Fd fd;
    std::string* text;
    bool* truncated;
    std::size_t limit;
    const char* name;
    std::optional<std::string>* io_error;
    const std::function<void(std::string_view)>* sink = nullptr;

    // Reads what is there, up to `budget` bytes so that a fast writer cannot hold the caller
    // away from its other duties; false once the pipe is closed or broken.
    bool drain(std::size_t budget = kDrainBudget) {
        char buf[16384];
        for (std::size_t got = 0; got < budget;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) got += static_cast<std::size_t>(n);
            if (n > 0 && sink && *sink) {
                (*sink)(std::string_view(buf, static_cast<std::size_t>(n)));
                continue;
            }
            if (n > 0) {
                std::size_t room = limit - std::min(limit, text->size());
                std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                text->append(buf, keep);
                if (keep < static_cast<std::size_t>(n)) *truncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && !*io_error)
                *io_error = std::string("reading the child's ") + name + ": " + std::strerror(errno);
            fd.reset();
            return false;
        }
        return true;
    }
};

// SIGPIPE stays blocked in this thread while the child's standard input is written, so a child
// that stops reading gives EPIPE instead of ending the caller.
class SigpipeBlock {
   public:
    SigpipeBlock() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &s, &old_);
    }
    ~SigpipeBlock() {
        if (raised_ && !was_pending_) {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

   private:
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

struct SpawnSetup {
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Waits for this one child; how it ended goes into `out`.
void reap(pid_t pid, Output& out) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) {
        // Reaped elsewhere (SIGCHLD ignored, say): the end is unknown.
        if (!out.io_error) out.io_error = std::string("awaiting the child's exit: ") + std::strerror(errno);
        return;
    }
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
}

// A process in the child's group that kills the whole group, itself included, once the
// write end of `keeper` closes: when `run` is done or the caller has died. Being a member, it
// keeps the group id from being reused before that. Only async-signal-safe calls after the fork.
pid_t start_group_keeper(pid_t group, Fd& keeper_write) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t keeper = ::_Fork();
    if (keeper == 0) {
        int fd = p[0];
        if (::setpgid(0, group) != 0) ::_exit(0);  // the group is gone: nothing to end
        if (fd > 0) ::close_range(0, static_cast<unsigned>(fd - 1), 0);
        ::close_range(static_cast<unsigned>(fd + 1), ~0U, 0);
        char c;
        while (::read(fd, &c, 1) < 0 && errno == EINTR) {
        }
        ::kill(0, SIGKILL);
        ::_exit(0);
    }
    ::close(p[0]);
    if (keeper < 0) {
        ::close(p[1]);
        return -1;
    }
    keeper_write.reset(p[1]);
    return keeper;
}

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty() || argv[0].empty()) return fail("No program to run");
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return fail("Failed to start " + argv[0], "argument contains NUL byte");
    Output out;
    SpawnSetup sp;
    auto* fa = &sp.actions;

    Fd stdin_file, stdin_write;
    switch (options.stdin_from.kind) {
        case Stdin::Kind::null:
            posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
            break;
        case Stdin::Kind::inherit:
            break;
        case Stdin::Kind::file: {
            stdin_file.reset(::open(options.stdin_from.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!stdin_file) return sys_fail("Failed to open " + options.stdin_from.path.string(), errno);
            posix_spawn_file_actions_adddup2(fa, stdin_file.get(), 0);
            break;
        }
        case Stdin::Kind::bytes: {
            auto p = make_pipe();
            if (!p) return std::unexpected(p.error());
            stdin_file = std::move(p->first);
            stdin_write = std::move(p->second);
            posix_spawn_file_actions_adddup2(fa, stdin_file.get(), 0);
            break;
        }
    }

    Capture captures[2] = {
        {Fd(), &out.stdout_text, &out.stdout_truncated, options.capture_limit, "standard output", &out.io_error},
        {Fd(), &out.stderr_text, &out.stderr_truncated, options.capture_limit, "standard error", &out.io_error}};
    captures[0].sink = &options.on_stdout;
    Fd child_ends[2];
    const Sink sinks[2] = {options.stdout_to, options.stderr_to};
    for (int i = 0; i < 2; ++i) {
        if (sinks[i] == Sink::discard) {
            posix_spawn_file_actions_addopen(fa, i + 1, "/dev/null", O_WRONLY, 0);
        } else if (sinks[i] == Sink::capture) {
            auto p = make_pipe();
            if (!p) return std::unexpected(p.error());
            captures[i].fd = std::move(p->first);
            child_ends[i] = std::move(p->second);
            posix_spawn_file_actions_adddup2(fa, child_ends[i].get(), i + 1);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(fa, options.working_dir->c_str());

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&sp.attr, 0);
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &all);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = environment(options);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    SigpipeBlock sigpipe;
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], fa, &sp.attr, args.data(), options.env.empty() ? environ : envp.data());
    stdin_file.reset();
    for (auto& e : child_ends) e.reset();
    if (rc != 0) return sys_fail("Failed to start " + argv[0], rc);

    Fd keeper_write;
    pid_t keeper = options.end_group_with_caller ? start_group_keeper(pid, keeper_write) : -1;

    for (auto& c : captures)
        if (c.fd) set_nonblocking(c.fd.get());
    std::string_view pending_input = options.stdin_from.bytes;
    if (stdin_write) {
        set_nonblocking(stdin_write.get());
        if (pending_input.empty()) stdin_write.reset();
    }

    // The child's exit and a stop request both wake the poll below.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Fd stop_event;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options.stop.stop_possible()) {
        stop_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        int efd = stop_event.get();
        on_stop.emplace(options.stop, std::function<void()>([efd] {
                            std::uint64_t one = 1;
                            (void)!::write(efd, &one, sizeof one);
                        }));
    }
    const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;

    bool ended = false;  // the child has exited; it is reaped below
    bool group_killed = false;
    auto kill_group = [&] {
        // Still unreaped, so neither the pid nor the group id can have been reused.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        group_killed = true;
    };
    for (;;) {
        if (!exited) {
            // No pidfd (old kernel): look now and then, without reaping.
            siginfo_t info{};
            const int rc = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
            // A child reaped behind the caller's back (SIGCHLD ignored) has ended all the same.
            ended = (rc == 0 && info.si_pid == pid) || (rc < 0 && errno == ECHILD);
        }
        if (ended) break;
        if (options.stop.stop_requested()) {
            out.stopped = true;
            kill_group();
            break;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                out.timed_out = true;
                kill_group();
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        // Without a pidfd or a stop event, look again soon.
        if (!exited || (options.stop.stop_possible() && !stop_event))
            wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

        pollfd fds[5];
        int n = 0, in_at = -1, cap_at[2] = {-1, -1}, exit_at = -1;
        if (stdin_write) in_at = n, fds[n++] = {stdin_write.get(), POLLOUT, 0};
        for (int i = 0; i < 2; ++i)
            if (captures[i].fd) cap_at[i] = n, fds[n++] = {captures[i].fd.get(), POLLIN, 0};
        if (exited) exit_at = n, fds[n++] = {exited.get(), POLLIN, 0};
        if (stop_event) fds[n++] = {stop_event.get(), POLLIN, 0};
        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            out.io_error = std::string("waiting for the child: ") + std::strerror(errno);
            kill_group();
            break;
        }
        if (in_at >= 0 && fds[in_at].revents) {
            ssize_t w = ::write(stdin_write.get(), pending_input.data(), pending_input.size());
            if (w > 0) pending_input.remove_prefix(static_cast<std::size_t>(w));
            if (w < 0 && errno == EPIPE) sigpipe.raised();
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) stdin_write.reset();
        }
        for (int i = 0; i < 2; ++i)
            if (cap_at[i] >= 0 && fds[cap_at[i]].revents) captures[i].drain();
        if (exit_at >= 0 && fds[exit_at].revents) ended = true;
    }
    reap(pid, out);
    if (keeper > 0) {
        keeper_write.reset();
        int status = 0;
        while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        group_killed = true;
    }
    if (group_killed) {
        // The others of the group die on their own time and are reaped by their new parent;
        // a caller that reports the child stopped should find none of them left.
        for (int i = 0; i < 200 && ::kill(-pid, 0) == 0; ++i) ::usleep(5000);
    }
    // What the child wrote before it ended is in the pipes now; later writes of processes it
    // left behind are not waited for.
    for (auto& c : captures)
        if (c.fd) c.drain(kFinalDrainBudget);
    return out;
}

std::string_view start_failure_cause(const Error& e, std::string_view program) {
    std::string_view m = e.message;
    std::string prefix = "Failed to start " + std::string(program) + ": ";
    if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
    return m;
}

}  // namespace qm::child_process
