#pragma once
// The Codex steps of an ingestion pass: discovery of the Codex folder, the one-time rebuild
// after a change of the usage accounting, the fork contexts of forked rollouts and the
// version marker.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/source_reader.hpp"

namespace ingest::orchestrator {

inline constexpr std::string_view kCodexUsageVersion = "ccusage-20.0.19-request-events-v2-retention-safe";
inline constexpr std::string_view kCodexVersionKey = "codex_usage_ingest_version";

// Rollouts under sessions/ (depth first, listing order), then history.jsonl.
void discover_codex_rollouts(const std::filesystem::path& codex_dir, std::vector<SourceFile>& out);
std::vector<SourceFile> discover_codex_sources(const std::filesystem::path& codex_dir);

// The last 36 bytes of the file stem; empty when the stem is not valid UTF-8.
std::string codex_session_id_from_path(const std::filesystem::path& path);

// When the stored accounting version differs: deletes the Codex rows of the sessions still
// on disk and the registry rows of every Codex source, so that they are read again from
// their start. True when it did so.
qm::Result<bool> prepare_codex_rebuild(duckdb_ffi::Connection& conn, const std::vector<SourceFile>& sources);

// Contexts of the rollouts that name a parent, by path text. `rollouts` sorted by path.
CodexForkContexts build_fork_contexts(const std::vector<std::filesystem::path>& rollouts);

// The Codex steps before the per-file loop: appends the Codex sources, rebuilds when the
// stored accounting version differs, and fills the fork contexts. True when a rebuild
// committed.
qm::Result<bool> prepare_codex(duckdb_ffi::Connection& conn, const std::filesystem::path& codex_dir,
                               std::vector<SourceFile>& sources, CodexForkContexts& fork_contexts);

// Writes the accounting version marker.
qm::Result<void> mark_codex_current(duckdb_ffi::Connection& conn);

}  // namespace ingest::orchestrator
