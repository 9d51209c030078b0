/*
 * Holds two process-wide counters that only grow, so a reader notices a changed setting by
 * comparing the epoch it saved with the current one.
 */
#include "extensions/murre/server/murre_setting_epochs.hpp"

#include <atomic>

namespace duckdb {
namespace {

std::atomic<uint64_t> authn_epoch{1};
std::atomic<uint64_t> admission_limits_epoch{1};

}  // namespace

uint64_t MurreAdmissionLimitsEpoch() {
    return admission_limits_epoch.load(std::memory_order_acquire);
}

uint64_t MurreBumpAuthnEpoch() {
    // fetch_add returns the old value; adding 1 gives the epoch this very call made.
    return authn_epoch.fetch_add(1) + 1;
}

uint64_t MurreCurrentAuthnEpoch() {
    return authn_epoch.load();
}

void MurreBumpAdmissionLimitsEpoch() {
    // Pairs with the acquire load above: whoever sees the new epoch also sees the limit stored
    // before it.
    admission_limits_epoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace duckdb
