#pragma once
// Membership administration: add, promote and remove Raft members, and the readiness check.
// Every change runs with the calling connection's verified peer bound to the thread, so the
// server lets it through only for the node the peer proved to be.
#include <functional>

#include "duckdb/main/client_context.hpp"

namespace duckdb::murre {

// Binds the connection's verified peer (empty when none) to the thread for `call`, and clears
// it again whether `call` returns or throws.
std::string MurreWithVerifiedPeerFromSession(ClientContext& context, const std::function<std::string()>& call);

void InstallMembershipBodies();

}  // namespace duckdb::murre
