// For the engine's tests: a statement's answer as text.
#pragma once

#include <string>

#include "duckdb.hpp"

namespace engine_tests {

// Rows as "a,b;" each, or "error: " and the message.
inline std::string Sql(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    std::string out;
    for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
        for (duckdb::idx_t c = 0; c < result->ColumnCount(); ++c) {
            out += (c ? "," : "") + result->GetValue(c, r).ToString();
        }
        out += ";";
    }
    return out;
}

}  // namespace engine_tests
