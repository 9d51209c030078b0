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
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/server/murre_session_confinement.hpp"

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

// What a drained server needs to be served again after a snapshot install.
struct MurreSnapshotInstallServerState {
    bool found = false;
    std::string status;
    std::string listen_text;
    std::string token;
    MurreTlsOptions tls;
    MurreClusterOptions cluster_options;
};

// How a cluster entry point finds its server and where it runs the server's operation: the first
// cluster server, or the one a URI names (its own key, else the one cluster server on its port,
// else the sole one), under the registry's mutex; the one a URI names, or for catalog-scope
// bindings the URI's own cluster server else the sole one, inside one of its handler slots.
enum class MurreClusterRoute : uint8_t {
    kFirstUnderLock,
    kByUriUnderLock,
    kByUriInSlot,
    kBaseControlInSlot,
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
    // Stops the server at `listen` for a snapshot install, keeping its settings: "quiesced,<uri>"
    // or "not_found,<uri>". Refused on that server's own handler thread. The database's snapshot
    // upload schedules and tasks are stopped and reaped after it.
    MurreSnapshotInstallServerState DrainServerForSnapshotInstall(ClientContext& context, const MurreUri& listen);
    // Serves a drained database again and waits for it to become read-safe: "resumed,<uri>".
    std::string RestartServerAfterSnapshotInstall(ClientContext& context, const MurreSnapshotInstallServerState& state);
    // The drain's text; the server is not served again.
    std::string StopServerForSnapshotInstall(ClientContext& context, const MurreUri& listen);
    std::vector<MurreServerListEntry> ListServers();
    std::vector<MurreActiveConnectionSnap> GetActiveConnectionSnaps();
    bool GetServerTlsOptions(const MurreUri& listen, MurreTlsOptions& tls);
    // The TLS files, Raft log folders and snapshot folders of every server of this database.
    MurreServerOwnFiles ServerOwnFiles();
    // Answers a request in process when a server of this database listens on the target. The
    // caller proves its identity with its certificate and key, as a TLS handshake would.
    bool TryHandleLoopbackRequest(const MurreUri& target, const std::string& cert_pem, const std::string& key_pem,
                                  const std::string& body, int& status, std::string& content_type,
                                  std::string& response);
    void ShutdownAllServersNoThrow();

