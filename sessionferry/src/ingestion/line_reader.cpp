#include "sessionferry/src/ingestion/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"

namespace sessionferry::ingestion {

namespace {
constexpr std::size_t kReadBuffer = 64 * 1024;
}

OpenedSource::~OpenedSource() {
    if (fd >= 0) ::close(fd);
}

qm::Result<OpenedSource> open_source(const std::filesystem::path& path) {
    OpenedSource f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return qm::fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return qm::fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return qm::fail("not a regular file");
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

LineScan read_lines(int fd, std::uint64_t start, const LineHandlers& on, std::size_t max_line) {
    LineScan scan{start, std::nullopt};
    if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        scan.error = std::strerror(errno);
        return scan;
    }
    std::string carry;
    bool oversized = false;  // the current line passed the bound: its bytes are dropped
    std::uint64_t line_start = start;
    std::uint64_t pos = start;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            scan.error = std::strerror(errno);
            return scan;
        }
        if (n == 0) return scan;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
            pos += piece.size();
            if (!oversized && carry.size() + piece.size() > max_line) {
                oversized = true;
                carry.clear();
            }
            if (nl == std::string_view::npos) {
                if (!oversized) carry.append(piece);
                break;
            }
            chunk.remove_prefix(nl + 1);
            pos += 1;
            if (oversized) {
                if (on.skipped) on.skipped(line_start, "line longer than " + std::to_string(max_line) + " bytes");
            } else {
                std::string_view line = piece;
                if (!carry.empty()) {
                    carry.append(piece);
                    line = carry;
                }
                if (!qm::utf8::is_valid(line)) {
                    if (on.skipped) on.skipped(line_start, "line is not valid UTF-8");
                } else if (on.line) {
                    on.line(line, pos);
                }
            }
            carry.clear();
            oversized = false;
            line_start = pos;
            scan.end = pos;
        }
    }
}

}  // namespace sessionferry::ingestion
