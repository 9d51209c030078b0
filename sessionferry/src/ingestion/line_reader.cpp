/*
 * Adapts `qm::io::scan_lines` for its callers, handing on trimmed, non-blank lines and turning the
 * reason for a skipped line into words.
 */
#include "sessionferry/src/ingestion/line_reader.hpp"

#include <string>

#include "common/white_space.hpp"

namespace sessionferry::ingestion {

LineScan read_record_lines(int fd, std::uint64_t start, const RecordLine& on_line, const SkippedLine& skipped,
                           const std::function<bool()>& stop) {
    qm::io::LineCallbacks on;
    on.line = [&](std::string_view line, std::uint64_t start, std::uint64_t end) {
        line = qm::text::trim(line);
        // The offsets stay those of the untrimmed line, so they still lead to its raw bytes.
        if (!line.empty()) on_line(line, start, end);
        // Asked after a blank line too; false ends the scan.
        return !stop || !stop();
    };
    on.skipped = [&](const qm::io::SkippedLine& s) {
        if (!skipped) return;
        if (s.why == qm::io::SkippedLine::Why::too_long)
            skipped(s.start, "line longer than " + std::to_string(qm::io::kMaxLineBytes) + " bytes");
        else
            skipped(s.start, "line is not valid UTF-8");
    };
    return qm::io::scan_lines(fd, start, on);
}

}  // namespace sessionferry::ingestion
