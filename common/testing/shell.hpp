#pragma once
// A command line run through /bin/sh for tests: its standard output and its exit status.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace qm::testing {

// `s` as one word of a shell command, whatever it holds.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ShellRun {
    int status = -1;  // the exit code; 128 + the signal when a signal ended the shell
    std::string out;
};

inline ShellRun run_shell(const std::string& command) {
    ShellRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    const int st = ::pclose(p);
    if (st != -1) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace qm::testing
