/*
 * Runs the account server as a child process whose output goes to a log file in a scratch
 * directory. The constructor polls that file until a port is printed and throws otherwise, so a
 * constructed peer has its port. Stopping the peer ends the child and deletes the directory, log
 * and certificate included.
 */
#pragma once
// The Node account-server peer for tests: started with a script, stopped at the end, its
// request log read back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/peer.hpp"

namespace qm_test {

class QuillmarshPeer {
   public:
    explicit QuillmarshPeer(const std::string& token, const std::string& script = "", bool resumption = false,
                            const std::vector<std::string>& extra = {}) {
        // The counter keeps several peers of one process apart, and the process id keeps parallel
        // processes apart.
        dir = std::filesystem::temp_directory_path() /
              ("qm_peer_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        log_path = dir / "peer.log";
        std::vector<std::string> argv = {
            "node",    std::string(QM_SOURCE_DIR) + "/extensions/quillmarsh/tests/peers/quillmarsh_server/server.mjs",
            "--tls",   dir.string(),
            "--token", token};
        if (!script.empty()) argv.insert(argv.end(), {"--script", script});
        if (resumption) argv.push_back("--resumption");
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        // The child only redirects its output and becomes node. If node cannot be started,
        // _exit(127) skips the exit handlers copied from the parent, and the error reads "exit
        // 127".
        if (pid_ == 0) {
            // The child creates the log, so the parent's first reads may find no file; Log then
            // returns an empty text.
            auto log = std::fopen(log_path.c_str(), "w");
            ::dup2(::fileno(log), 1);
            ::dup2(::fileno(log), 2);
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            // execvp finds the end of the arguments by this null pointer.
            raw.push_back(nullptr);
            ::execvp("node", raw.data());
            ::_exit(127);
        }
        // A peer that exits before it listens fails the test at once with its own output; one that
        // never prints its port fails at the deadline. Neither lets a test go on against no port.
        int status = 0;
        bool exited = false;
        qm::testing::eventually(
            [&] {
                // waitpid reports an ended child only once, because that call reaps it, so the
                // flag has to remember it.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
                return exited || Log().find("PORT=") != std::string::npos;
            },
            std::chrono::seconds(180));
        // "PORT=" may show up before its digits do, hence a second, short wait for the number.
        if (!exited) port = qm::testing::wait_for_printed_port([&] { return Log(); }, std::chrono::seconds(5));
        if (port.empty()) {
            std::string why = exited ? "exited before it listened (" +
                                           (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                              : "signal " + std::to_string(WTERMSIG(status))) +
                                           ")"
                                     : "printed no port";
            // Read before Stop, which deletes the log along with the directory.
            std::string log = Log();
            // The child is already reaped and its id may be reused, so Stop must not signal it.
            if (exited) pid_ = -1;
            // A constructor that throws gets no destructor call, so it has to clean up here.
            Stop();
            throw std::runtime_error("the account-server peer " + why + ": " + log);
        }
    }
    ~QuillmarshPeer() { Stop(); }
    std::string Log() const {
        std::ifstream in(log_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Url(const std::string& token) const { return "https://127.0.0.1:" + port + "/secrets/:" + token; }
    // How many log lines begin with the text.
    size_t Count(const std::string& start) const {
        std::istringstream lines(Log());
        size_t n = 0;
        // rfind with position 0 can match only at the start of the line.
        for (std::string line; std::getline(lines, line);) n += line.rfind(start, 0) == 0;
        return n;
    }
    std::string Ca() const { return (dir / "ca.pem").string(); }

    std::filesystem::path dir, log_path;
    std::string port;

   private:
    // Waits for the child to end before the directory goes, so nothing is still writing to it. A
    // second call finds no child and only repeats the removal.
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::filesystem::remove_all(dir);
    }
    // A static inside the function gives one count for the whole program without a definition in a
    // source file.
    static int& counter() {
        static int n = 0;
        return n;
    }
    pid_t pid_ = -1;
};

}  // namespace qm_test
