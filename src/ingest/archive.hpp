#pragma once
// Rows of a re-read source are copied into `_row_archive` before they are deleted.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest::orchestrator {

// `condition` is inserted verbatim: build it from fixed column names and quoted values.
// Tables outside the fixed list are refused before anything is archived.
qm::Result<void> archive_and_delete(duckdb_ffi::Connection& conn, std::string_view table, std::string_view condition,
                                    std::string_view reason);

// "<column> = '<value>'"; the column must be a fixed name.
std::string equals_predicate(std::string_view column, std::string_view value);

}  // namespace ingest::orchestrator
