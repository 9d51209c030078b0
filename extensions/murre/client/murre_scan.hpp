#pragma once
// murre_query: a SQL text run on a Murre server, its rows read on as many threads as the
// result needs.
#include "duckdb/function/table_function.hpp"

namespace duckdb {

struct MurreScanFunction {
    static TableFunction GetFunction();
};

bool MurreIsRetryablePrepareError(const std::string& message);

}  // namespace duckdb
