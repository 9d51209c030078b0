#pragma once
// Node-level membership changes: the desired peer set an intent carries and the names by
// which operators and configured peers reach a node.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

// The first configured peer, in option order, whose node id or decimal Raft id is `name`.
std::optional<MurreClusterPeer> MurreFindConfiguredPeer(const MurreClusterOptions& options, const std::string& name);
// The first desired peer with the node id or the Raft id; present only when it has both.
std::optional<MurreMembershipIntentPeer> MurreFindDesiredPeer(const std::vector<MurreMembershipIntentPeer>& peers,
                                                              const std::string& node_id, std::uint64_t raft_id);

// The intent a change needs, given the base group's durable row and committed members.
struct MurreMembershipIntentPlan {
    std::string refusal;  // non-empty: the change is refused
    bool begin_needed = false;
    MurreMembershipIntent intent;
};
MurreMembershipIntentPlan MurrePlanMembershipIntent(const MurreDurableMembershipIntent& row,
                                                    const std::vector<MurreMultiRaftPeer>& committed,
                                                    const std::string& operation, const std::string& node_id,
                                                    const std::string& endpoint, std::uint64_t raft_id);
// True when the active row is this very change.
bool MurreMembershipRowIsChange(const MurreDurableMembershipIntent& row, const std::string& operation,
                                const std::string& node_id, const std::string& endpoint, std::uint64_t raft_id);
std::string MurreMembershipInProgressText(const MurreMembershipIntent& active);

// Where one membership change spent its time on the executor that ran it: the begin phase, the
// intent fence and each group's reconciliation in the order walked (a failed run up to its stop).
struct MurreMembershipRunTimings {
    std::string label;  // add_learner, promote_server or remove_server
    std::uint64_t generation = 0;
    double begin_ms = 0;
    double fence_ms = 0;
    std::vector<std::pair<std::string, double>> group_ms;
    double complete_ms = 0;
};
// "label=L generation=G begin_ms=B fence_ms=F complete_ms=C groups=N group_ms=g1:T1;g2:T2".
std::string MurreDescribeMembershipRunTimings(const MurreMembershipRunTimings& timings);

// An unfinished change's answer (membership_partial,...) with what stopped it and what the operator
// can do, in words, after it; any other answer as it is. `operation` is add, promote or remove.
std::string MurreExplainUnfinishedMembershipChange(const std::string& answer, const std::string& operation,
                                                   const std::string& node_id, const std::string& endpoint,
                                                   std::uint64_t raft_id);

// A change sent on to the leader whose answer was lost or refused for now (the leader died, or
// leadership moved), with what the operator can rely on and do, in words, after it; any other
// answer as it is. `operation` is add, promote, remove or abort.
std::string MurreExplainCutMembershipForward(const std::string& answer, const std::string& operation,
                                             const std::string& node_id, const std::string& endpoint,
                                             std::uint64_t raft_id);

// "membership_intent:<generation>:<begin|complete>:<16 hex digits of the payload hash>".
std::string MurreMembershipIntentRequestId(const MurreMembershipIntent& intent);

}  // namespace duckdb
