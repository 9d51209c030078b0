#pragma once
// Runs a program found on PATH and waits for it.
#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sessionferry::child_process {

struct Output {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string stdout_text;
    std::string stderr_text;
};

// `stdin_file`: read as standard input (otherwise /dev/null). Fails only when the program
// cannot be started.
qm::Result<Output> run(const std::vector<std::string>& argv,
                       const std::optional<std::filesystem::path>& stdin_file = {});

}  // namespace sessionferry::child_process
