#pragma once
// Drives one node's physical catalogs from the command line; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// DB ROOT STEP...: runs each step on one registry of DB, with group files under ROOT, printing
// one line per step.
int MurrePhysicalCatalogTool(const std::vector<std::string>& args);

}  // namespace duckdb
