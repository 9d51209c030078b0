#pragma once
// The ingestion pass and the enrichment pass, run on the database worker's connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/discovery.hpp"

namespace ingest::orchestrator {

struct SyncStats {
    std::uint64_t new_files = 0;
    std::uint64_t modified_files = 0;
    std::uint64_t total_records = 0;
    double duration_secs = 0;
    bool changed = false;
    // Where the sources' part of the pass went: the writer waiting for parsed sources, the
    // shared transactions' commits, and the rest of the writer's work (appends, moves,
    // registry rows, sources written alone).
    double waited_secs = 0;
    double committed_secs = 0;
    double wrote_secs = 0;
};

struct SyncInputs {
    std::string claude_dir;                // expanded
    std::optional<std::string> codex_dir;  // only when it exists
    std::string user_name;
};

struct PassOptions {
    // Threads that parse sources ahead of the writer; 0 takes one per core, at most 8.
    // The rows written do not depend on it.
    std::size_t parser_threads = 0;
    // Test seam: called with a source's path once its rows are staged, before they move
    // into their tables.
    std::function<void(std::string_view path)> after_staging;
    // Test seams: true fails a source's transaction just before its registry row (a failed
    // source keeps its old registry row); a stand-in for the file system's listing order.
    std::function<bool(std::string_view path)> fail_before_registry;
    std::function<void(std::vector<SourceFile>&)> listing_order;
    // From this many bytes to read, the pass keeps the hashes of the stored keys, so that
    // rows with new keys go straight into their tables. The rows written do not depend on it.
    std::uint64_t direct_append_bytes = 16ull << 20;
    // As many sources to read do the same: below it each source is checked against its
    // tables, a cost that grows with what they hold.
    std::size_t direct_append_sources = 64;
};

qm::Result<SyncStats> run_sync(duckdb_ffi::Connection& conn, const SyncInputs& inputs, const PassOptions& options = {});

// The agent files that the ingestion statements hand to the engine's own readers. They are
// the only files of the agent folders that the engine may open.
std::vector<std::string> engine_read_files(const SyncInputs& inputs);
qm::Result<void> run_enrichment(duckdb_ffi::Connection& conn);

}  // namespace ingest::orchestrator
