/*
 * Holds a contiguous run of entries in a vector, where the entry at log index i sits at position i
 * - start_. Appends and overwrites work at the tail, while compaction removes the front and moves
 * start_ up, so the next free index is start_ plus the vector's size. Methods that hold mu_ use
 * next_slot_locked(), because calling next_slot() there would lock the non-recursive mutex twice.
 */
#include "extensions/murre/raft/types/memory_log_store.hpp"

#include <stdexcept>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"

namespace duckdb {

using nuraft::log_entry;
using nuraft::ptr;

namespace {
[[noreturn]] void non_contiguous() {
    throw IOException("Raft log write_at would create a non-contiguous log");
}
}  // namespace

std::uint64_t MurreMemoryLogStore::next_slot() const {
    std::lock_guard lk(mu_);
    return next_slot_locked();
}

std::uint64_t MurreMemoryLogStore::start_index() const {
    std::lock_guard lk(mu_);
    return start_;
}

ptr<log_entry> MurreMemoryLogStore::last_entry() const {
    std::lock_guard lk(mu_);
    if (entries_.empty()) return nuraft::cs_new<log_entry>(0, nullptr, nuraft::log_val_type::app_log);
    return entries_.back();
}

std::uint64_t MurreMemoryLogStore::append(ptr<log_entry>& entry) {
    std::lock_guard lk(mu_);
    std::uint64_t idx = next_slot_locked();
    entries_.push_back(entry);
    return idx;
}

void MurreMemoryLogStore::write_at(std::uint64_t index, ptr<log_entry>& entry) {
    std::lock_guard lk(mu_);
    if (index < start_) return;
    if (index > next_slot_locked()) non_contiguous();
    // Only ever shrinks the vector, as index is at most the next slot. With start_ 1 and five
    // entries, index 3 keeps two, and the new entry then becomes the last one, at 3.
    entries_.resize(index - start_);
    entries_.push_back(entry);
}

ptr<std::vector<ptr<log_entry>>> MurreMemoryLogStore::log_entries(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lk(mu_);
    // An empty range inside these bounds gives an empty vector, not null, even when it starts at
    // the next slot.
    if (start < start_ || end < start || end > next_slot_locked()) return nullptr;
    return nuraft::cs_new<std::vector<ptr<log_entry>>>(entries_.begin() + (start - start_),
                                                       entries_.begin() + (end - start_));
}

ptr<log_entry> MurreMemoryLogStore::entry_at(std::uint64_t index) {
    std::lock_guard lk(mu_);
    if (index < start_ || index >= next_slot_locked()) return nullptr;
    return entries_[index - start_];
}

std::uint64_t MurreMemoryLogStore::term_at(std::uint64_t index) {
    std::lock_guard lk(mu_);
    if (index < start_ || index >= next_slot_locked()) return 0;
    return entries_[index - start_]->get_term();
}

ptr<nuraft::buffer> MurreMemoryLogStore::pack(std::uint64_t, std::int32_t) {
    return nuraft::buffer::alloc(0);
}

void MurreMemoryLogStore::apply_pack(std::uint64_t index, nuraft::buffer& pack) {
    if (pack.size() == 0) return;
    // Decode everything first so that a malformed pack leaves the log as it was.
    std::vector<ptr<log_entry>> entries = MurreDecodeRaftLogPack(index, pack);
    // A pack with a record count of zero must not reach the resize below, which would cut the log
    // at index.
    if (entries.empty()) return;
    std::lock_guard lk(mu_);
    if (index > next_slot_locked()) non_contiguous();
    if (index < start_) throw std::runtime_error("multi-raft log pack append produced non-contiguous index");
    // Entries already held from index on are replaced by the pack's, not merged with them.
    entries_.resize(index - start_);
    for (auto& e : entries) entries_.push_back(std::move(e));
}

bool MurreMemoryLogStore::compact(std::uint64_t last_log_index) {
    std::lock_guard lk(mu_);
    // Already compacted that far; without this return start_ would move backwards.
    if (last_log_index < start_) return true;
    const std::uint64_t new_start = last_log_index + 1;
    // Compacting past the end is allowed: with entries 1 to 5, compact(10) empties the log and the
    // next append gets index 11, while compact(3) leaves 4 and 5.
    if (new_start >= next_slot_locked()) {
        entries_.clear();
    } else {
        entries_.erase(entries_.begin(), entries_.begin() + (new_start - start_));
    }
    start_ = new_start;
    return true;
}

bool MurreMemoryLogStore::flush() {
    return true;
}

}  // namespace duckdb
