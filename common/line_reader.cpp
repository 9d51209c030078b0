/*
 * Opens regular files and cuts them into complete lines while keeping exact byte offsets, so that
 * a caller can resume where it stopped. The scan reads fixed chunks, joins the pieces of a line
 * across them, and moves its end offset only when a line feed arrives. Lines that are too long or
 * not UTF-8 go to a separate callback and still move the offset. The path-based reader opens the
 * file, runs the scan and turns its skips and read failures into log warnings.
 */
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

Result<OpenFile> open_regular(const std::filesystem::path& path) {
    OpenFile f{UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), 0};
    if (!f.fd) return fail(std::strerror(errno));
    struct stat st {};
    // Examines the open descriptor and not the path, so the answer holds for the very file that
    // will be read, even if the name is pointed elsewhere meanwhile.
    if (::fstat(f.fd.get(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // Reads of a regular file never block; the flag only served the open.
    int flags = ::fcntl(f.fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The size at the time of opening; a log still being written may outgrow it.
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
    auto f = open_regular(path);
    if (!f) return open_error(path, f.error().message);
    return std::move(f->fd);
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

LineScan scan_lines(int fd, std::uint64_t start_offset, const LineCallbacks& on, std::uint64_t max_line_bytes) {
    LineScan scan{start_offset, LineScan::Failure::none, {}};
    // With an offset of 0 nothing is sought, so the descriptor must already stand at the start of
    // the file for the reported offsets to be true. Any other offset should be a line start, or
    // the rest of that line is handed on as a whole one.
    if (start_offset > 0 && ::lseek(fd, static_cast<off_t>(start_offset), SEEK_SET) < 0) {
        scan.failure = LineScan::Failure::seek;
        scan.error = std::strerror(errno);
        return scan;
    }
    std::uint64_t& consumed = scan.end;  // just past the last complete line
    std::string line;
    bool oversized = false;  // inside a line beyond the limit: its bytes are dropped as they come
    std::uint64_t dropped = 0;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            scan.failure = LineScan::Failure::read;
            scan.error = std::strerror(errno);
            return scan;
        }
        // The end offset still marks the start of the unfinished line, oversized or not, so a
        // later scan reads it again from its first byte.
        if (n == 0) return scan;  // whatever is held has no line feed yet
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = nl ? nl + 1 : end;
            // Includes the line feed, which the limit does not count: with a limit of 4, "abcd\n"
            // gives 5 - 1 = 4 and passes, while "abcde\n" gives 5 and is skipped.
            const auto piece = static_cast<std::uint64_t>(stop - p);
            // Checked before the bytes are kept, so the buffer never grows past the limit.
            if (!oversized && line.size() + piece - (nl ? 1 : 0) > max_line_bytes) {
                oversized = true;
                // Starts from the bytes already held, so that the offset later moves over the
                // whole line and not just the part dropped from here on.
                dropped = line.size();
                // Swapping with an empty string gives the memory back, where clear() would keep
                // the capacity.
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
                if (on.skipped) on.skipped({SkippedLine::Why::too_long, line_start, consumed, line_start});
                continue;
            }
            consumed += line.size();
            bool go_on = true;
            // A bad line must not pin the offset: later lines of a live log still load.
            if (auto bad = utf8::first_invalid(line)) {
                if (on.skipped) on.skipped({SkippedLine::Why::invalid_utf8, line_start, consumed, line_start + *bad});
            } else if (on.line) {
                go_on = on.line(line, line_start, consumed);
            }
            line.clear();
            // The descriptor may stand beyond the end offset, since a whole chunk was read; the
            // next scan has to start from that offset.
            if (!go_on) return scan;
        }
    }
}

Result<std::uint64_t> read_lines(const std::filesystem::path& path, std::uint64_t start_offset,
                                 const LineOptions& options, const LineHandler& on_line) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(fd.error());
    const std::string path_text = path.string();
    LineCallbacks on;
    on.line = [&](std::string_view line, std::uint64_t start, std::uint64_t) { return on_line(line, start); };
    on.skipped = [&](const SkippedLine& s) {
        if (s.why == SkippedLine::Why::too_long)
            log::warn(options.log_target, "Skipping line longer than the line limit",
                      {{"path", path_text},
                       {"offset", s.start},
                       {"bytes", s.end - s.start},
                       {"limit", options.max_line_bytes}});
        else
            log::warn(options.log_target, "Skipping line that is not valid UTF-8",
                      {{"path", path_text}, {"offset", s.start}, {"byte", s.bad_byte}});
    };
    auto scan = scan_lines(fd->get(), start_offset, on, options.max_line_bytes);
    // A failed seek comes before any line, so it is an error. A failed read may follow lines
    // already handed over, so it is logged and their end offset is returned.
    if (scan.failure == LineScan::Failure::seek)
        return fail("Failed to seek to offset " + std::to_string(start_offset), scan.error);
    if (scan.failure == LineScan::Failure::read)
        log::warn(options.log_target, options.stop_message, {{"path", path_text}, {"error", scan.error}});
    return scan.end;
}

}  // namespace qm::io
