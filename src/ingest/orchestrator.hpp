#pragma once
// The ingestion pass and the enrichment pass, run on the database worker's connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest::orchestrator {

struct SyncStats {
    std::uint64_t new_files = 0;
    std::uint64_t modified_files = 0;
    std::uint64_t total_records = 0;
    double duration_secs = 0;
    bool changed = false;
};

struct SyncInputs {
    std::string claude_dir;                // expanded
    std::optional<std::string> codex_dir;  // only when it exists
    std::string user_name;
};

qm::Result<SyncStats> run_sync(duckdb_ffi::Connection& conn, const SyncInputs& inputs);

// The agent files that the ingestion statements hand to the engine's own readers. They are
// the only files of the agent folders that the engine may open.
std::vector<std::string> engine_read_files(const SyncInputs& inputs);
qm::Result<void> run_enrichment(duckdb_ffi::Connection& conn);

}  // namespace ingest::orchestrator
