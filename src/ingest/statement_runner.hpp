#pragma once
// Runs one generated statement and names it in the error, so a failing pass says which
// statement broke without dumping megabytes of VALUES.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest::orchestrator {

// "<engine error> [statement: <first 12 words>]" on failure.
qm::Result<void> execute_logged(duckdb_ffi::Connection& conn, std::string_view sql);

// The first `n` words of `sql`, split on Unicode white space, joined by single spaces.
std::string leading_words(std::string_view sql, std::size_t n);

}  // namespace ingest::orchestrator
