/*
 * Gives one Raft group its RPC clients, keyed by whatever endpoint text the Raft core asks for.
 * MurreRaftClientFactory looks in its cache, then among the configured peers, then for a known or
 * resolved node id, and caches what it builds. A MurreRaftClient passes requests on to
 * StartMurreRaftRequest, while a MurreRejectingRaftClient fails each one with a stored text. Both
 * report failure through the completion handler. Re-addressing a peer empties the cache, so new
 * clients appear only when create_client is called again.
 */
#include "extensions/murre/transport/raft_client_factory.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

MurreRaftClient::MurreRaftClient(std::string group_id, uint64_t local_raft_id, MurreRaftPeerEndpoint peer,
                                 const std::string& cert_file, const std::string& key_file,
                                 const std::string& client_ca_file, MurreRaftAbiObserver abi_observer)
    : group_id_(std::move(group_id)),
      local_raft_id_(local_raft_id),
      peer_(std::move(peer)),
      abi_observer_(std::move(abi_observer)) {
    // Reads peer_ and not the parameter, which has been moved from by now.
    MurreUri uri(peer_.uri, true);
    http_client_ =
        std::make_shared<MurreRaftHttpClient>(uri.Http(), cert_file, key_file, client_ca_file, peer_.node_id);
}

void MurreRaftClient::send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
                           uint64_t send_timeout_ms) {
    // An exception while starting the request becomes a failed completion, so the caller learns of
    // it in the handler, as a null response with an rpc_exception.
    try {
        StartMurreRaftRequest(group_id_, local_raft_id_, peer_, http_client_, request, when_done, send_timeout_ms,
                              abi_observer_, nullptr, MurreFollowerReadLeaseTransportControl(), nullptr);
    } catch (const std::exception& error) {
        nuraft::ptr<nuraft::resp_msg> none;
        auto failure = std::make_shared<nuraft::rpc_exception>(ErrorData(error).RawMessage(), request);
        if (when_done) {
            when_done(none, failure);
        }
    }
}

// The handler runs inside send, before it returns, so a caller must not hold a lock that its
// handler also takes.
void MurreRejectingRaftClient::send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done, uint64_t) {
    nuraft::ptr<nuraft::resp_msg> none;
    auto failure = std::make_shared<nuraft::rpc_exception>(error_, request);
    if (when_done) {
        when_done(none, failure);
    }
}

MurreRaftClientFactory::MurreRaftClientFactory(std::string group_id, uint64_t local_raft_id,
                                               std::vector<MurreRaftPeerEndpoint> peers, std::string cert_file,
                                               std::string key_file, std::string client_ca_file,
                                               MurreRaftEndpointResolver resolver, MurreRaftAbiObserver abi_observer)
    : group_id_(std::move(group_id)),
      local_raft_id_(local_raft_id),
      peers_(std::move(peers)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      client_ca_file_(std::move(client_ca_file)),
      resolver_(std::move(resolver)),
      abi_observer_(std::move(abi_observer)) {}

// The mutex is held throughout, including the resolver_ call, so a resolver must not call back
// into this factory: std::mutex is not recursive.
nuraft::ptr<nuraft::rpc_client> MurreRaftClientFactory::create_client(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto cached = cache_.find(endpoint);
    if (cached != cache_.end()) {
        // A client whose HTTP client stopped is replaced; a rejecting one stays until re-addressed.
        auto* live = dynamic_cast<MurreRaftClient*>(cached->second.get());
        if (!live || !live->is_abandoned()) {
            return cached->second;
        }
        cache_.erase(cached);
    }
    // Cached under the text that was asked for, so one peer requested as "n2" and as "3" gets two
    // clients, each with its own HTTP client. If construction throws, nothing is cached.
    auto build = [&](MurreRaftPeerEndpoint peer) {
        nuraft::ptr<nuraft::rpc_client> client = std::make_shared<MurreRaftClient>(
            group_id_, local_raft_id_, std::move(peer), cert_file_, key_file_, client_ca_file_, abi_observer_);
        cache_[endpoint] = client;
        return client;
    };
    const MurreRaftPeerEndpoint* match = nullptr;
    for (const auto& peer : peers_) {
        if (peer.uri == endpoint || peer.node_id == endpoint || std::to_string(peer.raft_id) == endpoint) {
            match = &peer;
            break;
        }
    }
    if (match) {
        return build(*match);
    }
    auto reject = [&](std::string text) {
        nuraft::ptr<nuraft::rpc_client> client = std::make_shared<MurreRejectingRaftClient>(0, std::move(text));
        cache_[endpoint] = client;
        return client;
    };
    std::string canonical;
    // Text that is no valid address ends as a rejecting client instead of an exception to the Raft
    // core.
    try {
        canonical = MurreUri(endpoint, false).CanonicalUri();
    } catch (const std::exception& error) {
        return reject(StringUtil::Format("Unknown Raft-over-Murre peer endpoint '%s': %s", endpoint,
                                         ErrorData(error).RawMessage()));
    }
    std::string node_id;
    // AddOrUpdatePeer stores the address as it was spelled, so both the canonical form and the
    // original text are tried.
    for (const auto& key : {canonical, endpoint}) {
        auto found = identities_.find(key);
        if (found != identities_.end() && !found->second.empty()) {
            node_id = found->second;
            break;
        }
    }
    if (node_id.empty() && resolver_) {
        node_id = resolver_(canonical);
    }
    if (!node_id.empty()) {
        // The raft id is not known on this path, so get_id of this client returns 0.
        return build(MurreRaftPeerEndpoint{0, node_id, canonical});
    }
    return reject(StringUtil::Format(
        "Unknown Raft-over-Murre peer endpoint '%s': missing verified peer identity for mTLS server certificate "
        "binding",
        endpoint));
}

void MurreRaftClientFactory::AddOrUpdatePeer(const MurreRaftPeerEndpoint& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peer.uri.empty() && !peer.node_id.empty()) {
        identities_[peer.uri] = peer.node_id;
    }
    bool updated = false;
    for (auto& entry : peers_) {
        // Any one of the three keys identifies the peer, so a changed address is still matched by
        // node id or raft id. Only the first match is replaced.
        if (entry.node_id == peer.node_id || entry.raft_id == peer.raft_id || entry.uri == peer.uri) {
            entry = peer;
            updated = true;
            break;
        }
    }
    if (!updated) {
        peers_.push_back(peer);
    }
    // Cache keys may be a URI, node id or raft id, so dropping everything avoids missing one.
    // Clients already handed out live on with their holders.
    cache_.clear();
}

std::string MurreRaftClientFactoryReaddressProbe() {
    MurreRaftClientFactory factory("readdress_probe_group", 1, {MurreRaftPeerEndpoint{3, "n2", "murre:127.0.0.1:1"}},
                                   "/dev/null", "/dev/null", "/dev/null");
    // Holding both old clients keeps their memory from being reused, so an equal pointer below can
    // only mean a stale cache entry. As AddOrUpdatePeer clears the cache, both flags come out
    // false.
    auto by_node = factory.create_client("n2");
    auto by_raft = factory.create_client("3");
    factory.AddOrUpdatePeer(MurreRaftPeerEndpoint{3, "n2", "murre:127.0.0.1:2"});
    bool node_stale = factory.create_client("n2") == by_node;
    bool raft_stale = factory.create_client("3") == by_raft;
    return StringUtil::Format("node_key_stale=%s,raft_key_stale=%s", node_stale ? "true" : "false",
                              raft_stale ? "true" : "false");
}

}  // namespace duckdb
