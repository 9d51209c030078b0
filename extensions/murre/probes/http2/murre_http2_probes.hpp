#pragma once
// Self-tests of the HTTP/2 request path, reachable from SQL.
#include <openssl/ssl.h>

#include <string>

#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

// A message's bytes as the transport receives them.
std::string SerializeMurreMessageToString(const MurreMessage& message);
// A RAFT_RPC_REQUEST from raft id 1 to 2 with this build's cluster ABI and no read lease.
RaftRpcRequestMessage MurreProbeRaftRpc(std::string group, std::string rpc_type, std::string payload, bool bulk);

// Lane rules, scheduling and admission on private executors, and the connection budget.
bool ProbeMurreNgHttp2HandlerPriorityScheduler();

// Chain, PEM key (checked against it) and CA file as verification store; false on any failure.
bool MurreProbeLoadTlsFiles(SSL_CTX* context, const std::string& cert, const std::string& key, const std::string& ca);

// Over a real loopback connection: a control request overtakes an executor whose non-control
// workers are all busy with bulk requests, and later control requests still get through.
bool ProbeMurreNgHttp2LivePriorityScheduler(const std::string& cert, const std::string& key, const std::string& ca);

// TLS retries on a non-blocking socket pair with tiny buffers, with the same files on both sides.
bool ProbeMurreNgHttp2SslErrorHandling(const std::string& cert, const std::string& key, const std::string& ca);

// Puts the transport's SQL bodies into the loader's registry.
void InstallMurreTransportBodies();

}  // namespace duckdb
