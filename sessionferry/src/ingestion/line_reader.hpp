#pragma once
// Complete lines of an open file from a byte position on, shared by the backfill and the
// watcher. A last line without its line feed may still be being written: it is left for a
// later read. A line that is not valid UTF-8, or longer than the bound, is passed over (and
// reported), since stopping at it would stall the file there for good.
#include <cstdint>
#include <filesystem>
#include <utility>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace sessionferry::ingestion {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

struct LineScan {
    std::uint64_t end = 0;             // just after the last complete line
    std::optional<std::string> error;  // a read failure; `end` is where it stopped
};

struct LineHandlers {
    // One line without its line feed (not trimmed), and the offset just after it.
    std::function<void(std::string_view line, std::uint64_t end)> line;
    // A line passed over: where it starts and why.
    std::function<void(std::uint64_t start, std::string_view why)> skipped;
};

LineScan read_lines(int fd, std::uint64_t start, const LineHandlers& on, std::size_t max_line = kMaxLineBytes);

// Opens a source file for reading: regular files only (a FIFO or a device named like a
// transcript must not block or flood the reader), and its size. Errors carry the cause.
struct OpenedSource {
    int fd = -1;
    std::uint64_t size = 0;
    OpenedSource() = default;
    OpenedSource(OpenedSource&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
    OpenedSource& operator=(OpenedSource&&) = delete;
    ~OpenedSource();
};
qm::Result<OpenedSource> open_source(const std::filesystem::path& path);

}  // namespace sessionferry::ingestion
