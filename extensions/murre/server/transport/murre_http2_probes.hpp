#pragma once
// Self-tests of the HTTP/2 request path, reachable from SQL.
#include <string>

namespace duckdb {

// Lane rules, scheduling and admission on private executors, and the connection budget.
bool ProbeMurreNgHttp2HandlerPriorityScheduler();

// TLS retries on a non-blocking socket pair with tiny buffers, with the same files on both sides.
bool ProbeMurreNgHttp2SslErrorHandling(const std::string& cert, const std::string& key, const std::string& ca);

// Puts the transport's SQL bodies into the loader's registry.
void InstallMurreTransportBodies();

}  // namespace duckdb
