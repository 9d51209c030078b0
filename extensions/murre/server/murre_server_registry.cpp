/*
 * Keeps one database's Murre servers in a map keyed by canonical listen URI and starts, finds,
 * calls, lists and stops them. CreateServer builds a core, an optional cluster node and an HTTP
 * transport whose handler feeds the core, then publishes the three as one entry. `lock` guards the
 * map, the list of nodes still starting and the `closing` flag; slow work such as building or
 * tearing down a server runs outside it. Cluster operations go through WithClusterServer, which
 * keeps the chosen server alive either by holding `lock` or by occupying one of its handler slots.
 * Stopping takes the entry out of the map first, so later look-ups miss it, and then tears it
 * down.
 */
#include "extensions/murre/server/murre_server_registry.hpp"

#include <algorithm>

#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/server/murre_loopback_identity.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"

namespace duckdb {
namespace {

// Entries are stored and looked up under this one form, so two spellings of an address meet only
// if CanonicalUri makes them equal.
std::string ServerKey(const MurreUri& uri) {
    return uri.CanonicalUri();
}

// Compares exact text, so the caller must lower-case the host first, as ServesTarget does.
bool IsLocalLoopbackHost(const std::string& lower) {
    return lower == "127.0.0.1" || lower == "localhost" || lower == "::1" || lower == "[::1]";
}

bool ServesTarget(const MurreUri& server, const MurreUri& target) {
    if (server.port != target.port) return false;
    auto server_host = StringUtil::Lower(server.host);
    auto target_host = StringUtil::Lower(target.host);
    if (server_host == target_host) return true;
    if (!IsLocalLoopbackHost(target_host)) return false;
    return server_host.empty() || server_host == "*" || server_host == "::" || server_host == "[::]" ||
           server_host == "0.0.0.0" || IsLocalLoopbackHost(server_host);
}

// The second half of a stop, run after StopAccepting. The flag picks the order of closing and
// draining: true lets handlers and client connections finish before Close, which the detached stop
// needs because the request that asked for it is still running; false closes first and then waits
// for the handlers. The Raft shutdown is last in both cases, since handlers may still be using the
// node until they have been waited for.
void FinishServerStop(MurreServedServer& server, bool wait_for_connections) {
    auto& transport = *server.transport;
    // The schedule refers to the server: it stops while the Raft side still exists.
    transport.StopConfiguredSnapshotDRSchedule(30000);
    transport.StopRaftListener();
    if (wait_for_connections) {
        transport.WaitForHandlers();
        transport.WaitForClientConnections();
        transport.Close();
    } else {
        transport.Close();
        transport.WaitForHandlers();
    }
    // Asked again after the handlers have been waited for, so that the schedule is also stopped
    // for whatever they did since the first call, still ahead of ShutdownRaft.
    transport.StopConfiguredSnapshotDRSchedule(30000);
    transport.ShutdownRaft();
}

// The cluster identity and DR parameters a server list shows for a cluster node.
void AppendClusterInfo(MurreClusterNode& node, std::vector<std::pair<std::string, std::string>>& info) {
    auto& o = node.Options();
    // A node with clustering off adds no rows, so its entry looks like that of a plain server.
    if (!o.enabled) return;
    info.emplace_back("cluster_group_id", MurreClusterGroupId(o));
    info.emplace_back("cluster_node_id", o.node_id);
    info.emplace_back("cluster_raft_id", std::to_string(o.raft_id));
    info.emplace_back("cluster_role", o.role);
    info.emplace_back("cluster_peer_count", std::to_string(o.peers.size()));
    info.emplace_back("cluster_peer_raft_ids", FormatMurrePeerRaftIds(o.peers));
    // One set parameter is enough to show the whole DR block. With only snapshot_retention_count
    // at 3, the rows still include an empty object prefix and an interval of 0.
    const bool dr = !o.snapshot_object_prefix.empty() || !o.snapshot_work_dir.empty() ||
                    !o.snapshot_catalog_id.empty() || !o.snapshot_tenant_id.empty() ||
                    o.snapshot_upload_interval_ms != 0 || o.snapshot_retention_count != 0;
    if (!dr) return;
    info.emplace_back("cluster_snapshot_dr_object_prefix", o.snapshot_object_prefix);
    info.emplace_back("cluster_snapshot_dr_work_dir", o.snapshot_work_dir);
    info.emplace_back("cluster_snapshot_dr_catalog_id", o.snapshot_catalog_id);
    info.emplace_back("cluster_snapshot_dr_tenant_id", o.snapshot_tenant_id);
    info.emplace_back("cluster_snapshot_dr_interval_ms", std::to_string(o.snapshot_upload_interval_ms));
    info.emplace_back("cluster_snapshot_dr_retention_count", std::to_string(o.snapshot_retention_count));
    info.emplace_back("cluster_snapshot_dr_schedule_id", node.ConfiguredSnapshotDRScheduleId());
}

}  // namespace

MurreServerRegistry::~MurreServerRegistry() {
    ShutdownAllServersNoThrow();
}

// Throws when the database has no Murre storage info, so callers get a usable reference or an
// exception. The reference belongs to that storage info and must not outlive it.
MurreServerRegistry& MurreServerRegistry::GetState(DatabaseInstance& db) {
    auto info = FindMurreStorageInfo(db);
    if (!info) throw IOException("Fatal error: couldn't find rpc extension state.");
    return info->Servers();
}

MurreUri MurreServerRegistry::CreateServer(ClientContext& context, const MurreUri& listen, const std::string& token,
                                           const MurreTlsOptions& tls) {
    MurreClusterOptions none;
    return CreateServer(context, listen, token, tls, std::move(none));
}

// Builds the server without holding `lock` and takes it again only to publish. Until the emplace
// the new server belongs to this call alone, so an exception on the way destroys it and leaves the
// map as it was. Returns the URI the transport reports, which yields the key the server is
// registered under.
MurreUri MurreServerRegistry::CreateServer(ClientContext& context, const MurreUri& listen, const std::string& token,
                                           const MurreTlsOptions& tls, MurreClusterOptions cluster_options) {
    {
        // An early refusal that spares the work of building a server. It can't replace the check
        // before publishing, because a shutdown may begin once this lock is released.
        std::lock_guard guard(lock);
        if (closing) throw IOException("Murre server cannot start while its database owner is closing");
    }
    auto served = make_uniq<MurreServedServer>();
    // Weak, because the database owns this registry and through it the servers: a strong reference
    // here would keep the database alive through its own servers.
    weak_ptr<DatabaseInstance> database = context.db;
    served->core = make_shared_ptr<MurreServerCore>(database, token);
    std::shared_ptr<MurreClusterNode> node;
    // `enabled` has to be read before the options are moved into the node. Without clustering
    // `node` stays null, and it is passed to the transport like that.
    if (cluster_options.enabled) {
        node = std::make_shared<MurreClusterNode>(database, std::move(cluster_options));
        served->core->SetCluster(node);
    }
    // The request handler below captures this shared pointer, so the core lives as long as the
    // handler does and does not depend on `served`, which is moved away on publishing.
    auto core = served->core;
    // The server answers requests while its Raft service starts, before it is published below.
    struct Starting {
        MurreServerRegistry& registry;
        std::shared_ptr<MurreClusterNode> node;
        // Runs on success and on every exception, so a node never stays listed as starting after
        // CreateServer ends. It takes the registry lock, so the publishing guard below must stay
        // declared after `starting`: locals are destroyed in reverse order, and the guard then
        // releases the lock before this asks for it.
        ~Starting() {
            if (!node) return;
            std::lock_guard guard(registry.lock);
            auto& list = registry.starting_nodes;
            list.erase(std::remove(list.begin(), list.end(), node), list.end());
        }
    } starting{*this, node};
    // Listed before the transport is built, so that RaftInfo and ServerOwnFiles can already see
    // the node while its server is coming up.
    if (node) {
        std::lock_guard guard(lock);
        starting_nodes.push_back(node);
    }
    served->transport = make_uniq<HttpMurreServer>(
        database, listen, tls,
        [core](const std::string& body) { return core->HandleMessage(body, MurreCurrentRequestPeer()); }, node);
    // Taken from the transport and not from the `listen` argument, so the key matches the address
    // the server reports for itself.
    auto key = ServerKey(served->transport->ListenUri());
    std::lock_guard guard(lock);
    // ShutdownAllServersNoThrow sets `closing` and empties the map under this same lock. Either
    // the server is published before that and gets shut down with the rest, or it is refused here;
    // it can't slip into a map that was already emptied.
    if (closing) {
        throw IOException("Murre server cannot publish after its database owner began closing");
    }
    // Throwing here destroys only the newly built server; the one already registered under the key
    // is untouched.
    if (servers.count(key)) throw InvalidInputException("Server already exists for %s", key);
    // A copy, made before `served` is moved into the map and can no longer be read through this
    // pointer.
    auto bound = served->transport->ListenUri();
    servers.emplace(key, std::move(served));
    return bound;
}

namespace {

// A transport may have no node at all, or a node whose options leave clustering off; both count as
// not clustered.
bool HasClustering(HttpMurreServer& server) {
    return server.Cluster() && server.Cluster()->Options().enabled;
}

}  // namespace

// The last resort when an address matches nothing: the one clustered server, if there is exactly
// one. The loop goes on after the first hit to notice a second. On failure it returns null and
// sets `error` to the caller's prefix followed by the canonical target, for example
// "server_not_found," and the URI. The caller must hold `lock`.
HttpMurreServer* MurreServerRegistry::FindSoleClusterServerLocked(const std::string& none, const std::string& several,
                                                                  const MurreUri& target, std::string& error) {
    HttpMurreServer* sole = nullptr;
    for (auto& [k, server] : servers) {
        if (!HasClustering(*server->transport)) continue;
        if (sole) {
            error = several + ServerKey(target);
            return nullptr;
        }
        sole = server->transport.get();
    }
    if (!sole) error = none + ServerKey(target);
    return sole;
}

// Needs `lock` held, and the pointer it returns is good only while the lock or a handler slot
// keeps the server. It returns null with `error` set when nothing fits. By URI it tries the exact
// key, then a sole clustered server on the same port, then the sole clustered server on any port.
// If the target is host-a:9000 and two clustered servers listen on port 9000 under other hosts,
// the answer is server_not_found_ambiguous_port.
HttpMurreServer* MurreServerRegistry::FindClusterServerLocked(MurreClusterRoute route, const MurreUri* target,
                                                              std::string& error) {
    // A missing target is treated as the first-server route whatever `route` says. The map is
    // unordered, so with several clustered servers "first" is whichever comes up.
    if (route == MurreClusterRoute::kFirstUnderLock || !target) {
        for (auto& [key, server] : servers) {
            if (HasClustering(*server->transport)) return server->transport.get();
        }
        error = "raft_not_started";
        return nullptr;
    }
    auto key = ServerKey(*target);
    auto it = servers.find(key);
    if (route == MurreClusterRoute::kBaseControlInSlot) {
        // On this route an exact match without clustering is not an error yet: the search falls
        // through to the sole clustered server.
        if (it != servers.end() && HasClustering(*it->second->transport)) return it->second->transport.get();
        return FindSoleClusterServerLocked("base_control_server_not_found,", "base_control_server_ambiguous,", *target,
                                           error);
    }
    // Here an exact match settles the matter. A registered server without clustering gives
    // raft_not_started and is not replaced by another server on the same port.
    if (it != servers.end()) {
        if (HasClustering(*it->second->transport)) return it->second->transport.get();
        error = "raft_not_started";
        return nullptr;
    }
    HttpMurreServer* on_port = nullptr;
    for (auto& [k, server] : servers) {
        auto& transport = *server->transport;
        if (!HasClustering(transport) || transport.ListenUri().port != target->port) continue;
        if (on_port) {
            error = "server_not_found_ambiguous_port," + key;
            return nullptr;
        }
        on_port = &transport;
    }
    if (on_port) return on_port;
    return FindSoleClusterServerLocked("server_not_found,", "server_not_found,", *target, error);
}

// Finds a clustered server and runs `call` on its node. An empty result means that `call` ran; any
// other text says why it did not. The two under-lock routes run it with `lock` held, so other
// registry operations wait until it returns and it must not call back into methods that take the
// lock. The other routes occupy a handler slot and release the lock first. Exceptions from `call`
// pass through.
std::string MurreServerRegistry::WithClusterServer(MurreClusterRoute route, const MurreUri* target,
                                                   const std::function<void(MurreClusterNode&)>& call) {
    HttpMurreServer* entered = nullptr;
    {
        std::lock_guard guard(lock);
        std::string error;
        auto* server = FindClusterServerLocked(route, target, error);
        if (!server) return error;
        if (route == MurreClusterRoute::kFirstUnderLock || route == MurreClusterRoute::kByUriUnderLock) {
            // The mutex keeps the server registered, and so alive, for the whole call.
            call(*server->Cluster());
            return {};
        }
        int status = 0;
        std::string text;
        // Only 2 means that a slot was entered. Any other result leaves nothing to give back, so
        // returning here without ExitLoopbackHandler is right.
        if (server->TryEnterLoopbackHandler(status, text) != 2) {
            return "error," + (text.empty() ? std::string("server is not accepting requests") : text);
        }
        entered = server;
    }
    // The entered slot keeps the server (and its node) alive until it is left.
    struct Leave {
        MurreServer* server;
        ~Leave() { server->ExitLoopbackHandler(); }
    } leave{entered};
    // Runs with the lock released, so a long call doesn't hold up the registry. If it throws,
    // `leave` still gives the slot back.
    call(*entered->Cluster());
    return {};
}

// Tries a published clustered server first, then a node still starting, and reports raft_started
// false only when it finds neither.
std::vector<std::pair<std::string, std::string>> MurreServerRegistry::RaftInfo(bool include_payload_history) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto error = WithClusterServer(MurreClusterRoute::kFirstUnderLock, nullptr,
                                   [&](MurreClusterNode& node) { rows = node.RaftInfo(include_payload_history); });
    if (error.empty()) return rows;
    std::shared_ptr<MurreClusterNode> starting;
    {
        std::lock_guard guard(lock);
        // The shared pointer is copied under the lock, which keeps the node alive for the call
        // below even if CreateServer drops it from the list meanwhile.
        if (!starting_nodes.empty()) starting = starting_nodes.front();
    }
    // A node still starting reports its cluster group with Raft not started yet, never a server
    // without clustering: a client attaching now would take it for a plain server and list the
    // group catalog's physical schema names instead of its own schemas.
    if (starting) return starting->RaftInfo(include_payload_history);
    return {{"raft_started", "false"}};
}

