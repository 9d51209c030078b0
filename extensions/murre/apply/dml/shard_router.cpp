/*
 * Turns INSERT rows or UPDATE/DELETE predicates into a plan of per-shard command chunks. For
 * predicates, the shard-key values are first read out of the parsed expression as a fact, which is
 * normalized before the router hands it to a planner. A planner then passes each key to
 * PlanResolver, which hashes it to a bucket and finds that bucket's owner, and collects keys into
 * chunks whose envelopes carry the routing and request identity. Planning is all or nothing: the
 * first key or row that cannot be routed replaces the plan with a refusal. The router methods run
 * the same planners on a cached map, skipping validation and raising an older router epoch.
 */
#include "extensions/murre/apply/dml/shard_router.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "duckdb/common/string_util.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/comparison_expression.hpp"
#include "duckdb/parser/expression/conjunction_expression.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/operator_expression.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"

namespace duckdb {

namespace {

// Compares only the last name part, without regard to case, so both id and T.ID match the key
// column id; the qualifier is not looked at. The caller passes the column already lowered.
bool DesignatesKey(const ParsedExpression& expression, const std::string& lowered_column) {
    if (expression.GetExpressionClass() != ExpressionClass::COLUMN_REF) return false;
    auto& ref = expression.Cast<ColumnRefExpression>();
    return !ref.column_names.empty() && StringUtil::Lower(ref.column_names.back()) == lowered_column;
}

// Accepts a bare literal only; a cast or function call around one has another expression class and
// is turned down. The text form is what gets hashed later, so the integer 5 and the string '5'
// both give "5".
bool UsableConstant(const ParsedExpression& expression, std::string& text) {
    if (expression.GetExpressionClass() != ExpressionClass::CONSTANT) return false;
    auto& value = expression.Cast<ConstantExpression>().value;
    // NULL equals no row, yet its text form would hash to a bucket like an ordinary key.
    if (value.IsNull()) return false;
    text = value.ToString();
    return true;
}

// Walks the predicate for a condition that pins the key column to listed constants. Whatever it
// returns must cover at least every row the predicate can match; anything it cannot prove, such as
// OR or a range, falls to the default and is unsupported.
MurreBoundShardKeyFact Extract(const ParsedExpression& predicate, const std::string& column,
                               const std::string& lowered) {
    auto unsupported = MurreShardKeyUnsupportedFact(column);
    switch (predicate.GetExpressionType()) {
        case ExpressionType::COMPARE_EQUAL: {
            if (predicate.GetExpressionClass() != ExpressionClass::COMPARISON) return unsupported;
            auto& comparison = predicate.Cast<ComparisonExpression>();
            std::string text;
            // Both operand orders are tried, so id = 7 and 7 = id give the same fact.
            if (DesignatesKey(*comparison.left, lowered) && UsableConstant(*comparison.right, text)) {
                return MurreShardKeyEqualityFact(column, text);
            }
            if (DesignatesKey(*comparison.right, lowered) && UsableConstant(*comparison.left, text)) {
                return MurreShardKeyEqualityFact(column, text);
            }
            return unsupported;
        }
        case ExpressionType::COMPARE_IN: {
            if (predicate.GetExpressionClass() != ExpressionClass::OPERATOR) return unsupported;
            auto& in = predicate.Cast<OperatorExpression>();
            // Child 0 is the tested expression and the rest are the list, so fewer than two
            // children means there are no values.
            if (in.children.size() < 2 || !DesignatesKey(*in.children[0], lowered)) return unsupported;
            MurreBoundShardKeyFact fact;
            fact.column = column;
            fact.kind = MurreShardKeyFactKind::finite_in;
            for (size_t i = 1; i < in.children.size(); ++i) {
                std::string text;
                // One entry that is not a usable constant spoils the whole list: dropping it would
                // leave out keys the predicate may match.
                if (!UsableConstant(*in.children[i], text)) return unsupported;
                fact.values.push_back(std::move(text));
            }
            return fact;
        }
        // AND can only narrow the match, so one usable child is enough and the others may be
        // ignored. With key id, region = 'eu' AND id = 7 gives the value 7. The first usable child
        // wins, so id IN (1, 2) AND id = 1 yields both 1 and 2, which is wider than needed but
        // still covers the match.
        case ExpressionType::CONJUNCTION_AND: {
            if (predicate.GetExpressionClass() != ExpressionClass::CONJUNCTION) return unsupported;
            for (auto& child : predicate.Cast<ConjunctionExpression>().children) {
                auto fact = Extract(*child, column, lowered);
                if (fact.kind != MurreShardKeyFactKind::unsupported) return fact;
            }
            return unsupported;
        }
        default:
            return unsupported;
    }
}

// A refusal carries a code and a message but no chunks.
MurreDmlPlan Refused(MurreDmlPlanCode code, std::string message) {
    MurreDmlPlan plan;
    plan.code = code;
    plan.message = std::move(message);
    return plan;
}

// Every routing failure except a missing request id becomes route_rejected, so the precise reason
// survives only in the text, for example "frozen_bucket: bucket is frozen".
MurreDmlPlan RefusedDecision(const MurreRouteDecision& decision) {
    return Refused(decision.code == MurreRouteDecisionCode::missing_request_id ? MurreDmlPlanCode::missing_request_id
                                                                               : MurreDmlPlanCode::route_rejected,
                   std::string(MurreRouteDecisionCodeName(decision.code)) + ": " + decision.message);
}

// Steps shared by both predicate planners; an empty result means the plan may go on.
bool PredicatePrelude(MurreDmlOperation operation, const MurreShardKeyFacts& facts,
                      const std::string& parent_request_id, MurreDmlPlan& refusal) {
    // The checks run in a fixed order, so a call with several problems reports the operation
    // first, then the request id, then the facts.
    if (operation != MurreDmlOperation::UPDATE && operation != MurreDmlOperation::DELETE) {
        refusal =
            Refused(MurreDmlPlanCode::unsupported_operation, "predicate DML planner only supports UPDATE and DELETE");
        return false;
    }
    if (parent_request_id.empty()) {
        refusal = Refused(MurreDmlPlanCode::missing_request_id, "request_id is required");
        return false;
    }
    // The planners can be called directly with hand-built facts, so the value list is tested as
    // well as the kind. Without values PlanSingle would emit a chunk whose envelope was never
    // filled.
    if (facts.kind == MurreShardKeyFactKind::unsupported || facts.values.empty()) {
        refusal = Refused(MurreDmlPlanCode::not_finite, "predicate does not prove finite shard-key values");
        return false;
    }
    return true;
}

// std::unique drops only adjacent duplicates, so the sort must come first. Values order as text:
// "10" comes before "9".
std::vector<std::string> SortedDistinct(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Guards the column string only; the flag below is atomic and is read without the lock.
std::mutex g_routing_mutex;
std::string g_routing_column;
std::atomic<bool> g_routing_enabled{false};

}  // namespace

MurreShardKeyFacts MurreShardKeyEqualityFact(const std::string& column, const std::string& value) {
    return {column, MurreShardKeyFactKind::equality, {value}};
}

// Sorting and removing duplicates here makes the fact independent of the order in which the list
// was written.
MurreShardKeyFacts MurreShardKeyFiniteInFact(const std::string& column, std::vector<std::string> values) {
    return {column, MurreShardKeyFactKind::finite_in, SortedDistinct(std::move(values))};
}

MurreShardKeyFacts MurreShardKeyUnsupportedFact(const std::string& column) {
    return {column, MurreShardKeyFactKind::unsupported, {}};
}

// Extraction fails closed: a standard exception thrown while walking the expression becomes an
// unsupported fact, which the predicate planners refuse as not_finite. The column is lowered once
// here for the whole recursion, while the fact keeps its original spelling.
MurreBoundShardKeyFact MurreExtractShardKeyFactFromPredicate(const ParsedExpression& predicate,
                                                             const std::string& shard_key_column) {
    try {
        return Extract(predicate, shard_key_column, StringUtil::Lower(shard_key_column));
    } catch (std::exception&) {
        return MurreShardKeyUnsupportedFact(shard_key_column);
    }
}

// Brings a fact to the form the planners expect: equality has exactly one value, an IN list is
// non-empty, sorted and distinct. A fact that breaks its own kind's rule is downgraded to
// unsupported instead of being repaired.
MurreShardKeyFacts MurreNormalizeShardKeyFact(const MurreBoundShardKeyFact& fact) {
    switch (fact.kind) {
        case MurreShardKeyFactKind::finite_in:
            if (fact.values.empty()) return MurreShardKeyUnsupportedFact(fact.column);
            return MurreShardKeyFiniteInFact(fact.column, fact.values);
        case MurreShardKeyFactKind::equality:
            if (fact.values.size() != 1) return MurreShardKeyUnsupportedFact(fact.column);
            return MurreShardKeyEqualityFact(fact.column, fact.values.front());
        default:
            return MurreShardKeyUnsupportedFact(fact.column);
    }
}

// Depends on its arguments alone, so planning the same parent request again at the same epoch
// gives the same child ids. Parent "r1" at epoch 7 and bucket 5 gives "r1/epoch/7/bucket/5".
std::string MurreBucketChildRequestId(const std::string& parent_request_id, uint64_t shard_epoch, uint64_t bucket) {
    return parent_request_id + "/epoch/" + std::to_string(shard_epoch) + "/bucket/" + std::to_string(bucket);
}

namespace {

// Key resolution for one plan: the same decisions and envelopes as MurreBuildShardCommandEnvelope,
// with the map checked once per plan (not once per key), the bucket owner found by index, and the
// request identity of the parent derived once.
class PlanResolver {
   public:
    // A bad map is not reported here: the failure text is kept and comes back from the first
    // Resolve. Passing validated as true skips the check and is only for maps already known to be
    // valid.
    PlanResolver(const MurreShardMap& map, uint64_t router_epoch, const std::string& request_id, bool validated)
        : map_(map), router_epoch_(router_epoch) {
        if (!validated) error_ = MurreValidateShardMap(map);
        if (!request_id.empty()) MurreSetShardCommandRequestIdentity(identity_, request_id);
    }

