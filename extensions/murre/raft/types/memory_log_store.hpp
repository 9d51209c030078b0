#pragma once
// A Raft log kept in memory only, for groups that run without disk.
#include <cstdint>
#include <mutex>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class MurreMemoryLogStore : public nuraft::log_store {
   public:
    MurreMemoryLogStore() = default;
    ~MurreMemoryLogStore() override = default;

    std::uint64_t next_slot() const override;
    std::uint64_t start_index() const override;
    nuraft::ptr<nuraft::log_entry> last_entry() const override;
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& entry) override;
    // Below the start index nothing changes; beyond next_slot it throws an IOException.
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override;
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override;
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override;
    std::uint64_t term_at(std::uint64_t index) override;
    // Always an empty buffer: this store offers no packs, so the leader sends appends.
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override;
    // A non-empty pack from another store is applied in full, or not at all when it is
    // malformed or does not fit the log (the error says why).
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override;
    bool compact(std::uint64_t last_log_index) override;
    bool flush() override;

   private:
    std::uint64_t next_slot_locked() const { return start_ + entries_.size(); }

    mutable std::mutex mu_;
    std::uint64_t start_ = 1;
    std::vector<nuraft::ptr<nuraft::log_entry>> entries_;
};

}  // namespace duckdb
