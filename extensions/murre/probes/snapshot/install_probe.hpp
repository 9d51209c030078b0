#pragma once
// A group's catalog captured by the metadata state machine as a DuckDB-native NuRaft snapshot,
// handed out as logical snapshot objects and installed into fresh state machines: the install,
// its reload and the next log entry, and a corrupted package refused without leftovers.
#include <functional>
#include <memory>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/install_legacy_ledger_phase.hpp"
#include "extensions/murre/probes/snapshot/install_package_phase.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class DatabaseInstance;

// How the probe builds each state machine (database, group, directory, log store); a test may
// hand in a broken one.
using MurreInstallProbeMachineFactory = std::function<std::unique_ptr<MurreMemoryStateMachine>(
    DatabaseInstance&, const std::string& group, FileSystem&, const std::string& directory,
    std::shared_ptr<nuraft::log_store>)>;

// The durable form with an empty package key.
std::unique_ptr<MurreMemoryStateMachine> MurreInstallProbeRealMachine(DatabaseInstance& db, const std::string& group,
                                                                      FileSystem& fs, const std::string& directory,
                                                                      std::shared_ptr<nuraft::log_store> log);

// The keyed metadata seed.
std::string MurreInstallProbeRealSeed(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                      const std::string& seed_dir, const std::string& group,
                                      const std::string& catalog, const std::string& tenant, const std::string& key);

// The operations a test may swap for broken ones; the defaults are the real ones.
struct MurreInstallProbeSeams {
    MurreInstallProbeMachineFactory make_machine = MurreInstallProbeRealMachine;
    MurreInstallProbeSeed seed = MurreInstallProbeRealSeed;
    MurreInstallProbePackageInstall install_package = MurreInstallProbeRealPackageInstall;
    MurreInstallProbeArtifactInstall install_artifacts = MurreInstallProbeRealArtifactInstall;
};

// "ok" or the first broken contract. The caller's database is the source and keeps the seed.
std::string ProbeDuckDBNativeNuRaftSnapshotInstall(DatabaseInstance& db, FileSystem& fs, const std::string& directory,
                                                   const MurreInstallProbeSeams& seams = {});

}  // namespace duckdb
