#pragma once
// Who may open one more session of a served database. The sessions are shared out by client
// identity (the verified node id of the peer's certificate): one TLS connection takes at most its
// share of its identity's, one identity at most its own limit, and once the sessions open to
// non-members fill the server's limit less the reserve kept for the cluster's member peers, an
// identity below its fair share (that room divided among the identities holding sessions) takes
// the longest-idle session of the identity that holds the most. An identity at its own limit
// takes back one of its sessions whose connections have all closed.
#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {

// What admission knows of one open session.
struct MurreSessionSlot {
    std::string id;
    std::string peer;
    bool member = false;              // opened by a committed member of the cluster
    bool on_this_connection = false;  // opened on the TLS connection that asks now
    bool orphaned = false;            // every connection that carried it has closed
    bool reclaimable = false;         // nothing runs or stays open on it: no request, result or transaction
    int64_t last_used_ms = 0;
};

struct MurreSessionLimits {
    uint64_t total = 1024;         // murre_max_sessions
    uint64_t member_reserve = 64;  // murre_sessions_reserved_for_members
    uint64_t per_peer = 256;       // murre_max_sessions_per_peer
    uint64_t per_connection = 64;  // murre_max_sessions_per_connection
};

struct MurreSessionAdmission {
    bool admitted = false;
    std::string evict;       // the session that ends to make room, if any
    std::string evict_note;  // what its client is told when it comes back for it
    std::string refusal;
};

MurreSessionAdmission MurreAdmitSession(const std::vector<MurreSessionSlot>& open, const std::string& peer, bool member,
                                        const MurreSessionLimits& limits);

}  // namespace duckdb
