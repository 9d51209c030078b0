/*
 * Hooks Murre into the engine's planning and parsing. Optimize walks the plans of remote sessions
 * and throws on a table function that changes instance logging; it never rewrites a plan. The two
 * register functions append the optimizer and the grouping DDL parser to the database
 * configuration, next to extensions already there.
 */
#include "extensions/murre/loader/murre_plan_hooks.hpp"

#include "duckdb/main/client_context.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"
#include "duckdb/parser/parser_extension.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "extensions/murre/functions/grouping_ddl.hpp"

namespace duckdb {

namespace {

// Table functions that change the instance's logging, as its global settings do.
bool ChangesTheInstance(const std::string& name) {
    return name == "enable_logging" || name == "disable_logging" || name == "truncate_duckdb_logs";
}

void RefuseInstanceChanges(LogicalOperator& op) {
    if (op.type == LogicalOperatorType::LOGICAL_GET) {
        auto& name = op.Cast<LogicalGet>().function.name;
        if (ChangesTheInstance(name)) {
            throw PermissionException("%s is not allowed in a remote Murre session", name);
        }
    }
    // A table function can sit below joins, filters or other operators, so the search goes down
    // through the children; the first match throws.
    for (auto& child : op.children) RefuseInstanceChanges(*child);
}

}  // namespace

// A remote session's plans call nothing that changes the whole instance.
void MurreOptimizer::Optimize(OptimizerExtensionInput& input, unique_ptr<LogicalOperator>& plan) {
    // The session id state marks a remote session. Without it the plan is not inspected, so local
    // connections may still change logging.
    if (!plan || !input.context.registered_state->Get<ClientContextState>("murre_session_id")) return;
    RefuseInstanceChanges(*plan);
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
