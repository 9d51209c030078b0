#pragma once
// What the membership probes need of the node's multi-group runtime activation, which lives above
// the engine library: the program that links it installs these before opening a database.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace duckdb {

struct MurreMembershipProbePeer {
    std::uint64_t raft_id = 0;
    std::string node_id;
    bool learner = false;
    std::int32_t priority = 1;
};

struct MurreMembershipProbeOwner {
    // False when no activation is current.
    std::function<bool()> active;
    // Peers of the group's committed membership; false when it is unavailable.
    std::function<bool(const std::string& group, std::vector<MurreMembershipProbePeer>& peers)> committed_membership;
    std::function<std::string(bool pause)> set_sql_group_reconcile_pause;
    std::function<std::string()> sql_group_reconcile_pause_status;
    std::function<std::string(const std::string& catalog_group, const std::string& probe)> set_lifecycle_join_probe;
    std::function<bool(const std::string& tenant, const std::string& catalog, const std::string& table_key,
                       std::uint8_t mode, const std::string& group_name, std::uint64_t applied_index)>
        publish_record;
    // False when there is no base group or it refuses the limit.
    std::function<bool(std::uint64_t limit)> set_completed_result_limit;
    std::function<std::string(const std::string& group, const std::string& node, std::uint64_t raft_id,
                              const std::string& endpoint)>
        add_learner;
    std::function<std::string(const std::string& group, const std::string& node, std::uint64_t raft_id)> remove_server;
    std::function<void(bool)> set_tuning_pressure;
};

void MurreInstallMembershipProbeOwner(MurreMembershipProbeOwner owner);
// The installed owner, or null.
const MurreMembershipProbeOwner* MurreMembershipProbeOwnerIfInstalled();

}  // namespace duckdb
