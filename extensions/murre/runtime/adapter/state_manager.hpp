#pragma once
// The Raft state of one group on this node: its cluster configuration and its term and vote,
// held in memory and made durable through the group's persistence callbacks. Nothing reaches
// memory before it was persisted, and a failed save stops the server: the save throws, so the
// server gives up before it acts on state it could not store.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/shared_cell.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

using MurreStateLoadFn = std::function<bool(std::string&)>;
using MurreStatePersistFn = std::function<void(const std::string&)>;

class MurreMultiRaftStateManager final : public nuraft::state_mgr {
   public:
    // Throws std::runtime_error on bad input or unreadable stored bytes.
    MurreMultiRaftStateManager(std::int32_t server_id, std::string group_id,
                               const std::vector<MurreMultiRaftPeer>& peers, nuraft::ptr<nuraft::log_store> log_store,
                               MurreStateLoadFn load_config_fn, MurreStatePersistFn persist_config_fn,
                               MurreStateLoadFn load_state_fn, MurreStatePersistFn persist_state_fn);

    nuraft::ptr<nuraft::cluster_config> load_config() override;
    void save_config(const nuraft::cluster_config& config) override;
    void save_state(const nuraft::srv_state& state) override;
    nuraft::ptr<nuraft::srv_state> read_state() override;
    nuraft::ptr<nuraft::log_store> load_log_store() override { return log_store_; }
    std::int32_t server_id() override { return server_id_; }
    void system_exit(int exit_code) override;

    // Installed by the adapter before the server starts.
    void SetMembershipObserver(std::function<void(const nuraft::ptr<nuraft::cluster_config>&)> observer);
    void SetPersistenceFailureHook(std::function<void()> hook);

    std::int32_t FailureCode() const { return failure_code_.load(std::memory_order_acquire); }
    const std::string& GroupId() const { return group_id_; }

   private:
    // Moves the failure code from 0 to 1; the winner runs the failure hook.
    void Fail();
    [[noreturn]] void FailAndThrow(const std::string& line);

    const std::int32_t server_id_;
    const std::string group_id_;
    nuraft::ptr<nuraft::log_store> log_store_;
    MurreStatePersistFn persist_config_fn_;
    MurreStatePersistFn persist_state_fn_;
    mutable std::mutex hooks_mutex_;
    std::function<void(const nuraft::ptr<nuraft::cluster_config>&)> membership_observer_;
    std::function<void()> persistence_failure_hook_;
    // Replaced whole, never changed in place.
    qm::SharedCell<nuraft::cluster_config> config_;
    qm::SharedCell<nuraft::srv_state> state_;
    std::atomic<std::int32_t> failure_code_{0};
};

// Reads a stored server state: exactly 12 bytes are the older form (term, vote), anything else
// goes to the current form. Null when unreadable.
nuraft::ptr<nuraft::srv_state> MurreReadStoredServerState(const std::string& bytes);

// One peer per server with a non-zero id, a node id and an endpoint, in configuration order.
std::vector<MurreMultiRaftPeer> MurrePeersFromClusterConfig(const nuraft::cluster_config& config);

// Throws "multi-raft NuRaft system_exit for <group>: <code>" once the manager has failed.
void MurreThrowIfNuRaftSystemExit(const nuraft::ptr<MurreMultiRaftStateManager>& manager, const std::string& group_id);

}  // namespace duckdb
