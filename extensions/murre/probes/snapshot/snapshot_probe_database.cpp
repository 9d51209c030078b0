#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"

#include <memory>

namespace duckdb {
namespace {

std::unique_ptr<DBConfig> OneThread() {
    auto config = std::make_unique<DBConfig>();
    config->SetOptionByName("threads", Value::BIGINT(1));
    return config;
}

}  // namespace

MurreSnapshotProbeDatabase::MurreSnapshotProbeDatabase(const char* path) : DuckDB(path, OneThread().get()) {}

}  // namespace duckdb
