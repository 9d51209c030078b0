/*
 * Shows where a state machine starts when its directory already holds a snapshot but its log is
 * empty. The probe stores a snapshot, constructs the machine over a new in-memory log, then
 * reports the snapshot's index beside the log's start and next slot. A wrapper runs it on its own
 * in-memory database and turns exceptions into a false return with text.
 */
#include "extensions/murre/probes/snapshot/boot_floor/boot_floor_probe.hpp"

#include <cstdio>
#include <memory>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/types/memory_log_store.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"

namespace duckdb {

std::string MurreNuRaftSeededBootFloorProbe(DatabaseInstance& db, FileSystem& fs, const std::string& directory) {
    if (!fs.DirectoryExists(directory)) fs.CreateDirectoriesRecursive(directory);
    MurreSnapshotArtifact artifact;
    artifact.last_included_index = 42;
    // One payload for each index from 1 to 42, so the history's length agrees with the index
    // above.
    artifact.payloads.assign(42, "x");
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(directory, "raft-snapshot.bin"),
                                       MurreEncodeSnapshotArtifact(artifact));
    auto log_store = std::make_shared<MurreMemoryLogStore>();
    // The snapshot file has to be written before this line, because the machine is started on that
    // directory.
    MurreMemoryStateMachine machine(db, "", &fs, directory, log_store, "");
    // Taken under the machine's mutex.
    const auto snapshot = machine.last_snapshot();
    // An index of 0 in the output means that the machine holds no snapshot.
    const std::uint64_t index = snapshot ? snapshot->get_last_log_idx() : 0;
    char text[128];
    std::snprintf(text, sizeof(text), "snapshot_index=%llu,start_index=%llu,next_slot=%llu",
                  static_cast<unsigned long long>(index), static_cast<unsigned long long>(log_store->start_index()),
                  static_cast<unsigned long long>(log_store->next_slot()));
    return text;
}

bool MurreRunNuRaftSeededBootFloorProbe(const std::string& directory, std::string& text) {
    try {
        // A null path opens an in-memory database, which goes away when this scope ends.
        DuckDB db(nullptr);
        text = MurreNuRaftSeededBootFloorProbe(*db.instance, FileSystem::GetFileSystem(*db.instance), directory);
        return true;
    } catch (const std::exception& e) {
        text = ErrorData(e).RawMessage();
        return false;
    }
}

}  // namespace duckdb
