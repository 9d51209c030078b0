#pragma once
// Verified reads of one segment file.
//
// A file ends in one of two footers, or in none (written before they existed, read whole as it
// is):
// - whole: the xxHash64 of the bytes before it (u64 LE), then "qmftsxh1"; read whole and
//   checked at open;
// - chunked: the 64-bit XXH3 hash of each chunk of the body (u64 LE each), the body length
//   (u64 LE), the chunk size (u32 LE), the XXH3 hash of those table bytes (u64 LE), then
//   "qmftsxh2". Only the table is read at open; each read checks the chunks it covers.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/error.hpp"

namespace tantivy_client::fts {

inline constexpr std::uint32_t kSegmentChunkBytes = 8192;

// Streams a file's body and gives its chunked footer.
class ChunkedChecksum {
   public:
    explicit ChunkedChecksum(std::uint32_t chunk = kSegmentChunkBytes);
    ~ChunkedChecksum();
    ChunkedChecksum(const ChunkedChecksum&) = delete;
    ChunkedChecksum& operator=(const ChunkedChecksum&) = delete;
    void update(const std::uint8_t* data, std::size_t n);
    Bytes footer();

   private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint32_t chunk_;
    std::uint32_t in_chunk_ = 0;
    std::uint64_t total_ = 0;
    Bytes sums_;
};

// What a file must end in: a chunked footer, for a segment the meta file lists as written with
// one (a damaged footer then cannot pass a file off as one of the older kinds, read unchecked),
// or any of the three kinds.
enum class Footer : std::uint8_t { Any, Chunked };

// The chunks a segment file keeps once read. Neighbouring chunks may be views of one buffer,
// holding nothing else, so they are dropped together.
struct KeptChunks {
    std::mutex mu;
    std::vector<OwnedBytes> chunks;        // per chunk, empty until read
    std::vector<std::uint8_t> referenced;  // read again since the budget's clock last passed it
    std::uint64_t bytes = 0, count = 0;    // of the chunks kept
    // The first and last chunk kept in the buffer of kept chunk `c`; under mu.
    std::pair<std::size_t, std::size_t> group(std::size_t c) const;
};

// What every segment file of the process keeps, bounded: past the budget the chunks read least
// lately are dropped (a clock, where a chunk read again since the hand last passed it gets
// another round), to be read from their file again when asked for. The operating system's page
// cache keeps the files themselves.
class ChunkBudget {
   public:
    static constexpr std::uint64_t kDefaultBytes = std::uint64_t{8} << 20;
    explicit ChunkBudget(std::uint64_t bytes) : budget_(bytes) {}
    static ChunkBudget& global();
    // Another budget, kept to at once.
    void set_bytes(std::uint64_t bytes);

    // Counts the chunks of `kept` just kept, `bytes` in all, and drops others while past the
    // budget. Called without holding any file's lock.
    void add(const std::shared_ptr<KeptChunks>& kept, const std::vector<std::uint64_t>& chunks, std::uint64_t bytes);
    // What a file going away kept: `count` chunks, `bytes` in all.
    void release(std::uint64_t bytes, std::uint64_t count);
    std::uint64_t used() const;
    std::uint64_t bytes() const;

   private:
    void keep_to_budget();  // under mu_
    struct Entry {
        std::weak_ptr<KeptChunks> kept;
        std::uint64_t chunk;
    };
    mutable std::mutex mu_;
    std::deque<Entry> clock_;  // also of chunks since dropped, passed over when reached
    std::uint64_t used_ = 0;
    std::uint64_t kept_ = 0;  // chunks kept
    std::uint64_t budget_;
};

class SegmentFile {
   public:
    SegmentFile() = default;
    ~SegmentFile();
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;
    // Reads the footer of `name`; a file without a chunked footer is read whole and checked.
    // Without `keep_reads` only the last stretch read is kept, reads reaching ahead of what they ask
    // for: a merge reads each file once, front to back.
    static LibResult<std::shared_ptr<const SegmentFile>> open(const Directory& dir, const std::string& name,
                                                              bool keep_reads = true, Footer footer = Footer::Any);
    // Bytes already in memory, unchecked.
    static std::shared_ptr<const SegmentFile> in_memory(std::string name, OwnedBytes bytes);

    const std::string& name() const { return name_; }
    // The body's length, footer excluded.
    std::uint64_t size() const { return size_; }
    // Bytes [a, b) of the body, every chunk they touch checked; b past the body is an error.
    LibResult<OwnedBytes> read(std::uint64_t a, std::uint64_t b) const;
    LibResult<OwnedBytes> read_all() const { return read(0, size_); }
    // The same for one pass over much of a file: chunks not kept yet are read without being kept.
    LibResult<OwnedBytes> read_once(std::uint64_t a, std::uint64_t b) const;

   private:
    LibResult<OwnedBytes> load(std::uint64_t c0, std::uint64_t c1, bool keep = true) const;

    std::string name_;
    FileHandlePtr handle_;
    std::uint64_t size_ = 0;
    std::uint32_t chunk_ = 0;  // 0: `whole_` holds the body
    OwnedBytes whole_;
    std::vector<std::uint64_t> sums_;
    bool keep_ = true;
    std::shared_ptr<KeptChunks> kept_ = std::make_shared<KeptChunks>();
    std::mutex& mu_ = kept_->mu;
    std::vector<OwnedBytes>& chunks_ = kept_->chunks;  // per chunk, empty until read
    mutable OwnedBytes window_;                        // without keep_: the last stretch read
    mutable std::uint64_t window_from_ = 0;
};

using SegmentFilePtr = std::shared_ptr<const SegmentFile>;

}  // namespace tantivy_client::fts
