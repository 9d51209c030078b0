/*
 * Decides from the capture's mode, the request's phase and its target group whether a transaction
 * request goes on, waits or fails. The request hook and the after hook both hand a match to one
 * hold function, which writes the marker, then polls the marker directory until it is released or
 * the time limit passes. The shared `held` flag lets the first match hold and sends later ones
 * straight on. A result with `ok` false and an error text is how a hook reports failure.
 */
#include "extensions/murre/probes/runtime/txn_hooks.hpp"

#include <fstream>

namespace duckdb {
namespace {

constexpr std::uint8_t kHookPrepare = 1;
constexpr std::uint8_t kHookCommit = 2;
constexpr std::uint8_t kHookStage = 5;
constexpr std::uint8_t kHookPublish = 6;

MurreMultiRaftTxnApplyResult HookGoesOn() {
    MurreMultiRaftTxnApplyResult result;
    result.ok = true;
    return result;
}

MurreMultiRaftTxnApplyResult HookFails(const std::string& message) {
    MurreMultiRaftTxnApplyResult result;
    result.ok = false;
    result.error = message;
    return result;
}

bool MarkerOpens(const std::string& path) {
    std::ifstream in(path);
    return in.is_open();
}

}  // namespace

MurreMultiRaftTxnApplyResult MurreProbeHoldTxnPhase(const MurreProbeTxnHookCapture& capture,
                                                    const std::string& label) {
    // The exchange is atomic, so of several concurrent callers exactly one sees false and holds;
    // the others go on even while it waits. Claiming before the write means a failed write also
    // uses up the hold.
    if (capture.held->exchange(true)) return HookGoesOn();
    const std::string dir = capture.marker_dir;
    {
        // The inner scope closes the stream before polling starts, so a harness can read the whole
        // line while the hook waits.
        std::ofstream out(dir + "/txn_phase", std::ios::binary | std::ios::trunc);
        if (!out.is_open()) return HookFails("could not write transaction phase marker");
        out << label << '\n';
    }
    auto& clock = *capture.clock;
    const auto start = clock.now();
    const std::string hold = dir + "/hold_txn_phase";
    const std::string release = dir + "/release_txn_phase";
    for (;;) {
        // Either removing the hold file or creating the release file ends the wait. Looking before
        // the first sleep lets a run without a hold file pass with no delay.
        if (!MarkerOpens(hold) || MarkerOpens(release)) return HookGoesOn();
        if (clock.now() - start >= std::chrono::seconds(30)) break;
        clock.sleep(std::chrono::milliseconds(25));
    }
    // One last look after the limit, so a release that arrived since the previous check still
    // counts.
    if (!MarkerOpens(hold) || MarkerOpens(release)) return HookGoesOn();
    return HookFails("transaction phase hold timed out");
}

MurreMultiRaftTxnApplyResult MurreProbeTxnPhaseHook(const MurreProbeTxnHookCapture& capture,
                                                    const MurreMultiRaftTxnEntry& request) {
    const auto& target = request.participant_group_id;
    const bool same = target == request.coordinator_group_id;
    const auto& m = capture.mode;
    const auto phase = request.operation;
    if (m == "abort_prepare" && phase == kHookPrepare && !same) {
        // The hold's result is dropped on purpose: released, timed out or already used up, the
        // prepare fails either way.
        MurreProbeHoldTxnPhase(capture, "abort_prepare:" + target);
        return HookFails("injected abort at participant prepare");
    }
    if (m == "commit" && phase == kHookCommit && same) return MurreProbeHoldTxnPhase(capture, "commit:" + target);
    // The mode doubles as the label's prefix, so apply and publish stay distinguishable although
    // they match the same phase.
    const bool participant_hold = !same && ((m == "participant_prepare" && phase == kHookPrepare) ||
                                            (m == "participant_commit" && phase == kHookCommit) ||
                                            (m == "participant_stage" && phase == kHookStage) ||
                                            ((m == "participant_apply" || m == "participant_publish") &&
                                             phase == kHookPublish));
    if (participant_hold) return MurreProbeHoldTxnPhase(capture, m + ":" + target);
    return HookGoesOn();
}

MurreMultiRaftTxnApplyResult MurreProbeTxnAfterPhaseHook(const MurreProbeTxnHookCapture& capture,
                                                         const MurreMultiRaftTxnEntry& request,
                                                         const MurreMultiRaftProposalResult&) {
    const auto& target = request.participant_group_id;
    const bool same = target == request.coordinator_group_id;
    // The after hook holds only for requests to the coordinator's own group; a participant's
    // request passes in every mode.
    if (!same) return HookGoesOn();
    if (capture.mode == "after_commit" && request.operation == kHookCommit) {
        return MurreProbeHoldTxnPhase(capture, "after_commit:" + target);
    }
    if (capture.mode == "after_apply" && request.operation == kHookPublish) {
        return MurreProbeHoldTxnPhase(capture, "after_apply:" + target);
    }
    return HookGoesOn();
}

}  // namespace duckdb
