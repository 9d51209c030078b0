// murre-physical: one node's physical catalogs, step by step.
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/testing/commands/physical_catalog_tool.hpp"

namespace duckdb {

int MurrePhysicalCommand(const std::vector<std::string>& args) {
    return MurrePhysicalCatalogTool(args);
}

}  // namespace duckdb
