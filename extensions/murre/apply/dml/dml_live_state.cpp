/*
 * Holds the process-wide live DML state in one object, built on first use, and gives out copies of
 * its configuration. A copy lock guards the configuration, while the enable flag, publish fence
 * and epoch skew are atomics. Execution counts as active only when the flag is set and the stored
 * configuration is complete.
 */
#include <atomic>
#include <mutex>

#include "extensions/murre/apply/dml/dml_live.hpp"

namespace duckdb {

namespace {

struct LiveState {
    std::mutex copy_mutex;
    // Separate from copy_mutex, so readers can still copy the configuration while a whole Set or
    // Clear holds this one.
    std::mutex set_clear_mutex;
    MurreMultiRaftDmlLiveConfig config;
    std::atomic<bool> enabled{false};
    // A count rather than a flag: two overlapping publishes take it 1, 2, 1, 0, and reads stay
    // fenced until the last is lowered. Every raise needs exactly one lower.
    std::atomic<uint64_t> publish_fence{0};
    std::atomic<uint64_t> epoch_skew{0};
    std::mutex timings_mutex;
    MurreLiveSubmitTimings timings;
};

LiveState& State() {
    static LiveState state;
    return state;
}

}  // namespace

namespace dml_live_state {

std::mutex& SetClearMutex() {
    return State().set_clear_mutex;
}

MurreMultiRaftDmlLiveConfig Swap(MurreMultiRaftDmlLiveConfig config) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.copy_mutex);
    // After the swap the parameter holds the old configuration, so its shared pointers are
    // released by the caller, outside the lock.
    std::swap(state.config, config);
    return config;
}

void StoreEnabled(bool enabled) {
    State().enabled.store(enabled, std::memory_order_seq_cst);
}

bool Enabled() {
    return State().enabled.load(std::memory_order_acquire);
}

uint64_t EpochSkew() {
    return State().epoch_skew.load(std::memory_order_acquire);
}

void RaisePublishFence() {
    State().publish_fence.fetch_add(1, std::memory_order_seq_cst);
}

void LowerPublishFence() {
    State().publish_fence.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace dml_live_state

MurreMultiRaftDmlLiveConfig MurreMultiRaftDmlLiveConfigCopy(bool& active) {
    auto& state = State();
    active = false;
    std::lock_guard<std::mutex> guard(state.copy_mutex);
    active = state.enabled.load(std::memory_order_acquire) && state.config.Complete();
    return state.config;
}

bool MurreMultiRaftDmlLiveExecutionActive() {
    auto& state = State();
    if (!state.enabled.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(state.copy_mutex);
    return state.config.Complete();
}

std::string MurreMultiRaftDmlLiveReadFenceReason() {
    return State().publish_fence.load(std::memory_order_acquire) != 0 ? "multi-raft transaction publish in progress"
                                                                        : "";
}

void MurreSetMultiRaftEpochSkewForTesting(uint64_t skew) {
    State().epoch_skew.store(skew, std::memory_order_release);
}

void MurreSetLiveSubmitTimingsForTesting(const MurreLiveSubmitTimings& timings) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.timings_mutex);
    state.timings = timings;
}

MurreLiveSubmitTimings MurreLiveSubmitTimingsInUse() {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.timings_mutex);
    return state.timings;
}

}  // namespace duckdb
