#pragma once
// The lines of a source file as the backfill and the watcher both read them: complete lines
// by the rules of qm::io::scan_lines, Unicode white space trimmed, blank lines passed over.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/fnv1a.hpp"
#include "common/line_reader.hpp"

namespace sessionferry::ingestion {

using qm::io::LineScan;

// A trimmed line that is not blank, the offset of its first byte and the offset just after
// its line feed.
using RecordLine = std::function<void(std::string_view line, std::uint64_t start, std::uint64_t end)>;
// A line passed over: where it starts and why.
using SkippedLine = std::function<void(std::uint64_t start, std::string_view why)>;

// Reading ends after the line at which `stop`, when given, says so.
LineScan read_record_lines(int fd, std::uint64_t start, const RecordLine& on_line, const SkippedLine& skipped,
                           const std::function<bool()>& stop = {});

// A digest of a trimmed line's text.
inline std::uint64_t line_digest(std::string_view line) {
    return qm::fnv1a64(line);
}

inline bool failed(const LineScan& scan) {
    return scan.failure != LineScan::Failure::none;
}

}  // namespace sessionferry::ingestion
