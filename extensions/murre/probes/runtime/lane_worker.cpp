#include "extensions/murre/probes/runtime/lane_worker.hpp"

#include <algorithm>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"

namespace duckdb {
namespace {

std::uint64_t LaneSequenceNumber(const MurreProbeLaneStart& start, std::uint64_t i) {
    return i + start.thread_index * 1000003ULL;
}

std::mutex& LeaseMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex held_hook_mutex;
std::function<void()> held_hook;

}  // namespace

std::string MurreProbeLaneStatement(const MurreProbeLaneStart& start, std::uint64_t i) {
    const auto n = LaneSequenceNumber(start, i);
    const auto key = "k" + std::to_string(start.key_count == 0 ? n : n % start.key_count);
    const auto prefix = start.node_id + "-" + std::to_string(start.thread_index) + "-" + std::to_string(i) + "-";
    std::string sql = "INSERT INTO bench(id, shard_key, value) VALUES ";
    for (std::uint64_t j = 0; j < start.rows_per_statement; ++j) {
        if (j) sql += ", ";
        sql += "('" + prefix + std::to_string(j) + "', '" + key + "', 'v')";
    }
    return sql;
}

std::string MurreProbeLaneRequestId(const MurreProbeLaneStart& start, std::uint64_t i) {
    return "lane-tps/" + start.node_id + "/" + std::to_string(start.thread_index) + "/" + std::to_string(i);
}

void MurreProbeLaneTpsWorker(const MurreProbeLaneStart& start) {
    for (std::uint64_t i = 0; !start.stop->load(std::memory_order_acquire); ++i) {
        MurreProbeStatementOutcome outcome;
        try {
            outcome = start.execute(MurreProbeLaneStatement(start, i), MurreProbeLaneRequestId(start, i));
        } catch (...) {
            continue;  // a failed statement, not counted
        }
        if (outcome.enabled && outcome.handled && outcome.ok) {
            start.committed_rows->fetch_add(start.rows_per_statement, std::memory_order_relaxed);
        }
    }
}

MurreMultiRaftProposalResult MurreProbeForwardProposal(const MurreProbeForwarderCapture& capture,
                                                       const MurreMultiRaftPeer& leader,
                                                       const MurreMultiRaftProposalInput& proposal,
                                                       std::uint64_t timeout_ms) {
    const auto wait = std::min<std::uint64_t>(timeout_ms, 5000);
    if (capture.forward) {
        return capture.forward(leader, capture.node_id, capture.cert_file, capture.key_file, capture.client_ca_file,
                               proposal, wait);
    }
    return MurreForwardMultiRaftProposalToPeer(leader, capture.node_id, capture.cert_file, capture.key_file,
                                               capture.client_ca_file, proposal, wait);
}

MurreProbeDmlLease::MurreProbeDmlLease(const std::string& probe) : lock_(LeaseMutex(), std::try_to_lock) {
    if (!lock_.owns_lock()) {
        throw InvalidInputException("%s refused: another multi-Raft probe holds the process-wide DML switches", probe);
    }
    bool active = false;
    if (MurreMultiRaftDmlLiveConfigCopy(active).Complete()) {
        throw InvalidInputException("%s refused: a live multi-Raft DML configuration is installed", probe);
    }
    std::function<void()> hook;
    {
        std::lock_guard lock(held_hook_mutex);
        hook = held_hook;
    }
    if (hook) hook();
}

void MurreSetProbeDmlLeaseHeldHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(held_hook_mutex);
    held_hook = std::move(hook);
}

MurreProbeDmlLease::~MurreProbeDmlLease() = default;

}  // namespace duckdb
