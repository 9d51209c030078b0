#include "common/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace qm::io {
namespace {

constexpr std::size_t kReadBuffer = 8192;

std::unexpected<Error> open_error(const std::filesystem::path& path, std::string_view cause) {
    return fail("Failed to open " + path.string(), cause);
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return open_error(path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return open_error(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return open_error(path, "not a regular file");
    // Reads of a regular file never block; the flag only served the open.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(fd.error());
    std::string out;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Failed to read " + path.string(), std::strerror(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::uint64_t> read_lines(const std::filesystem::path& path, std::uint64_t start_offset,
                                 const LineOptions& options, const LineHandler& on_line) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(fd.error());
    if (start_offset > 0 && ::lseek(fd->get(), static_cast<off_t>(start_offset), SEEK_SET) < 0)
        return fail("Failed to seek to offset " + std::to_string(start_offset), std::strerror(errno));

    const std::string path_text = path.string();
    std::uint64_t consumed = start_offset;  // just past the last complete line
    std::string line;
    bool oversized = false;  // inside a line beyond the limit: its bytes are dropped as they come
    std::uint64_t dropped = 0;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::warn(options.log_target, options.stop_message, {{"path", path_text}, {"error", std::strerror(errno)}});
            break;
        }
        if (n == 0) break;  // whatever is held has no line feed yet
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = nl ? nl + 1 : end;
            const auto piece = static_cast<std::uint64_t>(stop - p);
            // Checked before the bytes are kept, so the buffer never grows past the limit.
            if (!oversized && line.size() + piece - (nl ? 1 : 0) > options.max_line_bytes) {
                oversized = true;
                dropped = line.size();
                std::string().swap(line);
            }
            if (oversized)
                dropped += piece;
            else
                line.append(p, stop);
            p = stop;
            if (!nl) break;

            const std::uint64_t line_start = consumed;
            if (oversized) {
                consumed += dropped;
                oversized = false;
                log::warn(options.log_target, "Skipping line longer than the line limit",
                          {{"path", path_text},
                           {"offset", line_start},
                           {"bytes", dropped},
                           {"limit", options.max_line_bytes}});
                continue;
            }
            consumed += line.size();
            bool go_on = true;
            // A bad line must not pin the offset: later lines of a live log still load.
            if (auto bad = utf8::first_invalid(line)) {
                log::warn(options.log_target, "Skipping line that is not valid UTF-8",
                          {{"path", path_text}, {"offset", line_start}, {"byte", line_start + *bad}});
            } else {
                go_on = on_line(line, line_start);
            }
            line.clear();
            if (!go_on) return consumed;
        }
    }
    return consumed;
}

}  // namespace qm::io
