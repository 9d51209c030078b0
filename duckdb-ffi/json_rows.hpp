#pragma once
// Query rows as JSON text written straight from the Arrow arrays: the same text as the JSON
// values of JsonColumnReader serialised by QueryResult::serialize, without building them.
#include <string>

#include "duckdb-ffi/arrow_reader.hpp"

namespace duckdb_ffi {

// Appends the batch's rows as "[v,...]", each after a comma unless `first_row` (which it clears).
void append_json_rows(std::string& out, const RecordBatch& batch, bool& first_row);

// A JSON string of `text` as the JSON library writes it: control characters escaped, other
// UTF-8 as is, and invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

}  // namespace duckdb_ffi
