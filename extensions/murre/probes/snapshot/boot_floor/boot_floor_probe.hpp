#pragma once
// Where a group whose log starts after a stored snapshot boots: the state machine over an empty
// in-memory log compacts the log through the snapshot.
#include <string>

namespace duckdb {

class DatabaseInstance;
class FileSystem;

// Writes a payload-history snapshot at index 42 (42 entries "x") as "raft-snapshot.bin" in
// `directory`, starts a state machine over an empty in-memory log store on it and returns
// "snapshot_index=%llu,start_index=%llu,next_slot=%llu". The snapshot file stays.
std::string MurreNuRaftSeededBootFloorProbe(DatabaseInstance& db, FileSystem& fs, const std::string& directory);

// The same on a throw-away in-memory database, for callers without engine headers: false with
// the error's text.
bool MurreRunNuRaftSeededBootFloorProbe(const std::string& directory, std::string& text);

}  // namespace duckdb
