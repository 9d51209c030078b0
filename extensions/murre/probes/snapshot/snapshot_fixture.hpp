#pragma once
// The seeded workload the snapshot probes commit to a metadata state machine: six names derived
// from the scratch directory, a schema, a two-column table and appended rows, each one encoded
// replicated entry committed at its log index.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace duckdb {

class DatabaseInstance;
class MurreMemoryStateMachine;

struct MurreSnapshotProbeIdentity {
    std::string group, catalog, tenant, session, schema, table;
};

// Prefix + kind word + "_" + the directory's identity suffix.
MurreSnapshotProbeIdentity MurreSnapshotProbeIdentityOf(const std::string& prefix, const std::string& directory);

using MurreSnapshotProbeRows = std::vector<std::pair<std::uint64_t, std::string>>;

// The three seed entries: schema, table, then one chunk of `rows` under session + append_suffix.
std::vector<std::string> MurreSnapshotProbeSeedEntries(const MurreSnapshotProbeIdentity& id,
                                                       const MurreSnapshotProbeRows& rows,
                                                       const std::string& append_suffix = ":snapshot_append");
// One append entry of the given rows under session + request_suffix.
std::string MurreSnapshotProbeAppendEntry(const MurreSnapshotProbeIdentity& id, const MurreSnapshotProbeRows& rows,
                                          const std::string& request_suffix);

// Copies the entry into a buffer of exactly its size and commits it; the answer is dropped.
void MurreSnapshotProbeCommit(MurreMemoryStateMachine& machine, std::uint64_t index, const std::string& entry);
std::unique_ptr<MurreMemoryStateMachine> MurreSnapshotProbeMachine(DatabaseInstance& db, const std::string& group);

// Applied index n, r rows summing to s (and r distinct ids) in the scope's table.
void MurreSnapshotProbeRequireState(DatabaseInstance& db, const MurreSnapshotProbeIdentity& id, std::uint64_t index,
                                    std::uint64_t rows, std::uint64_t sum);

}  // namespace duckdb
