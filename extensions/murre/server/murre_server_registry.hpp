#pragma once
// The servers one database serves, keyed by the canonical text of their bound listen URI. The
// registry owns them: it publishes, stops and lists them, answers requests that a client of the
// same database sends to one of them without a socket, and stops them all when the database
// closes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "duckdb/main/client_context.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/server/transport/http_murre_server.hpp"

namespace duckdb {

// One served database: its transport and the sessions behind it. The transport goes first, so
// no request reaches the sessions while they are torn down.
struct MurreServedServer {
    shared_ptr<MurreServerCore> core;
    unique_ptr<HttpMurreServer> transport;
    ~MurreServedServer() {
        transport.reset();
        core.reset();
    }
};

struct MurreServerListEntry {
    std::string listen_uri;
    std::string listen_url;
    std::string host;
    uint16_t port = 0;
    uint64_t active_connections = 0;
    std::vector<std::pair<std::string, std::string>> info;
};

class MurreServerRegistry {
   public:
    explicit MurreServerRegistry(DatabaseInstance& owner) : owner(owner) {}
    ~MurreServerRegistry();

    // The registry of a database that loaded the extension.
    static MurreServerRegistry& GetState(DatabaseInstance& db);

    // Serves the context's database; returns the bound listen URI.
    MurreUri CreateServer(ClientContext& context, const MurreUri& listen, const std::string& token,
                          const MurreTlsOptions& tls);
    // A cluster node: the server owns a cluster Raft service made from the options.
    MurreUri CreateServer(ClientContext& context, const MurreUri& listen, const std::string& token,
                          const MurreTlsOptions& tls, MurreClusterOptions cluster_options);
    bool StopServer(const MurreUri& listen);
    std::vector<MurreServerListEntry> ListServers();
    std::vector<MurreActiveConnectionSnap> GetActiveConnectionSnaps();
    bool GetServerTlsOptions(const MurreUri& listen, MurreTlsOptions& tls);
    // Answers a request in process when a server of this database listens on the target. The
    // caller proves its identity with its certificate and key, as a TLS handshake would.
    bool TryHandleLoopbackRequest(const MurreUri& target, const std::string& cert_pem, const std::string& key_pem,
                                  const std::string& body, int& status, std::string& content_type,
                                  std::string& response);
    void ShutdownAllServersNoThrow();

    // The status rows of the first cluster server, or raft_started = false when there is none.
    std::vector<std::pair<std::string, std::string>> RaftInfo(bool include_payload_history);
    // Runs `call` on the first cluster server inside one of its handler slots, without the
    // registry's mutex (a call may take long or come back here); false when there is none or
    // its slot was refused.
    bool WithClusterServer(const std::function<void(MurreClusterNode&)>& call);

   private:
    void StopAndDestroyServer(unique_ptr<MurreServedServer> server);

    DatabaseInstance& owner;
    std::mutex lock;
    bool closing = false;
    std::unordered_map<std::string, unique_ptr<MurreServedServer>> servers;
};

}  // namespace duckdb
