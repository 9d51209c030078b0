#pragma once
// What the typed-probe tests share: a call's answer or error as one text, on a database that
// opened the test-probe gate.
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "duckdb.hpp"
#include "extensions/murre/cluster/service/cluster_runtime.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/probes/typed/node/typed_runtime_node.hpp"

namespace typed_probe_test {

// The first cell, "NULL" for a NULL, or "error: " and the message.
inline std::string Ask(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    if (result->RowCount() == 0) return "(no rows)";
    auto value = result->GetValue(0, 0);
    return value.IsNull() ? "NULL" : value.ToString();
}

// "error: X" matches an error containing X; "re: X" a whole-answer regex; else equality.
inline bool Matches(const std::string& got, const std::string& expected) {
    if (expected.rfind("error: ", 0) == 0)
        return got.rfind("error: ", 0) == 0 && got.find(expected.substr(7)) != std::string::npos;
    if (expected.rfind("re: ", 0) == 0) return std::regex_match(got, std::regex(expected.substr(4)));
    return got == expected;
}

// What a node installs at start for these probes: the group runtime's request identity, its
// the service's runtime activation, and the runtime phases.
inline void InstallRuntimeIdentity() {
    duckdb::MurreInstallActivationClusterRuntime();
    duckdb::MurreInstallTypedProbeNodeServices(duckdb::MurreCreateSharedRuntimeClusterRaftService);
}

// An in-memory database with the gate open on one connection.
struct GatedDb {
    explicit GatedDb(const char* path = nullptr) {
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        InstallRuntimeIdentity();
        db = std::make_unique<duckdb::DuckDB>(path);
        con = std::make_unique<duckdb::Connection>(*db);
        con->Query("SET murre_enable_test_probes = true");
    }
    std::string operator()(const std::string& sql) { return Ask(*con, sql); }
    duckdb::DatabaseInstance& instance() { return *db->instance; }
    std::unique_ptr<duckdb::DuckDB> db;
    std::unique_ptr<duckdb::Connection> con;
};

}  // namespace typed_probe_test
