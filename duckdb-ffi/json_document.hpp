#pragma once
// A query result as one JSON text, {"columns":[...],"rows":[[...],...]}, written straight from
// the engine's Arrow batches: the text of QueryResult::serialize, the same for any number of
// threads.
#include <cstddef>
#include <string>
#include <vector>

#include "duckdb-ffi/arrow_reader.hpp"

namespace duckdb_ffi {

struct JsonDocument {
    std::string text;
    std::size_t rows_begin = 0, rows_end = 0;  // the rows' JSON array
};

// Each batch is released as soon as its rows are written.
JsonDocument write_json_document(const std::vector<std::string>& columns, std::vector<RecordBatch> batches);

}  // namespace duckdb_ffi
