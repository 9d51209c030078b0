#include "sessionferry/src/local_engine.hpp"

namespace sessionferry {

LocalEngine::LocalEngine(const std::vector<std::pair<std::string, std::string>>& settings) {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) != DuckDBSuccess) {
        error_ = "cannot create the engine's configuration";
        return;
    }
    for (const auto& [name, value] : settings) duckdb_set_config(config, name.c_str(), value.c_str());
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    char* err = nullptr;
    if (duckdb_open_ext(nullptr, &db_, config, &err) != DuckDBSuccess)
        error_ = err ? err : "the engine did not open";
    else if (duckdb_connect(db_, &con_) != DuckDBSuccess)
        error_ = "cannot connect to the engine", con_ = nullptr;
    if (err) duckdb_free(err);
    duckdb_destroy_config(&config);
}

LocalEngine::~LocalEngine() {
    if (con_) duckdb_disconnect(&con_);
    if (db_) duckdb_close(&db_);
}

qm::Result<void> LocalEngine::exec(const std::string& sql) {
    if (!con_) return qm::fail(error_);
    duckdb_result res;
    bool good = duckdb_query(con_, sql.c_str(), &res) == DuckDBSuccess;
    std::string err = good ? "" : (duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed");
    duckdb_destroy_result(&res);
    if (!good) return qm::fail(err);
    return {};
}

}  // namespace sessionferry
