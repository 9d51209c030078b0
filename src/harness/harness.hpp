#pragma once
// qm-harness: runs one piece of the desktop program without a window. Each subcommand file
// has one register function, called from the list in main.cpp.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "duckdb-ffi/database.hpp"

namespace harness {

// Arguments after the subcommand name; the result is the process exit status.
using Command = std::function<int(const std::vector<std::string>& args)>;

void register_command(const std::string& name, const std::string& usage, Command fn);

void register_conns_command();
void register_engine_commands();  // engine, rows, arrow
void register_enrich_command();
void register_invoke_command();
void register_mcp_command();
void register_murre_commands();  // the Murre extension's tools and test commands
void register_quillmarsh_call_command();
void register_script_command();
void register_session_command();
void register_sync_command();
void register_update_command();
void register_watch_command();

// Installs the desktop program's logging (standard error, QUILLMARSH_LOG filter).
void install_logging();

// A database opened through the engine's C interface for one subcommand; a failed open
// is reported on standard error and leaves `conn` empty.
class OpenDb {
   public:
    explicit OpenDb(const std::string& path);
    explicit operator bool() const { return db_.has_value(); }
    duckdb_ffi::Connection& conn() { return db_->conn(); }

   private:
    std::optional<duckdb_ffi::Database> db_;
};

}  // namespace harness
