#pragma once
// The read side's shared pieces: the per-database catalog mutex, the read handle over one
// group runtime, and the checks of a lease token.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/storage/database_catalog_mutex.hpp"

namespace duckdb {

class DatabaseInstance;

// A token no runtime could have issued: any of its values zero, or an odd last value.
bool MurreReadLeaseTokenUnusable(const MurreFollowerReadLeaseToken& token);
void MurreFillReadLeaseToken(MurreClusterReadLeaseToken& token, const MurreReadServeResult& served);

// Reads one group runtime's follower lease. It holds the runtime weakly and remembers the
// runtime's lifecycle generation, so that a handle kept between requests neither keeps a stopped
// runtime alive nor answers for one: once the runtime stopped, restarted or went, the handle is
// no longer current and refers every read to the barrier.
class MurreSharedRuntimeReadHandle final : public MurreClusterReadHandle {
   public:
    explicit MurreSharedRuntimeReadHandle(const std::shared_ptr<MurreMultiRaftGroupRuntime>& runtime);
    std::string FollowerReadLeaseRefusal(MurreClusterReadLeaseToken& token) override;
    bool RevalidateFollowerReadLease(const MurreClusterReadLeaseToken& token) override;
    bool Current() const override;

   private:
    // The runtime while this handle is current.
    std::shared_ptr<MurreMultiRaftGroupRuntime> CurrentRuntime() const;

    std::weak_ptr<MurreMultiRaftGroupRuntime> runtime_;
    std::shared_ptr<MurreMultiRaftLifecyclePublication> lifecycle_;
    std::uint64_t lifecycle_generation_ = 0;
};

}  // namespace duckdb
