#pragma once
// Splitting DML on a hash-sharded table by its shard key: the key facts a WHERE predicate proves,
// the planners that turn rows or facts into per-bucket command chunks, and the router that plans
// against the node's cached shard map. Refusals are plan codes; nothing here raises for bad input.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"

namespace duckdb {

class ParsedExpression;

enum class MurreShardKeyFactKind : uint8_t { unsupported = 0, equality = 1, finite_in = 2 };

struct MurreShardKeyFacts {
    std::string column;
    MurreShardKeyFactKind kind = MurreShardKeyFactKind::unsupported;
    std::vector<std::string> values;
};
// The raw fact of a predicate, before normalisation.
using MurreBoundShardKeyFact = MurreShardKeyFacts;

struct MurreInsertInputRow {
    std::string row_id;
    std::string shard_key;
    std::string request_id;
    bool has_shard_key = true;
    std::string value;
};

enum class MurreDmlPlanCode : uint8_t {
    ok = 0,
    invalid_input = 1,
    not_finite = 2,
    multi_group = 3,
    route_rejected = 4,
    missing_request_id = 5,
    unsupported_operation = 6,
};

struct MurreDmlPlan {
    MurreDmlPlanCode code = MurreDmlPlanCode::ok;
    std::string message;
    std::vector<MurreDmlCommandChunk> chunks;
};

MurreShardKeyFacts MurreShardKeyEqualityFact(const std::string& column, const std::string& value);
// Values sorted bytewise and deduplicated.
MurreShardKeyFacts MurreShardKeyFiniteInFact(const std::string& column, std::vector<std::string> values);
MurreShardKeyFacts MurreShardKeyUnsupportedFact(const std::string& column);
MurreBoundShardKeyFact MurreExtractShardKeyFactFromPredicate(const ParsedExpression& predicate,
                                                             const std::string& shard_key_column);
MurreShardKeyFacts MurreNormalizeShardKeyFact(const MurreBoundShardKeyFact& fact);

// "<parent>/epoch/<epoch>/bucket/<bucket>".
std::string MurreBucketChildRequestId(const std::string& parent_request_id, uint64_t shard_epoch, uint64_t bucket);

MurreDmlPlan MurrePlanInsertRowsByBucket(const MurreShardMap& map, const std::vector<MurreInsertInputRow>& rows,
                                         const std::string& parent_request_id, uint64_t router_epoch);
MurreDmlPlan MurrePlanSingleBucketPredicateDml(MurreDmlOperation operation, const MurreShardMap& map,
                                               const MurreShardKeyFacts& facts, const std::string& parent_request_id,
                                               uint64_t router_epoch);
MurreDmlPlan MurrePlanPredicateDmlByBucket(MurreDmlOperation operation, const MurreShardMap& map,
                                           const MurreShardKeyFacts& facts, const std::string& parent_request_id,
                                           uint64_t router_epoch);

class MurreShardRouter {
   public:
    explicit MurreShardRouter(const MurreShardCatalogCache& cache) : cache_(cache) {}
    MurreDmlPlan RouteInsert(const std::string& tenant_id, const std::string& catalog_id, const std::string& table_id,
                             const std::vector<MurreInsertInputRow>& rows, const std::string& parent_request_id,
                             uint64_t router_epoch) const;
    MurreDmlPlan RoutePredicateDml(MurreDmlOperation operation, const std::string& tenant_id,
                                   const std::string& catalog_id, const std::string& table_id,
                                   const MurreBoundShardKeyFact& fact, const std::string& parent_request_id,
                                   uint64_t router_epoch) const;
    MurreDmlPlan RoutePredicateDmlByBucket(MurreDmlOperation operation, const std::string& tenant_id,
                                           const std::string& catalog_id, const std::string& table_id,
                                           const MurreBoundShardKeyFact& fact, const std::string& parent_request_id,
                                           uint64_t router_epoch) const;

   private:
    const MurreShardCatalogCache& cache_;
};

// The process-wide routing switch and shard-key column; the live configuration is what decides.
void MurreSetMultiRaftDmlRouting(bool enabled, const std::string& shard_key_column);
bool MurreMultiRaftDmlRoutingEnabled();

}  // namespace duckdb
