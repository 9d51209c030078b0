/*
 * Defines which files make up a DuckDB database on disk and tests, removes or opens them as a set.
 * The suffix list is shared by the existence check and the removal, so a change to it alters both.
 */
#include "extensions/murre/storage/database_files.hpp"

#include "duckdb.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/parser/keyword_helper.hpp"

namespace duckdb {

namespace {
constexpr const char* kGroupFileAlias = "murre_group_file";
}  // namespace

const std::vector<std::string>& MurreDuckDBFileSuffixes() {
    // The empty suffix stands for the database file itself, so loops over this list cover it along
    // with the WAL files.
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
    // Takes the database file as well as its companions; members that are absent are skipped
    // without an error.
    for (auto& suffix : MurreDuckDBFileSuffixes()) fs.TryRemoveFile(path + suffix);
}

std::unique_ptr<DuckDB> MurreOpenGroupDatabaseFile(const std::string& path) {
    // The file is attached once the linked extensions have loaded: the database an instance
    // opens first replays its WAL before them, and a DEFAULT that calls one of their functions
    // would not bind.
    auto database = std::make_unique<DuckDB>(nullptr);
    Connection connection(*database);
    auto attached = connection.Query("ATTACH " + KeywordHelper::WriteQuoted(path, '\'') + " AS " +
                                     KeywordHelper::WriteOptionallyQuoted(kGroupFileAlias));
    if (attached->HasError()) throw IOException("Could not open group database %s: %s", path, attached->GetError());
    auto& context = *connection.context;
    // Setting the default looks the alias up in the catalog, which needs an active transaction.
    context.RunFunctionInTransaction(
        [&] { database->instance->GetDatabaseManager().SetDefaultDatabase(context, kGroupFileAlias); });
    return database;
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
