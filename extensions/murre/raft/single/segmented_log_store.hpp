#pragma once
// The log of one Raft group as append-only segment files "raft-log-%020llu.seg" in one
// directory, each named after the index of its first record, with every entry held in memory.
//
// Appends write at once and sync on flush; a segment rolls when the next record would pass the
// size limit. Nothing that is on disk below a changed index is ever rewritten: `write_at` and
// `apply_pack` remove later segments from the highest down, cut the holding segment at a record
// boundary and append; `compact` stores the new start index in the durable record
// "raft-log-start" and then removes the segments wholly below it. New, cut and removed files
// are made durable with directory syncs. An exclusive lock on "raft-log.lock" keeps a second
// store, in this process or another, off the directory.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class MurreDurableSegmentedLogStore : public nuraft::log_store {
   public:
    // Creates the directory and reads every segment back. A torn final write (an all-zero tail,
    // or a zero-filled 512-byte sector, with no whole record after it) is cut with one line on
    // standard error; any other damage refuses the opening.
    MurreDurableSegmentedLogStore(FileSystem& fs, std::string directory, std::uint64_t segment_size_limit);
    ~MurreDurableSegmentedLogStore() override;

    std::uint64_t next_slot() const override;
    std::uint64_t start_index() const override;
    nuraft::ptr<nuraft::log_entry> last_entry() const override;
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& entry) override;
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override;
    void end_of_append_batch(std::uint64_t start, std::uint64_t count) override;
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override;
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override;
    std::uint64_t term_at(std::uint64_t index) override;
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override;
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override;
    bool compact(std::uint64_t last_log_index) override;
    bool flush() override;
    std::uint64_t last_durable_index() override;

    const std::string& Directory() const { return directory_; }

   private:
    struct Segment {
        std::uint64_t name_index = 0;
        std::string path;
        std::uint64_t first = 0;          // index of its first record, when it has one
        std::vector<std::uint64_t> ends;  // end offset of each record
        std::uint64_t Bytes() const { return ends.empty() ? 0 : ends.back(); }
        std::uint64_t Last() const { return first + ends.size() - 1; }
    };

    void LoadSegments();
    void WriteRecordLocked(std::uint64_t index, const std::string& bytes);
    void CutFromLocked(std::uint64_t index);
    void RemoveSegmentsBelowLocked(std::uint64_t start);
    void SyncCurrentLocked();
    void RefuseIfDamagedLocked() const;
    // Segments wholly below the start index are removed by a thread of the store's own: the
    // start record already makes them dead, and unlinking large files costs far more than a
    // compaction should.
    void RemoveLater(std::vector<std::string> paths);
    void RemoveInBackground();
    std::uint64_t NextSlotLocked() const { return start_ + entries_.size(); }

    FileSystem& fs_;
    std::string directory_;
    std::uint64_t segment_size_limit_;
    int lock_fd_ = -1;

    mutable std::mutex mutex_;
    std::uint64_t start_ = 1;
    std::vector<nuraft::ptr<nuraft::log_entry>> entries_;
    std::vector<Segment> segments_;        // on disk, in index order
    std::unique_ptr<FileHandle> current_;  // open on segments_.back() when set
    std::uint64_t last_durable_ = 0;
    bool damaged_ = false;
    std::uint64_t damaged_offset_ = 0;

    std::mutex removal_mutex_;
    std::condition_variable removal_cv_;
    std::deque<std::vector<std::string>> removals_;
    bool removal_stop_ = false;
    std::thread remover_;
};

// Names "raft-log-" ... ".seg"; the index is the decimal number at the start of the at most 20
// characters after the prefix (a conversion error when there is none).
bool MurreIsDurableRaftLogSegmentName(const std::string& name);
std::uint64_t MurreDurableRaftLogSegmentIndex(const std::string& name);
std::string MurreDurableRaftLogSegmentName(std::uint64_t index);

// Plain files of `directory` with a segment name.
std::uint64_t MurreCountDurableRaftLogSegments(FileSystem& fs, const std::string& directory);

// The store with 64 MiB segments.
std::shared_ptr<MurreDurableSegmentedLogStore> MurreMakeDurableSegmentedLogStore(FileSystem& fs,
                                                                                 const std::string& directory);

}  // namespace duckdb
