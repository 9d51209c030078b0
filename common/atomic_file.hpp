#pragma once
// Whole-file replacement that a crash or a reader never sees half done.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace qm {

struct AtomicWriteOptions {
    // Where the new content is written first; by default a fresh name beside the target.
    std::optional<std::filesystem::path> temp_path;
    // Permission bits of a file that did not exist yet, before the umask.
    mode_t new_file_mode = 0666;
};

// Replaces the file at `path` with `content`. A symbolic link is followed and stays a link:
// the file it points to is replaced. The new file keeps the old one's mode and owner, and
// is synced to disk before it is renamed over the old one; the folder is synced after the
// rename, so that after a crash the path holds either the old or the new content.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               const AtomicWriteOptions& options = {});

// Moves `from` to `to` only when nothing is at `to`; an existing target fails with code EEXIST
// and both names stay as they were. Where the file system cannot refuse in the rename itself,
// a hard link then the removal of `from` does the same.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes what was written to the file at `path` durable (fsync), and its folder entry; a path
// with no file is left alone.
Result<void> sync_file_if_present(const std::filesystem::path& path);

// The file a path finally names once every symbolic link on it is followed; the path
// itself when it is not a link. A dangling link gives the missing file it points to.
Result<std::filesystem::path> resolve_link_target(const std::filesystem::path& path);

}  // namespace qm
