#pragma once
// One node's cluster Raft service in this process: served through murre_cluster_serve (Raft and
// forwarded requests over HTTP/2 mutual TLS) when a listen URI is given, else created and started
// directly.
#include <functional>
#include <string>

#include "duckdb.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"

namespace duckdb {

class MurreRaftServiceNode {
   public:
    // `peers_text` is the peers option as murre_cluster_serve takes it.
    MurreRaftServiceNode(DuckDB& db, MurreClusterOptions options, std::string listen, std::string peers_text);

    // "ok" or "error …".
    std::string Start();
    std::string Stop();

    // Runs `call` on the service, inside one of the served node's handler slots when served (the
    // slot keeps the node alive until `call` returns). A local service that is never started in
    // served mode answers as a node that is not running.
    std::string With(const std::function<std::string(MurreSharedRuntimeClusterRaftService&)>& call);

   private:
    // The role of this node's own peer entry; a voter unless it names another.
    std::string Role() const;

    DuckDB& db_;
    MurreClusterOptions options_;
    std::string listen_;
    std::string peers_text_;
    std::string served_;
    MurreSharedRuntimeClusterRaftService local_;
};

}  // namespace duckdb
