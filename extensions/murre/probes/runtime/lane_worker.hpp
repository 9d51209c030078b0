#pragma once
// A writer thread of the lane throughput probe, the forwarder both SQL probes install, and the
// process-wide lease that keeps two such probes from overwriting each other's DML switches.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

// What the live DML path said of one statement: taken, handled and applied.
struct MurreProbeStatementOutcome {
    bool enabled = false;
    bool handled = false;
    bool ok = false;
};
using MurreProbeStatementExecutor =
    std::function<MurreProbeStatementOutcome(const std::string& sql, const std::string& request_id)>;

struct MurreProbeLaneStart {
    std::uint64_t thread_index = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::uint64_t key_count = 0;
    std::uint64_t rows_per_statement = 1;
    std::string node_id;
    std::shared_ptr<std::atomic<std::uint64_t>> committed_rows;
    MurreProbeStatementExecutor execute;
};

// The i-th statement of thread t and its request id.
std::string MurreProbeLaneStatement(const MurreProbeLaneStart& start, std::uint64_t i);
std::string MurreProbeLaneRequestId(const MurreProbeLaneStart& start, std::uint64_t i);
// Runs until the stop flag is set. A statement that throws counts as failed; the thread goes on.
void MurreProbeLaneTpsWorker(const MurreProbeLaneStart& start);

struct MurreProbeForwarderCapture {
    std::string node_id;
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    // The forwarding routine; the transport's by default.
    std::function<MurreMultiRaftProposalResult(const MurreMultiRaftPeer&, const std::string&, const std::string&,
                                               const std::string&, const std::string&,
                                               const MurreMultiRaftProposalInput&, std::uint64_t)>
        forward;
};
// Forwards with the smaller of the time-out and 5000 ms; the routine's result unchanged.
MurreMultiRaftProposalResult MurreProbeForwardProposal(const MurreProbeForwarderCapture& capture,
                                                       const MurreMultiRaftPeer& leader,
                                                       const MurreMultiRaftProposalInput& proposal,
                                                       std::uint64_t timeout_ms);

// Held for a whole run of a probe that installs live DML switches. Acquiring refuses at once
// while another probe holds it ("<probe> refused: another multi-Raft probe holds the process-wide
// DML switches") and over a live configuration the probe did not install ("<probe> refused: a
// live multi-Raft DML configuration is installed").
// Runs in every probe run once it holds the lease, before it goes on: a test holds a run there.
// Empty (the default) runs nothing.
void MurreSetProbeDmlLeaseHeldHookForTesting(std::function<void()> hook);

class MurreProbeDmlLease {
   public:
    explicit MurreProbeDmlLease(const std::string& probe);
    ~MurreProbeDmlLease();
    MurreProbeDmlLease(const MurreProbeDmlLease&) = delete;
    MurreProbeDmlLease& operator=(const MurreProbeDmlLease&) = delete;

   private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace duckdb
