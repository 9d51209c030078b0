#pragma once
// In-process checks of the Raft transport's contracts, behind SQL probes.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace duckdb {

// One vote to the listener a served database registered for (group, raft id) at `listen_uri`;
// false on any failure of the exchange.
bool ProbeRegisteredMurreRaftListener(const std::string& listen_uri, const std::string& group_id, uint64_t raft_id,
                                      const std::string& cert_file, const std::string& key_file,
                                      const std::string& client_ca_file, const std::string& expected_node_id);

// The asynchronous client's contracts; the names of those that held, or an IOException naming
// the first that did not.
std::string ProbeMurreRaftAsyncCompletionContracts(const std::string& cert_file, const std::string& key_file,
                                                   const std::string& client_ca_file);

// Holds a completion lane: the task says it started, then keeps its worker for the hold time.
struct MurreRaftCompletionHoldState {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
};
std::function<void()> MurreRaftCompletionStopHoldTask(std::shared_ptr<MurreRaftCompletionHoldState> state,
                                                      uint64_t hold_ms);

void InstallMurreRaftTransportBodies();

}  // namespace duckdb