    // Cluster entry points, each on its route. Without a fitting server they answer
    // "raft_not_started" or the look-up's error; a refused slot answers "error,<refusal>".
    std::vector<std::pair<std::string, std::string>> RaftInfo(bool include_payload_history);
    std::string AddRaftLearner(const std::string& node_id, const std::string& endpoint, uint64_t raft_id);
    std::string AddConfiguredRaftLearner(const std::string& node_id);
    std::string PromoteRaftLearner(const std::string& node_id, uint64_t raft_id);
    std::string RaftPromotionReadiness(const std::string& group, const std::string& node_id, uint64_t raft_id,
                                       uint64_t min_applied, uint64_t min_snapshot);
    std::string PromoteRaftLearnerWithReadiness(const std::string& node_id, uint64_t raft_id, uint64_t min_applied,
                                                uint64_t min_snapshot, const std::string& readiness);
    std::string RemoveRaftServer(const std::string& node_id, uint64_t raft_id);
    std::string RemoveConfiguredRaftServer(const std::string& node_id);
    std::string PromoteConfiguredRaftServer(const std::string& node_id);
    std::string AbortMembershipChange(const std::string& node_id, uint64_t raft_id);
    std::string EnterCatalogGroupMetadataLease(const std::string& group, const std::string& session,
                                               const std::string& tenant, const std::string& catalog);
    std::string FinishCatalogGroupMetadataLease(const std::string& group, const std::string& session,
                                                const std::string& tenant, const std::string& catalog);
    std::string AppendReplicatedEntry(const std::string& encoded_entry);
    std::string AppendRaftProbe(const std::string& text);
    std::string LinearizableReadBarrierProbeMany(uint64_t readers);
    std::string CreateRaftSnapshotProbe(const std::string& group);
    std::string RaftGroupId();
    std::string StopRaftListenerProbe(const MurreUri& target);
    std::string EnsureCatalogGroup(const MurreUri& target, const std::string& catalog_group);
    std::string StartTargetGroupReadBarrierProbe(const MurreUri& target, const std::string& group);
    std::string StartTargetGroupSnapshotProbe(const MurreUri& target, const std::string& group);
    std::string StartTargetGroupDirectEntryProbe(const MurreUri& target, const std::string& encoded_entry);
    std::string TargetGroupAsyncProbeStatus(const MurreUri& target);
    // The first cluster server's ledger counts for the group; throws without one.
    std::string PhysicalCatalogLedgerProbe(const std::string& group);
    std::string StartTargetGroupLockedEntryProbe(const MurreUri& target, const std::string& encoded_entry);
    // Typed-mutation fences and proposals of the server `target` names.
    std::string LeaderExclusiveProposalFenceProbe(const MurreUri& target, uint32_t payload_type,
                                                  const std::string& group, uint64_t timeout_ms);
    std::string LeaderAppliedValidationFenceProbe(const MurreUri& target, uint32_t payload_type,
                                                  const std::string& group, uint64_t timeout_ms);
    // The outcome, then ",result_cache_polls=N,validation_connections=N" (the increases).
    std::string ProposeTypedMutationProbe(const MurreUri& target, const std::string& catalog_id,
                                          const std::string& tenant_id, const std::string& session_id,
                                          uint32_t payload_type, const std::string& request_id,
                                          const std::string& payload, const std::string& group,
                                          const std::string& catalog_group);
    std::string ProposeTypedDdlProbe(const MurreUri& target, const std::string& catalog_id,
                                     const std::string& tenant_id, const std::string& schema, const std::string& table,
                                     const std::string& request_id, const std::string& group,
                                     const std::string& catalog_group);
    // Topic frontiers go to the one local cluster server, inside one of its handler slots.
    MurreTopicFrontierResult UpsertTopicFrontier(const std::string& catalog_id, uint32_t tenant,
                                                 const std::string& catalog_group, const MurreTopicFrontier& frontier);
    MurreTopicFrontierResult LoadTopicFrontiers(const std::string& catalog_id, uint32_t tenant,
                                                const std::string& catalog_group);
    // The first lease a cluster server has for the group; throws when `required` and a cluster
    // server was asked but none had it.
    MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string& group, bool required);

    // Runs `call` on the cluster server the route finds; the error text when there is none or its
    // slot was refused.
    std::string WithClusterServer(MurreClusterRoute route, const MurreUri* target,
                                  const std::function<void(MurreClusterNode&)>& call);
    bool WithClusterServer(const std::function<void(MurreClusterNode&)>& call) {
        return WithClusterServer(MurreClusterRoute::kFirstUnderLock, nullptr, call).empty();
    }

   private:
    MurreTopicFrontierResult WithSoleClusterServer(
        const std::function<MurreTopicFrontierResult(MurreClusterNode&)>& call);
    // The route's look-up, under `lock`.
    HttpMurreServer* FindClusterServerLocked(MurreClusterRoute route, const MurreUri* target, std::string& error);
    // The one cluster server; `none` or `several` followed by the target's canonical text otherwise.
    HttpMurreServer* FindSoleClusterServerLocked(const std::string& none, const std::string& several,
                                                 const MurreUri& target, std::string& error);
    void StopAndDestroyServer(unique_ptr<MurreServedServer> server);

    DatabaseInstance& owner;
    std::mutex lock;
    bool closing = false;
    std::unordered_map<std::string, unique_ptr<MurreServedServer>> servers;
    // Cluster nodes whose server listens and starts its Raft service but is not published in
    // `servers` yet: requests already reach them, and their status must say they are clustered.
    std::vector<std::shared_ptr<MurreClusterNode>> starting_nodes;
};

}  // namespace duckdb
