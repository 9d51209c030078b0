#pragma once
// The process-wide cache of opened indexes, keyed by location (and, for S3 locations opened
// with settings, by a digest of those settings). A local index is opened again once its meta
// file is not the one it was opened from (one stat per open), so that other processes'
// commits are seen by the next statement. Concurrent first openings of one key are
// merged into one; at most 256 opened indexes stay before the least recently used goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/index_opener.hpp"
#include "tantivy-client/src/s3_source.hpp"
#include "tantivy-client/src/sharded_map.hpp"

namespace tantivy_client::multi_index {

using fts::OpenedIndex;
using OpenedIndexPtr = std::shared_ptr<const OpenedIndex>;

inline constexpr std::size_t INDEX_CACHE_CAPACITY = 256;

// An S3 location unchanged; any other path canonical (through the caller's FileAccess).
fts::LibResult<std::string> normalize_location(std::string_view location);
// SHA-256 over the seven settings fields, each with its presence and length in front.
std::string settings_fingerprint(const s3_source::S3Config& settings);
// The base key, or "<base>_cred_<fingerprint>" for an S3 location opened with settings.
fts::LibResult<std::string> cache_key(std::string_view location, const s3_source::S3Config* settings);

// The indexes a reader (one statement) has opened, by cache key: a later open of the same index
// in it gets the commit it got first, whatever was committed meanwhile.
class ReadPins {
   public:
    std::optional<OpenedIndexPtr> find(const std::string& key) const;
    // Pins `index` unless the key was pinned meanwhile; gives the pinned one.
    OpenedIndexPtr pin(const std::string& key, OpenedIndexPtr index);
    void clear();

   private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, OpenedIndexPtr> pins_;
};

class IndexCache {
   public:
    // Which meta file (or bundle file) a local index was opened from: a commit replaces the
    // meta file, so one of these changes with it.
    struct FileIdentity {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    struct Entry {
        std::optional<FileIdentity> identity;  // as it was just before the open; S3: none
        std::mutex mu;
        std::condition_variable cv;
        bool running = false;
        std::optional<std::variant<OpenedIndexPtr, std::string>> result;  // index or failure text
        std::atomic<std::uint64_t> last_used{0};
    };
    using EntryPtr = std::shared_ptr<Entry>;

    explicit IndexCache(std::size_t capacity = INDEX_CACHE_CAPACITY) : capacity_(capacity) {}
    static IndexCache& global();

    // With `pins`, an index they hold is served as pinned, and one opened is pinned there.
    fts::LibResult<OpenedIndexPtr> open(std::string_view location, const s3_source::S3Config* settings,
                                        ReadPins* pins = nullptr);
    std::optional<std::pair<std::string, EntryPtr>> remove(const std::string& key);
    void clear() { entries_.clear(); }
    // Removes the location's key, every "_cred_" key of it and, for an S3 location, its disk
    // cache folder. Never fails.
    void drop_location(std::string_view location);

    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const { return entries_.get(key).has_value(); }

   private:
    void evict_if_full();
    // Removes `key` only while it still maps to `entry`.
    void remove_if_same(const std::string& key, const EntryPtr& entry);
    fts::LibResult<OpenedIndexPtr> open_procedure(std::string_view location, const std::string& base_key,
                                                  const s3_source::S3Config* settings);

    std::size_t capacity_;
    ShardedMap<std::string, EntryPtr> entries_;
    std::atomic<std::uint64_t> clock_{0};
};

// Opening through the process-wide cache.
fts::LibResult<OpenedIndexPtr> open_index(std::string_view location, const s3_source::S3Config* settings,
                                          ReadPins* pins = nullptr);

}  // namespace tantivy_client::multi_index
