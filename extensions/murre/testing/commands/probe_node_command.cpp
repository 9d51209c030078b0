// probe-node: a test node that serves Raft RPCs of probe groups and runs SQL lines.
#include "extensions/murre/probes/election/members/election_probe.hpp"
#include "extensions/murre/probes/membership/runtime/membership_runtime_owner.hpp"
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"

namespace duckdb {

int MurreProbeNodeCommand(const std::vector<std::string>& args) {
    // The node runs the in-process election probe: its body needs the Raft core.
    MurreInstallElectionProbeBody();
    MurreInstallMembershipRuntimeOwner();
    // And the runtime node probes, whose groups take this node's Raft RPCs.
    MurreInstallNodeProbeBodies();
    return MurreProbeNodeTool(args);
}

}  // namespace duckdb
