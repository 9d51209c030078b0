/*
 * Runs the installers of the SQL function bodies, at most once to completion per process, however
 * many callers or threads arrive.
 */
#include "extensions/murre/functions/function_bodies.hpp"

#include <mutex>

#include "extensions/murre/functions/attached_functions.hpp"
#include "extensions/murre/functions/canonical_table_hash.hpp"
#include "extensions/murre/functions/catalog_scope_functions.hpp"
#include "extensions/murre/functions/dr_status_functions.hpp"
#include "extensions/murre/functions/membership_functions.hpp"
#include "extensions/murre/functions/raft_probe_functions.hpp"
#include "extensions/murre/functions/runtime_status_functions.hpp"

namespace duckdb::murre {

void InstallFunctionBodies() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished. If an installer throws, the flag
    // stays unset and the next caller starts again from the first installer.
    std::call_once(once, [] {
        InstallDRStatusBodies();
        InstallRuntimeStatusBodies();
        InstallCanonicalHashBodies();
        InstallCatalogScopeBodies();
        InstallMembershipBodies();
        InstallRaftProbeBodies();
        InstallAttachedBodies();
        InstallTopicFrontierProbeBodies();
        InstallSnapshotBodies();
        InstallServeActivationBodies();
    });
}

}  // namespace duckdb::murre
