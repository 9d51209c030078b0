#pragma once
// Which records of each source file are still on their way, so that the offset saved for a
// file is never past a record the destination has not confirmed, and moves on after every
// confirmed batch. Each topic of a file has its own safe offset: the start of its oldest
// unconfirmed record, or, with none, how far the file has been read. A topic whose batch
// waits long (one summary record a file gathers slowly) thus holds back only itself. The
// records of a topic confirmed past its safe offset are told by where their lines end, so that
// a later read does not send them again.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sessionferry/src/ingestion/writer.hpp"

namespace sessionferry::ingestion {

class DeliveryLedger {
   public:
    // A record of `topic` from `origin` entered the writer.
    void buffered(std::string_view topic, const Origin& origin);
    // Everything of `file` before `end` has been read and handed to the writer, but for the
    // tool calls still waiting for their result, the oldest of them made at `open_call`.
    void read_to(const SourceRef& file, std::uint64_t end, std::optional<std::uint64_t> open_call = std::nullopt);
    // A batch ended. Delivered: its records leave. Refused for good: they leave too, and their
    // topic keeps its old place in every file from now on. Otherwise they stay unconfirmed,
    // and hold their topic where they start.
    void settled(std::string_view topic, std::span<const Origin> origins, const DeliveryError* error);

    // The file's records and reads no longer count (it was read from content since replaced):
    // nothing of it is reported, whatever settles later.
    void forget(const SourceRef& file);

    struct Advance {
        SourceRef file;
        std::uint64_t offset;  // every topic but those in `lagging` is delivered this far
        std::map<std::string, std::uint64_t, std::less<>> lagging;  // topics with records on their way
        std::set<std::string, std::less<>> held;                    // topics whose place stays
        std::optional<std::uint64_t> open_call;                     // the oldest open tool call
        // Per lagging or held topic: the line ends, before `offset`, whose records of it were
        // all confirmed.
        std::map<std::string, std::set<std::uint64_t>, std::less<>> beyond;
        // How far every topic is delivered.
        std::uint64_t least() const;
    };
    // Files whose safe offsets moved since the last call.
    std::vector<Advance> take_advanced();

    const std::set<std::string, std::less<>>& held() const { return held_; }
    // Records not yet confirmed, over all files.
    std::size_t unconfirmed() const { return unconfirmed_; }

   private:
    struct Unconfirmed {
        std::multiset<std::uint64_t> starts, ends;  // of its records' lines
    };
    struct Entry {
        SourceRef file;
        std::map<std::string, Unconfirmed, std::less<>> pending;  // by topic
        // By topic: where the lines of its confirmed records end, while they may lie past its offset.
        std::map<std::string, std::set<std::uint64_t>, std::less<>> confirmed;
        std::uint64_t read = 0;
        bool has_read = false;
        std::optional<std::uint64_t> open_call;  // as of `read`
        // What was reported last: the offset, the lagging topics and the lines confirmed past them.
        std::uint64_t reported = 0;
        std::map<std::string, std::uint64_t, std::less<>> reported_lagging;
        std::map<std::string, std::set<std::uint64_t>, std::less<>> reported_beyond;
        bool changed = false;
        bool after_cut = false;  // records of an earlier generation before the cut held it last time
    };
    // Per topic, the start of the oldest record still on its way that an earlier generation of
    // `file` read before the place where it was cut.
    std::map<std::string, std::uint64_t, std::less<>> before_cut(const SourceFile& file) const;
    Entry& entry(const SourceRef& file);

    std::map<const SourceFile*, Entry> files_;
    std::set<std::string, std::less<>> held_;
    std::size_t unconfirmed_ = 0;
};

}  // namespace sessionferry::ingestion
