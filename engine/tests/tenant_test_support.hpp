#pragma once
// Real connections on one database: an administrator and tenant connections made with SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

namespace tenant_test {

// The error text of a statement, or empty when it succeeded.
inline std::string Error(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    return r->HasError() ? r->GetError() : std::string();
}

// Each row's values joined with "|"; a failing statement fails the test.
inline std::vector<std::string> Rows(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) {
        ADD_FAILURE() << sql << ": " << r->GetError();
        return {};
    }
    std::vector<std::string> out;
    for (duckdb::idx_t row = 0; row < r->RowCount(); ++row) {
        std::string line;
        for (duckdb::idx_t col = 0; col < r->ColumnCount(); ++col) {
            if (col) line += "|";
            line += r->GetValue(col, row).ToString();
        }
        out.push_back(line);
    }
    return out;
}

inline std::string One(duckdb::Connection& con, const std::string& sql) {
    auto rows = Rows(con, sql);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

// A new connection of tenant `id`, with `base` as its base path when given.
inline std::unique_ptr<duckdb::Connection> TenantConnection(duckdb::DuckDB& db, const std::string& id,
                                                            const std::string& base = "") {
    auto con = std::make_unique<duckdb::Connection>(db);
    if (!base.empty()) {
        EXPECT_EQ(Error(*con, "SET quillmarsh.base_path = '" + base + "'"), "");
    }
    EXPECT_EQ(Error(*con, "SET quillmarsh.tenant_id = '" + id + "'"), "");
    return con;
}

// An administrator and two tenant connections on one in-memory database.
class TwoTenants : public ::testing::Test {
   protected:
    duckdb::DuckDB db{nullptr};
    duckdb::Connection admin{db};
    std::unique_ptr<duckdb::Connection> acme = TenantConnection(db, "acme");
    std::unique_ptr<duckdb::Connection> beta = TenantConnection(db, "beta");
};

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace tenant_test
