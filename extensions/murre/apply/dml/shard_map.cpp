/*
 * Maps keys to buckets and buckets to shard owners, and checks on both sides that a command was
 * routed by the current map. The sending side resolves a key and builds an envelope carrying the
 * bucket, owner and epoch it used. The applying side compares that envelope with its own map and
 * refuses any difference. Both validate the map first, and refusals are returned as decision codes
 * rather than thrown; only the map builder throws.
 */
#include "extensions/murre/apply/dml/shard_map.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/wire/request_sequence_identity.hpp"

namespace duckdb {
namespace {

// Scans the list, so the cost grows with the number of frozen buckets.
bool BucketFrozen(const MurreShardMap& map, uint64_t bucket) {
    return std::find(map.frozen_buckets.begin(), map.frozen_buckets.end(), bucket) != map.frozen_buckets.end();
}

// Searches by bucket id rather than by index, because validation accepts owners in any order. The
// pointer refers into `map` and is valid only as long as its owner list is unchanged.
const MurreVirtualBucketOwner* BucketOwnerOf(const MurreShardMap& map, uint64_t bucket) {
    for (auto& owner : map.owners) {
        if (owner.bucket_id == bucket) return &owner;
    }
    return nullptr;
}

MurreRouteDecision RouteRefusal(MurreRouteDecisionCode code, uint64_t bucket, const char* message) {
    MurreRouteDecision decision;
    decision.code = code;
    decision.bucket_id = bucket;
    decision.message = message;
    return decision;
}

}  // namespace

// Returns an empty string for a valid map, otherwise the first problem found. It walks all owners,
// and the routing and apply checks repeat it on every call.
std::string MurreValidateShardMap(const MurreShardMap& map) {
    if (map.tenant_id.empty() || map.catalog_id.empty() || map.table_id.empty()) {
        return "tenant_id, catalog_id, and table_id are required";
    }
    if (map.bucket_count == 0) return "bucket_count must be greater than zero";
    if (map.owners.size() != map.bucket_count) return "bucket owner count must equal bucket_count";
    // One bit per bucket; the owner count equals the bucket count, so this is bounded by the map.
    std::vector<uint64_t> seen((map.bucket_count + 63) / 64, 0);
    for (auto& owner : map.owners) {
        // Must come before the bit lookup, which would otherwise index past the end of `seen`.
        if (owner.bucket_id >= map.bucket_count) return "bucket_id exceeds bucket_count";
        if (owner.shard_id.empty() || owner.raft_group_id.empty()) {
            return "bucket owner shard_id and raft_group_id are required";
        }
        // Bucket 70 falls in word 1, bit 6; finding that bit already set means the bucket was
        // listed before.
        auto& word = seen[owner.bucket_id / 64];
        auto bit = uint64_t(1) << (owner.bucket_id % 64);
        if (word & bit) return "bucket has duplicate owner";
        word |= bit;
    }
    // Every owner is distinct and in range, and there are bucket_count of them: every bucket is owned.
    std::unordered_set<uint64_t> frozen;
    for (auto bucket : map.frozen_buckets) {
        if (bucket >= map.bucket_count) return "frozen bucket exceeds bucket_count";
        if (!frozen.insert(bucket).second) return "frozen bucket listed more than once";
    }
    return std::string();
}

// Deals buckets out to the given owners in turn and throws std::invalid_argument on bad input.
MurreShardMap MurreBuildRoundRobinShardMap(const std::string& tenant_id, const std::string& catalog_id,
                                           const std::string& table_id, uint64_t shard_epoch, uint64_t bucket_count,
                                           const std::vector<MurreVirtualBucketOwner>& owners) {
    if (bucket_count == 0) throw std::invalid_argument("bucket_count must be greater than zero");
    if (owners.empty()) throw std::invalid_argument("at least one shard owner is required");
    MurreShardMap map;
    map.tenant_id = tenant_id;
    map.catalog_id = catalog_id;
    map.table_id = table_id;
    map.shard_epoch = shard_epoch;
    map.bucket_count = bucket_count;
    map.owners.reserve(bucket_count);
    for (uint64_t i = 0; i < bucket_count; i++) {
        // With 5 buckets and 2 owners, the first gets buckets 0, 2 and 4 and the second 1 and 3.
        // The bucket ids of the given owners are ignored.
        auto& given = owners[i % owners.size()];
        map.owners.push_back({i, given.shard_id, given.raft_group_id});
    }
    // Catches what the two checks above do not, such as an empty table id or an owner without a
    // shard id.
    auto error = MurreValidateShardMap(map);
    if (!error.empty()) throw std::invalid_argument(error);
    return map;
}

MurreRouteDecision MurreResolveShardKey(const MurreShardMap& map, const std::string& key, uint64_t router_epoch) {
    auto error = MurreValidateShardMap(map);
    if (!error.empty()) {
        MurreRouteDecision decision;
        decision.code = MurreRouteDecisionCode::invalid_shard_map;
        decision.message = error;
        return decision;
    }
    // The epochs must match exactly, since a key routed by another map could reach the wrong
    // shard. The bucket is reported as 0 because none has been computed yet.
    if (router_epoch != map.shard_epoch) {
        return RouteRefusal(MurreRouteDecisionCode::stale_router_epoch, 0, "router shard epoch is not active");
    }
    // The remainder lies in 0 to bucket_count - 1: a hash of 1003 with 16 buckets gives bucket 11.
    // Changing the hash or the count moves keys to other buckets.
    auto bucket = MurreStableHash64(key) % map.bucket_count;
    if (BucketFrozen(map, bucket))
        return RouteRefusal(MurreRouteDecisionCode::frozen_bucket, bucket, "bucket is frozen");
    auto owner = BucketOwnerOf(map, bucket);
    if (!owner) return RouteRefusal(MurreRouteDecisionCode::bucket_unowned, bucket, "bucket has no owner");
    // `code` is not assigned on success, so its default must remain `ok`; the envelope builder
    // tests for that value.
    MurreRouteDecision decision;
    decision.bucket_id = bucket;
    decision.shard_id = owner->shard_id;
    decision.raft_group_id = owner->raft_group_id;
    return decision;
}

void MurreSetShardCommandRequestIdentity(MurreShardCommandEnvelope& envelope, const std::string& request_id) {
    envelope.request_id = request_id;
    // Reset first so that an envelope used before does not keep the epoch or sequence of an
    // earlier request.
    envelope.request_epoch.clear();
    envelope.request_sequence = 0;
    envelope.command_version = 1;
    std::string epoch;
    uint64_t sequence = 0;
    // Only a request id that parses into an epoch and a sequence makes the command version 2; any
    // other id stays at version 1 with both fields blank. Parsing into locals keeps a partial
    // result out of the envelope.
    if (MurreParseRequestSequenceIdentity(request_id, epoch, sequence)) {
        envelope.request_epoch = epoch;
        envelope.request_sequence = sequence;
        envelope.command_version = 2;
    }
}

MurreShardCommandEnvelope MurreBuildShardCommandEnvelope(const MurreShardMap& map, const std::string& key,
                                                         const std::string& request_id, uint64_t router_epoch,
                                                         MurreRouteDecision& decision) {
    decision = MurreResolveShardKey(map, key, router_epoch);
    MurreShardCommandEnvelope envelope;
    // On refusal the envelope goes back unfilled, so callers must look at `decision` before using
    // it.
    if (decision.code != MurreRouteDecisionCode::ok) return envelope;
    // Tested after routing, so a routing refusal takes precedence; the bucket already found is
    // kept in the new decision.
    if (request_id.empty()) {
        decision =
            RouteRefusal(MurreRouteDecisionCode::missing_request_id, decision.bucket_id, "request_id is required");
        return envelope;
    }
    envelope.tenant_id = map.tenant_id;
    envelope.catalog_id = map.catalog_id;
    envelope.table_id = map.table_id;
    envelope.shard_epoch = map.shard_epoch;
    envelope.bucket_id = decision.bucket_id;
    envelope.shard_id = decision.shard_id;
    envelope.raft_group_id = decision.raft_group_id;
    MurreSetShardCommandRequestIdentity(envelope, request_id);
    return envelope;
}

// The order of the checks decides which code is reported when several things are wrong. The key
// itself is not hashed again: the bucket is taken from the envelope.
MurreRouteDecision MurreCheckShardCommandForApply(const MurreShardMap& map, const MurreShardCommandEnvelope& envelope) {
    auto error = MurreValidateShardMap(map);
    if (!error.empty()) {
        MurreRouteDecision decision;
        decision.code = MurreRouteDecisionCode::invalid_shard_map;
        decision.message = error;
        return decision;
    }
    auto bucket = envelope.bucket_id;
    using C = MurreRouteDecisionCode;
    if (envelope.command_version != 1 && envelope.command_version != 2) {
        return RouteRefusal(C::unsupported_command_version, bucket, "unsupported shard command version");
    }
    // Mirrors `MurreSetShardCommandRequestIdentity`, which sets version 2 only together with a
    // parsed epoch and sequence. A sequence of 0 counts as absent.
    if (envelope.command_version == 2 && (envelope.request_epoch.empty() || envelope.request_sequence == 0)) {
        return RouteRefusal(C::unsupported_command_version, bucket,
                            "shard command v2 requires ordered request identity");
    }
    if (envelope.request_id.empty()) return RouteRefusal(C::missing_request_id, bucket, "request_id is required");
    // Compared before the epoch, because epochs of two different tables say nothing about each
    // other.
    if (envelope.tenant_id != map.tenant_id || envelope.catalog_id != map.catalog_id ||
        envelope.table_id != map.table_id) {
        return RouteRefusal(C::wrong_table, bucket, "command table identity does not match current shard map");
    }
    // A command from a newer map is refused just like one from an older map.
    if (envelope.shard_epoch != map.shard_epoch) {
        return RouteRefusal(C::stale_router_epoch, bucket, "command shard epoch is not current");
    }
    if (bucket >= map.bucket_count) {
        return RouteRefusal(C::bucket_unowned, bucket, "command bucket is outside current shard map");
    }
    if (BucketFrozen(map, bucket)) return RouteRefusal(C::frozen_bucket, bucket, "command bucket is frozen");
    auto owner = BucketOwnerOf(map, bucket);
    if (!owner) return RouteRefusal(C::bucket_unowned, bucket, "command bucket has no current owner");
    // Shard and raft group must both match, so a bucket whose shard stayed the same but whose
    // group changed is refused too.
    if (owner->shard_id != envelope.shard_id || owner->raft_group_id != envelope.raft_group_id) {
        return RouteRefusal(C::wrong_owner, bucket, "command owner does not match current shard map");
    }
    MurreRouteDecision decision;
    decision.bucket_id = bucket;
    decision.shard_id = envelope.shard_id;
    decision.raft_group_id = envelope.raft_group_id;
    return decision;
}

const char* MurreRouteDecisionCodeName(MurreRouteDecisionCode code) {
    // There is no default case, so compilers that check enum switches can point out a newly added
    // code; a value outside the enum falls through to "unknown".
    switch (code) {
        case MurreRouteDecisionCode::ok:
            return "ok";
        case MurreRouteDecisionCode::invalid_shard_map:
            return "invalid_shard_map";
        case MurreRouteDecisionCode::stale_router_epoch:
            return "stale_router_epoch";
        case MurreRouteDecisionCode::frozen_bucket:
            return "frozen_bucket";
        case MurreRouteDecisionCode::bucket_unowned:
            return "bucket_unowned";
        case MurreRouteDecisionCode::wrong_owner:
            return "wrong_owner";
        case MurreRouteDecisionCode::unsupported_command_version:
            return "unsupported_command_version";
        case MurreRouteDecisionCode::wrong_table:
            return "wrong_table";
        case MurreRouteDecisionCode::missing_request_id:
            return "missing_request_id";
    }
    return "unknown";
}

}  // namespace duckdb
