#pragma once
// A query result as JSON values: column names and rows of one value per column.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace duckdb_ffi {

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<nlohmann::json>> rows;

    // {"columns":[...],"rows":[[...],...]}, compact.
    std::string serialize() const;
};

}  // namespace duckdb_ffi
