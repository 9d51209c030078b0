#pragma once
// Start-up and subcommand dispatch: parses the command line, sets up logging, loads the
// configuration, applies the ingestion-token requirement, chooses the batch sender and
// runs one subcommand. Returns the exit status.
#include "sessionferry/src/cli.hpp"
#include "sessionferry/src/config.hpp"

#include <filesystem>

namespace sessionferry {

int run_main(int argc, const char* const* argv);

// ~/.sessionferry/logs/sessionferry.log (relative to the working directory without a home).
std::filesystem::path log_file_path();

}  // namespace sessionferry
