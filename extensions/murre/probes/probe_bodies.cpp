#include "extensions/murre/probes/probe_bodies.hpp"

#include <mutex>

#include "extensions/murre/probes/boundary/boundary_fronts.hpp"
#include "extensions/murre/probes/dml/dml_probe_fronts.hpp"
#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/logstore/logstore_fronts.hpp"
#include "extensions/murre/probes/membership/auth_request_probe.hpp"
#include "extensions/murre/probes/raft/raft_probe_fronts.hpp"
#include "extensions/murre/probes/raftops/raft_operation_fronts.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_fronts.hpp"
#include "extensions/murre/probes/transport/transport_fronts.hpp"
#include "extensions/murre/probes/typed/typed_probe_fronts.hpp"

namespace duckdb::murre {

void InstallProbeBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Each probe family's installer is called here.
        InstallRaftProbeFronts();
        InstallKnobBodies();
        InstallDmlProbeFronts();
        InstallSnapshotProbeFronts();
        InstallTransportProbeFronts();
        InstallLogStoreProbeFronts();
        InstallBoundaryProbeFronts();
        InstallRaftOperationFronts();
        InstallMembershipProbeFronts();
        InstallTypedProbeFronts();
    });
}

}  // namespace duckdb::murre
