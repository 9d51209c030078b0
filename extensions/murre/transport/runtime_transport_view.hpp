/*
 * Wraps one shared transport in an object that derives from both transport interfaces, so the same
 * instance can be passed wherever either is expected. The overrides hand their arguments to the
 * wrapped object and return its result, adding no state or locking of their own; only the
 * heartbeat switch stops here.
 */
#pragma once
// A node's transport as both a group's consensus adapter and its runtime see it: every call goes
// to the transport, and a quiet group's heartbeats are left to the transport's own batching.
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/runtime/adapter/multi_raft_transport.hpp"
#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

class MurreRuntimeTransportView final : public MurreMultiRaftTransport, public MurreMultiRaftRuntimeTransport {
   public:
    // `inner` must not be null, since the forwarding calls dereference it unchecked. The view
    // shares ownership, so the transport lives at least as long as the view.
    explicit MurreRuntimeTransportView(std::shared_ptr<MurreMultiRaftTransport> inner) : inner_(std::move(inner)) {}

    using MurreMultiRaftTransport::CreateClientFactory;
    // Overriding one overload hides the base's others of the same name; the using-declaration
    // above keeps them callable on this type.
    nuraft::ptr<nuraft::rpc_client_factory> CreateClientFactory(const std::string& group_id,
                                                                MurreFollowerReadLeaseHooks hooks) override {
        return inner_->CreateClientFactory(group_id, std::move(hooks));
    }
    nuraft::ptr<nuraft::rpc_listener> GetListener(const std::string& group_id) override {
        return inner_->GetListener(group_id);
    }
    void Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) override {
        inner_->Listen(group_id, std::move(handler));
    }
    void CloseGroup(const std::string& group_id) override { inner_->CloseGroup(group_id); }
    void WaitForGroupCompletions(const std::string& group_id) override { inner_->WaitForGroupCompletions(group_id); }
    void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) override {
        inner_->SetGroupPeers(group_id, peers);
    }
    void ClearGroupPeers(const std::string& group_id) override { inner_->ClearGroupPeers(group_id); }
    void FailStopGroup(const std::string& group_id) override { inner_->FailStopGroup(group_id); }
    void Pump() override { inner_->Pump(); }
    // Both arguments are dropped, so switching a group's heartbeats on or off through this view
    // has no effect on the wrapped transport.
    void SetGroupHeartbeatsActive(const std::string&, bool) override {}

   private:
    std::shared_ptr<MurreMultiRaftTransport> inner_;
};

}  // namespace duckdb
