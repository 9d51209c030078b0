#pragma once
// The private Raft log directory of a node started without one: made fresh under the temporary
// directory, owner-only, and removed at stop without following links. A name that is already
// taken (by anything, a planted link included) is skipped for the next sequence value.
#include <sys/types.h>
#include <cstdint>
#include <string>

namespace duckdb {

struct MurrePrivateLogDirectory {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Throws IOException when no directory can be made.
MurrePrivateLogDirectory MurreCreatePrivateRaftLogDirectory(const std::string& temp_dir, std::uint64_t raft_id);
// Removes the tree if the path is still the directory that was made; errors are ignored.
void MurreRemovePrivateRaftLogDirectory(const MurrePrivateLogDirectory& directory);
// The process-wide sequence of private directories (the first is 1).
std::uint64_t MurreNextPrivateLogDirectorySequence();

}  // namespace duckdb
