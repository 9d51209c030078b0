/*
 * Stores the log rows, compaction floors and quarantine records of many groups in one framed
 * append-only file on a simulated disk. Staging calls gather changes per group in memory until
 * PhysicalFlush turns them into record bodies and sends them through Write and Commit; quarantine
 * changes go straight to those two. No image of the file is cached: every replay call parses it
 * again through Read, which applies records only when it meets their commit. Apart from the
 * constructor, the public methods here take mutex_ and the private helpers count on it being held,
 * because std::mutex cannot be locked twice by one thread.
 */
#include "extensions/murre/testing/sim/sim_block_store.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/crc32.hpp"
#include "extensions/murre/testing/sim/crc_frame.hpp"

namespace murre::sim {

using duckdb::multiraft::CompactionRow;
using duckdb::multiraft::GroupQuarantineRecord;
using duckdb::multiraft::LogRecord;
using duckdb::multiraft::ReplayRecord;
using nuraft::buffer_serializer;

namespace block_file {

// Each value is the first byte of a stored body, so the writers below and Parse must agree on it.
constexpr std::uint8_t kRow = 1, kTruncate = 2, kCompaction = 3, kQuarantine = 4, kCleared = 5, kCommit = 6;

// Bodies in the byte order of the rest of the log formats (little-endian, u32-length strings).
class BodyWriter {
   public:
    explicit BodyWriter(std::uint8_t kind) { u8(kind); }
    BodyWriter& u8(std::uint8_t v) { return raw(&v, 1); }
    BodyWriter& u16(std::uint16_t v) { return fixed(v, 2); }
    BodyWriter& u32(std::uint32_t v) { return fixed(v, 4); }
    BodyWriter& u64(std::uint64_t v) { return fixed(v, 8); }
    BodyWriter& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        return raw(s.data(), s.size());
    }
    // Empties the writer, so it comes last in a chain of calls.
    std::string take() { return std::move(out_); }

