#pragma once
// murre_active_connections: the sessions the Murre servers of this database serve.
#include <functional>
#include <vector>

#include "duckdb/function/table_function.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {

struct MurreActiveConnectionSnap {
    std::string server_id;
    std::string connection_id;
    std::string query;
    uint8_t state = 0;
    int64_t query_started_at_us = 0;
};

using MurreActiveConnectionSource = std::function<std::vector<MurreActiveConnectionSnap>(DatabaseInstance&)>;

// The server installs where its sessions are read; without one the listing is empty.
void MurreSetActiveConnectionSource(MurreActiveConnectionSource source);

struct MurretivityFunction {
    static TableFunction GetFunction();
};

}  // namespace duckdb
