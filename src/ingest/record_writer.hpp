#pragma once
// Writes one source's rows inside the caller's transaction, leaving out rows whose key is
// repeated or already stored; and loads the daily activity of stats-cache.json.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/file_registry.hpp"
#include "src/ingest/parsed_row.hpp"
#include "src/ingest/row_stage.hpp"
#include "src/ingest/stored_keys.hpp"

namespace ingest::orchestrator {

inline constexpr std::size_t kKeysPerStatement = 500;

// The number of rows written (Codex usage events whose tier changed count as written).
// `after_staging` runs once every table's rows are staged, before any moves into place.
// With `stored`, a table's rows whose keys it cannot hold yet skip the staging table; the
// keys written are held in it until the caller's transaction ends. Without it, a table's rows
// skip the staging table when they are few and the table stores none of their keys.
// `staged_any`, when given, is set once a table's rows went through its staging table.
// With `open`, rows that skip the staging table go to its appenders, which are flushed before
// any statement here reads the tables; the caller flushes them before its commit.
qm::Result<std::uint64_t> dedup_tables(duckdb_ffi::Connection& conn, std::span<const ParsedRow> rows,
                                       const std::function<void()>& after_staging = {}, StoredKeys* stored = nullptr,
                                       bool* staged_any = nullptr, OpenAppenders* open = nullptr);

// stats-cache.json of the Claude Code folder.
std::filesystem::path stats_cache_file(const std::string& claude_dir);

// The number of `claude_activity` rows after the load (0 when the file is absent or unchanged).
// `registry`, when given, is the current registry (a pass has it loaded already).
qm::Result<std::uint64_t> ingest_activity(duckdb_ffi::Connection& conn, const std::string& claude_dir,
                                          const std::string& user_id, const FileRegistry* registry = nullptr);

}  // namespace ingest::orchestrator
