#pragma once
// What each line of an append-only source held when it was read under its name: for every
// line from the file's start, where it ends, its length and a digest of its text, kept beside
// the state in lines/<digest of the name>. A file found shorter than what was read of it, or
// no longer holding the line read last, is compared with them line by line: where they part is
// where it was cut, and what it holds from there on was written after the cut.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "sessionferry/src/state.hpp"

namespace sessionferry::ingestion {

class LineDigests {
   public:
    // The records of the file known as `key` in `dir`; nothing is read or written yet.
    LineDigests(const std::filesystem::path& dir, std::string_view key);

    // The folder of the records beside the state file `state_path`.
    static std::filesystem::path folder(const std::filesystem::path& state_path);

    // The end of the last line recorded, 0 when none.
    std::uint64_t covered();
    // A read begins at `from`: its lines are recorded only when nothing between the last line
    // recorded and `from` was left out.
    void begin_read(std::uint64_t from);
    // A line of the read (trimmed text, its first byte and just past its line feed). Lines
    // already covered are passed over.
    void add(std::string_view text, std::uint64_t start, std::uint64_t end);
    // Records the lines of the open file `fd` from what is covered up to `to`.
    void record_up_to(int fd, std::uint64_t to);
    // Writes the lines added; a cut takes effect on disk here. Failures leave fewer records,
    // which only makes a later cut less exact.
    void flush();

    // Whether the open file `fd` still holds the last recorded line that ends at or before
    // `at`; nothing when no such line is recorded.
    std::optional<bool> holds_last_before(int fd, std::uint64_t at);
    // Where the open file `fd` stops holding the recorded lines: the end of the last one it
    // still holds (also when it ends inside the next one); nothing when it holds them all.
    std::optional<std::uint64_t> parts_at(int fd);
    // The file was cut at `at`: the records past it are dropped.
    void cut(std::uint64_t at);

    // The file known as `from` is now also known as `to`, or, unless `keep`, only as `to`.
    static void take_over(const std::filesystem::path& dir, std::string_view from, std::string_view to, bool keep);
    // Removes the records of files the state no longer knows.
    static void remove_unknown(const std::filesystem::path& dir, const state::BackfillState& s);

   private:
    struct Record {
        std::uint64_t end = 0;
        std::uint32_t length = 0;
        std::uint32_t digest = 0;
        bool operator==(const Record&) const = default;
    };
    static constexpr std::size_t kRecordBytes = 16;
    static Record record_of(std::string_view text, std::uint64_t start, std::uint64_t end);
    void load();
    std::optional<Record> at(std::size_t i);  // the i-th record, on disk or added
    std::size_t count() const { return kept_ + added_.size(); }
    // How many records end at or before `offset`.
    std::size_t count_up_to(std::uint64_t offset);

    std::filesystem::path path_;
    bool loaded_ = false;
    qm::UniqueFd fd_;             // of the records, once they are read or written
    std::size_t on_disk_ = 0;     // records in the file
    std::size_t kept_ = 0;        // of them, those before a cut
    std::uint64_t kept_end_ = 0;  // where the last kept one ends
    std::vector<Record> added_;   // not written yet
    bool recording_ = true;       // the read in progress follows what is covered
};

}  // namespace sessionferry::ingestion
