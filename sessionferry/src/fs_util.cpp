#include "sessionferry/src/fs_util.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sessionferry::fs_util {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

qm::Result<void> write_all(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return qm::fail("Failed to write " + path.string(), errno_text());
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

qm::Result<std::string> read_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return qm::fail("Failed to read " + path.string(), "Is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) return qm::fail("Failed to read " + path.string(), errno_text());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return qm::fail("Failed to read " + path.string(), errno_text());
    return std::move(ss).str();
}

qm::Result<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return bytes;
    if (!qm::utf8::is_valid(*bytes))
        return qm::fail("Failed to read " + path.string(), "stream did not contain valid UTF-8");
    return bytes;
}

qm::Result<void> write_owner_only(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return qm::fail("Failed to write " + path.string(), errno_text());
    if (::fchmod(fd, 0600) != 0) {
        auto e = errno_text();
        ::close(fd);
        return qm::fail("Failed to set permissions on " + path.string(), e);
    }
    auto r = write_all(fd, content, path);
    if (::close(fd) != 0 && r) return qm::fail("Failed to write " + path.string(), errno_text());
    return r;
}

qm::Result<void> write_replace(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return qm::fail("Failed to write " + path.string(), errno_text());
    auto r = write_all(fd, content, path);
    if (::close(fd) != 0 && r) return qm::fail("Failed to write " + path.string(), errno_text());
    return r;
}

}  // namespace sessionferry::fs_util
