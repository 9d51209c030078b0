#pragma once
// Test scaffolding: runs a program through the shell and keeps what it prints.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace qm::testing {

// `s` as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

struct CommandRun {
    int status;       // the exit status
    std::string out;  // standard output
};

// Runs `command` with sh -c and waits for it.
inline CommandRun run_command(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {-1, {}};
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int st = pclose(p);
    return {WEXITSTATUS(st), out};
}

}  // namespace qm::testing