    // The owner of the key's bucket, or null with the refusal in `decision`.
    const MurreVirtualBucketOwner* Resolve(const std::string& key, MurreRouteDecision& decision) const {
        // Resets the caller's decision so nothing from an earlier key remains; the default code is
        // ok.
        decision = MurreRouteDecision();
        if (!error_.empty()) {
            decision.code = MurreRouteDecisionCode::invalid_shard_map;
            decision.message = error_;
            return nullptr;
        }
        // The epochs must match exactly, whether the router is behind or ahead. No bucket has been
        // computed yet, so the refusal reports bucket 0.
        if (router_epoch_ != map_.shard_epoch) {
            return Refuse(decision, MurreRouteDecisionCode::stale_router_epoch, 0, "router shard epoch is not active");
        }
        // bucket_count must be non-zero here, since modulo by zero is undefined; this is why the
        // map error is tested before anything else. A hash of 1003 with 16 buckets gives bucket
        // 11.
        const auto bucket = MurreStableHash64(key) % map_.bucket_count;
        if (std::find(map_.frozen_buckets.begin(), map_.frozen_buckets.end(), bucket) != map_.frozen_buckets.end()) {
            return Refuse(decision, MurreRouteDecisionCode::frozen_bucket, bucket, "bucket is frozen");
        }
        const MurreVirtualBucketOwner* owner = nullptr;
        // When owners are stored in bucket order the entry sits at its own index and no scan is
        // needed. The id is still compared, because with owners listed as 2, 0, 1 index 2 holds
        // bucket 1, and the loop below then finds bucket 2.
        if (bucket < map_.owners.size() && map_.owners[bucket].bucket_id == bucket) {
            owner = &map_.owners[bucket];
        } else {
            for (auto& candidate : map_.owners) {
                if (candidate.bucket_id == bucket) {
                    owner = &candidate;
                    break;
                }
            }
        }
        if (!owner) return Refuse(decision, MurreRouteDecisionCode::bucket_unowned, bucket, "bucket has no owner");
        // Tested last, so a map, epoch or bucket problem is reported ahead of a missing id. The
        // planners here already turn down an empty parent id before they build a resolver.
        if (identity_.request_id.empty()) {
            return Refuse(decision, MurreRouteDecisionCode::missing_request_id, bucket, "request_id is required");
        }
        // Success fills in only the bucket; shard and group are read from the returned owner, not
        // from the decision.
        decision.bucket_id = bucket;
        return owner;
    }

