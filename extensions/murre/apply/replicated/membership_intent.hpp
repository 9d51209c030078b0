#pragma once
// The durable membership intent of an owner group: the MMI1 record and its rules, the one-row
// table that enforces the change lifecycle (generations step by one, one change active, a
// completion names the active change), the refusal other appliers use while a change is active,
// and the lock-free fence word that mirrors the row for the runtimes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

class Connection;

struct MurreMembershipIntentPeer {
    std::string node_id;
    std::string uri;
    uint64_t raft_id = 0;
    bool learner = false;
    uint64_t priority = 0;
};

struct MurreMembershipIntent {
    uint8_t command = 1;  // 1 begin, 2 complete
    uint64_t generation = 0;
    std::string operation;  // "add", "promote", "remove"
    std::string node_id;
    std::string endpoint;
    uint64_t raft_id = 0;
    std::vector<MurreMembershipIntentPeer> desired_peers;  // ascending raft id
};

struct MurreDurableMembershipIntent {
    bool present = false;
    bool active = false;
    MurreMembershipIntent intent;
};

// generation * 2 + active; generations from 2^63 on are refused.
uint64_t MurreEncodeMembershipLifecycleFenceWord(uint64_t generation, bool active);
inline uint64_t MurreMembershipLifecycleFenceGeneration(const MurreMembershipLifecycleFence& fence) {
    return fence.Load() >> 1;
}
inline bool MurreMembershipLifecycleFenceActive(const MurreMembershipLifecycleFence& fence) {
    return (fence.Load() & 1) != 0;
}

void MurreValidateMembershipIntent(const MurreMembershipIntent& intent);
std::string MurreEncodeMembershipIntentPayload(const MurreMembershipIntent& intent);
MurreMembershipIntent MurreDecodeMembershipIntentPayload(const std::string& payload);
// Every field but the command.
bool MurreMembershipIntentIdentityEqual(const MurreMembershipIntent& a, const MurreMembershipIntent& b);

MurreDurableMembershipIntent MurreReadDurableMembershipIntent(Connection& connection,
                                                              const std::string& owner_group_id);
void MurreApplyDurableMembershipIntent(Connection& connection, const std::string& owner_group_id,
                                       const std::string& payload);
void MurreRequireNoActiveMembershipIntent(Connection& connection, const std::string& owner_group_id);
void MurreRefreshMembershipLifecycleFence(Connection& connection, const std::string& owner_group_id,
                                          const std::shared_ptr<MurreMembershipLifecycleFence>& fence);

// A CLUSTER_MEMBERSHIP_INTENT entry of the owner group, with the system's fixed identity.
std::string MurreEncodeReplicatedMembershipIntent(const std::string& group_id, const std::string& request_id,
                                                  const MurreMembershipIntent& intent);

// The one-shot hold a refresh takes between its read and its store, with the fence mutex held.
void MurreArmMembershipFenceRefreshHold();
// False when `timeout_ms` passed without a refresh reaching the hold.
bool MurreWaitMembershipFenceRefreshHoldReached(uint64_t timeout_ms);
void MurreReleaseMembershipFenceRefreshHold();

// "ok,generation=3,rows=1,active=false,race=serialized", or InvalidInputException naming the
// first expectation that failed.
std::string MurreMembershipIntentProtocolProbe();

}  // namespace duckdb
