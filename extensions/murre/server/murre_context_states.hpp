#pragma once
// What a Murre request's execution connection carries for the functions its statement calls:
// the session it runs for and the verified peer that sent it.
#include <string>

#include "duckdb/main/client_context_state.hpp"

namespace duckdb {

struct MurreSessionContextState : public ClientContextState {
    explicit MurreSessionContextState(std::string session_id_p) : session_id(std::move(session_id_p)) {}
    std::string session_id;
};

struct MurreVerifiedPeerContextState : public ClientContextState {
    explicit MurreVerifiedPeerContextState(std::string node_id_p) : node_id(std::move(node_id_p)) {}
    std::string node_id;
};

}  // namespace duckdb
