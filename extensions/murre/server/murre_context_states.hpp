#pragma once
// What a Murre request's execution connection carries for the functions its statement calls:
// the session it runs for, the verified peer that sent it, the catalog scope the server
// admitted the request for, and a trusted lifecycle request's scope and action.
#include <cstdint>
#include <string>

#include "duckdb/main/client_context_state.hpp"

namespace duckdb {

struct MurreSessionContextState : public ClientContextState {
    explicit MurreSessionContextState(std::string session_id_p, bool verified_member_peer_p = false)
        : session_id(std::move(session_id_p)), verified_member_peer(verified_member_peer_p) {}
    std::string session_id;
    // The session's peer presented the cluster's token with a committed member's certificate.
    bool verified_member_peer;
};

struct MurreVerifiedPeerContextState : public ClientContextState {
    explicit MurreVerifiedPeerContextState(std::string node_id_p) : node_id(std::move(node_id_p)) {}
    std::string node_id;
};

// "murre_catalog_request_scope": the group, catalog and tenant of the admitted request.
struct MurreCatalogRequestScopeContextState : public ClientContextState {
    MurreCatalogRequestScopeContextState(std::string group_id_p, std::string catalog_id_p, std::string tenant_id_p)
        : group_id(std::move(group_id_p)), catalog_id(std::move(catalog_id_p)), tenant_id(std::move(tenant_id_p)) {}
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
};

// "murre_catalog_lifecycle": a trusted typed lifecycle request (action 7 register, 8 activate).
struct MurreCatalogLifecycleContextState : public ClientContextState {
    std::string listen_uri;
    std::string catalog_group;
    std::string catalog_id;
    std::string tenant_id;
    int32_t action = 0;
};

}  // namespace duckdb
