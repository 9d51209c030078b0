// enrich DB: runs the enrichment pass on a database file, as the worker does after a sync.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/cpp_api.h"
#include "src/harness/harness.hpp"
#include "src/ingest/orchestrator.hpp"

namespace {

int enrich_cmd(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    char* err = nullptr;
    CppApiProcessorData* handle = duckdb_cpp_create_connection_with_path_and_error_cpp_api(args[0].c_str(), &err);
    if (!handle) {
        std::fprintf(stderr, "cannot open %s: %s\n", args[0].c_str(), err ? err : "unknown error");
        std::free(err);
        return 1;
    }
    duckdb_ffi::Connection conn(handle);
    int rc = 0;
    // The worker's connection runs in UTC; the derived times must not depend on the host.
    if (auto r = conn.execute("SET TimeZone = 'UTC'"); !r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        rc = 1;
    } else {
        (void)ingest::orchestrator::run_enrichment(conn);
    }
    duckdb_cpp_destroy_connection_cpp_api(handle);
    return rc;
}

const harness::Registrar reg_enrich("enrich", "DB", enrich_cmd);

}  // namespace
