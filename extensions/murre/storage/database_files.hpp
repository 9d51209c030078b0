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

// A group database file opened as a database of its own, to read it while nothing else has it
// open. It opens read-write, so that its WAL is replayed and checkpointed as the node's own
// attach would: DuckDB's read-only replay fails once the WAL holds a row group of appends to one
// table ("Could not write file …: Bad file descriptor"), which a killed node's often does.
std::unique_ptr<DuckDB> MurreOpenGroupDatabaseFile(const std::string& path);

// True for "s3://", "s3a://", "s3n://", "gs://", "r2://", "az://", "azure://", "http://" and
// "https://" (case-sensitive).
bool MurreIsRemoteObjectStorePath(const std::string& path);

}  // namespace duckdb