namespace {

// The operation's answer, or the look-up's error when it could not run.
template <class F>
std::string Forward(MurreServerRegistry& registry, MurreClusterRoute route, const MurreUri* target, F&& call) {
    // The answer and the look-up error come back through the same string, so callers tell them
    // apart by text alone: with no clustered server, AddRaftLearner returns "raft_not_started" as
    // if the node had said so.
    std::string answer;
    auto error = registry.WithClusterServer(route, target, [&](MurreClusterNode& node) { answer = call(node); });
    return error.empty() ? answer : error;
}

// kFirst and kByUri hold the registry lock for the whole operation, while kInSlot holds only a
// handler slot on the target. An operation that may wait long or needs the registry itself belongs
// on kInSlot.
constexpr auto kFirst = MurreClusterRoute::kFirstUnderLock;
constexpr auto kByUri = MurreClusterRoute::kByUriUnderLock;
constexpr auto kInSlot = MurreClusterRoute::kByUriInSlot;

}  // namespace

std::string MurreServerRegistry::AddRaftLearner(const std::string& node_id, const std::string& endpoint,
                                                uint64_t raft_id) {
    return Forward(*this, kFirst, nullptr,
                   [&](MurreClusterNode& n) { return n.AddRaftLearner(node_id, endpoint, raft_id); });
}

