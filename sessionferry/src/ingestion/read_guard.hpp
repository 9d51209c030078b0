#pragma once
// Watches a line source while one descriptor reads it, so that a file rewritten in place
// meanwhile is told from one that only grew or was cut: its first bytes are compared with
// those it had when it was opened, every so often and once the read is done. For the lines
// read since they were last seen unchanged, it keeps each line's digest and which records of
// them the destination confirmed. Once the file is found rewritten, the lines it still holds
// as they were read show which confirmed records came from its new content already, so that
// reading it again from its start need not send those a second time.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/state.hpp"

namespace sessionferry::ingestion {

class ReadGuard {
   public:
    // The head is compared again at least once per this many bytes read.
    static constexpr std::uint64_t kCheckEvery = 1 << 20;

    ReadGuard(int fd, const state::FileIdentity& opened, SourceRef source);

    const SourceRef& source() const { return source_; }
    // A line handed to the parser: its trimmed text and place.
    void line(std::string_view text, std::uint64_t start, std::uint64_t end);
    // Records of the destination's confirmed batches; those of other files are ignored.
    void confirmed(std::string_view topic, std::span<const Origin> origins);
    // The file still begins as it did when it was opened: everything read so far was read
    // from that content.
    bool unchanged();

    // A confirmed record by the place of its lines and its topic.
    using Record = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    // For a file found rewritten: the confirmed records whose lines it still holds, at the
    // same places, as they were read.
    std::set<Record> confirmed_as_read() const;

   private:
    struct Line {
        std::uint64_t start, end;
        std::size_t digest;
    };
    int fd_;
    state::FileIdentity opened_;
    SourceRef source_;
    // Lines from here on were read after the head was last seen unchanged.
    std::uint64_t window_start_ = 0;
    std::uint64_t checked_at_ = 0;
    std::vector<Line> window_;
    std::set<Record> confirmed_;  // of lines in the window
};

}  // namespace sessionferry::ingestion
