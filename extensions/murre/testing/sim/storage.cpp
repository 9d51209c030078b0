/*
 * Keeps one node's Raft log in memory, where entries_[i] holds log index start_ + i, and appends a
 * framed record to a file for every change so that replay can rebuild it. Each written record also
 * waits in pending_ until a sync covers its end in the file, and synced then moves the durable
 * index and tells the listener. In-memory changes come before write_record, which notes the log's
 * last index as it stands after the change. The state manager below stores the configuration and
 * server state as single framed records, replaced whole.
 */
#include "extensions/murre/testing/sim/storage.hpp"

#include <optional>
#include <stdexcept>

#include "extensions/murre/raft/types/pack_codec.hpp"
#include "extensions/murre/testing/sim/crc_frame.hpp"

namespace murre::sim {

using nuraft::buffer_serializer;
using nuraft::log_entry;
using nuraft::ptr;

namespace {

constexpr std::uint8_t kEntry = 1, kTruncate = 2, kCompact = 3;

// The size is worked out beforehand because the serializer fills a fixed buffer: 35 bytes of
// fields, including the 4-byte data length, plus the data. A new field must be added to the sum,
// to the puts and to replay.
std::string entry_body(std::uint64_t index, const log_entry& e) {
    const std::size_t n = e.is_buf_null() ? 0 : e.get_buf().size();
    std::string body(1 + 8 + 8 + 1 + 8 + 1 + 4 + 4 + n, '\0');
    buffer_serializer w(reinterpret_cast<nuraft::byte*>(body.data()), body.size());
    w.put_u8(kEntry);
    w.put_u64(index);
    w.put_u64(e.get_term());
    w.put_u8(static_cast<std::uint8_t>(e.get_val_type()));
    w.put_u64(e.get_timestamp());
    w.put_u8(e.has_crc32() ? 1 : 0);
    w.put_u32(e.get_crc32());
    w.put_bytes(n ? e.get_buf().data_begin() : nullptr, n);
    return body;
}

std::string index_body(std::uint8_t kind, std::uint64_t index) {
    std::string body(9, '\0');
    buffer_serializer w(reinterpret_cast<nuraft::byte*>(body.data()), body.size());
    w.put_u8(kind);
    w.put_u64(index);
    return body;
}

}  // namespace

SimLogStore::SimLogStore(SimDisk& disk, std::string file) : disk_(disk), file_(std::move(file)) {
    replay();
}

// Applies records in file order directly to the in-memory log. There is no commit record here, so
// each whole record counts by itself and the first one that does not fit ends the log.
void SimLogStore::replay() {
    const std::string& data = disk_.read(file_);
    std::size_t pos = 0;
    while (pos < data.size()) {
        // Unframing may move pos past a record whose body is then refused, so the cut needs the
        // remembered start.
        const std::size_t at = pos;
        auto body = crc_unframe(data, pos);
        bool ok = body.has_value();
        if (ok) {
            try {
                auto in = buffer_serializer::reader(*body);
                const std::uint8_t kind = in.get_u8();
                const std::uint64_t index = in.get_u64();
                // An entry has to continue the log without a gap; any other index is treated as
                // damage.
                if (kind == kEntry && index == next_slot()) {
                    const std::uint64_t term = in.get_u64();
                    const auto type = static_cast<nuraft::log_val_type>(in.get_u8());
                    const std::uint64_t ts = in.get_u64();
                    const bool has_crc = in.get_u8() != 0;
                    const std::uint32_t crc = in.get_u32();
                    std::size_t n = 0;
                    const nuraft::byte* p = in.get_bytes(n);
                    entries_.push_back(log_entry::with_inline_buffer(term, p, n, type, ts, has_crc, crc));
                } else if (kind == kTruncate && index >= start_ && index <= next_slot()) {
                    // With start_ 5 and entries 5 to 9, a truncation at 7 keeps two entries, 5 and
                    // 6.
                    entries_.resize(index - start_);
                } else if (kind == kCompact) {
                    // No upper bound is checked, since a compaction may reach past the last entry
                    // and leave an empty log that starts further on.
                    drop_through(index);
                } else {
                    ok = false;
                }
            } catch (const std::overflow_error&) {
                ok = false;
            }
        }
        if (!ok) {
            ++torn_;
            disk_.truncate(file_, at);
            break;
        }
    }
    // Everything replayed came from the disk, so it counts as durable; an empty new log gives 0.
    durable_last_ = next_slot() - 1;
}

// Call this only after entries_ and start_ have changed, because last_after is taken from
// next_slot() here. The end offset is the file size including this record.
void SimLogStore::write_record(std::string body, std::uint64_t truncated_at) {
    disk_.append(file_, crc_frame(body));
    pending_.push_back(Pending{disk_.read(file_).size(), next_slot() - 1, truncated_at});
}

ptr<log_entry> SimLogStore::last_entry() const {
    // An empty log answers a placeholder of term 0 rather than null, also when compaction has
    // removed everything.
    if (entries_.empty()) return nuraft::cs_new<log_entry>(0, nullptr);
    return entries_.back();
}

std::uint64_t SimLogStore::append(ptr<log_entry>& entry) {
    const std::uint64_t index = next_slot();
    ++changes_;
    entries_.push_back(entry);
    write_record(entry_body(index, *entry), 0);
    return index;
}

void SimLogStore::write_at(std::uint64_t index, ptr<log_entry>& entry) {
    // Indexes already compacted away are silently ignored.
    if (index < start_) return;
    if (index > next_slot()) throw std::runtime_error("Raft log write_at would create a non-contiguous log");
    // Overwriting drops the whole tail, not just one entry: on a log of 1 to 5, writing at 3 keeps
    // 1 and 2, records a truncation at 3 and appends the new 3, so the next slot is 4.
    if (index < next_slot()) {
        ++changes_;
        entries_.resize(index - start_);
        write_record(index_body(kTruncate, index), index);
        // The old entry at this index may have been durable but its replacement is not yet, so the
        // durable index steps back at once, without a call to the listener.
        if (durable_last_ >= index) durable_last_ = index - 1;
    }
    append(entry);
}

void SimLogStore::end_of_append_batch(std::uint64_t, std::uint64_t) {
    // One sync at a time is enough; records added meanwhile are picked up by the callback.
    if (pending_.empty() || sync_requested_) return;
    sync_requested_ = true;
    // The callback holds this, so it must not run after the log is destroyed.
    disk_.request_sync(file_, [this] {
        // Cleared first, so that the listener or the call below can ask for the next sync.
        sync_requested_ = false;
        synced(disk_.durable_size(file_));
        // Records written after the request may lie beyond the durable size and need another
        // round.
        if (!pending_.empty()) end_of_append_batch(0, 0);
    });
}

void SimLogStore::synced(std::size_t upto) {
    const std::uint64_t before = durable_last_;
    // Only records wholly within the durable size are settled. If entry 4 is covered but a later
    // truncation at 3 is not, the index first becomes 4 and the loop below brings it to 2.
    while (!pending_.empty() && pending_.front().end <= upto) {
        durable_last_ = pending_.front().last_after;
        pending_.pop_front();
    }
    // A later truncation not yet on disk still hides what the disk holds beyond it.
    for (const auto& p : pending_)
        if (p.truncated_at && durable_last_ >= p.truncated_at) durable_last_ = p.truncated_at - 1;
    // Runs last, when the queue and index agree, and also when the index has moved down.
    if (durable_last_ != before && on_durable_) on_durable_();
}

ptr<std::vector<ptr<log_entry>>> SimLogStore::log_entries(std::uint64_t start, std::uint64_t end) {
    // The range excludes end and must lie wholly in the log, otherwise the answer is null; start
    // equal to end gives an empty vector.
    if (start < start_ || end < start || end > next_slot()) return nullptr;
    return nuraft::cs_new<std::vector<ptr<log_entry>>>(entries_.begin() + (start - start_),
                                                       entries_.begin() + (end - start_));
}

ptr<log_entry> SimLogStore::entry_at(std::uint64_t index) {
    if (index < start_ || index >= next_slot()) return nullptr;
    return entries_[index - start_];
}

std::uint64_t SimLogStore::term_at(std::uint64_t index) {
    // Term 0 stands for an index that is not held, whether compacted or not yet written.
    if (index < start_ || index >= next_slot()) return 0;
    return entries_[index - start_]->get_term();
}

ptr<nuraft::buffer> SimLogStore::pack(std::uint64_t index, std::int32_t count) {
    // Must precede the cast below, which would turn a negative count into a huge unsigned number.
    if (count < 0) return nullptr;
    auto entries = log_entries(index, index + static_cast<std::uint64_t>(count));
    if (!entries) return nullptr;
    return duckdb::MurreEncodeRaftLogPack(index, *entries);
}

void SimLogStore::apply_pack(std::uint64_t index, nuraft::buffer& pack) {
    std::vector<ptr<log_entry>> entries = duckdb::MurreDecodeRaftLogPack(index, pack);
    ++packs_applied_;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Only the first entry can meet an existing tail, and write_at cuts that. On a log of 1 to
        // 6, a pack of three at 4 leaves 1 to 4 after the first entry, then appends 5 and 6.
        if (i == 0)
            write_at(index, entries[0]);
        else
            append(entries[i]);
    }
}

