#pragma once
// Before a node starts its base control group: bring the group's physical catalog and the Raft
// state it boots from to one applied frontier. Agreeing state is kept, a retained seed ahead of
// the catalog is installed, and otherwise the operator's policy decides: report, let the
// caller join a live peer or initialise, or restore from the object tier.
#include <cstdint>
#include <string>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

class DatabaseInstance;

struct MurreBaseControlPhysicalTargetReport {
    bool present = false;
    bool authoritative = false;
    std::uint64_t applied_frontier = 0;
    std::string error;  // one line; empty when none
};

// Never throws for a damaged or foreign file: it reports. A swap stopped midway is recovered
// first, so the file inspected is the one a node would open.
MurreBaseControlPhysicalTargetReport MurreInspectBaseControlPhysicalTarget(const std::string& target,
                                                                           const std::string& group_id,
                                                                           const std::string& catalog_id,
                                                                           const std::string& owner, FileSystem& fs);

// "retained_local,<frontier>", "recovered_seed,<index>", "restore_from_object,<index>",
// "missing,0", "join_live_peer,0" or "initialize_new,0".
std::string MurreBaseControlSnapshotBootstrap(DatabaseInstance& db, FileSystem& fs, const std::string& log_dir,
                                              const std::string& group_id, const std::string& catalog_id,
                                              const std::string& owner, std::uint64_t recovery_epoch,
                                              const std::string& object_prefix, const std::string& work_dir,
                                              const std::string& key, const std::string& policy);

}  // namespace duckdb
