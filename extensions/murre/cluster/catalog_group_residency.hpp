#pragma once
// Catalog group residency: one attempt through the lifecycle coordinator makes the local group
// of a catalog group follow the base group's registry (resident with a leader, or hibernated),
// re-reading the registry between steps and ending "superseded" once it asks for something else.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/murre/cluster/lifecycle_coordinator.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"

namespace duckdb {

// A catalog group without a registry row reads as registered false, desired_resident true,
// generation 0.
struct MurreCatalogGroupResidencyState {
    bool registered = false;
    bool desired_resident = true;
    std::uint64_t residency_generation = 0;
};

// What the cluster service reads for warm admission, without blocking on the group.
struct MurreCatalogGroupWarmAdmission {
    std::uint8_t lifecycle_state = 0;
    std::int64_t leader_raft_id = -1;
    MurreWarmAdmissionFence fence;
};

// What a residency attempt needs of the node's activation.
class MurreCatalogGroupResidencyHost {
   public:
    virtual ~MurreCatalogGroupResidencyHost() = default;
    virtual MurreCatalogGroupResidencyState CatalogGroupResidency(const std::string& catalog_group) = 0;
    virtual std::string CatalogGroupRaftId(const std::string& catalog_group) = 0;
    virtual bool HasCatalogGroup(const std::string& catalog_group) = 0;
    virtual bool RestartGroupIfNeeded(const std::string& raft_group_id, std::string& error) = 0;
    virtual void EnsureCatalogGroup(const std::string& catalog_group, bool resident) = 0;
    virtual bool HibernateGroupIfIdle(const std::string& raft_group_id, std::string& error) = 0;
    virtual std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& raft_group_id) = 0;
};

// Gives the host while it lives, empty once it is gone: a queued attempt never owns it.
using MurreResidencyHostLock = std::function<std::shared_ptr<MurreCatalogGroupResidencyHost>()>;
using MurreResidencyHook = std::function<std::string()>;

// A non-"ok" result calls `request_reconcile`.
std::string MurreConvergeCatalogGroupResidency(MurreCatalogGroupLifecycleCoordinator& coordinator,
                                               MurreResidencyHostLock host, const std::string& catalog_group,
                                               const MurreCatalogGroupResidencyState& target,
                                               MurreResidencyHook prepare,
                                               MurreCatalogGroupLifecycleCoordinator::Deadline deadline,
                                               MurreResidencyHook confirm,
                                               const std::function<void()>& request_reconcile);

std::string MurreCatalogGroupResidencySupersededText(const std::string& catalog_group,
                                                     const MurreCatalogGroupResidencyState& expected,
                                                     const MurreCatalogGroupResidencyState& observed);

// The resident, quiesced catalog group with the oldest activity, other than the base group and
// the requester; "" when there is none.
std::string MurreChooseIdleCatalogGroupForEviction(
    const std::vector<MurreMultiRaftGroupStatus>& statuses, const std::string& base_group_id,
    const std::unordered_map<std::string, std::string>& catalog_group_by_raft_id, const std::string& requesting);

// Test holds: the next attempt of the catalog group pauses once for `hold_ms` (at most 30000),
// at its reactivation step or once its group is ready.
std::string MurreSetCatalogGroupReactivationHoldForTesting(const std::string& catalog_group, std::uint64_t hold_ms);
std::string MurreCatalogGroupReactivationHoldStatusForTesting();
std::string MurreSetCatalogGroupReadyHoldForTesting(const std::string& catalog_group, std::uint64_t hold_ms);
std::string MurreCatalogGroupReadyHoldStatusForTesting();

}  // namespace duckdb
