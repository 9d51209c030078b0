#pragma once
// The Raft core's clients for one group over Murre: one per peer endpoint, each with its own
// HTTP/2 client, and a refusing stand-in for an endpoint whose identity cannot be verified.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/murre/transport/raft_rpc_request.hpp"

namespace duckdb {

// Resolves an endpoint text to the node id verified for it; empty when unknown.
using MurreRaftEndpointResolver = std::function<std::string(const std::string& endpoint)>;

class MurreRaftClient final : public nuraft::rpc_client {
   public:
    // The HTTP client's refusals (URL, TLS paths, node id) propagate.
    MurreRaftClient(std::string group_id, uint64_t local_raft_id, MurreRaftPeerEndpoint peer,
                    const std::string& cert_file, const std::string& key_file, const std::string& client_ca_file,
                    MurreRaftAbiObserver abi_observer);

    void send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
              uint64_t send_timeout_ms = 0) override;
    uint64_t get_id() const override { return peer_.raft_id; }
    // True once the HTTP client has stopped: the factory then builds a new client.
    bool is_abandoned() const override { return http_client_->Stopped(); }

    const MurreRaftPeerEndpoint& Peer() const { return peer_; }
    const std::shared_ptr<MurreRaftHttpClient>& HttpClient() const { return http_client_; }

   private:
    std::string group_id_;
    uint64_t local_raft_id_;
    MurreRaftPeerEndpoint peer_;
    std::shared_ptr<MurreRaftHttpClient> http_client_;
    MurreRaftAbiObserver abi_observer_;
};

class MurreRejectingRaftClient final : public nuraft::rpc_client {
   public:
    MurreRejectingRaftClient(uint64_t id, std::string error) : id_(id), error_(std::move(error)) {}

    void send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
              uint64_t send_timeout_ms = 0) override;
    uint64_t get_id() const override { return id_; }
    bool is_abandoned() const override { return true; }
    const std::string& Error() const { return error_; }

   private:
    uint64_t id_;
    std::string error_;
};

class MurreRaftClientFactory final : public nuraft::rpc_client_factory {
   public:
    MurreRaftClientFactory(std::string group_id, uint64_t local_raft_id, std::vector<MurreRaftPeerEndpoint> peers,
                           std::string cert_file, std::string key_file, std::string client_ca_file,
                           MurreRaftEndpointResolver resolver = nullptr, MurreRaftAbiObserver abi_observer = nullptr);

    // Errors while building a client for a configured peer propagate; an endpoint that cannot be
    // served gets a rejecting client.
    nuraft::ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override;
    // Adds or re-addresses a peer and drops every cached client.
    void AddOrUpdatePeer(const MurreRaftPeerEndpoint& peer);

   private:
    std::string group_id_;
    uint64_t local_raft_id_;
    std::mutex mutex_;
    std::vector<MurreRaftPeerEndpoint> peers_;
    std::unordered_map<std::string, std::string> identities_;
    std::unordered_map<std::string, nuraft::ptr<nuraft::rpc_client>> cache_;
    std::string cert_file_;
    std::string key_file_;
    std::string client_ca_file_;
    MurreRaftEndpointResolver resolver_;
    MurreRaftAbiObserver abi_observer_;
};

// "node_key_stale=%s,raft_key_stale=%s": whether re-addressing a peer left an old client cached.
std::string MurreRaftClientFactoryReaddressProbe();

}  // namespace duckdb
