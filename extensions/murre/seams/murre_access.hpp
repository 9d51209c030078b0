#pragma once
// The one check that runs before every Murre function body: the caller's access class, the
// test gate and the process-exit gate.
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/loader/murre_registrations.hpp"

namespace duckdb::murre {

// The client-context state the server attaches to connections that run a remote session's
// statements.
inline constexpr const char* kSessionStateKey = "murre_session_id";

// Throws the refusal for `name` under `access`, or returns when the caller may proceed.
void CheckAccess(ClientContext& context, const std::string& name, Access access);

// The test gate alone: the connection's murre_enable_test_probes and the process authorization.
void RequireTestProbesEnabled(ClientContext& context);
// The process-exit gate alone.
void RequireProcessExitProbesAuthorized();

}  // namespace duckdb::murre
