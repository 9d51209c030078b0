/*
 * Keeps a replicated log in memory and mirrors it to segment files, so reads are answered from a
 * vector while changes go to disk first. The caller's thread holds one mutex for the whole of an
 * operation, syncs included; helpers ending in `Locked` expect it held, except during
 * construction, when nobody else has the store yet. A vector position is a log index minus the
 * start index, so the two must change together. Opening replays the files, checks that indexes run
 * on without a gap, cuts a broken tail and finishes interrupted removals. A second mutex guards
 * only the queue of files a background thread unlinks.
 */
#include "extensions/murre/raft/single/segmented_log_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/exception/conversion_exception.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"

namespace duckdb {

using nuraft::log_entry;
using nuraft::ptr;

namespace {

constexpr const char* kSegmentPrefix = "raft-log-";
constexpr const char* kSegmentSuffix = ".seg";
constexpr const char* kStartRecord = "raft-log-start";
constexpr const char* kLockFile = "raft-log.lock";
constexpr std::size_t kSector = 512;
// Unlinking files of this many bytes and more waits on the kernel dropping their pages.
constexpr std::uint64_t kRemoveInBackgroundBytes = 16 << 20;

// True for n == 0 as well, so a caller must not take the answer as proof that zeros were seen.
bool AllZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// A damaged record at `at` is a torn final write when the bytes from it to the end are zeros, or
// hold a whole zero-filled sector, and no whole valid record starts after it.
bool LooksTorn(const std::string& bytes, std::size_t at) {
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    bool zeroed = AllZero(data + at, size - at);
    // Only sectors aligned to the file start are looked at, beginning with the first one at or
    // after `at`. With `at` = 700 that is (700 + 511) / 512 * 512 = 1024, and bytes 1024 to 1535
    // are tested only if the file reaches that far.
    for (std::size_t s = (at + kSector - 1) / kSector * kSector; !zeroed && s + kSector <= size; s += kSector)
        zeroed = AllZero(data + s, kSector);
    if (!zeroed) return false;
    // The search moves byte by byte because the length field of the damaged record cannot be
    // relied on to find the next one. A whole record further on means that data written later did
    // arrive, so cutting here would lose it.
    for (std::size_t p = at + 1; p + kMurreDurableRaftLogRecordFixedBytes + 8 <= size; p++) {
        if (std::memcmp(data + p, "GOLM", 4) != 0) continue;
        std::size_t cursor = p;
        std::uint64_t index = 0;
        ptr<log_entry> entry;
        try {
            // A throw or a false answer only means that these four bytes do not start a valid
            // record; the search goes on.
            if (MurreParseDurableRaftLogRecord(data, size, cursor, index, entry)) return false;
        } catch (const IOException&) {
        }
    }
    return true;
}

std::string ReadWhole(FileSystem& fs, const std::string& path) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    const auto size = fs.GetFileSize(*handle);
    // A negative size gives an empty buffer here and is turned into an error after the loop.
    std::string bytes(static_cast<std::size_t>(std::max<int64_t>(size, 0)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = fs.Read(*handle, bytes.data() + done, static_cast<int64_t>(bytes.size() - done));
        // A read that ends early leaves `done` short of the size, which the check below reports
        // instead of handing zero bytes to the parser.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (size < 0 || done != bytes.size()) throw IOException("failed to read durable Raft log segment");
    handle->Close();
    return bytes;
}

void TruncateFile(FileSystem& fs, const std::string& path, std::uint64_t size) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_WRITE);
    fs.Truncate(*handle, static_cast<int64_t>(size));
    // The shorter length is synced before the file is closed, so that a later crash does not bring
    // the cut bytes back.
    fs.FileSync(*handle);
    handle->Close();
}

}  // namespace

