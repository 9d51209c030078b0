/*
 * Turns rows of a tab-separated fixture into SQL calls, so tests can go through the registered
 * functions without writing each call by hand. LoadFixture reads the rows, and Call builds a
 * statement from one row with a Literal per argument type. MakeRemoteSession and the two gate
 * texts serve checks of who may run such a call and which refusal is expected.
 */
#pragma once
// Databases with the Murre extension, the registration fixture and connection kinds.
#include <fstream>
#include <sstream>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/server/murre_context_states.hpp"

namespace murre_test {

using namespace tenant_test;

// One line of fixtures/registrations.tsv.
struct FixtureRow {
    int position;
    std::string name, type, arguments, returns, stability;
    char access;
};

inline std::vector<FixtureRow> LoadFixture() {
    std::ifstream in(QM_SOURCE_DIR "/extensions/murre/loader/tests/fixtures/registrations.tsv");
    std::vector<FixtureRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream s(line);
        // Seven cells are needed, since cells[6][0] is read below. A line that ends in a tab
        // yields no last empty cell.
        for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
        rows.push_back({std::stoi(cells[0]), cells[1], cells[2], cells[3], cells[4], cells[5], cells[6][0]});
    }
    return rows;
}

// Marks a connection as one that runs a remote Murre session's statements.
inline void MakeRemoteSession(duckdb::Connection& con) {
    // Both marks are set: the confinement and the session state under its key.
    duckdb::ConfineRemoteSession(*con.context);
    con.context->registered_state->Insert("murre_session_id",
                                          duckdb::make_shared_ptr<duckdb::MurreSessionContextState>("test-session"));
}

// A constant literal of each argument type, for calls generated from the catalog.
inline std::string Literal(const std::string& type) {
    if (type == "VARCHAR") return "'x'";
    if (type == "BOOLEAN") return "true";
    if (type == "VARCHAR[]") return "['x']";
    return "1::" + type;
}

// With the arguments "VARCHAR,BIGINT" a scalar row f becomes "SELECT f('x', 1::BIGINT)". An empty
// argument list skips the loop and gives "f()".
inline std::string Call(const FixtureRow& row) {
    std::string args;
    std::stringstream s(row.arguments);
    for (std::string type; std::getline(s, type, ',');) args += (args.empty() ? "" : ", ") + Literal(type);
    auto call = row.name + "(" + args + ")";
    return row.type == "table" ? "FROM " + call : "SELECT " + call;
}

// Both messages start with the same words, so a test that must know which gate refused has to
// compare beyond "disabled".
constexpr const char* kGateText =
    "murre test probes are disabled; SET murre_enable_test_probes=true to use them (test/dev only)";
constexpr const char* kProcessText =
    "murre test probes are disabled for this process; start it with MURRE_ENABLE_TEST_PROBES=1 (test/dev only)";

}  // namespace murre_test
