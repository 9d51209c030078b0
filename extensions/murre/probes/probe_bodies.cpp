/*
 * Registers the bodies of the test probes, one family after another, behind a single entry point
 * that takes effect once per process. Repeated or concurrent calls are harmless, and a new family
 * joins by adding its installer to the list.
 */
#include "extensions/murre/probes/probe_bodies.hpp"

#include <mutex>

#include "extensions/murre/probes/boundary/boundary_fronts.hpp"
#include "extensions/murre/probes/cluster/cluster_write_bodies.hpp"
#include "extensions/murre/probes/dml/dml_probe_fronts.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"
#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/logstore/logstore_fronts.hpp"
#include "extensions/murre/probes/logstore/raft_log_probes.hpp"
#include "extensions/murre/probes/membership/auth_request_probe.hpp"
#include "extensions/murre/probes/raft/raft_probe_fronts.hpp"
#include "extensions/murre/probes/raftops/raft_operation_fronts.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_fronts.hpp"
#include "extensions/murre/probes/transport/raft_transport_probes.hpp"
#include "extensions/murre/probes/transport/transport_fronts.hpp"
#include "extensions/murre/probes/typed/replicated_apply_bodies.hpp"
#include "extensions/murre/probes/typed/typed_probe_fronts.hpp"

namespace duckdb::murre {

void InstallProbeBodies() {
    static std::once_flag once;
    // A caller that arrives while another is installing waits until the list is finished, so it
    // does not return with half the bodies registered. If an installer throws, the flag stays
    // unset and the next call starts again from the first one, so the installers should tolerate a
    // second run.
    std::call_once(once, [] {
        // Each probe family's installer is called here.
        InstallMurreTransportBodies();
        InstallMurreClusterWriteBodies();
        InstallMurreRaftLogBodies();
        InstallMurreRaftTransportBodies();
        InstallMurreReplicatedApplyBodies();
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