std::string MurreServerRegistry::AddConfiguredRaftLearner(const std::string& node_id) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) { return n.AddConfiguredRaftLearner(node_id); });
}

std::string MurreServerRegistry::PromoteRaftLearner(const std::string& node_id, uint64_t raft_id) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) { return n.PromoteRaftLearner(node_id, raft_id); });
}

std::string MurreServerRegistry::RaftPromotionReadiness(const std::string& group, const std::string& node_id,
                                                        uint64_t raft_id, uint64_t min_applied, uint64_t min_snapshot) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        return n.RaftPromotionReadiness(group, node_id, raft_id, min_applied, min_snapshot);
    });
}

std::string MurreServerRegistry::PromoteRaftLearnerWithReadiness(const std::string& node_id, uint64_t raft_id,
                                                                 uint64_t min_applied, uint64_t min_snapshot,
                                                                 const std::string& readiness) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        return n.PromoteRaftLearnerWithReadiness(node_id, raft_id, min_applied, min_snapshot, readiness);
    });
}

std::string MurreServerRegistry::RemoveRaftServer(const std::string& node_id, uint64_t raft_id) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) { return n.RemoveRaftServer(node_id, raft_id); });
}

std::string MurreServerRegistry::RemoveConfiguredRaftServer(const std::string& node_id) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) { return n.RemoveConfiguredRaftServer(node_id); });
}

