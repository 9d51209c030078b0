#pragma once
// A simulated node's log in the shared multi-group log engine: the engine over a SimBlockStore
// on the node's disk, recovered at start, with the node's one group in it.
//
// Every call goes to the group's MurreMultiRaftGroupLogStore, except that the durable flush an
// end_of_append_batch asks for runs later, as an event of the node: after the engine's group
// commit window on the node's own clock and the disk's latency. Calls within that wait share
// the one flush, and what is appended meanwhile is only staged, so a crash before it loses it.
#include <cstdint>
#include <functional>
#include <memory>

#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/testing/sim/clock.hpp"
#include "extensions/murre/testing/sim/disk.hpp"
#include "extensions/murre/testing/sim/loop.hpp"
#include "extensions/murre/testing/sim/sim_block_store.hpp"
#include "extensions/murre/testing/sim/storage.hpp"

namespace murre::sim {

class SimEngineLog final : public SimNodeLog, public std::enable_shared_from_this<SimEngineLog> {
   public:
    // Throws when the engine cannot recover the store.
    SimEngineLog(Loop& loop, int node, SimDisk& disk, SimClock& clock);

    std::uint64_t next_slot() const override { return group_->next_slot(); }
    std::uint64_t start_index() const override { return group_->start_index(); }
    nuraft::ptr<nuraft::log_entry> last_entry() const override { return group_->last_entry(); }
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& entry) override;
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override;
    void end_of_append_batch(std::uint64_t start, std::uint64_t count) override;
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override {
        return group_->log_entries(start, end);
    }
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override { return group_->entry_at(index); }
    std::uint64_t term_at(std::uint64_t index) override { return group_->term_at(index); }
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override {
        return group_->pack(index, count);
    }
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override;
    bool compact(std::uint64_t last_log_index) override;
    bool flush() override;
    std::uint64_t last_durable_index() override { return group_->last_durable_index(); }

    std::uint64_t changes() const override { return changes_; }
    void on_durable(std::function<void()> fn) override { on_durable_ = std::move(fn); }

    SimBlockStore& store() { return *store_; }
    duckdb::MurreMultiRaftGroupLogStore& group() { return *group_; }

   private:
    void flush_now();

    Loop& loop_;
    int node_;
    SimDisk& disk_;
    SimClock& clock_;
    std::shared_ptr<SimBlockStore> store_;
    std::shared_ptr<duckdb::MurreMultiRaftLogEngine> engine_;
    std::shared_ptr<duckdb::MurreMultiRaftGroupLogStore> group_;
    std::uint64_t changes_ = 1;
    bool flush_scheduled_ = false;
    std::function<void()> on_durable_;
};

nuraft::ptr<SimEngineLog> open_engine_log(Loop& loop, int node, SimDisk& disk, SimClock& clock);

}  // namespace murre::sim
