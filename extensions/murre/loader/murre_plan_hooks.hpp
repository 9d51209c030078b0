#pragma once
// The optimizer and parser extensions. The optimizer only inspects plans; the parser takes the
// grouping forms of ALTER TABLE (functions/grouping_ddl.cpp) and leaves every other statement
// with the engine's own parse error.
#include "duckdb/main/config.hpp"

namespace duckdb {

struct MurreOptimizer {
    static void Optimize(OptimizerExtensionInput& input, unique_ptr<LogicalOperator>& plan);
};

namespace murre {
void RegisterOptimizer(DBConfig& config);
void RegisterParser(DBConfig& config);
}  // namespace murre

}  // namespace duckdb