bool MurreIsDurableRaftLogSegmentName(const std::string& name) {
    const std::size_t p = std::strlen(kSegmentPrefix), s = std::strlen(kSegmentSuffix);
    // The length check keeps prefix and suffix from overlapping and `name.size() - s` from
    // wrapping. The middle is not looked at: "raft-log-.seg" passes here, and reading its index
    // then throws, which refuses the opening.
    return name.size() >= p + s && name.compare(0, p, kSegmentPrefix) == 0 &&
           name.compare(name.size() - s, s, kSegmentSuffix) == 0;
}

std::uint64_t MurreDurableRaftLogSegmentIndex(const std::string& name) {
    // Twenty characters are enough for the largest 64-bit number. For a shorter name such as
    // "raft-log-7.seg" the piece is "7.seg", and the loop stops at the dot with the value 7.
    const auto digits = name.substr(std::strlen(kSegmentPrefix), 20);
    std::uint64_t value = 0;
    std::size_t n = 0;
    for (; n < digits.size() && digits[n] >= '0' && digits[n] <= '9'; n++) {
        const std::uint64_t digit = static_cast<std::uint64_t>(digits[n] - '0');
        // Tested before the multiplication, as unsigned overflow would wrap silently. With value
        // 1844674407370955161 a digit 5 still fits and gives exactly UINT64_MAX, while a digit 6
        // throws.
        if (value > (UINT64_MAX - digit) / 10)
            throw ConversionException("durable Raft log segment name has an index out of range: %s", name);
        value = value * 10 + digit;
    }
    // Index 0 names no log entry.
    if (n == 0 || value == 0) throw ConversionException("durable Raft log segment name has no log index: %s", name);
    return value;
}

std::string MurreDurableRaftLogSegmentName(std::uint64_t index) {
    char name[64];
    // Padding to 20 digits makes the order of names the order of indexes. The name takes 33
    // characters, well within the buffer.
    std::snprintf(name, sizeof(name), "raft-log-%020" PRIu64 ".seg", index);
    return name;
}

std::uint64_t MurreCountDurableRaftLogSegments(FileSystem& fs, const std::string& directory) {
    std::uint64_t count = 0;
    fs.ListFiles(directory, [&](const std::string& name, bool is_directory) {
        if (!is_directory && MurreIsDurableRaftLogSegmentName(name)) count++;
    });
    return count;
}

std::shared_ptr<MurreDurableSegmentedLogStore> MurreMakeDurableSegmentedLogStore(FileSystem& fs,
                                                                                 const std::string& directory) {
    return std::make_shared<MurreDurableSegmentedLogStore>(fs, directory, 67108864);
}

MurreDurableSegmentedLogStore::MurreDurableSegmentedLogStore(FileSystem& fs, std::string directory,
                                                             std::uint64_t segment_size_limit)
    : fs_(fs), directory_(std::move(directory)), segment_size_limit_(segment_size_limit) {
    fs_.CreateDirectoriesRecursive(directory_);
    const auto lock_path = fs_.JoinPath(directory_, kLockFile);
    // The lock comes before any segment is read, because loading may truncate and remove files
    // that another open store is using.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) throw IOException("failed to open Raft log lock '%s': %s", lock_path, std::strerror(errno));
    // The lock belongs to this open file description, so a second store in the same process fails
    // too, and LOCK_NB makes it fail at once instead of waiting.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        throw IOException("Raft log is already open: %s", directory_);
    }
    // The destructor does not run when a constructor throws, so the descriptor, and the lock with
    // it, must be given up here.
    try {
        LoadSegments();
    } catch (...) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        throw;
    }
}

