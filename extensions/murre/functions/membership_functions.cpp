/*
 * Exposes Raft membership changes as scalar SQL functions that return text. Thin adapters unpack
 * the argument values by position and call the server registry; MembershipBody wraps an adapter
 * into a scalar body and, unless told otherwise, runs it with the session's verified peer set for
 * the thread. InstallMembershipBodies pairs the SQL names with the wrapped adapters.
 */
#include "extensions/murre/functions/membership_functions.hpp"

#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb::murre {
namespace {

using Operation = std::string (*)(MurreServerRegistry&, const std::vector<Value>&);

// The adapter is a template argument, so the wrapped body is a plain function and the lambda needs
// no capture for it. kBindsPeer = false calls the registry without touching the thread's peer.
template <Operation kOperation, bool kBindsPeer = true>
void MembershipBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        if (!kBindsPeer) return kOperation(MurreRegistryOf(context), in);
        return MurreWithVerifiedPeerFromSession(context, [&] { return kOperation(MurreRegistryOf(context), in); });
    });
}

std::string AddLearner(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.AddRaftLearner(Text(in[0]), Text(in[1]), Number(in[2]));
}
std::string AddConfiguredLearner(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.AddConfiguredRaftLearner(Text(in[0]));
}
std::string PromoteLearner(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.PromoteRaftLearner(Text(in[0]), Number(in[1]));
}
std::string PromotionReadiness(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.RaftPromotionReadiness(Text(in[0]), Text(in[1]), Number(in[2]), Number(in[3]), Number(in[4]));
}
std::string PromoteWithReadiness(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.PromoteRaftLearnerWithReadiness(Text(in[0]), Number(in[1]), Number(in[2]), Number(in[3]), Text(in[4]));
}
std::string RemoveServer(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.RemoveRaftServer(Text(in[0]), Number(in[1]));
}
std::string RemoveConfiguredServer(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.RemoveConfiguredRaftServer(Text(in[0]));
}
std::string PromoteConfiguredServer(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.PromoteConfiguredRaftServer(Text(in[0]));
}
std::string AbortMembershipChange(MurreServerRegistry& r, const std::vector<Value>& in) {
    return r.AbortMembershipChange(Text(in[0]), Number(in[1]));
}

}  // namespace

// Looks up the peer node id in the session's registered states, sets it for the current thread,
// runs the call and clears it again.
std::string MurreWithVerifiedPeerFromSession(ClientContext& context, const std::function<std::string()>& call) {
    std::string peer;
    if (context.registered_state) {
        if (auto state = context.registered_state->Get<ClientContextState>("murre_verified_peer_node_id")) {
            // A state of another class under this name gives a null cast and leaves the peer
            // empty.
            if (auto verified = dynamic_cast<MurreVerifiedPeerContextState*>(state.get())) peer = verified->node_id;
        }
    }
    // Set even when empty, so that a session without a verified peer does not run under a value
    // left on the thread.
    MurreSetThreadAdminVerifiedPeer(peer);
    // The destructor clears the peer on return and also when the call throws; otherwise the thread
    // could carry it into another session's work.
    struct Clear {
        ~Clear() { MurreClearThreadAdminVerifiedPeer(); }
    } clear;
    return call();
}

void InstallMembershipBodies() {
    RegisterScalarBody("murre_raft_add_learner", MembershipBody<AddLearner>);
    RegisterScalarBody("murre_raft_add_configured_learner", MembershipBody<AddConfiguredLearner>);
    RegisterScalarBody("murre_raft_promote_learner", MembershipBody<PromoteLearner>);
    // The one body registered with false, so it runs without binding the session's peer.
    RegisterScalarBody("murre_raft_promotion_readiness", MembershipBody<PromotionReadiness, false>);
    RegisterScalarBody("murre_raft_promote_learner_with_readiness", MembershipBody<PromoteWithReadiness>);
    RegisterScalarBody("murre_raft_remove_server", MembershipBody<RemoveServer>);
    RegisterScalarBody("murre_raft_remove_configured_server", MembershipBody<RemoveConfiguredServer>);
    RegisterScalarBody("murre_raft_promote_configured_server", MembershipBody<PromoteConfiguredServer>);
    RegisterScalarBody("murre_raft_abort_membership_change", MembershipBody<AbortMembershipChange>);
}

}  // namespace duckdb::murre
