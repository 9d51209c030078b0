#pragma once
// The install probe's phase on the captured artifact directory: repeatable metadata seeding, an
// artifact install that leaves its source and no staging copy, a non-fresh target refused, and
// encrypted packages that decode and install only with their key.
#include <string>

#include "extensions/murre/probes/snapshot/install_apply_target_phase.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

// `seed` stands for the keyed metadata seed, so a test can plant one that takes any key.
using MurreInstallProbeSeed = std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& artifact_dir,
                                                        const std::string& seed_dir, const std::string& group,
                                                        const std::string& catalog, const std::string& tenant,
                                                        const std::string& key)>;

// The artifact install (database, artifact directory, group, catalog, tenant).
using MurreInstallProbeArtifactInstall =
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& artifact_dir,
                              const std::string& group, const std::string& catalog, const std::string& tenant)>;
std::string MurreInstallProbeRealArtifactInstall(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                 const std::string& group, const std::string& catalog,
                                                 const std::string& tenant);

void MurreInstallProbePackagePhase(const MurreInstallProbeContext& run, nuraft::snapshot& s1,
                                   const std::string& p1_checksum, const MurreInstallProbeSeed& seed,
                                   const MurreInstallProbeArtifactInstall& install_artifacts);

}  // namespace duckdb
