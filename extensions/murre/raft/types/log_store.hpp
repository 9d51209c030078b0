#pragma once
// The log a Raft server appends to and reads from. Indexes start at 1; an empty log has
// next_slot() == start_index().
#include <cstdint>
#include <vector>

#include "extensions/murre/raft/types/cmd_result.hpp"
#include "extensions/murre/raft/types/log_entry.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

class log_store {
   public:
    virtual ~log_store() = default;

    virtual std::uint64_t next_slot() const = 0;
    virtual std::uint64_t start_index() const = 0;
    // The last entry, or a term-0 entry without a buffer when the log is empty.
    virtual ptr<log_entry> last_entry() const = 0;
    // Returns the index the entry got.
    virtual std::uint64_t append(ptr<log_entry>& entry) = 0;
    // Replaces everything at and after `index` with the entry.
    virtual void write_at(std::uint64_t index, ptr<log_entry>& entry) = 0;
    // Called after a batch of append/write_at calls; a store that syncs lazily does it here.
    virtual void end_of_append_batch(std::uint64_t /*start*/, std::uint64_t /*count*/) {}
    // Entries [start, end), or null when the range is not held.
    virtual ptr<std::vector<ptr<log_entry>>> log_entries(std::uint64_t start, std::uint64_t end) = 0;
    virtual ptr<std::vector<ptr<log_entry>>> log_entries_ext(std::uint64_t start, std::uint64_t end,
                                                             std::int64_t /*batch_size_hint_in_bytes*/ = 0) {
        return log_entries(start, end);
    }
    virtual ptr<log_entry> entry_at(std::uint64_t index) = 0;
    // 0 when the entry is not held.
    virtual std::uint64_t term_at(std::uint64_t index) = 0;
    // `count` entries from `index` in one buffer, for a follower that is far behind.
    virtual ptr<buffer> pack(std::uint64_t index, std::int32_t count) = 0;
    virtual void apply_pack(std::uint64_t index, buffer& pack) = 0;
    // Drops every entry up to and including `last_log_index`.
    virtual bool compact(std::uint64_t last_log_index) = 0;
    virtual void compact_async(std::uint64_t last_log_index, const async_result<bool>::handler_type& when_done) {
        bool ok = compact(last_log_index);
        ptr<std::exception> err;
        if (when_done) when_done(ok, err);
    }
    virtual bool flush() = 0;
    // The last index known to be on stable storage.
    virtual std::uint64_t last_durable_index() { return next_slot() - 1; }
};

}  // namespace nuraft
