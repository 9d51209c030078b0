#include "sessionferry/src/dispatch.hpp"

#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

namespace sessionferry {

namespace {

constexpr std::string_view kDispatchTarget = "sessionferry";

template <class T>
bool is(const Cli& cli) {
    return std::holds_alternative<T>(cli.command);
}

bool is_streaming(const Cli& cli) {
    return is<cmd::Start>(cli) || is<cmd::Backfill>(cli) || is<cmd::Watch>(cli);
}

int report_error(const qm::Error& e) {
    std::cerr << "Error: " << e.message << "\n";
    return 1;
}

// Sets up the log for this run; only `start` and `watch` keep a log file.
qm::Result<void> setup_logging(const Cli& cli) {
    qm::log::Options opts{
        .env_var = "", .default_filter = "info", .stream = qm::log::Stream::stdout_stream, .file_path = ""};
    if (!is<cmd::Start>(cli) && !is<cmd::Watch>(cli)) {
        qm::log::install(opts);
        return {};
    }
    auto path = log_file_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows up at open
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return qm::fail("Failed to open log file", std::strerror(errno));
    ::close(fd);
    opts.file_path = path.string();
    qm::log::install(opts);
    auto full = std::filesystem::absolute(path, ec);
    qm::log::info(kDispatchTarget, "Logging to " + (ec ? path : full).string());
    return {};
}

void print_missing_tokens() {
    std::cerr << "No ingestion tokens configured.\n"
                 "\n"
                 "Run 'sessionferry setup' to create tokens.\n"
                 "If you already ran setup but saw '0 claude topics', the admin needs to:\n"
                 "  1. Run 'sessionferry provision' to create topics\n"
                 "  2. Share catalog access with your account (invite link)\n"
                 "  3. Then re-run 'sessionferry setup' to discover topics and create tokens\n"
                 "\n"
                 "Or use '--dry-run' to test parsing without sending to Quillmarsh.\n";
}

bool has_topic_tokens() {
    auto creds = Credentials::load();
    return creds && *creds && !(*creds)->topic_tokens.empty();
}

qm::Result<ingestion::SenderHandle> choose_sender(const Cli& cli, const Config& config) {
    if (is_streaming(cli) && !cli.dry_run) {
        auto creds = Credentials::load();
        std::optional<Credentials> usable;
        if (creds && *creds) usable = std::move(**creds);
        return commands::make_flight_sender(config, usable);
    }
    qm::log::info(kDispatchTarget, "Dry run mode — data will be parsed but not sent to Quillmarsh");
    return std::make_shared<ingestion::NullBatchSender>();
}

qm::Result<void> dispatch(const Cli& cli, const Config& config, const ingestion::SenderHandle& sender) {
    return std::visit(
        [&](const auto& c) -> qm::Result<void> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Start>)
                return commands::start(config, sender);
            else if constexpr (std::is_same_v<T, cmd::Backfill>)
                return commands::backfill(config, sender, c, cli.dry_run);
            else if constexpr (std::is_same_v<T, cmd::Watch>)
                return commands::watch(config, sender);
            else if constexpr (std::is_same_v<T, cmd::Provision>)
                return commands::provision(c);
            else if constexpr (std::is_same_v<T, cmd::Install>)
                return commands::install(config);
            else if constexpr (std::is_same_v<T, cmd::Uninstall>)
                return commands::uninstall(config);
            else if constexpr (std::is_same_v<T, cmd::Status>)
                return commands::status(config);
            else if constexpr (std::is_same_v<T, cmd::Export>)
                return commands::export_parquet(config, c);
            else
                return qm::fail("subcommand runs before the configuration is loaded");
        },
        cli.command);
}

}  // namespace

std::filesystem::path log_file_path() {
    auto base = qm::local_user::home_dir().value_or(std::filesystem::path{});
    return base / ".sessionferry" / "logs" / "sessionferry.log";
}

int run_main(int argc, const char* const* argv) {
    auto parsed = parse_cli(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    const Cli& cli = std::get<Cli>(parsed);

    if (auto r = setup_logging(cli); !r) {
        std::cerr << r.error().message << "\n";
        return 1;
    }

    // Neither reads the configuration or the credentials.
    if (auto* s = std::get_if<cmd::Setup>(&cli.command)) {
        auto r = commands::setup(*s);
        return r ? 0 : report_error(r.error());
    }
    if (auto* c = std::get_if<cmd::Cleanup>(&cli.command)) {
        auto r = commands::cleanup(*c);
        return r ? 0 : report_error(r.error());
    }

    auto config = cli.config ? Config::load_from(*cli.config) : Config::load();
    if (!config) return report_error(config.error());

    if (is_streaming(cli) && !cli.dry_run && config->server.auth_token.empty() && !has_topic_tokens()) {
        print_missing_tokens();
        return 1;
    }

    auto sender = choose_sender(cli, *config);
    if (!sender) return report_error(sender.error());

    auto r = dispatch(cli, *config, *sender);
    return r ? 0 : report_error(r.error());
}

}  // namespace sessionferry
