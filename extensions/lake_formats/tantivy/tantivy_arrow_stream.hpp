#pragma once
// One engine chunk as an Arrow C stream of exactly one record batch, the form the hot writer takes.
#include "duckdb.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace duckdb {

// The stream owns its batch until a reader takes it; its release frees what is left.
ArrowArrayStream SingleBatchStream(DataChunk& chunk, const vector<LogicalType>& types, const vector<string>& names,
                                   ClientProperties& props);

}  // namespace duckdb
