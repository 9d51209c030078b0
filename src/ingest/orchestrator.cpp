#include "src/ingest/orchestrator.hpp"

namespace ingest::orchestrator {

// Placeholder passes until the session ingestion lands: nothing is loaded.
qm::Result<SyncStats> run_sync(duckdb_ffi::Connection&, const SyncInputs&) { return SyncStats{}; }

qm::Result<void> run_enrichment(duckdb_ffi::Connection&) { return {}; }

}  // namespace ingest::orchestrator
