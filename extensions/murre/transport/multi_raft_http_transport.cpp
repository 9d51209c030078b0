/*
 * Keeps what the Raft groups of one node share: a listener and a live flag per group, and one HTTP
 * client per peer node, used by all groups that talk to that node. Closing or fail-stopping a
 * group sets its flag to false, which clients already handed out see, and takes its listener out
 * of the map. mutex_ guards these maps and batch_mutex_ the heartbeat queue state. Listeners are
 * shut down, and replaced HTTP clients let go, after mutex_ is released, so slow teardown does not
 * block other groups.
 */
#include "extensions/murre/transport/multi_raft_http_transport.hpp"

#include <system_error>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

namespace {

constexpr const char* kIncompletePeer =
    "Multi-Raft HTTP/2 peers require both node_id and uri for mTLS identity binding";

// The node_id is needed as well as the uri because it keys the client cache and is passed to the
// HTTP client as the peer's identity.
void RequireCompletePeer(const MurreMultiRaftPeer& peer) {
    if (peer.node_id.empty() || peer.uri.empty()) {
        throw InvalidInputException(kIncompletePeer);
    }
}

}  // namespace

MurreMultiRaftHttpTransport::MurreMultiRaftHttpTransport(uint64_t local_raft_id, std::string cert_file,
                                                         std::string key_file, std::string client_ca_file,
                                                         MurreRaftAbiObserver peer_cluster_abi_observer)
    : local_raft_id_(local_raft_id),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      client_ca_file_(std::move(client_ca_file)),
      peer_cluster_abi_observer_(std::move(peer_cluster_abi_observer)) {
    if (local_raft_id_ == 0) {
        throw InvalidInputException("Multi-Raft HTTP/2 transport requires a non-zero local raft id");
    }
    if (cert_file_.empty() || key_file_.empty() || client_ca_file_.empty()) {
        throw InvalidInputException(
            "Multi-Raft HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file");
    }
    try {
        // Started last, since the thread uses `this` and needs the other members set. A
        // constructor that throws earlier leaves no thread behind, which matters because the
        // destructor would not run.
        worker_ = std::thread([this] { RunHeartbeatBatchWorker(); });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

MurreMultiRaftHttpTransport::~MurreMultiRaftHttpTransport() {
    {
        // The flag is set under the lock before the notify, so a waiter that tests it while
        // holding the lock cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(batch_mutex_);
        stopping_ = true;
    }
    batch_changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    // Listeners go before the clients: a group whose adapter never closed it stops serving here.
    std::unordered_map<std::string, std::shared_ptr<MurreRaftListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners.swap(listeners_);
        // Clients can outlive the transport; the false flag is how they learn that they are
        // abandoned.
        for (auto& [group, flag] : live_flags_) {
            flag->store(false, std::memory_order_release);
        }
        live_flags_.clear();
    }
    for (auto& [group, listener] : listeners) {
        listener->shutdown();
    }
}

// A group may get its clients before its listener, so the live flag is created here when missing.
// A fail-stopped group gets none, and asking for a factory does not revive it.
nuraft::ptr<nuraft::rpc_client_factory> MurreMultiRaftHttpTransport::CreateClientFactory(
    const std::string& group_id, MurreFollowerReadLeaseHooks hooks) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!live_flags_.count(group_id) && !fail_stopped_.count(group_id)) {
            live_flags_[group_id] = std::make_shared<std::atomic<bool>>(true);
        }
    }
    // shared_from_this needs the transport to be owned by a shared_ptr. The factory gets a weak
    // pointer so that it does not keep the transport alive.
    std::weak_ptr<MurreMultiRaftHttpTransport> self = shared_from_this();
    return std::make_shared<MurreMultiRaftHttpClientFactory>(group_id, std::move(hooks), std::move(self));
}

