#include "extensions/murre/probes/typed/typed_work_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "duckdb/common/exception.hpp"

namespace duckdb {

MurreProbeWorkDir MurreProbeWorkDir::Create(const std::string& parent, const std::string& prefix) {
    std::string name = parent;
    if (name.empty() || name.back() != '/') name += '/';
    name += prefix + "XXXXXX";
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    if (!::mkdtemp(pattern.data())) {
        throw IOException("cannot create a probe working directory under %s: %s", parent, std::strerror(errno));
    }
    MurreProbeWorkDir made;
    made.path_ = pattern.data();
    struct stat st {};
    if (::lstat(made.path_.c_str(), &st) == 0) {
        made.device_ = st.st_dev;
        made.inode_ = st.st_ino;
    }
    return made;
}

MurreProbeWorkDir::MurreProbeWorkDir(MurreProbeWorkDir&& other) noexcept {
    *this = std::move(other);
}

MurreProbeWorkDir& MurreProbeWorkDir::operator=(MurreProbeWorkDir&& other) noexcept {
    if (this != &other) {
        if (!keep_) Remove();
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        keep_ = other.keep_;
        other.path_.clear();
    }
    return *this;
}

MurreProbeWorkDir::~MurreProbeWorkDir() {
    if (!keep_) Remove();
}

void MurreProbeWorkDir::Remove() {
    if (path_.empty()) return;
    struct stat st {};
    // Only the directory that was made: not a link or anything else put at its name since.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    path_.clear();
}

std::string MurreProbeTempParent() {
    const char* temp = std::getenv("TMPDIR");
    return temp && *temp ? std::string(temp) : std::string("/tmp");
}

void MurreProbeWriteNewFile(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw IOException("cannot create %s: %s", path, std::strerror(errno));
    size_t written = 0;
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw IOException("cannot write %s: %s", path, std::strerror(error));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw IOException("cannot write %s: %s", path, std::strerror(errno));
}

}  // namespace duckdb
