#include "sessionferry/src/cli.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string_view>

namespace sessionferry {

namespace {

constexpr const char* kProvisionShort = "Create multilake + topics in Quillmarsh [admin operation]";
constexpr const char* kCleanupShort = "Clean up local state (credentials, backfill offsets, user state)";
constexpr const char* kExportShort = "Export ~/.claude/ data as Parquet files for standalone SPA use";

constexpr const char* kGlobalOptions =
    "\nGlobal options (before or after the subcommand):\n"
    "  --config <CONFIG>  Config file path (default: ~/.sessionferry/config.toml)\n"
    "  --dry-run          Dry run — parse and validate but don't send to Quillmarsh\n";

// Subcommand help names the program too: "Usage: sessionferry backfill [OPTIONS]".
class UsageWithProgram : public CLI::Formatter {
   public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() && name.rfind("sessionferry", 0) != 0) name = "sessionferry " + name;
        return CLI::Formatter::make_usage(app, std::move(name));
    }
};

CLI::App* add(CLI::App& app, const char* name, const char* help) {
    auto* sub = app.add_subcommand(name, help);
    sub->fallthrough();  // global options may follow the subcommand
    sub->footer(kGlobalOptions);
    return sub;
}

// The first word that is neither a global option nor its value: the subcommand named, if any.
std::optional<std::string> named_subcommand(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--config") {
            ++i;
            continue;
        }
        if (a.starts_with("-")) continue;
        return std::string(a);
    }
    return std::nullopt;
}

}  // namespace

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
    CLI::App app{"Claude Code data collector for Quillmarsh", "sessionferry"};
    app.require_subcommand(1);
    app.formatter(std::make_shared<UsageWithProgram>());

    Cli cli;
    std::string config;
    app.add_option("--config", config, "Config file path (default: ~/.sessionferry/config.toml)")
        ->type_name("<CONFIG>");
    app.add_flag("--dry-run", cli.dry_run, "Dry run — parse and validate but don't send to Quillmarsh");

    cmd::Backfill backfill;
    cmd::Provision provision;
    cmd::Setup setup;
    cmd::Cleanup cleanup;
    cmd::Export exp;
    std::string topic;

    auto* start =
        add(app, "start", "Provision topics + backfill history + install hooks + start watching (all-in-one)");
    auto* bf = add(app, "backfill", "Backfill historical data from ~/.claude/");
    bf->add_option("--topic", topic, "Only backfill a specific topic")->type_name("<TOPIC>");
    bf->add_flag("--force", backfill.force, "Force re-backfill even if already complete");
    auto* watch = add(app, "watch", "Watch ~/.claude/ for new data and stream in real-time");
    auto* prov = add(app, "provision", kProvisionShort);
    prov->add_option("connection_string", provision.connection_string,
                     "Postgres connection string (from Web Auth GUI → Database Credentials)")
        ->required()
        ->type_name("<CONNECTION_STRING>");
    prov->add_option("--multilake", provision.multilake, "Multilake name to create")
        ->type_name("<MULTILAKE>")
        ->capture_default_str();
    prov->add_flag("--skip-multilake", provision.skip_multilake, "Skip multilake creation (if it already exists)");
    prov->footer(
        std::string("\n") +
        "Requires PGWire credentials from the Web Auth GUI (Settings → Database Credentials).\n\n"
        "Examples: sessionferry provision \"postgresql://USER:PASSWORD@localhost:5432/quill__marsh\"  |  "
        "sessionferry provision \"host=localhost port=5432 user=USER password=PASSWORD dbname=quill__marsh\"\n\n"
        "The connection string may also be given as env:NAME, which reads it from the environment variable "
        "NAME, so that the password does not show in the process list or the shell history.\n" +
        kGlobalOptions);
    auto* install = add(app, "install", "Install HTTP hooks in ~/.claude/settings.json");
    auto* uninstall = add(app, "uninstall", "Uninstall hooks from ~/.claude/settings.json");
    auto* status = add(app, "status", "Show backfill status and topic health");
    auto* su = add(app, "setup", "Interactive setup: login, create catalog, provision, write config");
    su->add_flag("--insecure", setup.insecure, "Allow self-signed TLS certificates");
    auto* cl = add(app, "cleanup", kCleanupShort);
    cl->add_flag("--all", cleanup.all, "Remove everything without prompting");
    cl->footer(std::string("\nUse this when the Quillmarsh server has been reset or to start fresh.\n") +
               kGlobalOptions);
    auto* ex = add(app, "export", kExportShort);
    ex->add_option("--output", exp.output, "Output directory for Parquet files")
        ->type_name("<OUTPUT>")
        ->capture_default_str();
    ex->add_flag("--skip-analytics", exp.skip_analytics, "Skip analytical table materialization (requires duckdb CLI)");
    ex->footer(std::string("\n") +
               "Reads all data from ~/.claude/ using the same parsers as backfill, writes per-table Parquet files + "
               "manifest.json. Optionally materializes analytical tables (v_session_gaps, v_session_tool_phases, "
               "v_session_quality) using DuckDB CLI if available.\n\n"
               "Output can be served directly by the SPA dev server (public/mock-seed/).\n" +
               kGlobalOptions);

    std::vector<std::string> help_for;
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("command", help_for, "Subcommand to describe");

    app.set_version_flag("--version", std::string("sessionferry ") + kVersion, "Print the version");

    if (argc <= 1) {
        std::cerr << app.help();
        return 2;
    }
    if (auto name = named_subcommand(argc, argv)) {
        bool known = false;
        for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            known = known || sub->get_name() == *name;
        if (!known) {
            std::cerr << "error: unrecognized subcommand '" << *name
                      << "'\n\nUsage: sessionferry [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n";
            return 2;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion& v) {
        std::cout << v.what() << "\n";
        return 0;
    } catch (const CLI::CallForHelp&) {
        // Help of the innermost subcommand that was named.
        const CLI::App* target = &app;
        for (auto* s : app.get_subcommands()) target = s;
        std::cout << target->help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
        return 2;
    }

    if (help->parsed()) {
        const CLI::App* target = &app;
        if (!help_for.empty()) {
            try {
                target = app.get_subcommand(help_for.front());
            } catch (const CLI::OptionNotFound&) {
                std::cerr << "error: unrecognized subcommand '" << help_for.front() << "'\n";
                return 2;
            }
        }
        std::cout << target->help();
        return 0;
    }

    if (!config.empty() || app.count("--config") > 0) cli.config = config;
    if (start->parsed())
        cli.command = cmd::Start{};
    else if (bf->parsed()) {
        if (bf->count("--topic") > 0) backfill.topic = topic;
        cli.command = backfill;
    } else if (watch->parsed())
        cli.command = cmd::Watch{};
    else if (prov->parsed())
        cli.command = provision;
    else if (install->parsed())
        cli.command = cmd::Install{};
    else if (uninstall->parsed())
        cli.command = cmd::Uninstall{};
    else if (status->parsed())
        cli.command = cmd::Status{};
    else if (su->parsed())
        cli.command = setup;
    else if (cl->parsed())
        cli.command = cleanup;
    else
        cli.command = exp;
    return cli;
}

}  // namespace sessionferry