// Asking for the listener is what brings a fail-stopped group back. Repeated calls return the same
// listener until the group is closed or fail-stopped.
nuraft::ptr<nuraft::rpc_listener> MurreMultiRaftHttpTransport::GetListener(const std::string& group_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_stopped_.erase(group_id);
    auto& flag = live_flags_[group_id];
    // A revived group gets a new flag object instead of the old one set back to true. Clients made
    // before the stop hold the old flag and stay abandoned; only clients created from now on see
    // the new one.
    if (!flag || !flag->load(std::memory_order_acquire)) {
        flag = std::make_shared<std::atomic<bool>>(true);
    }
    auto& listener = listeners_[group_id];
    if (!listener) {
        listener = std::make_shared<MurreRaftListener>(group_id, local_raft_id_);
    }
    return listener;
}

void MurreMultiRaftHttpTransport::Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) {
    auto listener = GetListener(group_id);
    listener->listen(handler);
}

// The caller must hold mutex_. The listener is handed back, or null if there was none, so that the
// caller can shut it down once the lock is released.
std::shared_ptr<MurreRaftListener> MurreMultiRaftHttpTransport::ClearGroupLocked(const std::string& group_id) {
    auto flag = live_flags_.find(group_id);
    if (flag != live_flags_.end()) {
        flag->second->store(false, std::memory_order_release);
        live_flags_.erase(flag);
    }
    std::shared_ptr<MurreRaftListener> taken;
    auto listener = listeners_.find(group_id);
    if (listener != listeners_.end()) {
        taken = std::move(listener->second);
        listeners_.erase(listener);
    }
    return taken;
}

// The registered peers are kept and the group is not marked, so a later CreateClientFactory makes
// it live again. Closing an unknown group does nothing.
void MurreMultiRaftHttpTransport::CloseGroup(const std::string& group_id) {
    std::shared_ptr<MurreRaftListener> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = ClearGroupLocked(group_id);
    }
    if (listener) {
        listener->shutdown();
    }
}

void MurreMultiRaftHttpTransport::FailStopGroup(const std::string& group_id) {
    std::shared_ptr<MurreRaftListener> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Marked in the same critical section that drops the flag; otherwise CreateClientFactory
        // could slip in between and create a fresh live flag.
        fail_stopped_.insert(group_id);
        listener = ClearGroupLocked(group_id);
    }
    peers_.ClearGroupPeers(group_id);
    if (listener) {
        listener->shutdown();
    }
}

void MurreMultiRaftHttpTransport::WaitForGroupCompletions(const std::string& group_id) {
    MurreRaftCompletionDispatcherInstance().WaitForKeyDrained(group_id);
}

void MurreMultiRaftHttpTransport::SetGroupPeers(const std::string& group_id,
                                                const std::vector<MurreMultiRaftPeer>& peers) {
    // The whole list is checked before anything changes, so one bad peer leaves the cached clients
    // and the registered peers as they were.
    for (const auto& peer : peers) {
        RequireCompletePeer(peer);
    }
    std::vector<std::shared_ptr<MurreRaftHttpClient>> replaced;  // joined after the mutex is released
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& peer : peers) {
            auto uri = peer_client_uris_.find(peer.node_id);
            // Only a changed uri evicts the cached client. If "n2" was cached with uri A and the
            // list now says B, its client goes and the next GetOrCreatePeerHttpClient builds one
            // for B; with A again, the connection is kept. The cache is keyed by node, so this
            // affects the other groups that use "n2" too.
            if (uri != peer_client_uris_.end() && uri->second != peer.uri) {
                auto client = peer_clients_.find(peer.node_id);
                if (client != peer_clients_.end()) {
                    replaced.push_back(std::move(client->second));
                    peer_clients_.erase(client);
                }
                peer_client_uris_.erase(uri);
            }
        }
    }
    peers_.SetGroupPeers(group_id, peers);
}

void MurreMultiRaftHttpTransport::ClearGroupPeers(const std::string& group_id) {
    peers_.ClearGroupPeers(group_id);
}

