#pragma once
// Proposal batches on their way through the Raft core: one log entry per batch, a pending
// handle that yields one result per proposal, and the already-failed handle for a batch that
// never reached the log.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/runtime/adapter/state_machine.hpp"
#include "extensions/murre/runtime/adapter/state_manager.hpp"
#include "extensions/murre/runtime/consensus_adapter.hpp"

namespace duckdb {

// One failed result per request id: code admission_rejected, a nuraft_append_failed rejection
// carrying `reason`; with `outcome_unknown` it also says the entry may still commit.
std::vector<MurreMultiRaftConsensusResult> MurreBuildFailedProposalResults(const std::vector<std::string>& request_ids,
                                                                           const std::string& failure,
                                                                           bool outcome_unknown = false);

class MurreImmediateFailedConsensus final : public MurreMultiRaftPendingConsensus {
   public:
    MurreImmediateFailedConsensus(std::vector<std::string> request_ids, std::string failure)
        : request_ids_(std::move(request_ids)), failure_(std::move(failure)) {}
    bool IsReady() override { return true; }
    bool Wait() override { return true; }
    void OnReady(std::function<void()> callback) override {
        if (callback) callback();
    }
    std::vector<MurreMultiRaftConsensusResult> Results() override {
        return MurreBuildFailedProposalResults(request_ids_, failure_);
    }

   private:
    std::vector<std::string> request_ids_;
    std::string failure_;
};

struct MurreNuRaftAppendTracker {
    explicit MurreNuRaftAppendTracker(nuraft::ptr<MurreNuRaftAppendResult> r);
    ~MurreNuRaftAppendTracker();
    nuraft::ptr<MurreNuRaftAppendResult> result;
    std::shared_ptr<std::atomic<bool>> ready;
    std::atomic<bool> armed{false};
    std::atomic<bool> retired{false};
    // Hands the result to the retirement queue once.
    void Retire();
};

void MurreArmNuRaftAppendReadyFlag(const nuraft::ptr<MurreNuRaftAppendResult>& result,
                                   const std::shared_ptr<std::atomic<bool>>& ready, std::function<void()> callback);
bool MurreWaitNuRaftAppendResult(MurreNuRaftAppendTracker& tracker);

class PendingNuRaftConsensus final : public MurreMultiRaftPendingConsensus {
   public:
    PendingNuRaftConsensus(std::shared_ptr<MurreNuRaftAppendTracker> tracker,
                           std::shared_ptr<MurreMultiRaftStateMachine> state_machine,
                           std::shared_ptr<MurreMultiRaftStateManager> state_manager, std::string group_id,
                           std::vector<std::string> request_ids, std::uint64_t window_token);
    ~PendingNuRaftConsensus() override;
    bool IsReady() override;
    bool Wait() override;
    void OnReady(std::function<void()> callback) override;
    std::vector<MurreMultiRaftConsensusResult> Results() override;

   private:
    void ReleaseWindow();

    std::shared_ptr<MurreNuRaftAppendTracker> tracker_;
    std::shared_ptr<MurreMultiRaftStateMachine> state_machine_;
    std::shared_ptr<MurreMultiRaftStateManager> state_manager_;
    std::string group_id_;
    std::vector<std::string> request_ids_;
    std::uint64_t window_token_;
    bool results_ready_ = false;
    bool window_released_ = false;
    std::vector<MurreMultiRaftConsensusResult> results_;
};

struct MurreProposeContext {
    nuraft::ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateMachine> state_machine;
    std::shared_ptr<MurreMultiRaftStateManager> state_manager;
    std::string group_id;
};
// Never empty; throws only for a stopped adapter, a failed state manager, the encoder's refusals
// and memory exhaustion.
std::shared_ptr<MurreMultiRaftPendingConsensus> MurreBeginNuRaftPropose(
    const MurreProposeContext& context, const std::vector<MurreMultiRaftProposalInput>& proposals);

}  // namespace duckdb
