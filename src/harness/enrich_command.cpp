// enrich DB: runs the enrichment pass on a database file, as the worker does after a sync.
#include <cstdio>
#include <string>

#include "duckdb-ffi/connection.hpp"
#include "src/harness/harness.hpp"
#include "src/ingest/orchestrator.hpp"

namespace {

int enrich_cmd(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    harness::OpenDb db(args[0]);
    if (!db) return 1;
    // The worker's connection runs in UTC; the derived times must not depend on the host.
    if (auto r = db.conn().execute("SET TimeZone = 'UTC'"); !r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 1;
    }
    (void)ingest::orchestrator::run_enrichment(db.conn());
    return 0;
}

}  // namespace

namespace harness {

void register_enrich_command() {
    register_command("enrich", "DB", enrich_cmd);
}

}  // namespace harness
