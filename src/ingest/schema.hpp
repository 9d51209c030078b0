#pragma once
// The analytics tables and the ingestion's bookkeeping tables. Every pass runs these first:
// they create what is missing and add columns that older databases lack.
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest::schema {

// The statements in execution order.
std::span<const std::string_view> statements();

// The `_row_archive` statement alone: the archive step makes sure its table exists.
std::string_view row_archive_statement();

// Runs every statement; the first failure is "Failed to ensure ingestion tables: <error>".
qm::Result<void> ensure_schema(duckdb_ffi::Connection& conn);

}  // namespace ingest::schema
