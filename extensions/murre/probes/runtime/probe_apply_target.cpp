/*
 * Folds applied commands into a running checksum, so that nodes which applied the same commands in
 * the same order report the same value. Apply works only between Open and Close, and one mutex
 * covers the flag, the ids, the index and the sum. Close drops none of these, so a reopened target
 * carries on from them and still refuses an earlier id.
 */
#include "extensions/murre/probes/runtime/probe_apply_target.hpp"

#include <algorithm>

#include "duckdb/common/exception.hpp"

namespace duckdb {

std::uint64_t MurreProbeChecksumMix(std::uint64_t h, const std::string& bytes) {
    constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t x = h == 0 ? kOffsetBasis : h;
    for (unsigned char b : bytes) x = (x ^ b) * kPrime;
    // The extra step marks where a value ends, so "ab" then "c" does not hash the same bytes as
    // "a" then "bc".
    return (x ^ 0xffULL) * kPrime;
}

void MurreMultiRaftHttpRuntimeProbeApplyTarget::Open(const MurreMultiRaftApplyTargetRef&) {
    std::lock_guard lock(mutex_);
    open_ = true;
}

void MurreMultiRaftHttpRuntimeProbeApplyTarget::Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

void MurreMultiRaftHttpRuntimeProbeApplyTarget::Apply(MurreMultiRaftAppliedCommand& command) {
    std::lock_guard lock(mutex_);
    if (!open_) throw InvalidInputException("Multi-Raft HTTP runtime probe apply target is closed");
    // The insert is both test and record, and it runs before the index and checksum change, so a
    // duplicate leaves them as they were.
    if (!applied_.insert(command.request_id).second) {
        throw InvalidInputException("Multi-Raft HTTP runtime probe applied duplicate request_id '%s'",
                                    command.request_id);
    }
    // A command with a lower index than one already applied does not move the index back.
    applied_index_ = std::max(applied_index_, command.applied_index);
    checksum_ = MurreProbeChecksumMix(MurreProbeChecksumMix(checksum_, command.request_id), command.payload);
}

std::uint64_t MurreMultiRaftHttpRuntimeProbeApplyTarget::AppliedIndex() {
    std::lock_guard lock(mutex_);
    return applied_index_;
}

std::uint64_t MurreMultiRaftHttpRuntimeProbeApplyTarget::Checksum() {
    std::lock_guard lock(mutex_);
    return checksum_;
}

std::uint64_t MurreMultiRaftHttpRuntimeProbeApplyTarget::AppliedCount() {
    std::lock_guard lock(mutex_);
    return applied_.size();
}

}  // namespace duckdb
