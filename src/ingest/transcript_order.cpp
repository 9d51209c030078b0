/*
 * Builds and compares the keys that put transcripts in reading order. One line near the head of a
 * file, the first with a readable time, decides both the time and the session flag.
 */
#include "src/ingest/transcript_order.hpp"

#include <tuple>

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "src/ingest/discovery.hpp"
#include "src/ingest/log_time.hpp"

namespace ingest::orchestrator {

namespace {
constexpr int kHeadLines = 100;
}

bool TranscriptOrderKey::operator<(const TranscriptOrderKey& other) const {
    // A file without any time goes after every file with one.
    auto time_rank = [](const TranscriptOrderKey& k) {
        // False sorts before true, so timed files come first. Untimed ones all get the same
        // default time and are ordered by the later fields.
        return std::make_tuple(!k.first_ts, k.first_ts.value_or(Timestamp{}));
    };
    // The flag is negated for the same reason: a file that records its own session must compare as
    // smaller.
    return std::make_tuple(time_rank(*this), !records_own_session, path) <
           std::make_tuple(time_rank(other), !other.records_own_session, other.path);
}

TranscriptOrderKey transcript_order_key(const std::filesystem::path& path) {
    TranscriptOrderKey key;
    key.path = path_text(path);
    const std::string stem = path.stem().native();
    int lines = 0;
    (void)qm::io::read_lines(path, 0, {"quillmarsh_desktop::ingest", "Error reading line, stopping"},
                             [&](std::string_view line, std::uint64_t) {
                                 auto j = qm::json::try_parse(line);
                                 if (j && j->is_object()) {
                                     if (auto ts = qm::json::get_string(*j, "timestamp")) {
                                         // The assignment is meant: an unreadable time leaves
                                         // `first_ts` empty and the search goes on.
                                         if ((key.first_ts = qm::time_text::parse_log_time(*ts, log_time_options))) {
                                             key.records_own_session = qm::json::get_string(*j, "sessionId") == stem;
                                             // Returning false ends the reading.
                                             return false;
                                         }
                                     }
                                 }
                                 // Lines that are not JSON count too. After the 100th line without
                                 // a time, 100 < 100 is false and reading stops.
                                 return ++lines < kHeadLines;
                             });
    return key;
}

}  // namespace ingest::orchestrator
