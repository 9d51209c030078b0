#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"

#include <memory>

#include "duckdb/main/extension_helper.hpp"

namespace duckdb {
namespace {

std::unique_ptr<DBConfig> ProbeConfig() {
    auto config = std::make_unique<DBConfig>();
    config->SetOptionByName("threads", Value::BIGINT(1));
    config->options.load_extensions = false;
    return config;
}

// In the engine's load order.
constexpr const char* kExtensions[] = {"parquet", "murre", "core_functions"};

}  // namespace

MurreSnapshotProbeDatabase::MurreSnapshotProbeDatabase(const char* path) : DuckDB(path, ProbeConfig().get()) {
    for (const char* name : kExtensions) {
        if (ExtensionHelper::LoadExtension(*this, name) != ExtensionLoadResult::LOADED_EXTENSION) {
            throw InternalException("snapshot probe database could not load the linked extension %s", name);
        }
    }
}

}  // namespace duckdb
