#pragma once
// An exclusive lock between processes (and between threads that each open the file): an flock
// on a lock file, held until the object goes.
#include <filesystem>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace qm {

class FileLock {
   public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

   private:
    friend Result<FileLock> lock_file(const std::filesystem::path& path);
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Waits until the lock on `path` is held, creating the file (owner only) when missing; a
// symbolic link there is refused. Error: what failed and the system's text.
Result<FileLock> lock_file(const std::filesystem::path& path);

}  // namespace qm
