/*
 * Sets up a node process in two stages, the cluster services and then the test hooks. The second
 * stage can also be called directly and makes no gate check of its own.
 */
#include "extensions/murre/loader/node/murre_node_loader.hpp"

#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/probes/knobs/node/knob_owners_node.hpp"
#include "extensions/murre/probes/membership/runtime/membership_runtime_owner.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"
#include "extensions/murre/probes/typed/node/typed_runtime_node.hpp"
#include "extensions/murre/seams/murre_access.hpp"

namespace duckdb {

void MurreInstallNode(bool membership_probes) {
    MurreInstallClusterNodeServices();
    if (murre::ProcessAuthorizesTestProbes()) MurreInstallNodeTestSeam(membership_probes);
}

void MurreInstallNodeTestSeam(bool membership_probes) {
    MurreInstallNodeKnobOwners();
    MurreInstallNodeProbeBodies();
    // Hands over the factory function itself, not a service built here.
    MurreInstallTypedProbeNodeServices(MurreCreateSharedRuntimeClusterRaftService);
    // Through MurreInstallNode, a true flag has no effect while the gate is closed.
    if (membership_probes) MurreInstallMembershipRuntimeOwner();
}

}  // namespace duckdb
