#pragma once
// Checks a widget query against the real schema without touching the user's database:
// placeholders get fixed sample values, then EXPLAIN runs in a private in-memory database that
// holds only the analytics tables and views (built by the ingestion's own DDL and enrichment
// pass) and can read no file.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/query_result.hpp"

namespace query_check {

// Every placeholder replaced as the web view would, with the widest sample filter:
// "{catalog}.main." dropped, {time_range} "100 years", {bucket} "1 day", {range_start}
// "now() - INTERVAL '100 years'", {range_end} "now()", {value} "__placeholder__" and every
// other {name} (a bound filter) the empty text.
std::string fill_sample_placeholders(std::string_view sql);

constexpr std::chrono::milliseconds kTimeLimit{10000};

// EXPLAIN of `sql` in the schema database; the error is the engine's message, or
// "timed out after 10 s" when the limit passed. Calls are serialised.
qm::Result<void> explain_in_schema(std::string_view sql, std::chrono::milliseconds limit = kTimeLimit);

// The SQL policy, then the placeholders, then EXPLAIN: "Query is valid." or
// "Query validation failed: <reason>".
std::string validate_widget_query(std::string_view sql);

// Rows of trusted SQL in the schema database (tests compare the schema document with it).
qm::Result<duckdb_ffi::QueryResult> query_schema_database(std::string_view sql);

}  // namespace query_check
