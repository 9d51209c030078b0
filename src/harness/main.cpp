#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/logging.hpp"
#include "duckdb-ffi/cpp_api.h"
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
    commands()[name] = Entry{usage, std::move(fn)};
}

void install_logging() {
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop=warn,duckdb_ffi=warn", qm::log::Stream::stderr_stream, ""});
}

namespace {
CppApiProcessorData* open_or_report(const std::string& path) {
    char* err = nullptr;
    CppApiProcessorData* h = duckdb_cpp_create_connection_with_path_and_error_cpp_api(path.c_str(), &err);
    if (!h) std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), err ? err : "unknown error");
    std::free(err);
    return h;
}
}  // namespace

OpenDb::OpenDb(const std::string& path) : handle_(open_or_report(path)), conn_(handle_) {}

OpenDb::~OpenDb() {
    duckdb_cpp_destroy_connection_cpp_api(handle_);
}

}  // namespace harness

int main(int argc, char** argv) {
    harness::install_logging();
    auto& cmds = harness::commands();
    if (argc < 2 || !cmds.count(argv[1])) {
        std::fprintf(stderr, "usage: qm-harness COMMAND ...\n");
        for (const auto& [name, e] : cmds) std::fprintf(stderr, "  %s %s\n", name.c_str(), e.usage.c_str());
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    return cmds[argv[1]].fn(args);
}
