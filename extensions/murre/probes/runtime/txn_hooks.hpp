#pragma once
// The SQL transaction probe's hooks around each cross-group transaction request: a chosen phase
// is held while a harness keeps "hold_txn_phase" in the marker directory (until it creates
// "release_txn_phase", at most 30 s), or a participant's prepare is failed on purpose.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "extensions/murre/apply/cross_group_txn.hpp"
#include "extensions/murre/runtime/proposal.hpp"

namespace duckdb {

struct MurreProbeHoldClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds ms) {
        std::this_thread::sleep_for(ms);
    };
};

// One copy per hook; both hooks of a run share `held`, so at most one hold happens per run.
struct MurreProbeTxnHookCapture {
    std::string marker_dir;
    std::string mode;
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<MurreProbeHoldClock> clock = std::make_shared<MurreProbeHoldClock>();
};

MurreMultiRaftTxnApplyResult MurreProbeHoldTxnPhase(const MurreProbeTxnHookCapture& capture,
                                                    const std::string& label);
MurreMultiRaftTxnApplyResult MurreProbeTxnPhaseHook(const MurreProbeTxnHookCapture& capture,
                                                    const MurreMultiRaftTxnEntry& request);
MurreMultiRaftTxnApplyResult MurreProbeTxnAfterPhaseHook(const MurreProbeTxnHookCapture& capture,
                                                         const MurreMultiRaftTxnEntry& request,
                                                         const MurreMultiRaftProposalResult& submission);

}  // namespace duckdb
