#pragma once
// In-memory collaborators of the election probe's Raft members: a state machine that keeps the
// last committed payload, and a state manager over the Raft types' memory log store.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/memory_log_store.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class MurreProbeStateMachine final : public nuraft::state_machine {
   public:
    nuraft::ptr<nuraft::buffer> commit(std::uint64_t log_idx, nuraft::buffer& data) override;
    bool apply_snapshot(nuraft::snapshot&) override { return true; }
    nuraft::ptr<nuraft::snapshot> last_snapshot() override { return nullptr; }
    std::uint64_t last_commit_index() override { return last_index_.load(); }
    void create_snapshot(nuraft::snapshot&, nuraft::async_result<bool>::handler_type& when_done) override;

    std::string LastPayload();

   private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> last_index_{0};
    std::string last_payload_;
};

// The stored form of a state read back: exactly 12 bytes is the legacy form, the current form as
// the Raft types write it; anything else throws.
nuraft::ptr<nuraft::srv_state> MurreProbeDecodeState(const nuraft::buffer& stored);

struct MurreProbePeer {
    std::int32_t raft_id;
    std::string endpoint;
};

// A refused configuration or state keeps the stored one and prints one line to standard error;
// nothing is thrown to the Raft server.
class MurreProbeStateManager final : public nuraft::state_mgr {
   public:
    MurreProbeStateManager(std::int32_t server_id, const std::vector<MurreProbePeer>& peers);

    nuraft::ptr<nuraft::cluster_config> load_config() override { return config_; }
    void save_config(const nuraft::cluster_config& config) override;
    void save_state(const nuraft::srv_state& state) override;
    nuraft::ptr<nuraft::srv_state> read_state() override { return state_; }
    nuraft::ptr<nuraft::log_store> load_log_store() override { return log_; }
    std::int32_t server_id() override { return server_id_; }
    void system_exit(int) override {}

   private:
    std::int32_t server_id_;
    nuraft::ptr<MurreMemoryLogStore> log_;
    nuraft::ptr<nuraft::cluster_config> config_;
    nuraft::ptr<nuraft::srv_state> state_;
};

}  // namespace duckdb