// Waits for queued removals, then closes the open segment, and releases the directory lock last,
// so no other store can open while files are still being unlinked. Nothing is synced here: entries
// appended since the last flush carry no promise.
MurreDurableSegmentedLogStore::~MurreDurableSegmentedLogStore() {
    if (remover_.joinable()) {
        {
            // The flag is set under the mutex so that the thread cannot miss it between testing
            // its condition and going to sleep.
            std::lock_guard lock(removal_mutex_);
            removal_stop_ = true;
        }
        removal_cv_.notify_all();
        remover_.join();
    }
    try {
        if (current_) current_->Close();
    } catch (...) {
    }
    current_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Rebuilds `start_`, `segments_` and `entries_` from the directory. It leaves `current_` unset, so
// the first append after opening starts a new segment even when the last one has room.
void MurreDurableSegmentedLogStore::LoadSegments() {
    std::uint64_t stored_start = 0;
    std::string start_text;
    if (MurreReadChecksummedDurableRecord(fs_, fs_.JoinPath(directory_, kStartRecord), start_text)) {
        std::size_t n = 0;
        for (; n < start_text.size() && start_text[n] >= '0' && start_text[n] <= '9'; n++) {
        }
        // Nineteen digits fit in 64 bits whatever they are, so `std::stoull` below cannot go out
        // of range.
        if (n == 0 || n != start_text.size() || n > 19) throw IOException("durable Raft log start record is invalid");
        stored_start = std::stoull(start_text);
        if (stored_start == 0) throw IOException("durable Raft log start record is invalid");
    }

    fs_.ListFiles(directory_, [&](const std::string& name, bool is_directory) {
        if (is_directory || !MurreIsDurableRaftLogSegmentName(name)) return;
        Segment segment;
        segment.name_index = MurreDurableRaftLogSegmentIndex(name);
        segment.path = fs_.JoinPath(directory_, name);
        segments_.push_back(std::move(segment));
    });
    // Nothing is assumed about the order of the listing, and the continuity check below needs
    // ascending indexes.
    std::sort(segments_.begin(), segments_.end(),
              [](const Segment& a, const Segment& b) { return a.name_index < b.name_index; });

    // The stored start wins over the first segment's name: a first segment above it means that
    // entries from the stored start on were lost, which the gap check below reports. Records
    // below the start index are what compaction has not removed yet.
    start_ = stored_start ? stored_start : segments_.empty() ? 1 : segments_.front().name_index;
    // The index the next held record must have. With start 5 and a segment holding 3 to 6, records
    // 3 and 4 are passed over, and 5 and 6 move this to 7.
    std::uint64_t expected = start_;

    // The part of a segment to drop: `offset` is where the last good record ends, `bytes` is what
    // follows it.
    struct Cut {
        std::size_t segment;
        std::uint64_t offset;
        std::uint64_t bytes;
        bool torn;
    };
    std::vector<Cut> cuts;
    for (std::size_t s = 0; s < segments_.size(); s++) {
        auto& segment = segments_[s];
        const auto bytes = ReadWhole(fs_, segment.path);
        std::size_t cursor = 0;
        while (cursor < bytes.size()) {
            const std::size_t before = cursor;
            std::uint64_t index = 0;
            ptr<log_entry> entry;
            bool whole = false;
            try {
                whole = MurreParseDurableRaftLogRecord(bytes.data(), bytes.size(), cursor, index, entry);
            } catch (const IOException&) {
                // Only the last segment may end in a torn write, since rolling syncs a segment
                // before the next one is created. Damage anywhere else goes out to the caller with
                // the files untouched.
                if (s + 1 != segments_.size() || !LooksTorn(bytes, before)) throw;
                cuts.push_back({s, before, bytes.size() - before, true});
                break;
            }
            if (!whole) {
                // An incomplete record is noted in any segment, but a lost held entry still shows.
                // If 6 is incomplete and the next segment begins with 7, then 7 differs from the
                // expected 6 and the opening throws before anything is cut.
                cuts.push_back({s, before, bytes.size() - before, false});
                break;
            }
            // Without this check a parser that reports success but does not advance would loop
            // here forever.
            if (cursor == before) throw IOException("durable Raft log parser made no progress");
            // A segment's records follow each other, and the held ones follow the start index.
            if ((!segment.ends.empty() && index != segment.Last() + 1) || (index >= start_ && index != expected))
                throw IOException("durable Raft log has non-contiguous index");
            if (index >= start_) {
                expected++;
                entries_.push_back(std::move(entry));
            }
            if (segment.ends.empty()) segment.first = index;
            // Records below the start get an end offset too, because positions in `ends` count
            // from the segment's first record, not from the start index.
            segment.ends.push_back(cursor);
        }
    }
    // Every segment has been judged; only now is anything cut.
    for (const auto& cut : cuts) {
        const auto& segment = segments_[cut.segment];
        TruncateFile(fs_, segment.path, cut.offset);
        std::fprintf(stderr, "durable Raft log cut %s tail of %s at index %" PRIu64 ": %" PRIu64 " bytes\n",
                     cut.torn ? "a torn" : "an incomplete", segment.path.c_str(), expected, cut.bytes);
    }
    // Segments wholly below the start index are what an interrupted compaction left.
    RemoveSegmentsBelowLocked(start_);
    // Everything read back counts as durable. An empty new log has start 1 and no entries, which
    // gives 0.
    last_durable_ = NextSlotLocked() - 1;
}

// Drops leading segments whose records all lie below `start`. With segments 1-3, 4-6 and 7-9 and
// start 6, only the first goes; the second stays whole because it still holds 6. A segment without
// records is judged by its name.
void MurreDurableSegmentedLogStore::RemoveSegmentsBelowLocked(std::uint64_t start) {
    std::size_t keep = 0;
    while (keep < segments_.size()) {
        const auto& segment = segments_[keep];
        const bool below = segment.ends.empty() ? segment.name_index < start : segment.Last() < start;
        // Stopping at the first segment still needed means that only a front run is removed, so
        // the remaining ones stay contiguous. `keep` is the number of segments that go.
        if (!below) break;
        keep++;
    }
    if (keep == 0) return;
    // The open handle belongs to the last segment, so it is closed only when that one goes as
    // well. The next write then creates a segment.
    if (current_ && keep == segments_.size()) {
        current_->Close();
        current_.reset();
    }
    std::vector<std::string> paths;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < keep; i++) {
        paths.push_back(segments_[i].path);
        bytes += segments_[i].Bytes();
    }
    // The list forgets the segments before their files go, so the background thread works on paths
    // alone and needs no store mutex. New segments are named at or above the start index and so do
    // not reuse a queued path.
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(keep));
    if (bytes > kRemoveInBackgroundBytes) return RemoveLater(std::move(paths));
    for (const auto& path : paths) fs_.RemoveFile(path);
    MurreSyncDirectory(fs_, directory_);
}

