#pragma once
// A node's Raft log and state on its SimDisk.
//
// The log is one append-only file of records: u32 body length, the body, u32 CRC-32 of the
// body. A body is u8 kind then: 1 entry (u64 index, u64 term, u8 type, u64 timestamp,
// u8 has_crc, u32 crc, u32 length, data); 2 truncate (u64 index: everything from it on is
// gone); 3 compact (u64 index: everything up to it is gone). Opening replays the records and
// cuts the file at the first torn or damaged one. Appends are volatile until
// end_of_append_batch's sync completes; last_durable_index follows what is synced.
//
// The configuration and the server state are files "config" and "state", each one record
// of the same framing around the type's own byte form, replaced and synced on every save.
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/testing/sim/disk.hpp"

namespace murre::sim {

// A node's log as the simulated node drives it: NuRaft's log store, a change count for the
// checks, and a hook for durability that arrives after end_of_append_batch returned.
class SimNodeLog : public nuraft::log_store {
   public:
    // Moves whenever an entry is added, replaced or dropped.
    virtual std::uint64_t changes() const = 0;
    // Called as a node event whenever last_durable_index has moved.
    virtual void on_durable(std::function<void()> fn) = 0;
};

class SimLogStore final : public SimNodeLog {
   public:
    explicit SimLogStore(SimDisk& disk, std::string file = "log");

    std::uint64_t next_slot() const override { return start_ + entries_.size(); }
    std::uint64_t start_index() const override { return start_; }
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
    std::uint64_t last_durable_index() override { return durable_last_; }
    std::uint64_t changes() const override { return changes_; }
    void on_durable(std::function<void()> fn) override { on_durable_ = std::move(fn); }
    // Records cut off as torn or damaged when the log was opened.
    std::size_t torn_records() const { return torn_; }
    std::size_t packs_applied() const { return packs_applied_; }

   private:
    struct Pending {
        std::size_t end;             // file size once this record is written
        std::uint64_t last_after;    // last index of the log after this record
        std::uint64_t truncated_at;  // the index a truncate record cut at, else 0
    };
    void write_record(std::string body, std::uint64_t truncated_at);
    void replay();
    void drop_through(std::uint64_t last_log_index);
    void synced(std::size_t upto);

    SimDisk& disk_;
    std::string file_;
    std::uint64_t start_ = 1;
    std::vector<nuraft::ptr<nuraft::log_entry>> entries_;
    std::uint64_t changes_ = 1;
    std::uint64_t durable_last_ = 0;
    std::deque<Pending> pending_;
    std::function<void()> on_durable_;
    bool sync_requested_ = false;
    std::size_t torn_ = 0;
    std::size_t packs_applied_ = 0;
};

class SimStateMgr final : public nuraft::state_mgr {
   public:
    // `initial` is the configuration of a node that has none stored yet.
    SimStateMgr(SimDisk& disk, std::int32_t id, nuraft::ptr<nuraft::cluster_config> initial,
                nuraft::ptr<nuraft::log_store> log, std::function<void(int)> on_exit);

    nuraft::ptr<nuraft::cluster_config> load_config() override;
    void save_config(const nuraft::cluster_config& config) override;
    void save_state(const nuraft::srv_state& state) override;
    nuraft::ptr<nuraft::srv_state> read_state() override;
    nuraft::ptr<nuraft::log_store> load_log_store() override { return log_; }
    std::int32_t server_id() override { return id_; }
    // A server that gives up stops like a crashed process.
    void system_exit(int exit_code) override {
        if (on_exit_) on_exit_(exit_code);
    }

   private:
    SimDisk& disk_;
    std::int32_t id_;
    nuraft::ptr<nuraft::cluster_config> initial_;
    nuraft::ptr<nuraft::log_store> log_;
    std::function<void(int)> on_exit_;
};

}  // namespace murre::sim
