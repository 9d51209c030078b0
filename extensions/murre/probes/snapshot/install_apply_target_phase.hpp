#pragma once
// The install probe's cases through the replicated-entry apply target: a configuration-only
// index above the data, a package whose manifest lags its data, a target behind the snapshot
// floor replaced beside a sibling group, and identities another group owns.
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"

namespace duckdb {

class DatabaseInstance;

// The refusal expectations of the runner: the export or install at (entry count - 1), or the
// install at the entry count, must fail with the fragment.
class MurreReplicatedEntryApplyTargetRunner;
void ExpectExportRefused(const std::string& label, const std::string& fragment,
                         MurreReplicatedEntryApplyTargetRunner& runner, const std::vector<std::string>& entries);
void ExpectInstallRefused(const std::string& label, const std::string& fragment,
                          MurreReplicatedEntryApplyTargetRunner& runner, const std::vector<std::string>& entries,
                          const std::string& package, bool below);

struct MurreInstallProbeContext {
    DatabaseInstance& db;
    FileSystem& fs;
    const std::string& directory;
    std::string suffix;
    MurreSnapshotProbeIdentity id;
    std::vector<std::string> entries;
    std::string generated_table;
};

void MurreInstallProbeApplyTargetPhase(const MurreInstallProbeContext& run);

}  // namespace duckdb
