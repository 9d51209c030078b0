/*
 * Makes and removes a node's private Raft log directory. Creation tries names built from the Raft
 * id, a steady-clock reading and a process-wide sequence, and returns the path with the device and
 * inode numbers of what it made. Removal takes that record back, opens the path and deletes the
 * tree only while both numbers still match. The tree walk works relative to open directory
 * descriptors, so it does not resolve the full path again for each entry.
 */
#include "extensions/murre/cluster/service/private_log_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"

namespace duckdb {
namespace {

std::atomic<std::uint64_t> g_sequence{0};

// Empties the directory open at `fd` (closed on return); never follows a link.
void RemoveTreeAt(int fd, int depth) {
    // On success the stream owns `fd` and closedir releases it; only a failed fdopendir leaves the
    // descriptor to be closed here.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (auto* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Unlinking comes first, so files and links go without being opened. EISDIR or EPERM marks
        // a probable directory, which is emptied before AT_REMOVEDIR can take it.
        if (unlinkat(dirfd(dir), name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        if (depth >= 64) continue;
        int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        RemoveTreeAt(child, depth + 1);
        unlinkat(dirfd(dir), name, AT_REMOVEDIR);
    }
    closedir(dir);
}

}  // namespace

std::uint64_t MurreNextPrivateLogDirectorySequence() {
    return g_sequence.fetch_add(1) + 1;
}

MurrePrivateLogDirectory MurreCreatePrivateRaftLogDirectory(const std::string& temp_dir, std::uint64_t raft_id) {
    std::string base = temp_dir.empty() ? std::string("/tmp") : temp_dir;
    // "/tmp/" becomes "/tmp", while a lone "/" is kept.
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    const auto clock = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    std::string last_error;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto sequence = MurreNextPrivateLogDirectorySequence();
        auto path = base + "/" +
                    StringUtil::Format("murre-shared-runtime-raft-%llu-%llu-%llu", (unsigned long long)raft_id, clock,
                                       (unsigned long long)sequence);
        if (mkdir(path.c_str(), 0700) != 0) {
            last_error = std::strerror(errno);
            // Only a taken name is worth another attempt, since the next sequence value changes
            // the path; other errors throw at once.
            if (errno == EEXIST) continue;
            throw IOException("Failed to create directory \"%s\": %s", path, last_error);
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            throw IOException("Failed to create directory \"%s\": not a private directory", path);
        }
        // mkdir's mode passes through the umask; the directory is owner-only whatever it is.
        chmod(path.c_str(), 0700);
        return MurrePrivateLogDirectory{path, st.st_dev, st.st_ino};
    }
    throw IOException("Failed to create a private Raft log directory under \"%s\": %s", base, last_error);
}

void MurreRemovePrivateRaftLogDirectory(const MurrePrivateLogDirectory& directory) {
    if (directory.path.empty()) return;
    int fd = open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != directory.device || st.st_ino != directory.inode) {
        close(fd);
        return;
    }
    RemoveTreeAt(fd, 0);
    rmdir(directory.path.c_str());
}

}  // namespace duckdb