std::string MurreServerRegistry::PromoteConfiguredRaftServer(const std::string& node_id) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) { return n.PromoteConfiguredRaftServer(node_id); });
}

std::string MurreServerRegistry::AbortMembershipChange(const std::string& node_id, uint64_t raft_id) {
    return Forward(*this, kFirst, nullptr,
                   [&](MurreClusterNode& n) { return n.AbortMembershipChange(node_id, raft_id); });
}

std::string MurreServerRegistry::EnterCatalogGroupMetadataLease(const std::string& group, const std::string& session,
                                                                const std::string& tenant, const std::string& catalog) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        return n.Admission().EnterCatalogGroupMetadataLease(group, session, tenant, catalog);
    });
}

std::string MurreServerRegistry::FinishCatalogGroupMetadataLease(const std::string& group, const std::string& session,
                                                                 const std::string& tenant,
                                                                 const std::string& catalog) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        return n.Admission().FinishCatalogGroupMetadataLease(group, session, tenant, catalog);
    });
}

std::string MurreServerRegistry::AppendReplicatedEntry(const std::string& encoded_entry) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        // The node may exist without a Raft service; that gives the same text as having no
        // clustered server at all.
        return n.Service() ? n.Service()->AppendReplicatedEntry(encoded_entry, 60000) : std::string("raft_not_started");
    });
}

