#pragma once
// Tells an append-only source that grew from one that was replaced, cut or moved: its
// identity on disk (device and inode) and a digest of its first bytes are kept in the state
// with its offsets, and what each of its lines held beside it (LineDigests). A file whose
// first lines no longer match is new content under an old name and is read from its start.
// One found shorter than what was read of it, or no longer holding the last line read, with
// its first lines kept, was cut: the place where it stops holding what was read is where it
// is read on from, since whatever follows was written after the cut. A file met under a new
// name with the identity and head of a known one takes over that one's offsets, so that a
// rename sends nothing again.
#include <cstdint>
#include <optional>
#include <string>

#include <filesystem>

#include "sessionferry/src/ingestion/line_digests.hpp"
#include "sessionferry/src/ingestion/progress.hpp"
#include "sessionferry/src/state.hpp"

namespace sessionferry::ingestion {

// At most this many leading bytes are digested.
inline constexpr std::uint64_t kHeadBytes = 4096;

// The bytes [start, end) of the open file `fd` as it is now; fewer when it ends before `end`.
std::string bytes_at(int fd, std::uint64_t start, std::uint64_t end);
// The identity of the open file `fd` of `size` bytes; nothing when it cannot be read.
std::optional<state::FileIdentity> identify(int fd, std::uint64_t size);
// The file on disk, as batch keys name it: "<device>:<inode>".
std::string identity_text(const state::FileIdentity& id);
// The file's first `id.head_bytes` bytes still digest to `id.head_hash`.
bool same_head(int fd, const state::FileIdentity& id);

struct Continuity {
    bool replaced = false;                  // its offsets were dropped: read it from the start
    std::optional<std::string> moved_from;  // the path whose offsets it took over
    std::optional<std::uint64_t> cut_at;    // cut there: its offsets go no further
    bool changed = false;                   // the state changed and wants saving
    std::optional<LineDigests> lines;       // of the file as it is now, when kept
};

// Checks the open file `fd` (`size` bytes, known as `key`) against the state, resets, cuts or
// moves its offsets as described above, and records its identity. `read_so_far` is how far it
// has been read beyond what the state holds (the watcher's own position), or 0. With
// `lines_dir`, the records of its lines there tell where it was cut; without, a file found
// shorter is taken as cut where it ends.
Continuity reconcile(state::BackfillState& s, const FileProgress& progress, const std::string& key, int fd,
                     std::uint64_t size, std::uint64_t read_so_far = 0,
                     const std::filesystem::path* lines_dir = nullptr);

}  // namespace sessionferry::ingestion
