#pragma once
// What the typed-mutation probes share: decimal texts, SQL literals, the one-row queries they
// check with, the two-column chunks they write, and the trace and argument readers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/value.hpp"

namespace duckdb {

class Connection;

inline std::string MurreProbeU64(uint64_t value) {
    return std::to_string(value);
}

// 'text' with embedded quotes doubled.
std::string MurreProbeSqlLiteral(const std::string& text);

// A new connection on the database with the progress bar off, for a probe's own statements.
std::unique_ptr<Connection> MurreProbeConnection(DatabaseInstance& database);

// The first chunk of the query's answer (null when there is none). A failed query throws
// InternalException with `failed_format`, its "%s" the error text or "no result".
std::unique_ptr<DataChunk> MurreProbeFirstChunk(Connection& connection, const std::string& sql,
                                                const char* failed_format);
// The same with the values bound to a prepared statement.
std::unique_ptr<DataChunk> MurreProbeFirstChunk(Connection& connection, const std::string& sql,
                                                const std::vector<Value>& params, const char* failed_format);
// Column `column` of the only row; InternalException `not_one_row` unless there is exactly one.
uint64_t MurreProbeOneRowU64(const std::unique_ptr<DataChunk>& chunk, idx_t column, const char* not_one_row);

// One row per (id, text) pair: columns UBIGINT and VARCHAR.
std::unique_ptr<DataChunk> MurreProbeIdValueChunk(const std::vector<std::pair<uint64_t, std::string>>& rows);

// CREATE_TABLE of (id UBIGINT, value VARCHAR): no defaults, not-null flags or constraints.
std::string MurreProbeCreateIdValueTable(const std::string& group, const std::string& catalog,
                                         const std::string& tenant, const std::string& session,
                                         const std::string& request_id, const std::string& schema,
                                         const std::string& table);

// Cuts at every separator and keeps empty pieces: n separators give n + 1 pieces.
std::vector<std::string> MurreSplitString(const std::string& text, char separator);
// strtoull in base 10 that must use up the whole text; an empty text, an overflow or a trailing
// character throws "typed mutation trace boundary invalid <field>: <text>".
uint64_t MurreProbeParseTraceBoundary(const std::string& text, const std::string& field);
// 0 means the default; above the maximum throws "<name> must be <= <maximum>".
uint64_t MurreGetBoundedU64Argument(uint64_t value, uint64_t default_value, uint64_t maximum, const char* name);

}  // namespace duckdb