std::string MurreServerRegistry::AppendRaftProbe(const std::string& text) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        auto probes = n.ProbeService();
        return probes ? probes->AppendRaftProbe(text) : std::string("raft_not_started");
    });
}

std::string MurreServerRegistry::LinearizableReadBarrierProbeMany(uint64_t readers) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        auto probes = n.ProbeService();
        return probes ? probes->LinearizableReadBarrierProbeMany(readers) : std::string("raft_not_started");
    });
}

std::string MurreServerRegistry::CreateRaftSnapshotProbe(const std::string& group) {
    return Forward(*this, kFirst, nullptr, [&](MurreClusterNode& n) {
        auto probes = n.ProbeService();
        return probes ? probes->CreateRaftSnapshotProbe(group) : std::string("raft_not_started");
    });
}

std::string MurreServerRegistry::RaftGroupId() {
    std::string group;
    // The look-up error is dropped on purpose of the return type: an empty group id covers both no
    // clustered server and a node without a service.
    WithClusterServer(kFirst, nullptr,
                      [&](MurreClusterNode& n) { group = n.Service() ? n.Service()->ClusterGroupId() : ""; });
    return group;
}

std::string MurreServerRegistry::StopRaftListenerProbe(const MurreUri& target) {
    // Stops the node's Raft listener only; the server stays registered and still has to be stopped
    // through StopServer.
    return Forward(*this, kByUri, &target, [&](MurreClusterNode& n) {
        n.StopRaftListener();
        return std::string("stopped");
    });
}

std::string MurreServerRegistry::EnsureCatalogGroup(const MurreUri& target, const std::string& catalog_group) {
    // Goes through a handler slot, unlike its neighbours, so the registry stays usable while the
    // group is being set up.
    return Forward(*this, kInSlot, &target, [&](MurreClusterNode& n) {
        return n.Service() ? n.Service()->EnsureCatalogGroup(catalog_group, 30000) : std::string("raft_not_started");
    });
}

std::string MurreServerRegistry::StartTargetGroupReadBarrierProbe(const MurreUri& target, const std::string& group) {
    return Forward(*this, kByUri, &target,
                   [&](MurreClusterNode& n) { return n.StartTargetGroupReadBarrierForTesting(group); });
}

std::string MurreServerRegistry::StartTargetGroupSnapshotProbe(const MurreUri& target, const std::string& group) {
    return Forward(*this, kByUri, &target,
                   [&](MurreClusterNode& n) { return n.StartTargetGroupSnapshotForTesting(group); });
}

std::string MurreServerRegistry::StartTargetGroupDirectEntryProbe(const MurreUri& target,
                                                                  const std::string& encoded_entry) {
    return Forward(*this, kByUri, &target,
                   [&](MurreClusterNode& n) { return n.StartTargetGroupDirectEntryForTesting(encoded_entry); });
}

std::string MurreServerRegistry::TargetGroupAsyncProbeStatus(const MurreUri& target) {
    return Forward(*this, kByUri, &target,
                   [&](MurreClusterNode& n) { return n.TargetGroupAsyncProbeStatusForTesting(); });
}

