#pragma once
// The one check that runs before every Murre function body: the caller's access class, the
// test gate and the process-exit gate.
#include <cstdint>
#include <string>

#include "duckdb/main/client_context.hpp"

namespace duckdb::murre {

// The client-context state the server attaches to connections that run a remote session's
// statements.
inline constexpr const char* kSessionStateKey = "murre_session_id";

// Who may call a function. Each class refuses everything the one above it refuses.
enum class Access : uint8_t {
    kOpen,    // anyone
    kRemote,  // protocol functions that clients and peers call through a session
    kLocal,   // not on tenant connections nor on a remote session's statements
    kGated,   // local, then the test gate
    kExit,    // gated, then the process-exit gate
};

// Throws the refusal for `name` under `access`, or returns when the caller may proceed.
void CheckAccess(ClientContext& context, const std::string& name, Access access);

// The test gate alone: the connection's murre_enable_test_probes and the process authorization.
void RequireTestProbesEnabled(ClientContext& context);
// Whether MURRE_ENABLE_TEST_PROBES=1 started the process (read once).
bool ProcessAuthorizesTestProbes();
// The process-exit gate alone.
void RequireProcessExitProbesAuthorized();

}  // namespace duckdb::murre
