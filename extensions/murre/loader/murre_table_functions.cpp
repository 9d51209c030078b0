/*
 * Builds a table function that does its work while the query is bound: the bind callback copies
 * named arguments into the database config and declares a result column.
 */
#include "extensions/murre/loader/murre_table_functions.hpp"

#include "duckdb/main/config.hpp"
#include "extensions/murre/seams/murre_table_surface.hpp"

namespace duckdb::murre {
namespace {

// Registration and bind both walk this list, so a name added here also needs a setting with the
// whoami_ prefix.
constexpr const char* kIdentityParameters[] = {"name", "provider", "hostname", "region", "meta"};

unique_ptr<FunctionData> MurreIdentifyBind(ClientContext& context, TableFunctionBindInput& input,
                                           vector<LogicalType>& return_types, vector<string>& names) {
    auto& config = DBConfig::GetConfig(context);
    for (auto* parameter : kIdentityParameters) {
        auto it = input.named_parameters.find(parameter);
        // An omitted or NULL argument leaves its setting unchanged.
        if (it == input.named_parameters.end() || it->second.IsNull()) continue;
        config.SetOptionByName(std::string("whoami_") + parameter, it->second);
    }
    // DuckDB requires a table function to declare at least one column, even when it yields no
    // rows.
    return_types.push_back(LogicalType::BOOLEAN);
    names.emplace_back("ok");
    return nullptr;
}

}  // namespace

TableFunction MurreIdentifyFunction() {
    TableFunction function("murre_identify", {}, MurreNoRows, MurreIdentifyBind);
    for (auto* parameter : kIdentityParameters) function.named_parameters[parameter] = LogicalType::VARCHAR;
    return function;
}

}  // namespace duckdb::murre