// Queues one batch and starts the thread on first use. It is called with the store mutex held, so
// the thread must never take that mutex while holding the removal mutex, or the two could
// deadlock.
void MurreDurableSegmentedLogStore::RemoveLater(std::vector<std::string> paths) {
    std::lock_guard lock(removal_mutex_);
    removals_.push_back(std::move(paths));
    if (!remover_.joinable()) remover_ = std::thread([this] { RemoveInBackground(); });
    removal_cv_.notify_all();
}

void MurreDurableSegmentedLogStore::RemoveInBackground() {
    std::unique_lock lock(removal_mutex_);
    while (true) {
        removal_cv_.wait(lock, [&] { return removal_stop_ || !removals_.empty(); });
        // The queue is finished before the store closes; what a crash leaves, opening removes.
        if (removals_.empty()) return;
        auto paths = std::move(removals_.front());
        removals_.pop_front();
        // Unlinking runs without the mutex, so a compaction can queue more work without waiting
        // for the disk.
        lock.unlock();
        // A file that cannot be removed now is removed by the next opening.
        for (const auto& path : paths) {
            try {
                fs_.RemoveFile(path);
            } catch (...) {
            }
        }
        // An exception leaving a thread function would end the process, so a failed sync is
        // dropped like a failed removal.
        try {
            MurreSyncDirectory(fs_, directory_);
        } catch (...) {
        }
        lock.lock();
    }
}

