/*
 * Dispatches a command line to one subcommand: registration fills a table keyed by name, and main
 * looks up argv[1] there and returns that function's result as the exit status. Registration has
 * to come before the lookup and the usage list, since both read that table. Subcommands also share
 * OpenDb, which owns the database it opened or stays empty after printing why.
 */
#include <cstdio>
#include <cstdlib>
#include <map>

#include <sys/stat.h>

#include "common/logging.hpp"
#include "src/harness/harness.hpp"

namespace harness {
namespace {

struct Entry {
    std::string usage;
    Command fn;
};

std::map<std::string, Entry>& commands() {
    static std::map<std::string, Entry> m;
    return m;
}

}  // namespace

void register_command(const std::string& name, const std::string& usage, Command fn) {
    // Registering a name again replaces its earlier entry.
    commands()[name] = Entry{usage, std::move(fn)};
}

void install_logging() {
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop=warn,duckdb_ffi=warn", qm::log::Stream::stderr_stream, ""});
}

OpenDb::OpenDb(const std::string& path) {
    auto opened = duckdb_ffi::Database::open(path);
    if (opened) {
        db_.emplace(std::move(*opened));
        return;
    }
    const std::string& err = opened.error().message;
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), err.empty() ? "unknown error" : err.c_str());
}

}  // namespace harness

namespace harness {
namespace {

// Every subcommand of the program, in one list.
void register_all() {
    register_conns_command();
    register_engine_commands();
    register_enrich_command();
    register_invoke_command();
    register_mcp_command();
    register_murre_commands();
    register_quillmarsh_call_command();
    register_script_command();
    register_session_command();
    register_sync_command();
    register_update_command();
    register_watch_command();
}

}  // namespace
}  // namespace harness

int main(int argc, char** argv) {
    // As the window: the data holds every prompt and tool output, and what is made is the owner's alone.
    ::umask(077);
    harness::install_logging();
    harness::register_all();
    auto& cmds = harness::commands();
    // Unknown names must stop here: the lookup with [] below would insert an entry whose empty
    // function throws when called.
    if (argc < 2 || !cmds.count(argv[1])) {
        std::fprintf(stderr, "usage: qm-harness COMMAND ...\n");
        for (const auto& [name, e] : cmds) std::fprintf(stderr, "  %s %s\n", name.c_str(), e.usage.c_str());
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    return cmds[argv[1]].fn(args);
}
