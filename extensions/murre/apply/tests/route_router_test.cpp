// Shard-key facts from parsed predicates, the three bucket planners and the router over the cache.
// Keys and their buckets in a 4,096-bucket map: a 3212, b 421, c 4082, d 1907, k2 4008.
#include <gtest/gtest.h>

#include "duckdb/parser/parser.hpp"
#include "extensions/murre/apply/dml/shard_router.hpp"

namespace duckdb {
namespace {

using Kind = MurreShardKeyFactKind;
using Code = MurreDmlPlanCode;

// Owners are dealt out in turn, so bucket b goes to group g(b mod groups + 1). With three groups,
// a (3212 mod 3 = 2) lands in g3, b (421 mod 3 = 1) in g2 and k2 (4008 mod 3 = 0) in g1. The map
// has epoch 1, which is why most planner calls below pass 1.
MurreShardMap Map(uint32_t groups, std::vector<uint64_t> frozen = {}) {
    std::vector<MurreVirtualBucketOwner> owners;
    for (uint32_t i = 1; i <= groups; ++i) owners.push_back({0, "s" + std::to_string(i), "g" + std::to_string(i)});
    auto map = MurreBuildRoundRobinShardMap("t", "c", "tbl", 1, 4096, owners);
    map.frozen_buckets = std::move(frozen);
    return map;
}

// The text is parsed but not bound, so the columns need not exist and the extractor sees the raw
// expression tree. A comma outside parentheses would give several expressions, which the size
// check catches.
MurreBoundShardKeyFact FactOf(const std::string& where, const std::string& column = "id") {
    auto expressions = Parser::ParseExpressionList(where);
    EXPECT_EQ(expressions.size(), 1u) << where;
    return MurreExtractShardKeyFactFromPredicate(*expressions[0], column);
}

// The request id follows the pattern of parent "r1", and the value "v" plus the id lets a test see
// that ids and values stay paired.
MurreInsertInputRow Row(const std::string& id, const std::string& key) {
    return {id, key, "r1/row/" + id, true, "v" + id};
}

TEST(route_facts, PredicateShapes) {
    struct Case {
        const char* where;
        Kind kind;
        std::vector<std::string> values;
    };
    // An AND may hold other conditions, since they can only narrow the rows that the equality on
    // id allows. An OR is not accepted, even with id on both sides. One NULL or column in an IN
    // list makes the whole list unsupported. Extraction keeps the order and duplicates of the
    // list.
    const Case cases[] = {
        {"id = 5 AND name = 'x'", Kind::equality, {"5"}},
        {"name = 'x' AND id = 5", Kind::equality, {"5"}},
        {"5 = id", Kind::equality, {"5"}},
        {"t.id = 5", Kind::equality, {"5"}},
        {"ID = 'k'", Kind::equality, {"k"}},
        {"ID IN (3, 1, 3)", Kind::finite_in, {"3", "1", "3"}},
        {"id = 5 OR id = 6", Kind::unsupported, {}},
        {"id IN (1, NULL)", Kind::unsupported, {}},
        {"id IN (1, other_col)", Kind::unsupported, {}},
        {"id NOT IN (1, 2)", Kind::unsupported, {}},
        {"id BETWEEN 1 AND 2", Kind::unsupported, {}},
        {"id > 5", Kind::unsupported, {}},
        {"id = NULL", Kind::unsupported, {}},
        {"id = other", Kind::unsupported, {}},
        {"CAST(id AS INT) = 5", Kind::unsupported, {}},
        {"name = 'x'", Kind::unsupported, {}},
    };
    for (auto& c : cases) {
        auto fact = FactOf(c.where);
        EXPECT_EQ(fact.kind, c.kind) << c.where;
        EXPECT_EQ(fact.values, c.values) << c.where;
        // The fact carries the column name that was asked for, even when the predicate writes it
        // as ID or does not mention it.
        EXPECT_EQ(fact.column, "id") << c.where;
    }
}

TEST(route_facts, Normalisation) {
    // Values are compared as text, so "10" sorts before "3", and the repeated "3" is dropped.
    auto in = MurreNormalizeShardKeyFact(FactOf("id IN (3, 1, 3, 10)"));
    EXPECT_EQ(in.kind, Kind::finite_in);
    EXPECT_EQ(in.values, (std::vector<std::string>{"1", "10", "3"}));  // bytewise
    // A fact must name at least one value, and an equality exactly one. Anything else is
    // downgraded to unsupported instead of being planned with no value or a guessed one.
    MurreBoundShardKeyFact empty_in{"id", Kind::finite_in, {}};
    EXPECT_EQ(MurreNormalizeShardKeyFact(empty_in).kind, Kind::unsupported);
    MurreBoundShardKeyFact two{"id", Kind::equality, {"1", "2"}};
    EXPECT_EQ(MurreNormalizeShardKeyFact(two).kind, Kind::unsupported);
}

TEST(route_planners, InsertGroupsRowsByBucket) {
    auto map = Map(3);
    auto plan = MurrePlanInsertRowsByBucket(map, {Row("1", "a"), Row("2", "b"), Row("3", "a")}, "r1", 1);
    ASSERT_EQ(plan.code, Code::ok) << plan.message;
    // Rows 1 and 3 share key a, so three rows make two chunks. Chunks are ordered by bucket, not
    // by first appearance, which puts b (421) ahead of a (3212).
    ASSERT_EQ(plan.chunks.size(), 2u);
    EXPECT_EQ(plan.chunks[0].envelope.bucket_id, 421u);
    auto& a = plan.chunks[1];
    EXPECT_EQ(a.envelope.bucket_id, 3212u);
    EXPECT_EQ(a.envelope.raft_group_id, "g3");
    // The chunk's id is built from the parent id, epoch and bucket, so chunks of one statement
    // stay distinct, while the rows keep their own request ids in input order.
    EXPECT_EQ(a.envelope.request_id, "r1/epoch/1/bucket/3212");
    EXPECT_EQ(a.row_ids, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(a.request_ids, (std::vector<std::string>{"r1/row/1", "r1/row/3"}));
    EXPECT_EQ(a.values, (std::vector<std::string>{"v1", "v3"}));
}

TEST(route_planners, Refusals) {
    auto map = Map(3);
    auto keyless = Row("2", "b");
    // The flag decides, not the key text: the row still holds "b" and is refused all the same.
    keyless.has_shard_key = false;
    auto nameless = Row("2", "b");
    nameless.request_id.clear();
    auto equality = MurreShardKeyEqualityFact("id", "a");
    struct Case {
        const char* name;
        MurreDmlPlan plan;
        Code code;
        std::string message;
    };
    // The planners report refusals through the plan's code instead of throwing, so they can run
    // while the table is built. One bad row refuses the whole INSERT, even after a good one. The
    // frozen case blocks 3212, the bucket of a, and the last case fails because a is in g3 and b
    // in g2.
    const Case cases[] = {
        {"no parent", MurrePlanInsertRowsByBucket(map, {Row("1", "a")}, "", 1), Code::missing_request_id,
         "parent request_id is required"},
        {"no rows", MurrePlanInsertRowsByBucket(map, {}, "r1", 1), Code::invalid_input, "INSERT has no rows to route"},
        {"second row keyless", MurrePlanInsertRowsByBucket(map, {Row("1", "a"), keyless}, "r1", 1), Code::invalid_input,
         "INSERT row is missing shard key"},
        {"row without request id", MurrePlanInsertRowsByBucket(map, {nameless}, "r1", 1), Code::missing_request_id,
         "INSERT row is missing request_id"},
        {"stale epoch", MurrePlanInsertRowsByBucket(map, {Row("1", "a")}, "r1", 2), Code::route_rejected, ""},
        {"frozen", MurrePlanInsertRowsByBucket(Map(3, {3212}), {Row("1", "a")}, "r1", 1), Code::route_rejected,
         "frozen_bucket: bucket is frozen"},
        {"insert to predicate planner",
         MurrePlanSingleBucketPredicateDml(MurreDmlOperation::INSERT, map, equality, "r1", 1),
         Code::unsupported_operation, "predicate DML planner only supports UPDATE and DELETE"},
        {"predicate without request id", MurrePlanPredicateDmlByBucket(MurreDmlOperation::DELETE, map, equality, "", 1),
         Code::missing_request_id, "request_id is required"},
        {"unsupported fact",
         MurrePlanSingleBucketPredicateDml(MurreDmlOperation::DELETE, map, MurreShardKeyUnsupportedFact("id"), "r1", 1),
         Code::not_finite, "predicate does not prove finite shard-key values"},
        {"two groups, one-group planner",
         MurrePlanSingleBucketPredicateDml(MurreDmlOperation::UPDATE, map, MurreShardKeyFiniteInFact("id", {"a", "b"}),
                                           "r1", 1),
         Code::multi_group, "UPDATE/DELETE predicate spans more than one shard group"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.plan.code, c.code) << c.name;
        // An empty expected message means the text is not checked, as in the stale epoch case.
        if (!c.message.empty()) { EXPECT_EQ(c.plan.message, c.message) << c.name; }
        // A refused plan holds no chunks, so a caller cannot carry out part of it.
        EXPECT_TRUE(c.plan.chunks.empty()) << c.name;
    }
}

TEST(route_planners, PredicatePlans) {
    // c (4082) and d (1907) are both g3's; the anchor is the smaller text, c, not the smaller bucket.
    auto single = MurrePlanSingleBucketPredicateDml(MurreDmlOperation::UPDATE, Map(3),
                                                    MurreShardKeyFiniteInFact("id", {"d", "c", "d"}), "r1", 1);
    ASSERT_EQ(single.code, Code::ok) << single.message;
    // Two buckets still give one chunk here because they have the same group.
    ASSERT_EQ(single.chunks.size(), 1u);
    auto& chunk = single.chunks[0];
    // For predicate plans row_ids holds bucket numbers as text. The two lists are sorted
    // separately and do not pair up by position: c comes first among the keys, but its bucket 4082
    // comes second here.
    EXPECT_EQ(chunk.row_ids, (std::vector<std::string>{"1907", "4082"}));
    EXPECT_EQ(chunk.shard_keys, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(chunk.request_ids, (std::vector<std::string>{"r1"}));
    EXPECT_EQ(chunk.envelope.bucket_id, 4082u);
    // The single-bucket planner passes the request id on unchanged, whereas the per-bucket planner
    // below adds the epoch and bucket to it.
    EXPECT_EQ(chunk.envelope.request_id, "r1");
    EXPECT_TRUE(chunk.values.empty());

    auto by_bucket = MurrePlanPredicateDmlByBucket(MurreDmlOperation::DELETE, Map(3),
                                                   MurreShardKeyFiniteInFact("id", {"a", "b", "k2"}), "r1", 1);
    ASSERT_EQ(by_bucket.code, Code::ok);
    // Keys from three groups are accepted here, with one chunk per bucket in the order 421, 3212,
    // 4008.
    ASSERT_EQ(by_bucket.chunks.size(), 3u);
    EXPECT_EQ(by_bucket.chunks[0].row_ids, (std::vector<std::string>{"421"}));
    EXPECT_EQ(by_bucket.chunks[0].envelope.raft_group_id, "g2");
    EXPECT_EQ(by_bucket.chunks[2].envelope.request_id, "r1/epoch/1/bucket/4008");
    EXPECT_EQ(by_bucket.chunks[2].shard_keys, (std::vector<std::string>{"k2"}));
}

TEST(route_router, UsesTheCachedMap) {
    MurreShardCatalogCache cache;
    // The router is built while the cache is empty and later finds the refreshed map, so it
    // consults the cache at each call.
    MurreShardRouter router(cache);
    auto eq = MurreShardKeyEqualityFact("id", "a");
    const MurreDmlPlan misses[] = {
        router.RouteInsert("t", "c", "tbl", {Row("1", "a")}, "r1", 0),
        router.RoutePredicateDml(MurreDmlOperation::DELETE, "t", "c", "tbl", eq, "r1", 0),
        router.RoutePredicateDmlByBucket(MurreDmlOperation::DELETE, "t", "c", "tbl", eq, "r1", 0),
    };
    for (auto& plan : misses) {
        EXPECT_EQ(plan.code, Code::route_rejected);
        EXPECT_EQ(plan.message, "catalog cache miss for table (refresh required)");
    }
    auto map = Map(3);
    // An epoch of 3 differs from the 0 the caller passes, so the envelope shows that the epoch
    // comes from the cached map. The caller's 0 does not cause a refusal, unlike the 4 further
    // down.
    map.shard_epoch = 3;
    ASSERT_EQ(cache.Refresh(map), 0);
    auto plan = router.RouteInsert("t", "c", "tbl", {Row("1", "a")}, "r1", 0);
    ASSERT_EQ(plan.code, Code::ok);
    EXPECT_EQ(plan.chunks[0].envelope.shard_epoch, 3u);
    EXPECT_EQ(plan.chunks[0].envelope.request_id, "r1/epoch/3/bucket/3212");
    // A caller epoch above the map's refuses every key.
    EXPECT_EQ(router.RouteInsert("t", "c", "tbl", {Row("1", "a")}, "r1", 4).code, Code::route_rejected);
    // The raw fact is normalised: duplicates collapse into one bucket.
    MurreBoundShardKeyFact raw{"id", Kind::finite_in, {"a", "a"}};
    auto predicate = router.RoutePredicateDml(MurreDmlOperation::DELETE, "t", "c", "tbl", raw, "r1", 0);
    ASSERT_EQ(predicate.code, Code::ok);
    // The single entry is the bucket of a; as in the planner tests, row_ids carries buckets for
    // predicate plans.
    EXPECT_EQ(predicate.chunks[0].row_ids, (std::vector<std::string>{"3212"}));
}

}  // namespace
}  // namespace duckdb