std::string MurreServerRegistry::PhysicalCatalogLedgerProbe(const std::string& group) {
    std::string answer;
    // Calls WithClusterServer directly because a failed look-up must throw here, where Forward
    // would return its text as if it were the probe's answer.
    auto error = WithClusterServer(
        kFirst, nullptr, [&](MurreClusterNode& n) { answer = n.PhysicalCatalogLedgerProbeForTesting(group); });
    if (!error.empty()) throw InvalidInputException("physical catalog ledger probe requires a running cluster server");
    return answer;
}

// Asks the clustered servers one after another until one grants a lease on the group. Slots are
// entered on all of them under the lock, and the asking happens after it is released, so the
// servers can't be destroyed in between. Servers that refuse a slot are passed over.
MurreClusterCatalogLease MurreServerRegistry::AcquirePhysicalCatalogReadLease(const std::string& group, bool required) {
    std::vector<HttpMurreServer*> entered;
    {
        std::lock_guard guard(lock);
        for (auto& [key, server] : servers) {
            auto& transport = *server->transport;
            if (!HasClustering(transport)) continue;
            int status = 0;
            std::string text;
            if (transport.TryEnterLoopbackHandler(status, text) == 2) entered.push_back(&transport);
        }
    }
    MurreClusterCatalogLease lease;
    bool asked = false;
    for (auto* server : entered) {
        // Once a lease is held the remaining servers are not asked; their slots are still given
        // back below.
        if (!lease) {
            asked = true;
            try {
                lease = server->Cluster()->AcquirePhysicalCatalogReadLease(group);
            } catch (...) {
                // Every entered slot is given back before rethrowing, including those of servers
                // not asked yet. A slot left behind would make a later stop wait for a handler
                // that never ends.
                for (auto* s : entered) s->ExitLoopbackHandler();
                throw;
            }
        }
    }
    for (auto* server : entered) server->ExitLoopbackHandler();
    // `required` throws only if a server was actually asked. With no clustered server accepting
    // requests, the caller gets an empty lease even when `required` is true, so it must test the
    // result.
    if (!lease && asked && required) {
        throw InvalidInputException("physical catalog %s is not resident on a running cluster server", group);
    }
    return lease;
}

// Returns false if nothing is registered under the URI. Ownership leaves the map under the lock,
// so of two concurrent stops only one gets the server. The teardown follows outside the lock,
// because handlers it waits for may need the registry. When called from one of the server's own
// handlers, true means that the stop has begun, not that it has finished.
bool MurreServerRegistry::StopServer(const MurreUri& listen) {
    unique_ptr<MurreServedServer> server;
    {
        std::lock_guard guard(lock);
        auto it = servers.find(ServerKey(listen));
        if (it == servers.end()) return false;
        server = std::move(it->second);
        servers.erase(it);
    }
    StopAndDestroyServer(std::move(server));
    return true;
}

// Stops a server and returns what RestartServerAfterSnapshotInstall needs to bring it back. An
// unknown URI is reported through `found` and `status`, not by throwing.
MurreSnapshotInstallServerState MurreServerRegistry::DrainServerForSnapshotInstall(ClientContext& context,
                                                                                   const MurreUri& listen) {
    MurreSnapshotInstallServerState state;
    unique_ptr<MurreServedServer> server;
    {
        std::lock_guard guard(lock);
        auto it = servers.find(ServerKey(listen));
        if (it == servers.end()) {
            state.status = "not_found," + listen.text;
            return state;
        }
        auto& transport = *it->second->transport;
        // From a handler thread StopAndDestroyServer would finish in the background and return
        // early, and the install would begin with the server still running. The check comes before
        // the entry is taken out, so a refused call leaves the server registered and serving.
        if (transport.CurrentThreadIsHandler()) {
            throw InvalidInputException(
                "Cannot run managed snapshot install from the target Murre server's request handler thread");
        }
        // Everything is copied out while the server still exists, since the teardown below
        // destroys the objects it is read from. Without a cluster node the cluster options keep
        // their defaults.
        state.found = true;
        state.listen_text = transport.ListenUri().CanonicalUri();
        state.token = it->second->core->Token();
        state.tls = transport.GetTlsOptions();
        if (transport.Cluster()) state.cluster_options = transport.Cluster()->Options();
        server = std::move(it->second);
        servers.erase(it);
    }
    StopAndDestroyServer(std::move(server));
    // Comes after the teardown, so the server being drained can no longer start uploads behind
    // these two calls.
    MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(*context.db, 5000);
    MurreReapDuckDBSnapshotObjectUploadsForDatabase(*context.db, 5000);
    state.status = "quiesced," + listen.text;
    return state;
}

