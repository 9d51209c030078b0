#pragma once
// Shard maps of hash-sharded tables, the routing decision for a key, the envelope a routed shard
// command carries and the check a group makes on it before applying. Pure functions over values.
#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {

struct MurreVirtualBucketOwner {
    uint64_t bucket_id = 0;
    std::string shard_id;
    std::string raft_group_id;
};

struct MurreShardMap {
    std::string tenant_id;
    std::string catalog_id;
    std::string table_id;
    uint64_t shard_epoch = 0;
    uint64_t bucket_count = 0;
    std::vector<MurreVirtualBucketOwner> owners;
    std::vector<uint64_t> frozen_buckets;
};

enum class MurreRouteDecisionCode : uint8_t {
    ok = 0,
    invalid_shard_map = 1,
    stale_router_epoch = 2,
    frozen_bucket = 3,
    bucket_unowned = 4,
    wrong_owner = 5,
    unsupported_command_version = 6,
    wrong_table = 7,
    missing_request_id = 8,
};

struct MurreRouteDecision {
    MurreRouteDecisionCode code = MurreRouteDecisionCode::ok;
    uint64_t bucket_id = 0;
    std::string shard_id;
    std::string raft_group_id;
    std::string message;
};

struct MurreShardCommandEnvelope {
    uint32_t command_version = 1;
    std::string tenant_id;
    std::string catalog_id;
    std::string table_id;
    uint64_t shard_epoch = 0;
    uint64_t bucket_id = 0;
    std::string shard_id;
    std::string raft_group_id;
    std::string request_id;
    std::string request_epoch;
    uint64_t request_sequence = 0;
};

// Empty when valid, else the first failure text.
std::string MurreValidateShardMap(const MurreShardMap& map);
// Bucket i goes to owner i mod n; bad input is an invalid-argument error.
MurreShardMap MurreBuildRoundRobinShardMap(const std::string& tenant_id, const std::string& catalog_id,
                                           const std::string& table_id, uint64_t shard_epoch, uint64_t bucket_count,
                                           const std::vector<MurreVirtualBucketOwner>& owners);
MurreRouteDecision MurreResolveShardKey(const MurreShardMap& map, const std::string& key, uint64_t router_epoch);
MurreShardCommandEnvelope MurreBuildShardCommandEnvelope(const MurreShardMap& map, const std::string& key,
                                                         const std::string& request_id, uint64_t router_epoch,
                                                         MurreRouteDecision& decision);
void MurreSetShardCommandRequestIdentity(MurreShardCommandEnvelope& envelope, const std::string& request_id);
MurreRouteDecision MurreCheckShardCommandForApply(const MurreShardMap& map, const MurreShardCommandEnvelope& envelope);
// "ok", "invalid_shard_map", ...; "unknown" for any other value.
const char* MurreRouteDecisionCodeName(MurreRouteDecisionCode code);

}  // namespace duckdb
