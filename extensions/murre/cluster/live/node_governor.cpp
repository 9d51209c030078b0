/*
 * Turns samples of node load into a pressure level, uses that level to admit or turn away work,
 * and adjusts batching and pipeline knobs. Refresh feeds a sample to the governor, whose resulting
 * level then drives the tuner. AdmitOrReject judges a request by the level and by its tenant's and
 * group's share of the cost in flight, and books that cost if the request goes ahead. Each booked
 * request must later be given back through NoteCompleted with the same tenant, group and cost, or
 * the shares drift. A separate check limits the number of active groups.
 */
#include "extensions/murre/cluster/live/node_governor.hpp"

#include <algorithm>

namespace duckdb {

namespace {

// Maps a knob number to its field, so that Move can use one number for the current, minimum and
// maximum sets. The cases must stay in step with the Knob values that Move passes.
uint64_t& KnobRef(MurreTuningKnobs& knobs, int knob) {
    switch (knob) {
        case 0:
            return knobs.batch_size;
        case 1:
            return knobs.coalescing_window_us;
        case 2:
            return knobs.pipeline_depth;
        default:
            return knobs.group_commit_window_us;
    }
}

constexpr uint8_t kRaised = 1;
constexpr uint8_t kLowered = 255;

// Takes `cost` off an entry, dropping it when nothing is left.
void Take(std::map<std::string, uint64_t>& amounts, const std::string& key, uint64_t cost) {
    auto found = amounts.find(key);
    if (found == amounts.end()) return;
    // The comparison keeps the unsigned subtraction from wrapping: taking 5 off 3 drops the entry.
    // Dropping used-up entries also keeps idle tenants and groups from piling up in the maps.
    if (cost >= found->second) {
        amounts.erase(found);
    } else {
        found->second -= cost;
    }
}

}  // namespace

const char* MurreGovernorLevelName(MurreGovernorLevel level) {
    static const char* names[] = {"NORMAL", "ELEVATED", "SATURATED", "OVERLOAD"};
    const auto v = static_cast<uint8_t>(level);
    return v <= 3 ? names[v] : "?";
}

const char* MurreAdmitOutcomeName(MurreAdmitOutcome outcome) {
    static const char* names[] = {"ACCEPT", "QUEUE", "RETRYABLE_REJECT", "HARD_REJECT"};
    const auto v = static_cast<uint8_t>(outcome);
    return v <= 3 ? names[v] : "?";
}

// The fullest resource decides, not an average: 30 of 100 and 45 of 50 give 90. A capacity of zero
// means that resource is left out, and if all are zero the result is 0. Percentages round down and
// stop at 100.
uint32_t MurrePressureUtilization(const MurreNodePressureSample& s) {
    const std::pair<uint64_t, uint64_t> pairs[] = {{s.primary_used, s.primary_capacity},
                                                   {s.pending_proposals, s.pending_proposal_capacity},
                                                   {s.secondary_used, s.secondary_capacity},
                                                   {s.undurable_log_entries, s.undurable_log_entry_capacity},
                                                   {s.tertiary_used, s.tertiary_capacity}};
    uint64_t highest = 0;
    for (auto& pair : pairs) {
        if (pair.second == 0) continue;
        // used x 100 overflows only far beyond any capacity; such a pair is simply full.
        const uint64_t pct =
            pair.first > UINT64_MAX / 100 ? 100 : std::min<uint64_t>(100, pair.first * 100 / pair.second);
        highest = std::max(highest, pct);
    }
    return static_cast<uint32_t>(highest);
}

// Pressure can jump straight up to OVERLOAD but falls one level at a time, and either move needs
// enough consecutive samples that agree on the target. With three hysteresis samples, a NORMAL
// node changes level on the third overloaded sample.
void MurreNodeGovernor::Observe(const MurreNodePressureSample& sample, uint64_t) {
    const uint32_t u = MurrePressureUtilization(sample);
    utilization_pct_ = u;
    MurreGovernorLevel target = level_;
    if (u >= config_.overload_enter_pct) {
        target = MurreGovernorLevel::OVERLOAD;
    } else if ((level_ == MurreGovernorLevel::NORMAL || level_ == MurreGovernorLevel::ELEVATED) &&
               u >= config_.saturated_enter_pct) {
        target = MurreGovernorLevel::SATURATED;
    } else if (level_ == MurreGovernorLevel::NORMAL && u >= config_.elevated_enter_pct) {
        target = MurreGovernorLevel::ELEVATED;
    }
    // Exit limits are consulted only when the sample does not call for a higher level. With an
    // elevated entry of 70 and exit of 60, a reading of 65 keeps an ELEVATED node where it is and
    // does not raise a NORMAL one.
    if (target == level_) {
        switch (level_) {
            case MurreGovernorLevel::ELEVATED:
                if (u < config_.elevated_exit_pct) target = MurreGovernorLevel::NORMAL;
                break;
            case MurreGovernorLevel::SATURATED:
                if (u < config_.saturated_exit_pct) target = MurreGovernorLevel::ELEVATED;
                break;
            case MurreGovernorLevel::OVERLOAD:
                if (u < config_.overload_exit_pct) target = MurreGovernorLevel::SATURATED;
                break;
            default:
                break;
        }
    }
    // A sample that fits the current level wipes the streak, so scattered spikes do not add up to
    // a change.
    if (target == level_) {
        candidate_level_ = level_;
        candidate_streak_ = 0;
        return;
    }
    // A new target starts over at 1: two samples towards ELEVATED followed by one towards OVERLOAD
    // leave a streak of 1 for OVERLOAD.
    if (target == candidate_level_) {
        candidate_streak_ += 1;
    } else {
        candidate_level_ = target;
        candidate_streak_ = 1;
    }
    // A setting of 0 behaves like 1, which changes the level on the first sample.
    if (candidate_streak_ >= std::max<uint32_t>(config_.hysteresis_samples, 1)) {
        level_ = target;
        candidate_streak_ = 0;
    }
}

uint64_t MurreNodeGovernor::InflightForTenant(const std::string& tenant_id) const {
    auto found = inflight_by_tenant_.find(tenant_id);
    return found == inflight_by_tenant_.end() ? 0 : found->second;
}

uint64_t MurreNodeGovernor::InflightForGroup(const std::string& raft_group_id) const {
    auto found = inflight_by_group_.find(raft_group_id);
    return found == inflight_by_group_.end() ? 0 : found->second;
}

// Only decides and books nothing. It looks at what is already in flight; the cost of the request
// itself does not enter.
MurreAdmitDecision MurreNodeGovernor::Admit(const MurreAdmitRequest& request) const {
    const uint64_t t = InflightForTenant(request.tenant_id);
    const uint64_t g = InflightForGroup(request.raft_group_id);
    const uint64_t n = inflight_total_;
    // Compared as 128-bit products: amounts are counts of proposals, but nothing bounds them here.
    auto over = [&](uint64_t share) {
        // A tenant or group that holds everything in flight is not over its share, since nobody
        // else is being crowded out. Otherwise the limit itself is still allowed: with
        // fair_share_pct 40 and 10 in flight, 4 is within the share and 5 is over.
        return share<n&& static_cast<unsigned __int128>(share) * 100> static_cast<unsigned __int128>(n) *
               config_.fair_share_pct;
    };
    const bool tenant_over = over(t);
    const bool group_over = over(g);
    const bool is_over = tenant_over || group_over;
    const char* over_reason = tenant_over ? "tenant-over-share" : "group-over-share";
    using O = MurreAdmitOutcome;
    MurreAdmitDecision d;
    d.level = level_;
    switch (level_) {
        case MurreGovernorLevel::NORMAL:
            d.outcome = O::ACCEPT;
            d.reason = "headroom";
            break;
        case MurreGovernorLevel::ELEVATED:
            d.outcome = is_over ? O::QUEUE : O::ACCEPT;
            d.reason = is_over ? over_reason : "elevated-ok";
            break;
        case MurreGovernorLevel::SATURATED:
            d.outcome = is_over ? O::RETRYABLE_REJECT : O::QUEUE;
            d.reason = is_over ? over_reason : "saturated-queue";
            break;
        // In OVERLOAD nothing gets in: callers within their share are told to retry, and those
        // over it are refused outright.
        default:
            d.outcome = is_over ? O::HARD_REJECT : O::RETRYABLE_REJECT;
            d.reason = is_over ? over_reason : "overload-shed";
            break;
    }
    return d;
}

void MurreNodeGovernor::NoteAdmitted(const MurreAdmitRequest& request) {
    // Indexing the map creates the entry, so whether it was new has to be found out first. If
    // creating the group entry then throws, only an entry made by this call is removed, and no
    // amount has been added yet.
    const bool fresh_tenant = inflight_by_tenant_.find(request.tenant_id) == inflight_by_tenant_.end();
    auto& tenant = inflight_by_tenant_[request.tenant_id];
    try {
        auto& group = inflight_by_group_[request.raft_group_id];
        group += request.cost;
    } catch (...) {
        if (fresh_tenant) inflight_by_tenant_.erase(request.tenant_id);
        throw;
    }
    tenant += request.cost;
    inflight_total_ += request.cost;
}

void MurreNodeGovernor::NoteCompleted(const MurreAdmitRequest& request) {
    // Stops at zero instead of wrapping when more is given back than is booked.
    inflight_total_ = request.cost >= inflight_total_ ? 0 : inflight_total_ - request.cost;
    Take(inflight_by_tenant_, request.tenant_id, request.cost);
    Take(inflight_by_group_, request.raft_group_id, request.cost);
}

void MurreBoringTuner::Move(Knob knob, bool raise, uint64_t tick) {
    auto& value = KnobRef(current_, knob);
    const uint64_t minimum = KnobRef(config_.minimum, knob);
    const uint64_t maximum = KnobRef(config_.maximum, knob);
    const uint8_t direction = raise ? kRaised : kLowered;
    const uint8_t opposite = raise ? kLowered : kRaised;
    // Turning back within the cooldown is counted as an oscillation and not carried out. With a
    // cooldown of 10, a knob raised at tick 100 refuses to be lowered at 105. Further moves in the
    // same direction are not held back.
    if (last_direction_[knob] == opposite && tick - last_change_tick_[knob] < config_.cooldown_ticks) {
        oscillations_ += 1;
        return;
    }
    // A step is a quarter of the value and at least 1, so a knob at 0 can still rise. From 100 a
    // raise gives 125, or 110 if that is the maximum.
    const uint64_t step = std::max<uint64_t>(value, 4) / 4;
    uint64_t next = value;
    if (raise) {
        next = (value >= maximum || maximum - value <= step) ? maximum : value + step;
    } else {
        // Compared before subtracting so that the unsigned value cannot wrap below the minimum.
        next = value < minimum + step ? minimum : std::max(value - step, minimum);
    }
    // A knob already at its limit records nothing, so the cooldown runs from the last real change.
    if (next != value) {
        value = next;
        last_direction_[knob] = direction;
        last_change_tick_[knob] = tick;
    }
}

// Under heavy pressure it batches more and pipelines less, and under NORMAL it goes the other way.
// ELEVATED holds the knobs still, which leaves a gap between the two directions.
MurreTuningKnobs MurreBoringTuner::Recommend(const MurreNodePressureSample&, MurreGovernorLevel level, uint64_t tick) {
    if (frozen_) return current_;
    switch (level) {
        case MurreGovernorLevel::SATURATED:
        case MurreGovernorLevel::OVERLOAD:
            Move(kBatch, true, tick);
            Move(kGroupCommit, true, tick);
            Move(kCoalescing, true, tick);
            Move(kPipeline, false, tick);
            break;
        case MurreGovernorLevel::NORMAL:
            Move(kBatch, false, tick);
            Move(kCoalescing, false, tick);
            Move(kPipeline, true, tick);
            break;
        default:
            break;
    }
    // Too many reversals mean the knobs are chasing the load, so the initial values come back and
    // the early return above keeps handing them out. A limit of 0 freezes on the first call.
    if (oscillations_ >= config_.max_oscillations) {
        current_ = config_.initial;
        frozen_ = true;
    }
    return current_;
}

void MurreGovernedAdmissionController::SetEnforce(bool enforce) {
    std::lock_guard<std::mutex> guard(Mutex());
    enforce_ = enforce;
}

void MurreGovernedAdmissionController::Refresh(const MurreNodePressureSample& sample, uint64_t tick) {
    std::lock_guard<std::mutex> guard(Mutex());
    // Observe has to come first so that the tuner works with the level this sample produced. The
    // tuner keeps its result, which RecommendedKnobs reads later.
    governor_.Observe(sample, tick);
    tuner_.Recommend(sample, governor_.Level(), tick);
}

MurreAdmissionDecision MurreGovernedAdmissionController::AdmitOrReject(const MurreAdmitRequest& request) {
    std::lock_guard<std::mutex> guard(Mutex());
    // With enforcement off every request is accepted but still booked, so the totals are already
    // right when enforcement is switched on. QUEUE is booked like ACCEPT, and rejected requests
    // must not be completed.
    auto outcome = enforce_ ? governor_.Admit(request).outcome : MurreAdmitOutcome::ACCEPT;
    if (outcome == MurreAdmitOutcome::ACCEPT || outcome == MurreAdmitOutcome::QUEUE) governor_.NoteAdmitted(request);
    return outcome;
}

void MurreGovernedAdmissionController::NoteCompleted(const MurreAdmitRequest& request) {
    governor_.NoteCompleted(request);
}

MurreAdmissionControllerStatus MurreGovernedAdmissionController::Status() {
    std::lock_guard<std::mutex> guard(Mutex());
    MurreAdmissionControllerStatus status;
    status.enforce = enforce_;
    status.governor_level = MurreGovernorLevelName(governor_.Level());
    status.governor_utilization_pct = governor_.UtilizationPct();
    status.governor_inflight_total = governor_.InflightTotal();
    return status;
}

MurreAdmissionStatus MurreGovernedAdmissionController::AdmissionStatus() {
    std::lock_guard<std::mutex> guard(Mutex());
    // Filled by position, so the order must match the fields of MurreAdmissionStatus.
    return {governor_.Level(), governor_.UtilizationPct(), governor_.InflightTotal(), enforce_, tuner_.Current()};
}

MurreTuningKnobs MurreGovernedAdmissionController::RecommendedKnobs() {
    std::lock_guard<std::mutex> guard(Mutex());
    return tuner_.Current();
}

uint64_t MurreDefaultActiveGroupCeiling() {
    return 64;
}

MurreActiveGroupCeilingCheck MurreCheckActiveGroupCeiling(uint64_t active_groups, uint64_t requested_groups,
                                                          uint64_t max_active_groups) {
    MurreActiveGroupCeilingCheck check;
    check.active_groups = active_groups;
    check.requested_groups = requested_groups;
    check.max_active_groups = max_active_groups;
    // Checked before adding, as a wrapped sum could look small enough to pass. With 60 active and
    // a ceiling of 64, a request for 4 fits and one for 5 does not. A ceiling of 0 refuses
    // everything, even a request for no groups.
    const bool overflow = requested_groups > UINT64_MAX - active_groups;
    check.ok = !overflow && max_active_groups != 0 && active_groups + requested_groups <= max_active_groups;
    if (!check.ok) {
        check.message = "active-group ceiling exceeded: active_groups=" + std::to_string(active_groups) +
                        " requested_groups=" + std::to_string(requested_groups) +
                        " max_active_groups=" + std::to_string(max_active_groups) + " reason=heartbeat_volume_scaling";
    }
    return check;
}

}  // namespace duckdb
