#pragma once
// The optimizer and parser extensions. The optimizer only inspects plans; the parser takes the
// grouping forms of ALTER TABLE (functions/grouping_ddl.cpp) and leaves every other statement
// with the engine's own parse error.
#include "duckdb/main/config.hpp"

namespace duckdb {

struct MurreOptimizer {
    static void Optimize(OptimizerExtensionInput& input, unique_ptr<LogicalOperator>& plan);
};

ParserExtensionParseResult MurreGroupingDdlParse(ParserExtensionInfo* info, const string& query);
ParserExtensionPlanResult MurreGroupingDdlPlan(ParserExtensionInfo* info, ClientContext& context,
                                               unique_ptr<ParserExtensionParseData> parse_data);

namespace murre {
void RegisterOptimizer(DBConfig& config);
void RegisterParser(DBConfig& config);
}  // namespace murre

}  // namespace duckdb
