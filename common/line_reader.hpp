#pragma once
// Reading of log files that other programs write: regular files only (a FIFO or a device
// behind a log's name could stall or flood the reader), complete lines only (the last one may
// still be being written), and a bound on the length of one line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace qm::io {

constexpr std::uint64_t kMaxLineBytes = 64ull << 20;

// Opens `path` for reading when it is a regular file (symbolic links followed). The open does
// not block, so a FIFO is refused rather than waited on. Error: "Failed to open <path>: <cause>".
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// The same with the file's size, for callers that name the file themselves: the error is the
// cause alone ("not a regular file", or the system's text).
struct OpenFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
Result<OpenFile> open_regular(const std::filesystem::path& path);

// The whole content of a regular file.
Result<std::string> read_regular_file(const std::filesystem::path& path);

struct LineOptions {
    std::string_view log_target;    // target of the warnings below
    std::string_view stop_message;  // warning when a read fails part-way
    std::uint64_t max_line_bytes = kMaxLineBytes;
};

// A complete line (line feed included) and the offset of its first byte. Returning false
// stops the read after this line.
using LineHandler = std::function<bool(std::string_view line, std::uint64_t line_start)>;

// A line passed over: where it starts, just past its line feed, and the first byte that is
// not valid UTF-8 (its start when the line is too long).
struct SkippedLine {
    enum class Why { too_long, invalid_utf8 };
    Why why;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t bad_byte;
};

struct LineCallbacks {
    // A complete line, line feed included, the offset of its first byte and the offset just
    // past it. Returning false stops the scan after this line.
    std::function<bool(std::string_view line, std::uint64_t start, std::uint64_t end)> line;
    std::function<void(const SkippedLine&)> skipped;
};

struct LineScan {
    enum class Failure { none, seek, read };
    std::uint64_t end = 0;  // just past the last line consumed
    Failure failure = Failure::none;
    std::string error;  // the cause of a failure
};

// The scan below `read_lines`, over an open file from `start_offset` on: the same rules, with
// skipped lines and a failure handed back rather than logged.
LineScan scan_lines(int fd, std::uint64_t start_offset, const LineCallbacks& on,
                    std::uint64_t max_line_bytes = kMaxLineBytes);

// Hands every complete line from `start_offset` on to `on_line` and returns the offset just
// past the last line it consumed. A line that is not valid UTF-8, or longer than
// max_line_bytes, is skipped with a warning and consumed. An unfinished last line is left for
// a later read. A read error ends the read with `stop_message`; the lines before it count.
// Errors: the open error above, or "Failed to seek to offset <n>: <cause>".
Result<std::uint64_t> read_lines(const std::filesystem::path& path, std::uint64_t start_offset,
                                 const LineOptions& options, const LineHandler& on_line);

}  // namespace qm::io
