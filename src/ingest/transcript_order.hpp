#pragma once
// The order in which a pass reads Claude Code transcripts. A resumed session's file begins with
// copies of the lines of the session it continues, under the same uuids, and the transcript
// read first keeps such a message. So that the message stays with the file that recorded it
// first whatever order the file system lists them in, transcripts are read oldest first.
#include <filesystem>
#include <optional>
#include <string>

#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

struct TranscriptOrderKey {
    std::optional<Timestamp> first_ts;  // of the first line that has a time; none sorts last
    bool records_own_session = false;   // that line's sessionId is the file's own stem
    std::string path;

    // Oldest first; at the same time the file whose own session the line belongs to; then path.
    bool operator<(const TranscriptOrderKey& other) const;
};

// Reads the head of a transcript (at most its first 100 complete lines) for its key.
TranscriptOrderKey transcript_order_key(const std::filesystem::path& path);

}  // namespace ingest::orchestrator
