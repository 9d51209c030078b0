#pragma once
// The in-flight byte budget of one peer and TLS identity, shared by every client of every group
// that talks to that peer: each request body waiting in or travelling through a client holds a
// reservation, and data and bulk traffic can never take the last 8 MiB from control traffic.
// The HTTP client names it RequestByteBudgetState.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "extensions/murre/transport/raft_traffic_class.hpp"

namespace duckdb {

constexpr uint64_t kMurreRaftPeerByteBudget = 67108864;        // 64 MiB in all
constexpr uint64_t kMurreRaftControlByteReserve = 8388608;     // kept for control traffic
constexpr uint64_t kMurreRaftNonControlByteBudget = 58720256;  // 56 MiB for data and bulk

struct MurreRaftRequestByteBudgetState {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> non_control{0};
    std::atomic<uint64_t> control{0};
    std::atomic<uint64_t> data{0};
    std::atomic<uint64_t> bulk{0};
    std::atomic<uint64_t> total_max{0};
    std::atomic<uint64_t> control_max{0};
    std::atomic<uint64_t> data_max{0};
    std::atomic<uint64_t> bulk_max{0};

    // True when the bytes were taken for the class; false (nothing taken) when refused.
    bool TryReserve(uint64_t bytes, MurreRaftTrafficClass traffic_class);
    // Gives back an earlier successful reservation; an amount that holds too little is left
    // as it is and counted as an accounting underflow.
    void Release(uint64_t bytes, MurreRaftTrafficClass traffic_class);
};

// The one budget of a peer node and TLS identity while any client holds it; the registry keeps
// only weak references, so a budget goes with its last client.
std::shared_ptr<MurreRaftRequestByteBudgetState> MurreSharedRaftByteBudgetForPeer(const std::string& node_id,
                                                                                  const std::string& cert_file,
                                                                                  const std::string& key_file,
                                                                                  const std::string& client_ca_file);
// Entries of the registry; expired ones count until the next lookup sweeps them.
size_t MurreSharedRaftByteBudgetRegistrySize();

}  // namespace duckdb
