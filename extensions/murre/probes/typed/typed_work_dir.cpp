/*
 * Makes, guards and deletes the probes' temporary directories. Create records the device and inode
 * of the new directory and locks a marker file in it; the open descriptor travels with the object,
 * so the lock lasts until the owner lets go or its process ends. Remove compares that identity
 * before deleting, while Keep drops the marker so that the sweep passes the folder by. The sweep
 * reads a lock it can take as the sign of a dead owner, so both sides must agree on the marker's
 * name and on flock.
 */
#include "extensions/murre/probes/typed/typed_work_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "duckdb/common/exception.hpp"

namespace duckdb {

namespace typed_work_dir {

constexpr const char* kMarker = ".probe-owner";

}  // namespace typed_work_dir

MurreProbeWorkDir MurreProbeWorkDir::Create(const std::string& parent, const std::string& prefix) {
    std::string name = parent;
    if (name.empty() || name.back() != '/') name += '/';
    name += prefix + "XXXXXX";
    // mkdtemp writes the random characters over the six X in place, so it needs a writable copy
    // that ends in NUL.
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    if (!::mkdtemp(pattern.data())) {
        throw IOException("cannot create a probe working directory under %s: %s", parent, std::strerror(errno));
    }
    MurreProbeWorkDir made;
    made.path_ = pattern.data();
    struct stat st {};
    if (::lstat(made.path_.c_str(), &st) == 0) {
        // Device and inode together identify this directory whatever later stands at its path;
        // Remove relies on the pair.
        made.device_ = st.st_dev;
        made.inode_ = st.st_ino;
    }
    const auto marker = made.path_ + "/" + typed_work_dir::kMarker;
    made.marker_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made.marker_ < 0 || ::flock(made.marker_, LOCK_EX | LOCK_NB) != 0) {
        // The throw destroys `made`, whose destructor calls Remove for the new directory.
        throw IOException("cannot mark the probe working directory %s: %s", made.path_, std::strerror(errno));
    }
    return made;
}

MurreProbeWorkDir::MurreProbeWorkDir(MurreProbeWorkDir&& other) noexcept {
    *this = std::move(other);
}

MurreProbeWorkDir& MurreProbeWorkDir::operator=(MurreProbeWorkDir&& other) noexcept {
    if (this != &other) {
        // What this object still owns goes first, unless kept; once path_ is overwritten nothing
        // would remember that folder.
        if (!keep_) Remove();
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        keep_ = other.keep_;
        marker_ = other.marker_;
        // The source must end up without path or descriptor, or its destructor would delete the
        // folder and close the marker now owned here.
        other.path_.clear();
        other.marker_ = -1;
    }
    return *this;
}

MurreProbeWorkDir::~MurreProbeWorkDir() {
    if (!keep_) Remove();
}

void MurreProbeWorkDir::Keep() {
    // This stops the destructor and move assignment, but path_ stays set, so an explicit Remove
    // still deletes the folder.
    keep_ = true;
    // A kept folder is no longer any call's: no later call sweeps it.
    if (!path_.empty()) ::unlink((path_ + "/" + typed_work_dir::kMarker).c_str());
    if (marker_ >= 0) ::close(marker_);
    marker_ = -1;
}

void MurreProbeWorkDir::Remove() {
    if (marker_ >= 0) ::close(marker_);
    marker_ = -1;
    if (path_.empty()) return;
    struct stat st {};
    // Only the directory that was made: not a link or anything else put at its name since.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // With the path empty a second call returns early, as when the destructor follows an explicit
    // Remove.
    path_.clear();
}

void MurreSweepAbandonedProbeWorkDirs(const std::string& parent, const std::vector<std::string>& prefixes) {
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return;
    std::vector<std::string> abandoned;
    while (auto* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        bool ours = false;
        for (const auto& prefix : prefixes) ours = ours || name.rfind(prefix, 0) == 0;
        if (!ours) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
            continue;
        }
        // The marker is looked up through this descriptor, not by path, so the check stays on the
        // folder opened here even if its name is given to something else meanwhile.
        const int folder = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const int marker = ::openat(folder, typed_work_dir::kMarker, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (marker >= 0) {
            // A live call holds its marker locked; the lock of a killed one went with its process.
            if (::flock(marker, LOCK_EX | LOCK_NB) == 0) abandoned.push_back(name);
            ::close(marker);
        }
        ::close(folder);
    }
    ::closedir(dir);
    // Deleting waits until the scan is over, so that the directory is not changed by this loop
    // while readdir walks it.
    for (const auto& name : abandoned) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(parent) / name, ignored);
    }
}

std::string MurreProbeTempParent() {
    const char* temp = std::getenv("TMPDIR");
    return temp && *temp ? std::string(temp) : std::string(P_tmpdir);
}

void MurreProbeWriteNewFile(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw IOException("cannot create %s: %s", path, std::strerror(errno));
    size_t written = 0;
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        // A signal may interrupt the call before any byte is written, so it is tried again. A
        // short write just moves the offset: 4 of 10 bytes written leaves 6 for the next round.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because close may overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            throw IOException("cannot write %s: %s", path, std::strerror(error));
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) throw IOException("cannot write %s: %s", path, std::strerror(errno));
}

}  // namespace duckdb
