#pragma once
// The install probe's group snapshot in the layout that kept DML requests in their own table:
// installed, migrated once into the unified request ledger as the DML apply target answers the
// old request twice, then exported and installed again.
#include <functional>
#include <string>

#include "extensions/murre/probes/snapshot/install_apply_target_phase.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

// How the phase installs a package (database, package, work directory, group, index); a test
// may plant one that migrates the ledger twice.
using MurreInstallProbePackageInstall =
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& package, const std::string& work_dir,
                       const std::string& group, std::uint64_t index)>;
void MurreInstallProbeRealPackageInstall(DatabaseInstance& db, FileSystem& fs, const std::string& package,
                                         const std::string& work_dir, const std::string& group, std::uint64_t index);

void MurreInstallProbeLegacyLedgerPhase(const MurreInstallProbeContext& run,
                                        const MurreInstallProbePackageInstall& install);

}  // namespace duckdb
