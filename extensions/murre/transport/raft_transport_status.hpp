#pragma once
// What an operator sees of the Raft transport: the status rows, the one-line diagnostic summary,
// and the process-wide state behind them besides the counter block.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace duckdb {

constexpr size_t kMurreRaftHeartbeatPeerTallyMax = 1024;
constexpr uint64_t kMurreRaftHeartbeatBatchWindowMicros = 20000;

// The last inbound refusal, as the status rows show it.
void MurreRecordRaftTransportRejection(const std::string& text);
std::string MurreRaftTransportLastRejection();

// Once per heartbeat batch whose inner requests were all answered.
void MurreRecordRaftHeartbeatBatchReceived(uint64_t groups);
// One batch sent to `peer`; a peer beyond the first 1,024 is only counted as an overflow.
void MurreTallyRaftHeartbeatBatchForPeer(const std::string& peer);

struct MurreRaftProposalForwardCounters {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> failures{0};
};
MurreRaftProposalForwardCounters& MurreRaftProposalForwardCounterBlock();

// 81 (name, value) rows in their fixed order.
std::vector<std::pair<std::string, std::string>> MurreRaftTransportStatusRows();
std::string MurreRaftTransportDiagnosticSummary();

}  // namespace duckdb
