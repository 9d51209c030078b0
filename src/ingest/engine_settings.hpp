#pragma once
// Engine settings that keep a large ingestion pass linear in time and bounded in memory. The
// application applies them once per database, before it locks the configuration.
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest {

// The SET statements, in order.
std::span<const std::string_view> engine_settings();

// Runs them; the first failure names its statement.
qm::Result<void> apply_engine_settings(duckdb_ffi::Connection& conn);

}  // namespace ingest
