// qm-harness probe-node: a test node that serves Raft RPCs of probe groups and runs SQL lines.
#include "extensions/murre/probes/election/members/election_probe.hpp"
#include "extensions/murre/probes/membership/runtime/membership_runtime_owner.hpp"
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_probe_node_command() {
    register_command("probe-node", "CERTDIR --cert NAME --port P --peers NODE=RAFTID,... DB  (stdin: SQL lines)",
                     [](const std::vector<std::string>& args) {
                         // The node runs the in-process election probe: its body needs the Raft core.
                         duckdb::MurreInstallElectionProbeBody();
                         duckdb::MurreInstallMembershipRuntimeOwner();
                         // And the runtime node probes, whose groups take this node's Raft RPCs.
                         duckdb::MurreInstallNodeProbeBodies();
                         return duckdb::MurreProbeNodeTool(args);
                     });
}

}  // namespace harness
