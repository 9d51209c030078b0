#pragma once
// How far a source file's records have been delivered, kept in the backfill state. A file is
// recorded under the topic it is read for (its "file topic"), and that offset covers every
// record of it. When the records of one topic lag behind (the server refused that topic)
// or run ahead, that topic holds an entry of its own for the file, so that a later run
// sends exactly what is missing, and no other topic's records twice.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "sessionferry/src/state.hpp"

namespace sessionferry::ingestion {

class FileProgress {
   public:
    explicit FileProgress(std::string_view file_topic);

    std::string_view file_topic() const { return file_topic_; }
    // The topics this file's records go to.
    std::span<const std::string_view> record_topics() const { return record_topics_; }

    // Everything of `record_topic` before this offset has been delivered.
    std::uint64_t delivered(const state::BackfillState& s, std::string_view record_topic, std::string_view path) const;
    // The records of `record_topic` whose line ends at `line_end` were delivered: the topic's
    // offset covers them, or they were confirmed past it.
    bool was_delivered(const state::BackfillState& s, std::string_view record_topic, std::string_view path,
                       std::uint64_t line_end) const;
    // Where reading must start so that every topic gets what it lacks, and every tool call
    // still waiting for its result is derived again.
    std::uint64_t read_start(const state::BackfillState& s, std::string_view path) const;
    // The furthest any topic got.
    std::uint64_t furthest(const state::BackfillState& s, std::string_view path) const;
    // Records up to `offset` were delivered for every topic except those in `held`; true when
    // that changed the state. `open_call` is where the oldest tool call made before `offset`
    // and still waiting for its result was made: it is kept with the tool-call topic's place,
    // so that a later read starts there and sends the call once its result comes. A topic in
    // `lagging` is delivered only up to its own offset there, and a topic's lines in `beyond`
    // were delivered past it: they are kept until the topic's offset passes them.
    bool advance(state::BackfillState& s, std::string_view path, std::uint64_t offset,
                 const std::set<std::string, std::less<>>& held = {},
                 std::optional<std::uint64_t> open_call = std::nullopt,
                 const std::map<std::string, std::uint64_t, std::less<>>& lagging = {},
                 const std::map<std::string, std::set<std::uint64_t>, std::less<>>& beyond = {}) const;
    // Forgets the file: it is read again from its start.
    void reset(state::BackfillState& s, std::string_view path) const;
    // The file was cut at `at`: no topic is delivered past it, and nothing past it is
    // remembered, so that what is written there from now on is read as new.
    void cut(state::BackfillState& s, std::string_view path, std::uint64_t at) const;

   private:
    // Stores each record topic's offset: the file topic's own, and the others' where they differ.
    void store(state::BackfillState& s, std::string_view path,
               const std::map<std::string_view, std::uint64_t>& next) const;
    std::string_view file_topic_;
    std::span<const std::string_view> record_topics_;
};

}  // namespace sessionferry::ingestion
