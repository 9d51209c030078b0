#pragma once
// ~/.sessionferry/state.json: per topic and source file, how far the sidecar has read;
// state.lock beside it gives one sidecar process at a time the right to change it.
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "sessionferry/src/records.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sessionferry::state {

struct TopicState {
    std::map<std::string, std::uint64_t> file_offsets;  // path text -> byte offset, or whole-file size
    bool backfill_complete = false;
    std::optional<records::UtcTime> backfill_completed_at;
    // Path text -> where the lines end whose records of this topic were delivered past the
    // path's offset (a batch before them was not): a later read passes them over. No empty sets.
    std::map<std::string, std::set<std::uint64_t>> confirmed_beyond;
    bool operator==(const TopicState&) const = default;
};

// What a source file was when it was last read: its identity on disk and a digest of its first
// `head_bytes` bytes (FNV-1a 64), so that a file replaced under its name, or moved to another
// name, is told apart from one that only grew.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t head_bytes = 0;
    std::uint64_t head_hash = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct BackfillState {
    std::map<std::string, TopicState> topics;
    std::map<std::string, FileIdentity> files;  // path text -> identity (append-only sources)
    // Transcripts holding tool calls still waiting for their result: path text -> the start of
    // the line that made the oldest of them. A later run reads again from there.
    std::map<std::string, std::uint64_t> open_calls;
    bool operator==(const BackfillState&) const = default;

    static std::filesystem::path default_path();
    // Empty when the file's metadata cannot be read; every error names the path.
    static qm::Result<BackfillState> load(const std::filesystem::path& path);
    // load() for the components that deliver: a damaged file stops them, untouched, with
    // what to do about it, since an empty state would send the whole history again.
    static qm::Result<BackfillState> load_for_delivery(const std::filesystem::path& path);
    qm::Result<void> save(const std::filesystem::path& path) const;

    std::uint64_t offset_for(std::string_view topic, std::string_view path) const;
    void set_offset(std::string_view topic, std::string_view path, std::uint64_t offset);
    // Removes a path's entry; a topic left without entries or completion marks goes too.
    void erase_offset(std::string_view topic, std::string_view path);
    // The path's confirmed_beyond entry of the topic, or null.
    const std::set<std::uint64_t>* confirmed_beyond(std::string_view topic, std::string_view path) const;
    // Replaces it; an empty set removes it, and its topic when nothing else is left of it.
    void set_confirmed_beyond(std::string_view topic, std::string_view path, std::set<std::uint64_t> ends);

    static qm::Result<BackfillState> from_json_text(std::string_view text);
    std::string to_json_text() const;
};

// An exclusive whole-file lock on state.lock, held while this object lives.
class StateLock {
   public:
    StateLock(StateLock&&) noexcept = default;
    StateLock& operator=(StateLock&&) = delete;

    // Waits for the lock.
    static qm::Result<StateLock> lock(const std::filesystem::path& state_path);
    // Empty when another holder has it.
    static qm::Result<std::optional<StateLock>> try_lock(const std::filesystem::path& state_path);

   private:
    explicit StateLock(qm::UniqueFd fd) : fd_(std::move(fd)) {}
    qm::UniqueFd fd_;
};

std::filesystem::path lock_path(const std::filesystem::path& state_path);

}  // namespace sessionferry::state
