/*
 * Writes the content to a temporary file, syncs and closes it, then renames it over the target, so
 * a reader finds either the old file or the complete new one. A failure on the way removes the
 * temporary file.
 */
#include "common/owner_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm {

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

}  // namespace

Result<void> write_owner_only_atomic(const std::filesystem::path& path, std::string_view content) {
    auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Same folder, hence same file system, as rename() requires: "/a/key" gives "/a/.key.XXXXXX".
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600 whatever the umask
    if (fd < 0) return fail(errno_text(errno));
    auto give_up = [&](int e) -> Result<void> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(errno_text(e));
    };
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that a crash cannot leave the target's name on unwritten data.
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(errno_text(e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(errno_text(e));
    }
    // Makes the rename itself durable; best effort, as the new content is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace qm
