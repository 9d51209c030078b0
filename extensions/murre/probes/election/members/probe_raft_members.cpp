/*
 * Holds a Raft member's state in memory, with nothing written to disk. Committed entries overwrite
 * one remembered payload, which the probe reads from another thread under the same mutex.
 * Configuration and server state are serialized and decoded again before they are kept, so the
 * manager owns a separate copy and shows that the stored form can be read back.
 */
#include "extensions/murre/probes/election/members/probe_raft_members.hpp"

#include <cstdio>
#include <stdexcept>

namespace duckdb {

// The bytes are copied because the buffer belongs to the caller. The index is atomic as well,
// since last_commit_index reads it without the lock.
nuraft::ptr<nuraft::buffer> MurreProbeStateMachine::commit(std::uint64_t log_idx, nuraft::buffer& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_index_.store(log_idx);
    last_payload_.assign(reinterpret_cast<const char*>(data.data_begin()), data.size());
    return nullptr;
}

// Answers at once that no snapshot was made, in line with last_snapshot returning null.
void MurreProbeStateMachine::create_snapshot(nuraft::snapshot&, nuraft::async_result<bool>::handler_type& when_done) {
    bool result = false;
    nuraft::ptr<std::exception> error;
    when_done(result, error);
}

std::string MurreProbeStateMachine::LastPayload() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_payload_;
}

// state_ stays null, so read_state reports a fresh member until the first save_state. The peers
// share priority 1; in NuRaft a priority of 0 would bar a member from leadership.
MurreProbeStateManager::MurreProbeStateManager(std::int32_t server_id, const std::vector<MurreProbePeer>& peers)
    : server_id_(server_id),
      log_(nuraft::cs_new<MurreMemoryLogStore>()),
      config_(nuraft::cs_new<nuraft::cluster_config>(0, 0)) {
    for (const auto& peer : peers) {
        config_->get_servers().push_back(
            nuraft::cs_new<nuraft::srv_config>(peer.raft_id, 0, peer.endpoint, "", false, 1));
    }
}

void MurreProbeStateManager::save_config(const nuraft::cluster_config& config) {
    try {
        auto decoded = nuraft::cluster_config::deserialize(*config.serialize());
        if (!decoded) throw std::runtime_error("NuRaft cluster config deserialize returned null");
        // Reached only after a successful decode, so a failure leaves the previous configuration
        // in place.
        config_ = decoded;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre probe state manager rejected persisted config: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Murre probe state manager rejected persisted config: unknown exception\n");
    }
}

// The Raft types' decoder reads the current form and exactly the 12-byte legacy one; any other
// length (a short, damaged record) is refused rather than read as a legacy state.
nuraft::ptr<nuraft::srv_state> MurreProbeDecodeState(const nuraft::buffer& stored) {
    auto decoded = nuraft::srv_state::deserialize(stored);
    if (!decoded) throw std::runtime_error("NuRaft server state deserialize returned null");
    return decoded;
}

void MurreProbeStateManager::save_state(const nuraft::srv_state& state) {
    try {
        state_ = MurreProbeDecodeState(*state.serialize());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre probe state manager rejected persisted state: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Murre probe state manager rejected persisted state: unknown exception\n");
    }
}

}  // namespace duckdb