// `damaged_` is set when a failed write could not be cut off again, and nothing clears it. Writes,
// flushes and real compactions then throw for the life of the store, while reads go on from
// memory.
void MurreDurableSegmentedLogStore::RefuseIfDamagedLocked() const {
    if (damaged_) throw IOException("durable Raft log segment is damaged at offset %llu", damaged_offset_);
}

// Syncing the open segment is enough, because earlier ones were synced when the log rolled past
// them. With no open segment there is nothing to do.
void MurreDurableSegmentedLogStore::SyncCurrentLocked() {
    if (current_) fs_.FileSync(*current_);
}

// Puts one serialized record at the end of the log, rolling first if needed. It neither syncs the
// record nor touches `entries_`; both are left to the caller.
void MurreDurableSegmentedLogStore::WriteRecordLocked(std::uint64_t index, const std::string& bytes) {
    RefuseIfDamagedLocked();
    // The limit itself may be reached: with a limit of 360 and 330 bytes written, a 30-byte record
    // stays and a 31-byte one rolls. A record larger than the limit is still written, as the first
    // in its segment.
    if (!current_ || segments_.back().Bytes() + bytes.size() > segment_size_limit_) {
        if (current_) {
            // This sync must come before the handle is dropped, since later flushes reach only the
            // open segment. It also makes every record below `index` durable, which the next lines
            // note.
            fs_.FileSync(*current_);
            current_->Close();
            current_.reset();
            last_durable_ = std::max(last_durable_, index - 1);
        }
        Segment segment;
        segment.name_index = index;
        segment.path = fs_.JoinPath(directory_, MurreDurableRaftLogSegmentName(index));
        // An empty leftover of that name is continued, not duplicated.
        if (!segments_.empty() && segments_.back().path == segment.path && segments_.back().ends.empty())
            segments_.pop_back();
        // Append mode makes each write land at the current end of the file, so after a truncate
        // the next record follows the cut directly.
        current_ = fs_.OpenFile(segment.path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE |
                                                  FileFlags::FILE_FLAGS_APPEND);
        segments_.push_back(std::move(segment));
        // The new name is durable before any flush reports a record in it.
        MurreSyncParentDirectory(fs_, segments_.back().path);
    }
    auto& segment = segments_.back();
    // Taken before the write, as this is the length to return to if it fails.
    const auto at = segment.Bytes();
    try {
        MurreWriteAll(fs_, *current_, bytes.data(), bytes.size(), "durable Raft log write made no progress");
    } catch (...) {
        // Bytes of a failed write would sit before the next record; cut them off.
        try {
            fs_.Truncate(*current_, static_cast<int64_t>(at));
        } catch (...) {
            damaged_ = true;
            damaged_offset_ = at;
        }
        throw;
    }
    // The bookkeeping changes only after the whole record is written. After a failure that was cut
    // off cleanly, the same index can be tried again.
    if (segment.ends.empty()) segment.first = index;
    segment.ends.push_back(at + bytes.size());
}

// Removes every record from `index` on. Callers pass an index from the start to the next slot.
// Afterwards `current_` is open on the last remaining segment, or unset when none is left. With
// segments 1-3, 4-6 and 7-9 and index 5, the third file is removed and the second keeps only
// record 4.
void MurreDurableSegmentedLogStore::CutFromLocked(std::uint64_t index) {
    RefuseIfDamagedLocked();
    // Highest first: a crash in between leaves a shorter prefix of the old log, never a hole.
    bool removed = false;
    while (!segments_.empty()) {
        auto& last = segments_.back();
        const bool at_or_above = last.ends.empty() ? last.name_index >= index : last.first >= index;
        if (!at_or_above) break;
        if (current_) {
            current_->Close();
            current_.reset();
        }
        fs_.RemoveFile(last.path);
        segments_.pop_back();
        removed = true;
    }
    // The removals must be durable before the holding segment is shortened. Otherwise a crash
    // could bring back a later segment behind the cut, and the next opening would refuse the gap.
    if (removed) MurreSyncDirectory(fs_, directory_);
    if (segments_.empty()) return;
    auto& holding = segments_.back();
    if (!holding.ends.empty() && holding.Last() >= index) {
        // At least 1, because the loop above removed every segment whose first record is at or
        // above `index`; `keep - 1` therefore cannot wrap.
        const auto keep = static_cast<std::size_t>(index - holding.first);
        const auto size = holding.ends[keep - 1];
        if (!current_)
            current_ = fs_.OpenFile(holding.path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_APPEND);
        fs_.Truncate(*current_, static_cast<int64_t>(size));
        fs_.FileSync(*current_);
        holding.ends.resize(keep);
    } else if (!current_) {
        // Nothing to cut, but the segment is opened so that the next record continues it instead
        // of starting a new file.
        current_ = fs_.OpenFile(holding.path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_APPEND);
    }
}

