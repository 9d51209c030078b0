/*
 * Opens a one-thread DuckDB with its own extension loading switched off, then loads the snapshot
 * extensions itself, which is why the base must be open before the body runs.
 */
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"

#include <memory>

#include "extensions/murre/snapshots/snapshot_extensions.hpp"

namespace duckdb {
namespace {

std::unique_ptr<DBConfig> ProbeConfig() {
    auto config = std::make_unique<DBConfig>();
    config->SetOptionByName("threads", Value::BIGINT(1));
    config->options.load_extensions = false;
    return config;
}

}  // namespace

// The config is a temporary that lives until the base constructor has returned.
MurreSnapshotProbeDatabase::MurreSnapshotProbeDatabase(const char* path) : DuckDB(path, ProbeConfig().get()) {
    MurreLoadSnapshotExtensions(*this);
}

}  // namespace duckdb
