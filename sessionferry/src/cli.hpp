#pragma once
// `sessionferry [--config <CONFIG>] [--dry-run] <COMMAND>`
#include <optional>
#include <string>
#include <variant>

namespace sessionferry {

inline constexpr const char* kVersion = "0.1.0";

namespace cmd {
struct Start {};
struct Backfill {
    std::optional<std::string> topic;
    bool force = false;
};
struct Watch {};
struct Provision {
    std::string connection_string;
    std::string multilake = "tallyglass";
    bool skip_multilake = false;
};
struct Install {};
struct Uninstall {};
struct Status {};
struct Setup {
    bool insecure = false;
};
struct Cleanup {
    bool all = false;
};
struct Export {
    std::string output = "export";
    bool skip_analytics = false;
};
}  // namespace cmd

// One variant per subcommand, in the order of the help listing.
using Commands = std::variant<cmd::Start, cmd::Backfill, cmd::Watch, cmd::Provision, cmd::Install, cmd::Uninstall,
                              cmd::Status, cmd::Setup, cmd::Cleanup, cmd::Export>;

struct Cli {
    std::optional<std::string> config;
    bool dry_run = false;
    Commands command;
};

// The parsed command line, or the exit status after help or a usage error was printed.
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

}  // namespace sessionferry