std::uint64_t MurreDurableSegmentedLogStore::next_slot() const {
    std::lock_guard lock(mutex_);
    return NextSlotLocked();
}

std::uint64_t MurreDurableSegmentedLogStore::start_index() const {
    std::lock_guard lock(mutex_);
    return start_;
}

ptr<log_entry> MurreDurableSegmentedLogStore::last_entry() const {
    std::lock_guard lock(mutex_);
    // An empty log, new or fully compacted, answers with a placeholder of term 0 and no buffer
    // rather than null.
    if (entries_.empty()) return nuraft::cs_new<log_entry>(0, nullptr, nuraft::log_val_type::app_log);
    return entries_.back();
}

// Writes without syncing, so the entry is durable only after a flush, a roll or another syncing
// call. Memory is updated last: if the write throws, the next slot is unchanged.
std::uint64_t MurreDurableSegmentedLogStore::append(ptr<log_entry>& entry) {
    std::lock_guard lock(mutex_);
    const auto index = NextSlotLocked();
    const auto bytes = MurreSerializeDurableRaftLogEntry(index, entry);
    WriteRecordLocked(index, bytes);
    entries_.push_back(entry);
    return index;
}

void MurreDurableSegmentedLogStore::write_at(std::uint64_t index, ptr<log_entry>& entry) {
    std::lock_guard lock(mutex_);
    // Indexes below the start are already compacted, and a write to them is ignored without an
    // error. An index equal to the next slot is allowed and acts as a synced append.
    if (index < start_) return;
    if (index > NextSlotLocked()) throw IOException("durable Raft log write_at would create a non-contiguous log");
    const auto bytes = MurreSerializeDurableRaftLogEntry(index, entry);
    // Should the cut fail half way, nothing from the index on counts as on disk.
    last_durable_ = std::min(last_durable_, index - 1);
    CutFromLocked(index);
    // Memory drops the old suffix only after the files have, and before the new record is written,
    // so a failed write leaves both ending at `index - 1`.
    entries_.resize(static_cast<std::size_t>(index - start_));
    WriteRecordLocked(index, bytes);
    entries_.push_back(entry);
    SyncCurrentLocked();
    last_durable_ = NextSlotLocked() - 1;
}

void MurreDurableSegmentedLogStore::end_of_append_batch(std::uint64_t, std::uint64_t) {
    // The range is not needed, as a flush covers every record written so far.
    flush();
}

// The range is half-open. With start 5 and three entries held, (6, 8) returns entries 6 and 7, (8,
// 8) an empty vector, and (6, 9) null.
ptr<std::vector<ptr<log_entry>>> MurreDurableSegmentedLogStore::log_entries(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lock(mutex_);
    if (start > end || start < start_ || end > NextSlotLocked()) return nullptr;
    return nuraft::cs_new<std::vector<ptr<log_entry>>>(entries_.begin() + static_cast<std::ptrdiff_t>(start - start_),
                                                       entries_.begin() + static_cast<std::ptrdiff_t>(end - start_));
}

ptr<log_entry> MurreDurableSegmentedLogStore::entry_at(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    if (index < start_ || index >= NextSlotLocked()) return nullptr;
    return entries_[static_cast<std::size_t>(index - start_)];
}

