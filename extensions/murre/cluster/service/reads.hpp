#pragma once
// The read side's shared pieces: the per-database catalog mutex, the read handle over one
// group runtime, and the checks of a lease token.
#include <memory>
#include <shared_mutex>
#include <string>

#include "extensions/murre/cluster/service/database_catalog_mutex.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/raft/runtime/group_runtime.hpp"

namespace duckdb {

class DatabaseInstance;


// A token no runtime could have issued: any of its values zero, or an odd last value.
bool MurreReadLeaseTokenUnusable(const MurreFollowerReadLeaseToken& token);
void MurreFillReadLeaseToken(MurreClusterReadLeaseToken& token, const MurreReadServeResult& served);

class MurreSharedRuntimeReadHandle final : public MurreClusterReadHandle {
   public:
    explicit MurreSharedRuntimeReadHandle(std::shared_ptr<MurreMultiRaftGroupRuntime> runtime)
        : runtime_(std::move(runtime)) {}
    std::string FollowerReadLeaseRefusal(MurreClusterReadLeaseToken& token) override;
    bool RevalidateFollowerReadLease(const MurreClusterReadLeaseToken& token);

   private:
    std::shared_ptr<MurreMultiRaftGroupRuntime> runtime_;
};

}  // namespace duckdb
