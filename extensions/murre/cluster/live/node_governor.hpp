#pragma once
// The node's overload protection: a governor that turns pressure samples into one of four levels
// with hysteresis and answers admission from the level and each tenant's and group's share of the
// in-flight work, a tuner that moves the batching knobs one step at a time with the level, the
// admission controller the group runtimes ask, and the ceiling on active groups.
#include <cstdint>
#include <map>
#include <string>

#include "extensions/murre/runtime/registry.hpp"

namespace duckdb {

enum class MurreGovernorLevel : uint8_t { NORMAL = 0, ELEVATED = 1, SATURATED = 2, OVERLOAD = 3 };
using MurreAdmitOutcome = MurreAdmissionDecision;
// "NORMAL" ... "OVERLOAD", "ACCEPT" ... "HARD_REJECT"; "?" for any other value.
const char* MurreGovernorLevelName(MurreGovernorLevel level);
const char* MurreAdmitOutcomeName(MurreAdmitOutcome outcome);

struct MurreGovernorConfig {
    uint32_t elevated_enter_pct = 60;
    uint32_t elevated_exit_pct = 50;
    uint32_t saturated_enter_pct = 80;
    uint32_t saturated_exit_pct = 70;
    uint32_t overload_enter_pct = 95;
    uint32_t overload_exit_pct = 88;
    uint32_t fair_share_pct = 50;
    uint32_t hysteresis_samples = 2;
};

struct MurreAdmitDecision {
    MurreAdmitOutcome outcome = MurreAdmitOutcome::ACCEPT;
    MurreGovernorLevel level = MurreGovernorLevel::NORMAL;
    const char* reason = "headroom";
};

// 0..100: the largest used share of the pairs that have a capacity.
uint32_t MurrePressureUtilization(const MurreNodePressureSample& sample);

// Not synchronised; the admission controller calls it under its lock.
class MurreNodeGovernor {
   public:
    explicit MurreNodeGovernor(MurreGovernorConfig config = {}) : config_(config) {}
    void Observe(const MurreNodePressureSample& sample, uint64_t tick);
    MurreAdmitDecision Admit(const MurreAdmitRequest& request) const;
    uint64_t InflightForTenant(const std::string& tenant_id) const;
    uint64_t InflightForGroup(const std::string& raft_group_id) const;
    void NoteAdmitted(const MurreAdmitRequest& request);
    void NoteCompleted(const MurreAdmitRequest& request);
    MurreGovernorLevel Level() const { return level_; }
    uint32_t UtilizationPct() const { return utilization_pct_; }
    uint64_t InflightTotal() const { return inflight_total_; }

   private:
    MurreGovernorConfig config_;
    MurreGovernorLevel level_ = MurreGovernorLevel::NORMAL;
    MurreGovernorLevel candidate_level_ = MurreGovernorLevel::NORMAL;
    uint32_t candidate_streak_ = 0;
    uint32_t utilization_pct_ = 0;
    uint64_t inflight_total_ = 0;
    std::map<std::string, uint64_t> inflight_by_tenant_;
    std::map<std::string, uint64_t> inflight_by_group_;
};

struct MurreTunerConfig {
    MurreTuningKnobs initial{64, 5000, 4, 500};
    MurreTuningKnobs minimum{16, 500, 1, 100};
    MurreTuningKnobs maximum{1024, 10000, 16, 5000};
    uint32_t cooldown_ticks = 3;
    uint32_t max_oscillations = 3;
};

class MurreBoringTuner {
   public:
    explicit MurreBoringTuner(MurreTunerConfig config = {}) : config_(config), current_(config.initial) {}
    MurreTuningKnobs Recommend(const MurreNodePressureSample& sample, MurreGovernorLevel level, uint64_t tick);
    const MurreTuningKnobs& Current() const { return current_; }
    bool Frozen() const { return frozen_; }
    uint32_t Oscillations() const { return oscillations_; }

   private:
    enum Knob { kBatch = 0, kCoalescing = 1, kPipeline = 2, kGroupCommit = 3 };
    void Move(Knob knob, bool raise, uint64_t tick);

    MurreTunerConfig config_;
    MurreTuningKnobs current_;
    bool frozen_ = false;
    uint32_t oscillations_ = 0;
    uint8_t last_direction_[4] = {0, 0, 0, 0};
    uint64_t last_change_tick_[4] = {0, 0, 0, 0};
};

struct MurreAdmissionStatus {
    MurreGovernorLevel level = MurreGovernorLevel::NORMAL;
    uint32_t utilization_pct = 0;
    uint64_t inflight_total = 0;
    bool enforce = false;
    MurreTuningKnobs knobs;
};

// The governed controller the node's group runtimes share. Everything is guarded by Mutex();
// NoteCompleted expects its caller to hold it, as the runtime does.
class MurreGovernedAdmissionController final : public MurreNodeAdmissionController {
   public:
    explicit MurreGovernedAdmissionController(MurreGovernorConfig governor = {}, MurreTunerConfig tuner = {})
        : governor_(governor), tuner_(tuner) {}
    void SetEnforce(bool enforce);
    void Refresh(const MurreNodePressureSample& sample, uint64_t tick);
    MurreAdmissionDecision AdmitOrReject(const MurreAdmitRequest& request) override;
    void NoteCompleted(const MurreAdmitRequest& request) override;
    MurreAdmissionControllerStatus Status() override;
    MurreAdmissionStatus AdmissionStatus();
    MurreTuningKnobs RecommendedKnobs();

   private:
    MurreNodeGovernor governor_;
    MurreBoringTuner tuner_;
    bool enforce_ = false;
};

struct MurreActiveGroupCeilingCheck {
    bool ok = false;
    uint64_t active_groups = 0;
    uint64_t requested_groups = 0;
    uint64_t max_active_groups = 0;
    std::string message;
};

uint64_t MurreDefaultActiveGroupCeiling();
MurreActiveGroupCeilingCheck MurreCheckActiveGroupCeiling(uint64_t active_groups, uint64_t requested_groups,
                                                          uint64_t max_active_groups);

}  // namespace duckdb