std::string MurreServerRegistry::RestartServerAfterSnapshotInstall(ClientContext& context,
                                                                   const MurreSnapshotInstallServerState& state) {
    // Nothing was stopped, so nothing is started; the drain's own status, such as "not_found," and
    // the URI, is passed back.
    if (!state.found) return state.status.empty() ? std::string("not_found") : state.status;
    // The options are copied because CreateServer takes them by value and moves them into the
    // node, while `state` is const and stays usable for another attempt.
    auto bound = CreateServer(context, MurreUri(state.listen_text, true), state.token, state.tls,
                              MurreClusterOptions(state.cluster_options));
    std::shared_ptr<MurreClusterNode> node;
    {
        std::lock_guard guard(lock);
        auto it = servers.find(ServerKey(bound));
        if (it != servers.end()) node = it->second->transport->Cluster();
    }
    // The node is shared: a stop on another connection meanwhile leaves it alive for the wait.
    if (node) {
        // An empty reason means the node became ready for reads. Otherwise the throw reports the
        // delay but does not undo the start: the server stays registered.
        auto reason = node->WaitForClusterReadSafe(5000);
        if (!reason.empty()) {
            throw InvalidInputException("Murre server resumed at %s but did not become read-safe: %s",
                                        state.listen_text, reason);
        }
    }
    return "resumed," + state.listen_text;
}

std::string MurreServerRegistry::StopServerForSnapshotInstall(ClientContext& context, const MurreUri& listen) {
    // Drops the saved token and options, so a caller that means to restart the server must use
    // DrainServerForSnapshotInstall instead.
    return DrainServerForSnapshotInstall(context, listen).status;
}

// Takes ownership of a server already removed from the map and ends it. On an ordinary thread the
// server is gone on return and a failure reaches the caller; on one of its own handler threads the
// work moves to a detached thread and its outcome is not reported.
void MurreServerRegistry::StopAndDestroyServer(unique_ptr<MurreServedServer> server) {
    // A path paused by a test hold would hold the stop up behind it.
    MurreEndTestHoldPausesForStop();
    // The database outlives the server's teardown, wherever that finishes.
    auto database = owner.shared_from_this();
    const bool from_handler = server->transport->CurrentThreadIsHandler();
    // Must come before any waiting: if new requests could still enter, waiting for the handlers
    // might not end.
    server->transport->StopAccepting();
    if (from_handler) {
        // Waiting for handlers here would wait for this very request.
        std::thread([server = std::move(server), database]() mutable {
            // An exception that left the thread's function would terminate the process, so it is
            // swallowed and the server is destroyed regardless.
            try {
                FinishServerStop(*server, true);
            } catch (...) {
            }
            // Captures are destroyed in no order this code could rely on. The explicit reset makes
            // sure the server goes while `database` still holds the database.
            server.reset();
        }).detach();
        return;
    }
    FinishServerStop(*server, false);
    // A parameter outlives the function's locals, so without this reset `database` would be
    // released before the server was destroyed.
    server.reset();
}