std::uint64_t MurreDurableSegmentedLogStore::term_at(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    // 0 stands for an entry that is not held, whether compacted or not yet written.
    if (index < start_ || index >= NextSlotLocked()) return 0;
    return entries_[static_cast<std::size_t>(index - start_)]->get_term();
}

ptr<nuraft::buffer> MurreDurableSegmentedLogStore::pack(std::uint64_t index, std::int32_t count) {
    std::lock_guard lock(mutex_);
    // A negative count is refused before the cast, which would turn it into a huge number. A count
    // of 0 passes.
    if (count < 0 || index < start_ || index + static_cast<std::uint64_t>(count) > NextSlotLocked()) return nullptr;
    const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(index - start_);
    return MurreEncodeDurableRaftLogPack(index, std::vector<ptr<log_entry>>(from, from + count));
}

void MurreDurableSegmentedLogStore::apply_pack(std::uint64_t index, nuraft::buffer& pack) {
    if (pack.size() < 4) throw IOException("durable Raft log pack is truncated");
    std::lock_guard lock(mutex_);
    if (index < start_) return;
    if (index > NextSlotLocked()) throw IOException("durable Raft log apply_pack would create a non-contiguous log");
    // The whole pack is known good before the held log or a file changes.
    auto decoded = MurreDecodeDurableRaftLogPack(index, pack, "durable Raft log");
    // Serializing everything up front means that an entry which cannot be encoded throws while the
    // old log is still whole.
    std::vector<std::string> records;
    records.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); i++)
        records.push_back(MurreSerializeDurableRaftLogEntry(index + i, decoded[i]));
    last_durable_ = std::min(last_durable_, index - 1);
    CutFromLocked(index);
    entries_.resize(static_cast<std::size_t>(index - start_));
    // The records may roll over several segments; each roll syncs the one it leaves, and the sync
    // after the loop covers the last.
    for (std::size_t i = 0; i < decoded.size(); i++) {
        WriteRecordLocked(index + i, records[i]);
        entries_.push_back(std::move(decoded[i]));
    }
    SyncCurrentLocked();
    last_durable_ = NextSlotLocked() - 1;
}

bool MurreDurableSegmentedLogStore::compact(std::uint64_t last_log_index) {
    std::lock_guard lock(mutex_);
    // Already compacted that far, so repeating a call does no harm.
    if (last_log_index < start_) return true;
    RefuseIfDamagedLocked();
    const std::uint64_t new_start = last_log_index + 1;
    SyncCurrentLocked();
    // Must be durable before any segment goes. If files vanished first, a crash would leave the
    // old start index below the first remaining segment, and opening would report a gap.
    MurreWriteChecksummedDurableRecord(fs_, fs_.JoinPath(directory_, kStartRecord), std::to_string(new_start));
    // Compacting past the end is allowed. With entries 5 to 7 held, `compact(9)` empties the log,
    // and both the start index and the next slot become 10.
    if (new_start >= NextSlotLocked()) {
        entries_.clear();
    } else {
        // The distance is taken from the old `start_`, so this must run before the assignment
        // below. With start 5 and `compact(6)`, 7 - 5 = 2 entries go.
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(new_start - start_));
    }
    start_ = new_start;
    last_durable_ = NextSlotLocked() - 1;
    RemoveSegmentsBelowLocked(new_start);
    return true;
}

bool MurreDurableSegmentedLogStore::flush() {
    std::lock_guard lock(mutex_);
    RefuseIfDamagedLocked();
    SyncCurrentLocked();
    // Reached only if the sync did not throw, so a failed flush leaves the durable index where it
    // was.
    last_durable_ = NextSlotLocked() - 1;
    return true;
}

std::uint64_t MurreDurableSegmentedLogStore::last_durable_index() {
    std::lock_guard lock(mutex_);
    return last_durable_;
}

}  // namespace duckdb
