#pragma once
// The analytics tables and the ingestion's bookkeeping tables. Every pass runs these first:
// they create what is missing and add columns that older databases lack. The analytics
// tables come from their records' column tables.
#include <span>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/parsed_row.hpp"

namespace ingest::schema {

// The statements in execution order.
std::span<const std::string_view> statements();

// The `_row_archive` statement alone: the archive step makes sure its table exists.
std::string_view row_archive_statement();

// (table, column) of every timestamp column, which older databases may hold without a zone.
std::span<const std::pair<std::string_view, std::string_view>> timestamp_columns();

std::string_view type_name(ColumnType type);

// Whether the statements already ran to the end on this connection.
bool schema_current(duckdb_ffi::Connection& conn);

// Runs every statement unless they ran on this connection before; the first failure is "Failed to ensure ingestion
// tables: <error>".
qm::Result<void> ensure_schema(duckdb_ffi::Connection& conn);

}  // namespace ingest::schema
