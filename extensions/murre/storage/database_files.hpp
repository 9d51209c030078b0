#pragma once
// A group database's files on disk: the members of its file set, and which paths name an object
// store rather than a local file.
#include <memory>
#include <string>
#include <vector>

namespace duckdb {

class DuckDB;
class FileSystem;

// "", ".wal", ".wal.checkpoint", ".wal.recovery".
const std::vector<std::string>& MurreDuckDBFileSuffixes();
const std::vector<std::string>& MurreDuckDBFileSetSuffixes();
bool MurreDuckDBFileSetExists(FileSystem& fs, const std::string& path);
// Removes every file of the set that exists.
void MurreSnapshotWalCompanionPaths(FileSystem& fs, const std::string& path);

// A group database file opened in an instance of its own, to read it while nothing else has it
// open: attached read-write as that instance's default database once the linked extensions have
// loaded, so that its WAL replays with the functions the serving instance has, and is
// checkpointed as the node's own attach would. (DuckDB's read-only replay fails once the WAL
// holds a row group of appends to one table, which a killed node's often does.) An open that
// fails throws an IOException naming the file.
std::unique_ptr<DuckDB> MurreOpenGroupDatabaseFile(const std::string& path);

// True for "s3://", "s3a://", "s3n://", "gs://", "r2://", "az://", "azure://", "http://" and
// "https://" (case-sensitive).
bool MurreIsRemoteObjectStorePath(const std::string& path);

}  // namespace duckdb
