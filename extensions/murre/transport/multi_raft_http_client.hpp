#pragma once
// A group's Raft clients on the multi-group transport: the factory resolves an endpoint among the
// group's registered peers; a client sends over its peer node's shared HTTP client, heartbeats
// through the batch queue, and puts follower-read lease material on appends.
#include <memory>
#include <string>

#include "extensions/murre/transport/multi_raft_http_transport.hpp"

namespace duckdb {

// Calls `handler` once with an rpc_exception of `text`; nothing when there is no handler.
void MurreFailRaftHandler(nuraft::rpc_handler& handler, const std::string& text,
                          const nuraft::ptr<nuraft::req_msg>& request);

// Steady-clock microseconds, the clock lease demands are kept on.
uint64_t MurreFollowerReadLeaseSteadyMicros();
// True when the append carries an application entry. It may say so for an entry without data
// (the group's own reading decodes the batch), so a lease is demanded at worst too often.
bool MurreAppendCarriesApplicationEntry(const nuraft::req_msg& request);
// Whether an append revokes follower leases: the group's `append_advances` hook decides, or
// without one any application entry does.
bool MurreAppendAdvancesFollowerLeases(const MurreFollowerReadLeaseHooks& hooks, const nuraft::req_msg& request);

// The lease material for one append to `peer_raft_id`; `demand` is the value read from
// lease_demand_until before. Never throws: a throwing provider ends the building there.
MurreFollowerReadLeaseTransportControl MurreBuildFollowerReadLeaseControl(const MurreFollowerReadLeaseHooks& hooks,
                                                                          uint64_t peer_raft_id, bool advances,
                                                                          uint64_t demand);

class MurreMultiRaftHttpRejectingClient final : public nuraft::rpc_client {
   public:
    MurreMultiRaftHttpRejectingClient(uint64_t id, std::string reason) : id_(id), reason_(std::move(reason)) {}
    void send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
              uint64_t send_timeout_ms = 0) override;
    uint64_t get_id() const override { return id_; }
    bool is_abandoned() const override { return true; }
    const std::string& Reason() const { return reason_; }

   private:
    uint64_t id_;
    std::string reason_;
};

class MurreMultiRaftHttpClient final : public nuraft::rpc_client {
   public:
    MurreMultiRaftHttpClient(std::string group_id, uint64_t source_raft_id, const MurreMultiRaftPeer& peer,
                             std::shared_ptr<MurreRaftHttpClient> http_client, MurreRaftAbiObserver abi_observer,
                             MurreRaftGroupLiveFlag group_live, MurreFollowerReadLeaseHooks hooks,
                             std::weak_ptr<MurreMultiRaftHttpTransport> transport);

    // Never throws; the handler is called once.
    void send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
              uint64_t send_timeout_ms = 0) override;
    uint64_t get_id() const override { return peer_raft_id_; }
    // Once the group is closed or fail-stopped, or the shared HTTP client has stopped.
    bool is_abandoned() const override;

    const std::shared_ptr<MurreRaftHttpClient>& HttpClient() const { return http_client_; }

   private:
    std::string group_id_;
    uint64_t source_raft_id_;
    std::string peer_node_id_;
    std::string peer_uri_;
    uint64_t peer_raft_id_;
    std::shared_ptr<MurreRaftHttpClient> http_client_;
    MurreRaftAbiObserver abi_observer_;
    MurreRaftGroupLiveFlag group_live_;
    MurreFollowerReadLeaseHooks hooks_;
    std::weak_ptr<MurreMultiRaftHttpTransport> transport_;
};

class MurreMultiRaftHttpClientFactory final : public nuraft::rpc_client_factory {
   public:
    MurreMultiRaftHttpClientFactory(std::string group_id, MurreFollowerReadLeaseHooks hooks,
                                    std::weak_ptr<MurreMultiRaftHttpTransport> transport)
        : group_id_(std::move(group_id)), hooks_(std::move(hooks)), transport_(std::move(transport)) {}

    // Never null and never throws: an endpoint that cannot be served gets a rejecting client.
    nuraft::ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override;

   private:
    std::string group_id_;
    MurreFollowerReadLeaseHooks hooks_;
    std::weak_ptr<MurreMultiRaftHttpTransport> transport_;
};

}  // namespace duckdb
