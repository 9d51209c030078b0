// sync DB CLAUDE_DIR [CODEX_DIR]: one ingestion pass, its counts as one JSON line.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "duckdb-ffi/connection.hpp"
#include "src/db.hpp"
#include "src/harness/harness.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"

namespace {

// Returns 2 for a wrong number of arguments, 1 when the database cannot be opened or the schema
// setup or the pass fails, and 0 otherwise.
int sync_cmd(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) return 2;
    harness::OpenDb db(args[0]);
    if (!db) return 1;
    int status = 0;
    {
        duckdb_ffi::Connection& conn = db.conn();
        (void)conn.execute("SET TimeZone = 'UTC'");
        ingest::orchestrator::SyncInputs inputs;
        inputs.claude_dir = args[1];
        std::error_code ec;
        // A CODEX_DIR that does not exist is left out rather than refused. The error_code overload
        // keeps exists from throwing, and a failed lookup counts as absent.
        if (args.size() == 3 && std::filesystem::exists(args[2], ec)) inputs.codex_dir = args[2];
        inputs.user_name = db::login_user_name();

        // The initial error only gives the variable a value; one of the two branches below
        // replaces it, so both kinds of failure share one error path.
        qm::Result<ingest::orchestrator::SyncStats> stats = std::unexpected(qm::Error());
        if (auto schema = ingest::schema::ensure_schema(conn); !schema)
            stats = std::unexpected(schema.error());
        else
            stats = ingest::orchestrator::run_sync(conn, inputs);
        if (!stats) {
            std::fprintf(stderr, "%s\n", stats.error().message.c_str());
            status = 1;
        } else {
            // ordered_json prints keys in insertion order; plain json would sort them and put
            // changed first.
            nlohmann::ordered_json out;
            out["new_files"] = stats->new_files;
            out["modified_files"] = stats->modified_files;
            out["total_records"] = stats->total_records;
            out["changed"] = stats->changed;
            std::printf("%s\n", out.dump().c_str());
        }
    }
    return status;
}

}  // namespace

namespace harness {

void register_sync_command() {
    register_command("sync", "DB CLAUDE_DIR [CODEX_DIR]", sync_cmd);
}

}  // namespace harness
