#pragma once
// Process-wide test hooks of the group runtime. Injected failures are consumed one per use.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "extensions/murre/seams/murre_test_holds.hpp"

namespace duckdb {

// The setters of counts return the previous count.
std::uint64_t MurreSetProposalWorkerStartFailuresForTesting(std::uint64_t count);
std::uint64_t MurreSetResidentTeardownFailuresForTesting(std::uint64_t count);
// For that many batches of the group the adapter appends nothing and fails the batch.
std::uint64_t MurreSetProposalWorkerFlushFailuresForTesting(const std::string& raft_group_id, std::uint64_t count);
// Arms one hold (at most 30 s) of the next hibernation of the group; 0 ms disarms.
// "group=%s,hold_ms=%llu,armed=%s,generation=%llu"
std::string MurreSetGroupHibernationHoldForTesting(const std::string& raft_group_id, std::uint64_t hold_ms);
// "group=%s,hold_ms=%llu,armed=%s,generation=%llu,entered=%llu,completed=%llu"
std::string MurreGroupHibernationHoldStatusForTesting();
// "group=%s,hold_ms=%llu,generation=%llu,entered=%llu,completed=%llu"
std::string MurreGroupRuntimeMutexHoldStatusForTesting();
// While armed (a non-empty prefix), a batch holding a group residency entry writes
// prefix + ".entered" and waits until prefix + ".release" can be opened or the hold is disarmed.
void MurreSetDynamicGroupResidencyProposalHoldForTesting(const std::string& path_prefix);
bool MurreSetFollowerReadLeaseRevocationAckDropForTesting(bool drop);
bool MurreFollowerReadLeaseRevocationAckDropForTesting();
bool MurreSetWarmAdmissionLeaderUnknownForTesting(bool unknown);
std::uint64_t MurreWarmAdmissionLeaderUnknownObservationsForTesting();
// "enabled=%s,delta_micros=%lld"
std::string MurreSetReadLeasePeerFreshnessDeltaForTesting(std::int64_t delta_micros, bool enabled);
bool MurreReadLeasePeerFreshnessDeltaForTesting(std::int64_t& delta_micros);

// Consumers (compare-and-swap decrement; true when one was taken).
bool MurreTakeProposalWorkerStartFailure();
bool MurreTakeResidentTeardownFailure();
bool MurreTakeProposalWorkerFlushFailure(const std::string& raft_group_id);

namespace runtime_test_hooks {
// The runtime's own bookkeeping of the two holds.
std::uint64_t BeginMutexHold(const std::string& group, std::uint64_t hold_ms);
void EndMutexHold(std::uint64_t generation);
void RunHibernationHold(const std::string& group);
void RunResidencyProposalHold();
// True while warm-admission reads must report no leader; counts one observation.
bool ObserveWarmAdmissionLeaderUnknown();
// The one bounded wait of every test hold, for the holds of the layers above the runtime: at most
// `hold_ms`, ended early once `ended` answers true or by a server's stop. Inline, so that the
// layers inside the engine library reach it without the runtime's library.
inline void PauseHold(std::uint64_t hold_ms, const std::function<bool()>& ended) {
    MurreTestHoldPause(std::chrono::milliseconds(std::min<std::uint64_t>(hold_ms, kMurreTestHoldLongestMs)), ended);
}
}  // namespace runtime_test_hooks

}  // namespace duckdb
