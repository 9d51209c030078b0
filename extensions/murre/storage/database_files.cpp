#include "extensions/murre/storage/database_files.hpp"

#include "duckdb.hpp"
#include "duckdb/common/file_system.hpp"

namespace duckdb {

const std::vector<std::string>& MurreDuckDBFileSuffixes() {
    static const std::vector<std::string> suffixes = {"", ".wal", ".wal.checkpoint", ".wal.recovery"};
    return suffixes;
}

const std::vector<std::string>& MurreDuckDBFileSetSuffixes() {
    return MurreDuckDBFileSuffixes();
}

bool MurreDuckDBFileSetExists(FileSystem& fs, const std::string& path) {
    for (auto& suffix : MurreDuckDBFileSuffixes()) {
        if (fs.FileExists(path + suffix)) return true;
    }
    return false;
}

void MurreSnapshotWalCompanionPaths(FileSystem& fs, const std::string& path) {
    for (auto& suffix : MurreDuckDBFileSuffixes()) fs.TryRemoveFile(path + suffix);
}

std::unique_ptr<DuckDB> MurreOpenGroupDatabaseFile(const std::string& path) {
    DBConfig config;
    config.options.access_mode = AccessMode::READ_WRITE;
    return std::make_unique<DuckDB>(path, &config);
}

bool MurreIsRemoteObjectStorePath(const std::string& path) {
    static const char* const kSchemes[] = {"s3://", "s3a://",   "s3n://",  "gs://",   "r2://",
                                           "az://", "azure://", "http://", "https://"};
    for (auto* scheme : kSchemes) {
        if (path.rfind(scheme, 0) == 0) return true;
    }
    return false;
}

}  // namespace duckdb
