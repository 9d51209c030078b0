#pragma once
// Real connections on one database: an administrator and tenant connections made with SQL.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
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

// Runs "NAME: SQL" lines as `qm-harness conns` does: each NAME has its own connection to `db`,
// opened on first use; a row prints as "NAME|v1|v2", a failure as "NAME! message".
inline std::vector<std::string> RunConns(duckdb::DuckDB& db, const std::string& script) {
    std::map<std::string, std::unique_ptr<duckdb::Connection>> connections;
    std::vector<std::string> out;
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        auto first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] == '#') continue;
        auto colon = line.find(':');
        auto name = line.substr(first, colon - first);
        auto sql = line.substr(line.find_first_not_of(' ', colon + 1));
        auto& con = connections[name];
        if (!con) con = std::make_unique<duckdb::Connection>(db);
        auto r = con->Query(sql);
        if (r->HasError()) {
            out.push_back(name + "! " + r->GetError());
            continue;
        }
        for (duckdb::idx_t row = 0; row < r->RowCount(); ++row) {
            std::string text = name;
            for (duckdb::idx_t col = 0; col < r->ColumnCount(); ++col) {
                auto v = r->GetValue(col, row);
                text += "|" + (v.IsNull() ? std::string() : v.ToString());
            }
            out.push_back(text);
        }
    }
    return out;
}

// A script's output against the lines expected: "NAME! text" stands for a failure of NAME whose
// message contains text, any other line for itself.
inline void ExpectConns(duckdb::DuckDB& db, const std::string& script, const std::vector<std::string>& want,
                        const std::string& label = "") {
    auto got = RunConns(db, script);
    std::string shown;
    for (auto& g : got) shown += "\n  " + g;
    ASSERT_EQ(got.size(), want.size()) << label << shown;
    for (size_t i = 0; i < want.size(); ++i) {
        auto bang = want[i].find("! ");
        if (bang != std::string::npos && want[i].find('|') == std::string::npos) {
            EXPECT_EQ(got[i].rfind(want[i].substr(0, bang + 2), 0), 0u) << label << " line " << i << shown;
            EXPECT_TRUE(Contains(got[i], want[i].substr(bang + 2))) << label << " line " << i << shown;
        } else {
            EXPECT_EQ(got[i], want[i]) << label << " line " << i << shown;
        }
    }
}

}  // namespace tenant_test
