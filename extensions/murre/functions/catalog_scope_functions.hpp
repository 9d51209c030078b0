#pragma once
// Catalog-group lifecycle, metadata leases and residency: the SQL entry points to the serving
// layer's catalog-group operations, each answering the serving layer's text unchanged.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "duckdb/main/client_context.hpp"

namespace duckdb::murre {

// The connection's remote session id; throws when it runs no remote session.
std::string MurreRequireRemoteSessionId(ClientContext& context);
// With an admitted request scope on the connection, the lease's tenant and catalog must be its own.
void MurreRequireLeaseScope(ClientContext& context, const std::string& tenant_id, const std::string& catalog_id);

// Runs `call` on `callers` threads released together; "ms:result" per caller joined by "|".
// `start` makes a thread (a test passes one that fails); a caller that cannot start releases
// and joins those that did before the error is thrown.
using MurreThreadStarter = std::function<std::thread(std::function<void()>)>;
std::string MurreRunEnsureWave(uint64_t callers, const std::function<std::string()>& call,
                               const MurreThreadStarter& start);

void InstallCatalogScopeBodies();

}  // namespace duckdb::murre