std::vector<MurreServerListEntry> MurreServerRegistry::ListServers() {
    std::vector<MurreServerListEntry> entries;
    std::lock_guard guard(lock);
    for (auto& [key, server] : servers) {
        auto& uri = server->transport->ListenUri();
        MurreServerListEntry entry;
        // The map key itself, so the value can be matched with server_id in
        // GetActiveConnectionSnaps.
        entry.listen_uri = key;
        entry.listen_url = uri.Http();
        entry.host = uri.host;
        entry.port = uri.port;
        // Counts the core's sessions, not open sockets.
        entry.active_connections = server->core->SessionCount();
        entry.info.emplace_back("ipv6", uri.ipv6 ? "true" : "false");
        if (auto& node = server->transport->Cluster()) AppendClusterInfo(*node, entry.info);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MurreActiveConnectionSnap> MurreServerRegistry::GetActiveConnectionSnaps() {
    std::vector<MurreActiveConnectionSnap> snaps;
    std::lock_guard guard(lock);
    for (auto& [key, server] : servers) {
        for (auto& snap : server->core->GetActiveConnectionSnap()) {
            snap.server_id = key;
            snaps.push_back(std::move(snap));
        }
    }
    return snaps;
}

// Leaves `tls` untouched when it returns false.
bool MurreServerRegistry::GetServerTlsOptions(const MurreUri& listen, MurreTlsOptions& tls) {
    std::lock_guard guard(lock);
    auto it = servers.find(ServerKey(listen));
    if (it == servers.end()) return false;
    tls = it->second->transport->GetTlsOptions();
    return true;
}

// Collects the paths the servers are configured with: certificates, keys, client CAs, the Raft log
// encryption key, and the Raft log and snapshot work folders. Empty settings are skipped. Paths
// are neither normalised nor made unique, so a file shared by TLS and cluster options appears
// twice.
MurreServerOwnFiles MurreServerRegistry::ServerOwnFiles() {
    MurreServerOwnFiles own;
    auto add_cluster = [&](const MurreClusterOptions& options) {
        for (auto* file :
             {&options.cert_file, &options.key_file, &options.client_ca_file, &options.raft_log_encryption_key_file}) {
            if (!file->empty()) own.files.push_back(*file);
        }
        for (auto* folder : {&options.raft_log_dir, &options.snapshot_work_dir}) {
            if (!folder->empty()) own.folders.push_back(*folder);
        }
    };
    std::lock_guard guard(lock);
    for (auto& [key, server] : servers) {
        auto tls = server->transport->GetTlsOptions();
        for (auto* file : {&tls.cert_file, &tls.key_file, &tls.client_ca_file}) {
            if (!file->empty()) own.files.push_back(*file);
        }
        if (auto& cluster = server->transport->Cluster()) add_cluster(cluster->Options());
    }
    // Nodes not yet published have their files in use already. Between publishing and the end of
    // CreateServer a node is in both places, which only repeats its paths.
    for (auto& node : starting_nodes) add_cluster(node->Options());
    return own;
}

// Answers a request for one of this process's own servers without going through a socket. False
// means that no server here took it; true means that status, content type and response hold the
// final answer, which may be a refusal.
bool MurreServerRegistry::TryHandleLoopbackRequest(const MurreUri& target, const std::string& cert_pem,
                                                   const std::string& key_pem, const std::string& body, int& status,
                                                   std::string& content_type, std::string& response) {
    if (target.port == 0) return false;
    MurreServer* entered = nullptr;
    std::string client_ca_file;
    {
        std::lock_guard guard(lock);
        for (auto& [key, server] : servers) {
            auto& transport = *server->transport;
            if (!ServesTarget(transport.ListenUri(), target)) continue;
            auto outcome = transport.TryEnterLoopbackHandler(status, response);
            // Result 0 moves on to the next matching server, 1 is a refusal with status and text
            // already filled in, and 2 means a slot was entered.
            if (outcome == 0) continue;
            if (outcome == 1) {
                content_type = "text/plain";
                return true;
            }
            entered = &transport;
            // Copied under the lock, since the identity check needs it after the lock is gone.
            client_ca_file = transport.GetTlsOptions().client_ca_file;
            break;
        }
    }
    if (!entered) return false;
    // The entered handler slot keeps the server alive from here on.
    auto peer = MurreVerifyLoopbackIdentity(cert_pem, key_pem, client_ca_file);
    // An empty peer means that the identity was not accepted. This path never reaches the handler,
    // so it has to give the slot back itself.
    if (peer.empty()) {
        entered->ExitLoopbackHandler();
        status = 403;
        content_type = "text/plain";
        response = "Murre mTLS client certificate required or invalid\n";
        return true;
    }
    entered->HandleEnteredLoopbackRequest(peer, body, status, content_type, response);
    return true;
}

// Sets `closing` and empties the map in one locked step, then stops the servers without the lock.
// The flag is not cleared again, so the registry accepts no server afterwards.
void MurreServerRegistry::ShutdownAllServersNoThrow() {
    std::unordered_map<std::string, unique_ptr<MurreServedServer>> taken;
    {
        std::lock_guard guard(lock);
        closing = true;
        taken.swap(servers);
    }
    for (auto& [key, server] : taken) {
        // Caught for each server separately, so one failing stop doesn't keep the others from
        // being stopped or let an exception escape the destructor.
        try {
            StopAndDestroyServer(std::move(server));
        } catch (...) {
            server.reset();
        }
    }
}

}  // namespace duckdb
