#pragma once
// qm-harness: runs one piece of the desktop program without a window. Each subcommand
// registers itself with a static Registrar in its own file.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/json_strict.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/app_handle.hpp"

namespace harness {

// Arguments after the subcommand name; the result is the process exit status.
using Command = std::function<int(const std::vector<std::string>& args)>;

void register_command(const std::string& name, const std::string& usage, Command fn);

struct Registrar {
    Registrar(const std::string& name, const std::string& usage, Command fn) {
        register_command(name, usage, std::move(fn));
    }
};

// Events of the running piece, as `EVENT name json` lines on standard error.
class StderrAppHandle : public app::AppHandle {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::fprintf(stderr, "EVENT %.*s %s\n", static_cast<int>(event.size()), event.data(),
                     qm::json::dump(payload).c_str());
    }
};

// Installs the desktop program's logging (standard error, QUILLMARSH_LOG filter).
void install_logging();

// A database opened through the engine's C interface for one subcommand; a failed open
// is reported on standard error and leaves `conn` empty.
class OpenDb {
   public:
    explicit OpenDb(const std::string& path);
    ~OpenDb();
    OpenDb(const OpenDb&) = delete;
    OpenDb& operator=(const OpenDb&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    duckdb_ffi::Connection& conn() { return conn_; }

   private:
    CppApiProcessorData* handle_;
    duckdb_ffi::Connection conn_;
};

}  // namespace harness
