// The functions user, view, MCP and agent SQL may call: those the engine classifies as
// side-effect free (engine/confinement/function_classes.hpp, where every function of the
// engine has its class). A function without a class is refused, and the policy test names it.
#include <string>

#include "duckdb-ffi/cpp_api.h"
#include "src/sql_policy.hpp"

namespace sql_policy {

FunctionUse classify_function(std::string_view name) {
    std::string text(name);
    switch (duckdb_cpp_read_only_function_use(text.c_str())) {
        case 1:
            return FunctionUse::allowed;
        case 0:
            return FunctionUse::refused;
        default:
            return FunctionUse::unclassified;
    }
}

}  // namespace sql_policy
