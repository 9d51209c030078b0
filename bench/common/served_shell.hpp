/*
 * Spawns the shell with its standard streams on two pipes and turns them into a call that sends a
 * statement and returns its output. Run sends a SELECT of a fresh marker after the statement and
 * reads lines until one equals the marker, so calls on one object must not overlap. Kill ends the
 * process and closes both streams, after which Run must not be called. A separate function picks
 * loopback ports by binding sockets to port 0.
 */
#pragma once
// A process of the engine's shell fed statements on its standard input, as a user serves a
// database with it: what one statement prints comes back up to a marker query. Killed by its pid
// when dropped.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qm::bench {

class ServedShell {
   public:
    ServedShell(const std::string& shell, const std::string& database) {
        int in[2], out[2];
        // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by dup2
        // on 0, 1 and 2 stay open there. If the child inherited the write end of its own input, it
        // would never see end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Error output shares the pipe with normal output, so the text of a failed statement comes
        // back from Run too.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // List mode without a header prints the marker row as a bare line, which the comparison in
        // Run depends on.
        std::vector<std::string> args{shell, "-list", "-noheader", database};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn call is over.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, shell.c_str(), &actions, nullptr, argv.data(), environ);
        // The parent then gives up the child's two ends. If it kept out[1] open, fgets would block
        // instead of reporting end of file once the shell has exited.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("could not start " + shell);
        }
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    // A copy would kill the same pid and close the same streams a second time.
    ServedShell(const ServedShell&) = delete;
    ServedShell& operator=(const ServedShell&) = delete;
    ~ServedShell() { Kill(); }

    // What the statement printed, without its trailing new line.
    std::string Run(const std::string& sql) {
        const auto mark = "mark-" + std::to_string(++marks_);
        std::fprintf(to_, "%s;\nSELECT '%s';\n", sql.c_str(), mark.c_str());
        // The stream buffers what goes to a pipe. Without the flush the shell could still be
        // waiting for input while this side waits for its answer.
        std::fflush(to_);
        std::string text;
        char line[4096];
        // A line longer than 4,095 characters arrives in several pieces, which are joined again in
        // text.
        while (std::fgets(line, sizeof(line), from_)) {
            std::string got(line);
            if (got == mark + "\n") return Trim(text);
            text += got;
        }
        throw std::runtime_error("the shell ended while running: " + sql + "\n" + text);
    }

    // Can be called more than once: pid_ is -1 after the first call, so later ones return at once.
    // The waitpid reaps the process, so that no zombie is left.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        to_ = from_ = nullptr;
    }

   private:
    static std::string Trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    unsigned marks_ = 0;
};

// Loopback ports the kernel had free a moment ago, held together so that they differ.
inline std::vector<int> FreeLoopbackPorts(int count) {
    // The sockets stay open until every port has been read, so the kernel cannot give the same
    // port twice. They are closed before the return, so another process may still take a port
    // before the caller binds it.
    std::vector<int> sockets, ports;
    for (int i = 0; i < count; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no free loopback port");
        }
        sockets.push_back(s);
        ports.push_back(ntohs(address.sin_port));
    }
    for (int s : sockets) ::close(s);
    return ports;
}

}  // namespace qm::bench
