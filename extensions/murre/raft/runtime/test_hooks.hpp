#pragma once
// Process-wide test hooks of the group runtime. Injected failures are consumed one per use.
#include <cstdint>
#include <string>

namespace duckdb {

void MurreSetProposalWorkerStartFailuresForTesting(std::uint64_t count);
void MurreSetResidentTeardownFailuresForTesting(std::uint64_t count);
// For that many batches of the group the adapter appends nothing and fails the batch.
void MurreSetProposalWorkerFlushFailuresForTesting(const std::string& raft_group_id, std::uint64_t count);
// Arms one hold of the next hibernation of the group; 0 ms disarms.
void MurreSetGroupHibernationHoldForTesting(const std::string& raft_group_id, std::uint64_t hold_ms);
// "group=%s,hold_ms=%llu,generation=%llu,started=%llu,completed=%llu"
std::string MurreGroupRuntimeMutexHoldStatusForTesting();
std::string MurreGroupHibernationHoldStatusForTesting();

// Consumers (compare-and-swap decrement; true when one was taken).
bool MurreTakeProposalWorkerStartFailure();
bool MurreTakeResidentTeardownFailure();
bool MurreTakeProposalWorkerFlushFailure(const std::string& raft_group_id);

namespace runtime_test_hooks {
// The runtime's own bookkeeping of the two holds.
std::uint64_t BeginMutexHold(const std::string& group, std::uint64_t hold_ms);
void EndMutexHold(std::uint64_t generation);
void RunHibernationHold(const std::string& group);
}  // namespace runtime_test_hooks

}  // namespace duckdb
