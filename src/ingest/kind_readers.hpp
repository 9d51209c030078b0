#pragma once
// The readers of every source kind but Claude Code session transcripts, behind one call
// that the source reader dispatches to.
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/source_reader.hpp"

namespace ingest::orchestrator {

qm::Result<ParsedSource> read_by_kind(duckdb_ffi::Connection& conn, const SourceFile& source,
                                      std::uint64_t start_offset, const std::string& user_id,
                                      const CodexForkContexts& fork_contexts, const CodexUsageKeys& usage_keys);

}  // namespace ingest::orchestrator
