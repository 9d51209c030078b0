#include "duckdb-ffi/query_result.hpp"

namespace duckdb_ffi {

namespace {

void append(std::string& out, const nlohmann::json& value) {
    // Text from the engine is valid UTF-8; anything else is repaired rather than refused.
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string QueryResult::serialize() const {
    std::string out = "{\"columns\":";
    append(out, nlohmann::json(columns));
    out += ",\"rows\":[";
    for (size_t r = 0; r < rows.size(); r++) {
        if (r) out.push_back(',');
        out.push_back('[');
        for (size_t c = 0; c < rows[r].size(); c++) {
            if (c) out.push_back(',');
            append(out, rows[r][c]);
        }
        out.push_back(']');
    }
    out += "]}";
    return out;
}

}  // namespace duckdb_ffi
