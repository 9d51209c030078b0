#pragma once
// The log store NuRaft is given for one group: every call becomes a call of the node's shared
// engine for that group. Callbacks that must make entries durable fail-stop the process when
// they cannot.
#include <chrono>
#include <memory>
#include <string>

#include "extensions/murre/raft/log/multiraft_log_engine.hpp"
#include "extensions/murre/raft/types/log_store.hpp"

namespace duckdb {

class MurreMultiRaftGroupLogStore final : public nuraft::log_store {
   public:
    // Registers the group. An empty id or a null engine throws std::invalid_argument.
    MurreMultiRaftGroupLogStore(std::string group_id, std::shared_ptr<MurreMultiRaftLogEngine> engine);
    ~MurreMultiRaftGroupLogStore() override = default;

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
    bool install_snapshot_through(std::uint64_t index);

    const std::string& group_id() const { return group_id_; }
    const std::shared_ptr<MurreMultiRaftLogEngine>& engine() const { return engine_; }

   private:
    // Writes the cause, when known, on a line of its own before the fail-stop line.
    [[noreturn]] void FailStopCallbackFailure(const char* callback_name, const std::string& cause = "") const;
    // False after two failed tries; `cause` then holds the last failure's text.
    bool FlushWithRetry(std::string* cause = nullptr);

    std::string group_id_;
    std::shared_ptr<MurreMultiRaftLogEngine> engine_;
};

// Whether the engine's log of the group still holds the applied index durably (after
// registering and recovering the group).
bool MurreMultiRaftLogRetainsAppliedEntry(const std::shared_ptr<MurreMultiRaftLogEngine>& engine,
                                          const std::string& group_id, std::uint64_t applied_index);

// The one-shot pause of a group's next lock acquisition. Each throws std::invalid_argument
// unless the engine is the core engine.
void MurreArmMultiRaftGroupLockPauseForTesting(const std::shared_ptr<MurreMultiRaftLogEngine>& engine,
                                               const std::string& group_id);
bool MurreWaitForMultiRaftGroupLockPauseForTesting(const std::shared_ptr<MurreMultiRaftLogEngine>& engine,
                                                   std::uint64_t timeout_ms);
void MurreReleaseMultiRaftGroupLockPauseForTesting(const std::shared_ptr<MurreMultiRaftLogEngine>& engine);

}  // namespace duckdb