bool SimLogStore::compact(std::uint64_t last_log_index) {
    if (last_log_index < start_) return true;
    // Replay uses the same helper, so a reopened log drops the same entries. The record written
    // next is not synced here but waits in pending_.
    drop_through(last_log_index);
    write_record(index_body(kCompact, last_log_index), 0);
    return true;
}

void SimLogStore::drop_through(std::uint64_t last_log_index) {
    if (last_log_index < start_) return;
    const std::uint64_t new_start = last_log_index + 1;
    // Compacting a log of 1 to 5 through 9 empties it and makes 10 both the start and the next
    // slot.
    if (new_start >= next_slot())
        entries_.clear();
    else
        entries_.erase(entries_.begin(), entries_.begin() + (new_start - start_));
    start_ = new_start;
    ++changes_;
    // The durable index never stays below the last dropped index: with 5 durable, compacting
    // through 9 raises it to 9.
    if (durable_last_ < start_ - 1) durable_last_ = start_ - 1;
}

bool SimLogStore::flush() {
    disk_.sync(file_);
    // Settles the waiting records now; a sync requested earlier may still call back and then finds
    // fewer of them or none.
    synced(disk_.durable_size(file_));
    return true;
}

// ---- state manager

namespace {

template <typename T>
ptr<T> read_framed(SimDisk& disk, const std::string& name) {
    if (!disk.exists(name)) return nullptr;
    const std::string& data = disk.read(name);
    std::size_t pos = 0;
    auto body = crc_unframe(data, pos);
    // The file must be exactly one whole record, so a damaged frame or extra bytes give null just
    // as a missing file does.
    if (!body || pos != data.size()) return nullptr;
    return T::deserialize(*nuraft::buffer::from_string(*body));
}

void write_framed(SimDisk& disk, const std::string& name, const nuraft::buffer& bytes) {
    disk.replace(name, crc_frame(bytes.view()));
    // Synced before returning, since Raft relies on a saved term and vote surviving a crash.
    disk.sync(name);
}

}  // namespace

SimStateMgr::SimStateMgr(SimDisk& disk, std::int32_t id, ptr<nuraft::cluster_config> initial,
                         ptr<nuraft::log_store> log, std::function<void(int)> on_exit)
    : disk_(disk), id_(id), initial_(std::move(initial)), log_(std::move(log)), on_exit_(std::move(on_exit)) {}

ptr<nuraft::cluster_config> SimStateMgr::load_config() {
    // The initial configuration serves both when nothing is stored and when the stored record
    // cannot be unframed.
    if (auto c = read_framed<nuraft::cluster_config>(disk_, "config")) return c;
    return initial_;
}

void SimStateMgr::save_config(const nuraft::cluster_config& config) {
    write_framed(disk_, "config", *config.serialize());
}

void SimStateMgr::save_state(const nuraft::srv_state& state) {
    write_framed(disk_, "state", *state.serialize());
}

ptr<nuraft::srv_state> SimStateMgr::read_state() {
    return read_framed<nuraft::srv_state>(disk_, "state");
}

}  // namespace murre::sim