   private:
    // Emits the low n bytes of v, least significant first: 0x1234 with n = 2 gives 0x34, then
    // 0x12.
    BodyWriter& fixed(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    BodyWriter& raw(const void* p, std::size_t n) {
        out_.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string out_;
};

// One whole record of the file, parsed; applied only once its commit record is read.
struct Parsed {
    std::uint8_t kind = 0;
    std::string group;
    std::uint64_t index = 0;  // row index, truncation start, compaction floor or commit sequence
    LogRecord row;
    GroupQuarantineRecord quarantine;
};

// Throws when the body does not parse.
Parsed Parse(std::string_view body) {
    auto in = buffer_serializer::reader(body);
    Parsed p;
    p.kind = in.get_u8();
    // A commit body carries no group, so it has to be handled before the group string is read.
    if (p.kind == kCommit) {
        p.index = in.get_u64();
        return p;
    }
    p.group = in.get_str();
    switch (p.kind) {
        case kRow:
            // Fields are read in exactly the order PhysicalFlush writes them; a field added on one
            // side must be added at the same place on the other.
            p.index = in.get_u64();
            p.row.term = in.get_u64();
            p.row.value_type = in.get_u16();
            p.row.timestamp = in.get_u64();
            p.row.has_crc = in.get_u8() != 0;
            p.row.crc = in.get_u32();
            p.row.payload = in.get_str();
            break;
        case kTruncate:
        case kCompaction:
            p.index = in.get_u64();
            break;
        case kQuarantine:
            p.quarantine.group_id = p.group;
            // The flag is not stored: the record kind itself says that the group is quarantined,
            // and kCleared says the opposite.
            p.quarantine.quarantined = true;
            p.quarantine.kind = in.get_str();
            p.quarantine.first_index = in.get_u64();
            p.quarantine.failure_count = in.get_u64();
            p.quarantine.reason = in.get_str();
            break;
        case kCleared:
            break;
        default:
            // Read catches this and ends the committed part of the file before the record.
            throw std::runtime_error("unknown log record kind");
    }
    return p;
}

}  // namespace block_file

SimBlockStore::SimBlockStore(SimDisk& disk, std::string file) : disk_(disk), file_(std::move(file)) {
    std::size_t end = 0;
    const auto image = Read(&end, &torn_);
    // Commit increments before it writes, so numbering goes on from the last commit on disk; an
    // empty file gives 0 and its first commit gets 1.
    sequence_ = image.sequence;
    // Whole but uncommitted records must go too. If they stayed, the next commit record would
    // follow them and bring them into force.
    if (disk_.read(file_).size() > end) disk_.truncate(file_, end);
}

// Rebuilds the image by scanning from the start and holding records in a batch until their commit
// arrives. Either out pointer may be null. The scan stops at the first frame or body that cannot
// be read, and whatever the batch holds then is left out of the image.
SimBlockStore::Image SimBlockStore::Read(std::size_t* committed_end, std::size_t* torn) const {
    const std::string& data = disk_.read(file_);
    Image image;
    std::vector<block_file::Parsed> batch;  // whole records since the last commit
    std::size_t pos = 0, end = 0;
    bool damaged = false;
    while (pos < data.size()) {
        auto body = crc_unframe(data, pos);
        if (!body) break;
        block_file::Parsed p;
        try {
            p = block_file::Parse(*body);  // a record that does not parse ends the file as a torn one does
        } catch (const std::exception&) {
            // Unframing has already moved pos past this record, so a bad record at the very end
            // would leave pos at the file size and go uncounted without this flag.
            damaged = true;
            break;
        }
        if (p.kind != block_file::kCommit) {
            batch.push_back(std::move(p));
            continue;
        }
        // File order matters: a truncation from 5 followed by new rows 5 and 6 removes the old
        // rows first and then keeps the new ones.
        for (auto& r : batch) {
            auto& rows = image.rows[r.group];
            if (r.kind == block_file::kRow) {
                rows[r.index] = std::move(r.row);
            } else if (r.kind == block_file::kTruncate) {
                // The start index itself is removed as well.
                rows.erase(rows.lower_bound(r.index), rows.end());
            } else if (r.kind == block_file::kCompaction) {
                // Removes the floor's own row too: with rows 3, 4 and 5, a floor of 4 leaves only
                // 5.
                rows.erase(rows.begin(), rows.upper_bound(r.index));
                image.floors[r.group] = r.index;
            } else if (r.kind == block_file::kQuarantine) {
                image.quarantines[r.group] = std::move(r.quarantine);
            } else if (r.kind == block_file::kCleared) {
                image.quarantines.erase(r.group);
            }
        }
        image.sequence = p.index;
        batch.clear();
        // pos now stands just behind the commit record, which is where the constructor cuts.
        end = pos;
    }
    if (committed_end) *committed_end = end;
    // Everything from the first unreadable frame on counts as one record: two whole uncommitted
    // rows and a half-written third give 3.
    if (torn) *torn = batch.size() + (damaged || pos < data.size() ? 1 : 0);
    return image;
}

// Compares before counting, so operation 0 is the first one. The count only grows, so a crash
// point below the current count never fires.
bool SimBlockStore::AtCrashPoint() {
    const bool at = crash_armed_ && ops_ == crash_op_;
    ++ops_;
    return at;
}

void SimBlockStore::Crash() {
    down_ = true;
    // The tear setting must reach the disk before crash() runs, as it governs that crash.
    disk_.set_tear_next_crash(crash_torn_);
    disk_.crash();
}

void SimBlockStore::Write(const std::string& body) {
    if (down_) return;
    if (AtCrashPoint()) {
        // The record joins the unsynced bytes from which the torn crash keeps a prefix; in the
        // other case it never reaches the file.
        if (crash_torn_) disk_.append(file_, crc_frame(body));
        Crash();
        return;
    }
    disk_.append(file_, crc_frame(body));
}

// Uses two disk operations, the commit record and the sync. On a fresh store, a flush of one row
// is operation 0 for the row, 1 for the commit record and 2 for the sync, and a sweep can stop at
// each.
void SimBlockStore::Commit() {
    Write(block_file::BodyWriter(block_file::kCommit).u64(++sequence_).take());
    // Write may just have hit the crash point, and then neither the sync nor the durable count may
    // follow.
    if (down_) return;
    if (AtCrashPoint()) {
        Crash();
        return;
    }
    disk_.sync(file_);
    ++commits_;
}

void SimBlockStore::StageRecord(const std::string& group_id, std::uint64_t log_index, const LogRecord& record) {
    std::lock_guard lock(mutex_);
    // Nothing is merged here: if an index is staged twice, both rows are written and the later one
    // wins in Read.
    staged_[group_id].rows.emplace_back(log_index, record);
}

// Staged rows at or past the cut are dropped here because the flush writes the truncation before
// the rows and so could not remove them. The lowest cut is kept: after a cut at 5 and new rows 5
// to 8, a cut at 8 drops row 8 but still writes a truncation from 5, which clears the older rows
// on disk.
void SimBlockStore::StageTruncateFrom(const std::string& group_id, std::uint64_t from_index) {
    std::lock_guard lock(mutex_);
    auto& s = staged_[group_id];
    std::erase_if(s.rows, [&](const auto& row) { return row.first >= from_index; });
    s.truncate_from = s.truncate ? std::min(s.truncate_from, from_index) : from_index;
    s.truncate = true;
}

void SimBlockStore::StageCompaction(const std::string& group_id, std::uint64_t compacted_through) {
    std::lock_guard lock(mutex_);
    auto& s = staged_[group_id];
    // Floors only rise while staged. Rows at or below the floor may stay staged, since the
    // compaction record follows them in the file and removes them on reading.
    s.compact_through = s.compact ? std::max(s.compact_through, compacted_through) : compacted_through;
    s.compact = true;
}

void SimBlockStore::DropStagedGroup(const std::string& group_id) {
    std::lock_guard lock(mutex_);
    staged_.erase(group_id);
}

// Writes the staged changes of all the named groups under a single commit, so after a crash either
// all of them count or none do. Groups with nothing staged are skipped.
void SimBlockStore::PhysicalFlush(const std::vector<std::string>& group_ids) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> bodies;
    std::uint64_t rows = 0;
    for (const auto& id : group_ids) {
        auto it = staged_.find(id);
        if (it == staged_.end()) continue;
        const auto& s = it->second;
        if (s.truncate)
            bodies.push_back(block_file::BodyWriter(block_file::kTruncate).str(id).u64(s.truncate_from).take());
        for (const auto& [index, r] : s.rows) {
            bodies.push_back(block_file::BodyWriter(block_file::kRow)
                                 .str(id)
                                 .u64(index)
                                 .u64(r.term)
                                 .u16(r.value_type)
                                 .u64(r.timestamp)
                                 .u8(r.has_crc ? 1 : 0)
                                 .u32(r.crc)
                                 .str(r.payload)
                                 .take());
            ++rows;
        }
        if (s.compact)
            bodies.push_back(block_file::BodyWriter(block_file::kCompaction).str(id).u64(s.compact_through).take());
    }
    // With nothing to write there is no commit record, no sync and no change to the counters.
    if (bodies.empty()) return;
    for (const auto& body : bodies) Write(body);
    Commit();
    // A store that is down gets here too, because Write and Commit return normally; commits_ is
    // the counter that moves only after a sync.
    for (const auto& id : group_ids) staged_.erase(id);
    ++flushes_;
    ++batches_;
    entries_ += rows;
}

std::vector<ReplayRecord> SimBlockStore::ReplayRecords() {
    std::lock_guard lock(mutex_);
    std::vector<ReplayRecord> out;
    // The loop binds to a member of the temporary image, which keeps the whole image alive until
    // the loop ends. The maps give order by group, then by index.
    for (auto& [group, rows] : Read(nullptr, nullptr).rows) {
        for (auto& [index, r] : rows) out.push_back({group, index, std::move(r)});
    }
    return out;
}

std::vector<ReplayRecord> SimBlockStore::ReplayGroupRecords(const std::string& group_id) {
    std::lock_guard lock(mutex_);
    std::vector<ReplayRecord> out;
    auto image = Read(nullptr, nullptr);
    // An unknown group gets an empty map here and so an empty result.
    for (auto& [index, r] : image.rows[group_id]) out.push_back({group_id, index, std::move(r)});
    return out;
}

std::vector<CompactionRow> SimBlockStore::ReplayCompactions() {
    std::lock_guard lock(mutex_);
    std::vector<CompactionRow> out;
    for (const auto& [group, through] : Read(nullptr, nullptr).floors) out.push_back({group, through});
    return out;
}

void SimBlockStore::PersistQuarantine(const GroupQuarantineRecord& record) {
    std::lock_guard lock(mutex_);
    // Goes to disk with its own commit and leaves staged rows alone. A later record for the same
    // group replaces this one on reading.
    Write(block_file::BodyWriter(block_file::kQuarantine)
              .str(record.group_id)
              .str(record.kind)
              .u64(record.first_index)
              .u64(record.failure_count)
              .str(record.reason)
              .take());
    Commit();
}

void SimBlockStore::ClearQuarantine(const std::string& group_id) {
    std::lock_guard lock(mutex_);
    // Adds a record that cancels the earlier one when read; nothing is removed from the file.
    Write(block_file::BodyWriter(block_file::kCleared).str(group_id).take());
    Commit();
}

std::vector<GroupQuarantineRecord> SimBlockStore::ReplayQuarantines() {
    std::lock_guard lock(mutex_);
    std::vector<GroupQuarantineRecord> out;
    for (auto& [group, q] : Read(nullptr, nullptr).quarantines) out.push_back(std::move(q));
    return out;
}

std::uint64_t SimBlockStore::AppenderBatches() {
    std::lock_guard lock(mutex_);
    return batches_;
}
std::uint64_t SimBlockStore::AppenderEntries() {
    std::lock_guard lock(mutex_);
    return entries_;
}
// Quarantine commits are not counted here, while commits() includes them.
std::uint64_t SimBlockStore::PhysicalFlushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
}

std::uint64_t SimBlockStore::disk_ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

void SimBlockStore::crash_at(std::uint64_t op, bool torn) {
    std::lock_guard lock(mutex_);
    crash_armed_ = true;
    crash_op_ = op;
    crash_torn_ = torn;
}

std::uint64_t SimBlockStore::commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

bool SimBlockStore::down() const {
    std::lock_guard lock(mutex_);
    return down_;
}

}  // namespace murre::sim
