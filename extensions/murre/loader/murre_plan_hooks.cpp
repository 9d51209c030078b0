#include "extensions/murre/loader/murre_plan_hooks.hpp"

#include "duckdb/optimizer/optimizer_extension.hpp"
#include "duckdb/parser/parser_extension.hpp"
#include "extensions/murre/loader/murre_body_registry.hpp"

namespace duckdb {

void MurreOptimizer::Optimize(OptimizerExtensionInput&, unique_ptr<LogicalOperator>&) {}

ParserExtensionParseResult MurreGroupingDdlParse(ParserExtensionInfo*, const string&) {
    return ParserExtensionParseResult();
}

ParserExtensionPlanResult MurreGroupingDdlPlan(ParserExtensionInfo*, ClientContext&,
                                               unique_ptr<ParserExtensionParseData>) {
    murre::ThrowNotAvailable("murre grouping DDL");
}

namespace murre {

void RegisterOptimizer(DBConfig& config) {
    OptimizerExtension extension;
    extension.optimize_function = MurreOptimizer::Optimize;
    config.optimizer_extensions.push_back(std::move(extension));
}

void RegisterParser(DBConfig& config) {
    ParserExtension extension;
    extension.parse_function = MurreGroupingDdlParse;
    extension.plan_function = MurreGroupingDdlPlan;
    config.parser_extensions.push_back(std::move(extension));
}

}  // namespace murre
}  // namespace duckdb