std::shared_ptr<MurreRaftHttpClient> MurreMultiRaftHttpTransport::GetOrCreatePeerHttpClient(
    const MurreMultiRaftPeer& peer) {
    RequireCompletePeer(peer);
    std::shared_ptr<MurreRaftHttpClient> replaced;  // its worker is joined after the mutex is released
    // Locals are destroyed in reverse order, so the lock has to be declared after `replaced` to be
    // released first.
    std::lock_guard<std::mutex> lock(mutex_);
    auto client = peer_clients_.find(peer.node_id);
    auto uri = peer_client_uris_.find(peer.node_id);
    // A cached client is reused only while it is still running and was built for the same uri.
    if (client != peer_clients_.end() && uri != peer_client_uris_.end() && uri->second == peer.uri && client->second &&
        !client->second->Stopped()) {
        return client->second;
    }
    if (client != peer_clients_.end()) {
        replaced = std::move(client->second);
        peer_clients_.erase(client);
    }
    // The old entries go before the new client is built. If parsing the uri or building the client
    // throws, the node is simply uncached and the next call tries again.
    peer_client_uris_.erase(peer.node_id);
    MurreUri parsed(peer.uri, true);
    // Built while mutex_ is held, so two callers asking for the same node cannot both create a
    // client.
    auto created =
        std::make_shared<MurreRaftHttpClient>(parsed.Http(), cert_file_, key_file_, client_ca_file_, peer.node_id);
    peer_clients_[peer.node_id] = created;
    peer_client_uris_[peer.node_id] = peer.uri;
    peer_budgets_[peer.node_id] = created->ByteBudget();
    return created;
}

std::vector<MurreMultiRaftPeer> MurreMultiRaftHttpTransport::PeersForGroup(const std::string& group_id) const {
    return peers_.PeersForGroup(group_id);
}

// Null means the group is unknown, closed or fail-stopped. A caller that gets a flag must keep
// checking it, as the group can be closed right after the lock is released.
MurreRaftGroupLiveFlag MurreMultiRaftHttpTransport::LiveFlag(const std::string& group_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto flag = live_flags_.find(group_id);
    if (flag == live_flags_.end() || !flag->second->load(std::memory_order_acquire)) {
        return nullptr;
    }
    return flag->second;
}

bool MurreMultiRaftHttpTransport::IsFailStopped(const std::string& group_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fail_stopped_.count(group_id) != 0;
}

// Counts peer nodes, not groups, and includes a stopped client that has not been replaced yet.
size_t MurreMultiRaftHttpTransport::SharedHttpClientCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_clients_.size();
}

size_t MurreMultiRaftHttpTransport::ListenerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
}

// Looks without inserting, unlike GetListener, which would create the listener.
bool MurreMultiRaftHttpTransport::HasListener(const std::string& group_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.count(group_id) != 0;
}

std::string MurreMultiRaftHttpTransport::CachedPeerUri(const std::string& node_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto uri = peer_client_uris_.find(node_id);
    return uri == peer_client_uris_.end() ? std::string() : uri->second;
}

// A plain lookup: it creates nothing and may return a client that has stopped.
std::shared_ptr<MurreRaftHttpClient> MurreMultiRaftHttpTransport::PeerHttpClient(const std::string& node_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto client = peer_clients_.find(node_id);
    return client == peer_clients_.end() ? nullptr : client->second;
}

// The queue has its own mutex, so this does not wait for work done under mutex_.
uint64_t MurreMultiRaftHttpTransport::QueuedHeartbeats() {
    std::lock_guard<std::mutex> lock(batch_mutex_);
    return queued_count_;
}

std::shared_ptr<MurreMultiRaftTransport> MurreCreateMultiRaftMurreHttpTransport(
    uint64_t local_raft_id, std::string cert_file, std::string key_file, std::string client_ca_file,
    MurreRaftAbiObserver peer_cluster_abi_observer) {
    // The transport has to be made by make_shared, or otherwise owned by a shared_ptr, for
    // CreateClientFactory to work.
    return std::make_shared<MurreMultiRaftHttpTransport>(local_raft_id, std::move(cert_file), std::move(key_file),
                                                         std::move(client_ca_file),
                                                         std::move(peer_cluster_abi_observer));
}

}  // namespace duckdb