    // Starts from a copy of the parent's request identity and fills in the map and owner fields.
    // Planners that make one chunk per bucket must then replace that identity with a child id.
    MurreShardCommandEnvelope EnvelopeOf(uint64_t bucket, const MurreVirtualBucketOwner& owner) const {
        auto envelope = identity_;
        envelope.tenant_id = map_.tenant_id;
        envelope.catalog_id = map_.catalog_id;
        envelope.table_id = map_.table_id;
        envelope.shard_epoch = map_.shard_epoch;
        envelope.bucket_id = bucket;
        envelope.shard_id = owner.shard_id;
        envelope.raft_group_id = owner.raft_group_id;
        return envelope;
    }

   private:
    static const MurreVirtualBucketOwner* Refuse(MurreRouteDecision& decision, MurreRouteDecisionCode code,
                                                 uint64_t bucket, const char* message) {
        decision.code = code;
        decision.bucket_id = bucket;
        decision.message = message;
        return nullptr;
    }

    // Held by reference, and Resolve returns pointers into its owners, so the map must outlive
    // both the resolver and those pointers and must not change meanwhile.
    const MurreShardMap& map_;
    uint64_t router_epoch_;
    // Empty means the map passed validation or that validation was skipped.
    std::string error_;
    // Only the request identity is set here; the other fields keep their defaults until EnvelopeOf
    // fills them in its copy.
    MurreShardCommandEnvelope identity_;
};

// Chunks are built only after every row has resolved, so a bad last row refuses the whole INSERT
// with nothing partly planned.
MurreDmlPlan PlanInsert(const MurreShardMap& map, const std::vector<MurreInsertInputRow>& rows,
                        const std::string& parent_request_id, uint64_t router_epoch, bool validated) {
    if (parent_request_id.empty())
        return Refused(MurreDmlPlanCode::missing_request_id, "parent request_id is required");
    if (rows.empty()) return Refused(MurreDmlPlanCode::invalid_input, "INSERT has no rows to route");
    PlanResolver resolver(map, router_epoch, parent_request_id, validated);
    // First every row's bucket, then one chunk per bucket in ascending order with its lists sized
    // exactly, then the rows in input order.
    struct Placed {
        uint64_t bucket;
        const MurreVirtualBucketOwner* owner;
    };
    std::vector<Placed> placed;
    placed.reserve(rows.size());
    for (auto& row : rows) {
        if (!row.has_shard_key) return Refused(MurreDmlPlanCode::invalid_input, "INSERT row is missing shard key");
        if (row.request_id.empty()) {
            return Refused(MurreDmlPlanCode::missing_request_id, "INSERT row is missing request_id");
        }
        MurreRouteDecision decision;
        auto owner = resolver.Resolve(row.shard_key, decision);
        if (!owner) return RefusedDecision(decision);
        placed.push_back({decision.bucket_id, owner});
    }
    std::vector<uint64_t> buckets;
    buckets.reserve(placed.size());
    for (auto& p : placed) buckets.push_back(p.bucket);
    std::sort(buckets.begin(), buckets.end());
    std::vector<size_t> counts;
    std::vector<uint64_t> distinct;
    // Counts runs in the sorted list, keeping distinct and counts in step. Rows in buckets 5, 2, 5
    // sort to 2, 5, 5 and give distinct 2, 5 with counts 1, 2.
    for (auto bucket : buckets) {
        if (distinct.empty() || distinct.back() != bucket) {
            distinct.push_back(bucket);
            counts.push_back(0);
        }
        counts.back()++;
    }
    std::unordered_map<uint64_t, size_t> slot;
    slot.reserve(distinct.size());
    MurreDmlPlan plan;
    // Sized once before filling, so the chunk references taken below stay valid.
    plan.chunks.resize(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) slot.emplace(distinct[i], i);
    std::vector<bool> started(distinct.size(), false);
    for (size_t r = 0; r < rows.size(); ++r) {
        // The lookup cannot miss, as every placed bucket went into distinct. For rows in buckets
        // 5, 2, 5 the slots are 1, 0, 1.
        const auto at = slot.find(placed[r].bucket)->second;
        auto& chunk = plan.chunks[at];
        // The first row to reach a chunk sets up its envelope and reserves the lists; later rows
        // of that bucket only append.
        if (!started[at]) {
            started[at] = true;
            chunk.envelope = resolver.EnvelopeOf(placed[r].bucket, *placed[r].owner);
            MurreSetShardCommandRequestIdentity(
                chunk.envelope,
                MurreBucketChildRequestId(parent_request_id, chunk.envelope.shard_epoch, placed[r].bucket));
            chunk.row_ids.reserve(counts[at]);
            chunk.shard_keys.reserve(counts[at]);
            chunk.request_ids.reserve(counts[at]);
            chunk.values.reserve(counts[at]);
        }
        auto& row = rows[r];
        // The four lists run in parallel: index i in each belongs to the same input row, so they
        // must be appended together.
        chunk.row_ids.push_back(row.row_id);
        chunk.shard_keys.push_back(row.shard_key);
        chunk.request_ids.push_back(row.request_id);
        chunk.values.push_back(row.value);
    }
    return plan;
}

// Builds exactly one chunk. The values may fall in several buckets, provided all of them share one
// shard and one raft group. The envelope names the bucket of the first value in text order and
// keeps the parent's own request identity. If a, b, c land in buckets 9, 4, 9 of one group, the
// envelope says 9, shard_keys holds all three and row_ids holds "4", "9".
MurreDmlPlan PlanSingle(MurreDmlOperation operation, const MurreShardMap& map, const MurreShardKeyFacts& facts,
                        const std::string& parent_request_id, uint64_t router_epoch, bool validated) {
    MurreDmlPlan refusal;
    if (!PredicatePrelude(operation, facts, parent_request_id, refusal)) return refusal;
    PlanResolver resolver(map, router_epoch, parent_request_id, validated);
    MurreDmlCommandChunk chunk;
    std::vector<uint64_t> bucket_ids;
    const MurreVirtualBucketOwner* anchor = nullptr;
    for (auto& value : SortedDistinct(facts.values)) {
        MurreRouteDecision decision;
        auto owner = resolver.Resolve(value, decision);
        if (!owner) return RefusedDecision(decision);
        // The first owner becomes the reference that later values are compared with.
        if (!anchor) {
            anchor = owner;
            chunk.envelope = resolver.EnvelopeOf(decision.bucket_id, *owner);
        } else if (owner->shard_id != anchor->shard_id || owner->raft_group_id != anchor->raft_group_id) {
            return Refused(MurreDmlPlanCode::multi_group, "UPDATE/DELETE predicate spans more than one shard group");
        }
        bucket_ids.push_back(decision.bucket_id);
        chunk.shard_keys.push_back(value);
    }
    // Sorted as numbers before being turned into text, so "9" comes before "10" in row_ids.
    std::sort(bucket_ids.begin(), bucket_ids.end());
    bucket_ids.erase(std::unique(bucket_ids.begin(), bucket_ids.end()), bucket_ids.end());
    for (auto bucket : bucket_ids) chunk.row_ids.push_back(std::to_string(bucket));
    chunk.request_ids.push_back(parent_request_id);
    MurreDmlPlan plan;
    plan.chunks.push_back(std::move(chunk));
    return plan;
}

// Unlike PlanSingle, this accepts values owned by different groups and makes one chunk for each
// bucket touched. A refusal for any value still discards the chunks gathered so far.
MurreDmlPlan PlanByBucket(MurreDmlOperation operation, const MurreShardMap& map, const MurreShardKeyFacts& facts,
                          const std::string& parent_request_id, uint64_t router_epoch, bool validated) {
    MurreDmlPlan refusal;
    if (!PredicatePrelude(operation, facts, parent_request_id, refusal)) return refusal;
    PlanResolver resolver(map, router_epoch, parent_request_id, validated);
    // The ordered map makes the chunks come out in ascending bucket order, whatever order the
    // values were met in.
    std::map<uint64_t, MurreDmlCommandChunk> buckets;
    for (auto& value : SortedDistinct(facts.values)) {
        MurreRouteDecision decision;
        auto owner = resolver.Resolve(value, decision);
        if (!owner) return RefusedDecision(decision);
        auto found = buckets.find(decision.bucket_id);
        if (found == buckets.end()) {
            found = buckets.emplace(decision.bucket_id, MurreDmlCommandChunk()).first;
            auto& envelope = found->second.envelope;
            envelope = resolver.EnvelopeOf(decision.bucket_id, *owner);
            // The envelope gets the child id for this bucket, while request_ids below records the
            // parent's id.
            MurreSetShardCommandRequestIdentity(
                envelope, MurreBucketChildRequestId(parent_request_id, envelope.shard_epoch, decision.bucket_id));
            found->second.row_ids.push_back(std::to_string(decision.bucket_id));
            found->second.request_ids.push_back(parent_request_id);
        }
        found->second.shard_keys.push_back(value);
    }
    MurreDmlPlan plan;
    for (auto& bucket : buckets) plan.chunks.push_back(std::move(bucket.second));
    return plan;
}

// The cached map is shared, not copied; the cache took only valid maps.
template <class Plan>
MurreDmlPlan WithCachedMap(const MurreShardCatalogCache& cache, const std::string& tenant_id,
                           const std::string& catalog_id, const std::string& table_id, uint64_t router_epoch,
                           Plan plan) {
    // This local handle keeps the map alive while the planner holds references and owner pointers
    // into it. The finished plan holds copies and does not need the map.
    auto map = cache.GetShared(tenant_id, catalog_id, table_id);
    if (!map) return Refused(MurreDmlPlanCode::route_rejected, "catalog cache miss for table (refresh required)");
    // A router epoch older than the cached map is raised to the map's, so it passes; a newer one
    // stays and is refused by Resolve. With the map at 7, router epoch 5 becomes 7 and is
    // accepted, while 9 ends as stale_router_epoch.
    return plan(*map, std::max(map->shard_epoch, router_epoch));
}

}  // namespace

// The direct planners take a map from any caller, so they validate it on each call and compare the
// router epoch as given; an older one is refused here, unlike in the router methods.
MurreDmlPlan MurrePlanInsertRowsByBucket(const MurreShardMap& map, const std::vector<MurreInsertInputRow>& rows,
                                         const std::string& parent_request_id, uint64_t router_epoch) {
    return PlanInsert(map, rows, parent_request_id, router_epoch, false);
}

MurreDmlPlan MurrePlanSingleBucketPredicateDml(MurreDmlOperation operation, const MurreShardMap& map,
                                               const MurreShardKeyFacts& facts, const std::string& parent_request_id,
                                               uint64_t router_epoch) {
    return PlanSingle(operation, map, facts, parent_request_id, router_epoch, false);
}

MurreDmlPlan MurrePlanPredicateDmlByBucket(MurreDmlOperation operation, const MurreShardMap& map,
                                           const MurreShardKeyFacts& facts, const std::string& parent_request_id,
                                           uint64_t router_epoch) {
    return PlanByBucket(operation, map, facts, parent_request_id, router_epoch, false);
}

MurreDmlPlan MurreShardRouter::RouteInsert(const std::string& tenant_id, const std::string& catalog_id,
                                           const std::string& table_id, const std::vector<MurreInsertInputRow>& rows,
                                           const std::string& parent_request_id, uint64_t router_epoch) const {
    return WithCachedMap(cache_, tenant_id, catalog_id, table_id, router_epoch,
                         [&](const MurreShardMap& map, uint64_t epoch) {
                             return PlanInsert(map, rows, parent_request_id, epoch, true);
                         });
}

// The cache lookup comes before the fact is normalized, so a cache miss is reported even when the
// predicate is unusable too.
MurreDmlPlan MurreShardRouter::RoutePredicateDml(MurreDmlOperation operation, const std::string& tenant_id,
                                                 const std::string& catalog_id, const std::string& table_id,
                                                 const MurreBoundShardKeyFact& fact,
                                                 const std::string& parent_request_id, uint64_t router_epoch) const {
    return WithCachedMap(
        cache_, tenant_id, catalog_id, table_id, router_epoch, [&](const MurreShardMap& map, uint64_t epoch) {
            return PlanSingle(operation, map, MurreNormalizeShardKeyFact(fact), parent_request_id, epoch, true);
        });
}

// Takes the same inputs as RoutePredicateDml, but a predicate that spans several groups yields
// several chunks instead of a multi_group refusal.
MurreDmlPlan MurreShardRouter::RoutePredicateDmlByBucket(MurreDmlOperation operation, const std::string& tenant_id,
                                                         const std::string& catalog_id, const std::string& table_id,
                                                         const MurreBoundShardKeyFact& fact,
                                                         const std::string& parent_request_id,
                                                         uint64_t router_epoch) const {
    return WithCachedMap(
        cache_, tenant_id, catalog_id, table_id, router_epoch, [&](const MurreShardMap& map, uint64_t epoch) {
            return PlanByBucket(operation, map, MurreNormalizeShardKeyFact(fact), parent_request_id, epoch, true);
        });
}

void MurreSetMultiRaftDmlRouting(bool enabled, const std::string& shard_key_column) {
    {
        std::lock_guard<std::mutex> guard(g_routing_mutex);
        g_routing_column = shard_key_column;
    }
    // Stored after the column, with release order that pairs with the acquire load below: a thread
    // that sees this flag value also sees the column write made before it.
    g_routing_enabled.store(enabled, std::memory_order_release);
}

bool MurreMultiRaftDmlRoutingEnabled() {
    return g_routing_enabled.load(std::memory_order_acquire);
}

}  // namespace duckdb
