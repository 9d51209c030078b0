#pragma once
// SQL text for analytics rows. Values are spliced in as literals; every text goes through
// `qm::sql::literal` with NULs dropped, so log content can neither change a statement nor
// make the engine refuse it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sql_quote.hpp"
#include "src/ingest/parsed_row.hpp"

namespace ingest::sql_insert {

inline constexpr std::size_t kRowsPerInsert = 200;

std::string sql_optional_text(const OptText& text);

// '2024-01-02 03:04:05.987654+00'::TIMESTAMPTZ (microseconds, truncated).
std::string sql_timestamp(Timestamp ts);
// Shortest round-trip text in positional notation.
std::string sql_double(double v);

// "(v1, v2, ...)" of one row, by its own kind.
std::string format_row_values(const ParsedRow& row);
void append_row_values(std::string& out, const ParsedRow& row);

// The table of a row's kind, and its column list.
std::string_view table_of(const ParsedRow& row);
std::string_view columns_of(std::string_view table);

// INSERT statements of at most 200 rows each. Every row must belong to `table`; a table
// name outside the twelve is a programming error.
std::vector<std::string> build_insert_statements(std::string_view table, std::span<const ParsedRow> rows);
std::vector<std::string> build_insert_statements(std::string_view table, std::span<const ParsedRow* const> rows);

}  // namespace ingest::sql_insert
