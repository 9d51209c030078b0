#pragma once
// Membership changes of one group, one server at a time, on its leader: add a learner, promote
// it, remove a server. Follower read leases are suspended for the whole change. Every answer is
// one text; texts beginning "ok," report success.
#include <cstdint>
#include <memory>
#include <string>

#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/runtime/adapter/state_manager.hpp"

namespace duckdb {

// While alive no follower lease is granted or used; it waits out the term grace and every
// lease out when taken. Throws "follower read lease term grace is unavailable".
class MurreMembershipReadLeaseGuard {
   public:
    explicit MurreMembershipReadLeaseGuard(std::shared_ptr<MurreFollowerReadLeaseIssuerState> issuer);
    ~MurreMembershipReadLeaseGuard();
    MurreMembershipReadLeaseGuard(const MurreMembershipReadLeaseGuard&) = delete;
    MurreMembershipReadLeaseGuard& operator=(const MurreMembershipReadLeaseGuard&) = delete;

   private:
    std::shared_ptr<MurreFollowerReadLeaseIssuerState> issuer_;
};

// Waits for the change and hands the result to the retirement queue.
std::string MurreFormatMembershipResult(const std::string& op, const MurreMultiRaftPeer& member,
                                        const nuraft::ptr<nuraft::cmd_result<nuraft::ptr<nuraft::buffer>>>& result,
                                        bool require_accepted);

struct MurreMembershipContext {
    nuraft::ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateManager> state_manager;
    std::shared_ptr<MurreFollowerReadLeaseIssuerState> issuer;
    std::string group_id;
};

std::string MurreAddLearner(const MurreMembershipContext& c, const MurreMultiRaftPeer& peer);
std::string MurrePromoteServer(const MurreMembershipContext& c, const std::string& node_id, std::uint64_t raft_id);
std::string MurreRemoveServer(const MurreMembershipContext& c, const std::string& node_id, std::uint64_t raft_id);

}  // namespace duckdb
