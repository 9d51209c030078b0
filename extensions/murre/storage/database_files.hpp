#pragma once
// A group database's files on disk: the members of its file set, and which paths name an object
// store rather than a local file.
#include <string>
#include <vector>

namespace duckdb {

class FileSystem;

// "", ".wal", ".wal.checkpoint", ".wal.recovery".
const std::vector<std::string>& MurreDuckDBFileSuffixes();
const std::vector<std::string>& MurreDuckDBFileSetSuffixes();
bool MurreDuckDBFileSetExists(FileSystem& fs, const std::string& path);
// Removes every file of the set that exists.
void MurreSnapshotWalCompanionPaths(FileSystem& fs, const std::string& path);

// True for "s3://", "s3a://", "s3n://", "gs://", "r2://", "az://", "azure://", "http://" and
// "https://" (case-sensitive).
bool MurreIsRemoteObjectStorePath(const std::string& path);

}  // namespace duckdb
