// Shard maps, routing and the apply-side check; the MMRDML, MMRDMLPRE1 and MMRTXN codecs; the
// cross-group coordinator and state machine. Pure values: no database.
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "extensions/murre/apply/cross_group_txn.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/shard_map.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"

namespace {

using namespace duckdb;

// The base map of the shard map tests: tenant t1, catalog c1, table s.t, epoch 8, and four buckets
// dealt out in turn, so buckets 0 and 2 belong to s1/g1 and buckets 1 and 3 to s2/g2. The builder
// numbers the buckets itself: both owners are passed with bucket 0, yet the map validates.
MurreShardMap DmlFourBucketMap() {
    return MurreBuildRoundRobinShardMap("t1", "c1", "s.t", 8, 4, {{0, "s1", "g1"}, {0, "s2", "g2"}});
}

// Each case damages a fresh copy of the valid map and names the one error expected back; an empty
// text means valid. The checks run in a fixed order, so a map with several faults reports the
// earliest.
TEST(dml_shard_map, ValidationReportsTheFirstBrokenRuleInOrder) {
    struct Case {
        const char* name;
        std::function<void(MurreShardMap&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"valid", [](MurreShardMap&) {}, ""},
        {"empty table",
         [](MurreShardMap& m) {
             // Two faults at once: the missing table name must win over the zero bucket count,
             // which pins the order of the first two checks.
             m.table_id.clear();
             m.bucket_count = 0;
         },
         "tenant_id, catalog_id, and table_id are required"},
        {"no buckets", [](MurreShardMap& m) { m.bucket_count = 0; }, "bucket_count must be greater than zero"},
        {"owner count", [](MurreShardMap& m) { m.owners.pop_back(); }, "bucket owner count must equal bucket_count"},
        {"bucket range", [](MurreShardMap& m) { m.owners[1].bucket_id = 4; }, "bucket_id exceeds bucket_count"},
        {"owner texts", [](MurreShardMap& m) { m.owners[2].raft_group_id.clear(); },
         "bucket owner shard_id and raft_group_id are required"},
        {"duplicate", [](MurreShardMap& m) { m.owners[3].bucket_id = 1; }, "bucket has duplicate owner"},
        {"frozen range", [](MurreShardMap& m) { m.frozen_buckets = {4}; }, "frozen bucket exceeds bucket_count"},
        {"frozen twice",
         [](MurreShardMap& m) {
             // Bucket 1 lies inside the four buckets, so the range check passes and the repetition
             // is what gets reported.
             m.frozen_buckets = {1, 1};
         },
         "frozen bucket listed more than once"},
    };
    for (auto& c : cases) {
        auto map = DmlFourBucketMap();
        c.change(map);
        EXPECT_EQ(MurreValidateShardMap(map), c.error) << c.name;
    }
    // Bucket 0 has no owner here. As the owner count must equal bucket_count and each id must be
    // in range, a gap forces a repeated id somewhere, so it surfaces as a duplicate rather than as
    // an error of its own.
    MurreShardMap gap;
    gap.tenant_id = gap.catalog_id = gap.table_id = "x";
    gap.bucket_count = 2;
    gap.owners = {{1, "s", "g"}, {1, "s", "g"}};
    EXPECT_EQ(MurreValidateShardMap(gap), "bucket has duplicate owner");
    // The mirror of the gap above: after these steps both owners sit on bucket 0 and bucket 1 is
    // the one left out.
    gap.owners = {{1, "s", "g"}};
    gap.bucket_count = 1;
    gap.owners[0].bucket_id = 0;
    gap.bucket_count = 2;
    gap.owners.push_back({0, "s", "g"});
    gap.owners[1].bucket_id = 0;
    EXPECT_EQ(MurreValidateShardMap(gap), "bucket has duplicate owner");
}

TEST(dml_shard_map, RoundRobinResolutionAndEnvelopes) {
    // The hash is pinned to a known value because a key's bucket is its hash modulo the bucket
    // count; a different hash would send existing keys to other buckets.
    EXPECT_EQ(MurreStableHash64(""), 0xcbf29ce484222325ULL);
    // Bucket b goes to owner b % 3: bucket 3 wraps round to the first owner, and so does the last
    // one, since 4095 = 3 * 1365. The 9 given as bucket id in the owner list plays no part in
    // this.
    auto big = MurreBuildRoundRobinShardMap("t", "c", "x", 1, 4096, {{9, "a", "ga"}, {9, "b", "gb"}, {9, "c", "gc"}});
    EXPECT_EQ(big.owners[3].shard_id, "a");
    EXPECT_EQ(big.owners[4095].shard_id, "a");
    // The builder throws on zero buckets, on an empty owner list and on an owner without a group,
    // instead of returning a map that validation would refuse later.
    EXPECT_THROW(MurreBuildRoundRobinShardMap("t", "c", "x", 1, 0, {{0, "a", "g"}}), std::invalid_argument);
    EXPECT_THROW(MurreBuildRoundRobinShardMap("t", "c", "x", 1, 4, {}), std::invalid_argument);
    EXPECT_THROW(MurreBuildRoundRobinShardMap("t", "c", "x", 1, 4, {{0, "a", ""}}), std::invalid_argument);

    auto map = DmlFourBucketMap();
    // The caller routes with epoch 7 while the map is at 8. The refusal is expected with bucket_id
    // 0, which is also a real bucket number, so callers must look at the code before using the
    // bucket.
    auto stale = MurreResolveShardKey(map, "k", 7);
    EXPECT_EQ(stale.code, MurreRouteDecisionCode::stale_router_epoch);
    EXPECT_EQ(stale.bucket_id, 0u);
    auto ok = MurreResolveShardKey(map, "k", 8);
    EXPECT_EQ(ok.code, MurreRouteDecisionCode::ok);
    EXPECT_EQ(ok.bucket_id, MurreStableHash64("k") % 4);
    // Freezing exactly the bucket the key resolved to turns the same call into a refusal. The list
    // is cleared afterwards because the envelopes below need an open bucket.
    map.frozen_buckets = {ok.bucket_id};
    EXPECT_EQ(MurreResolveShardKey(map, "k", 8).code, MurreRouteDecisionCode::frozen_bucket);
    map.frozen_buckets.clear();

    MurreRouteDecision decision;
    // Without a request id an envelope still comes back, and the decision carries the computed
    // bucket but no shard. The code in `decision` is what tells the caller that the envelope must
    // not be sent.
    auto empty = MurreBuildShardCommandEnvelope(map, "k", "", 8, decision);
    EXPECT_EQ(decision.code, MurreRouteDecisionCode::missing_request_id);
    EXPECT_EQ(decision.bucket_id, ok.bucket_id);
    EXPECT_TRUE(decision.shard_id.empty());
    EXPECT_EQ(empty.command_version, 1u);
    // A request id of the form epoch:sequence:tail is split into its ordered identity:
    // "jseq:abc:5:" gives epoch "jseq:abc" and sequence 5, with an empty tail allowed. Such an
    // envelope gets command version 2, a plain one version 1.
    auto ordered = MurreBuildShardCommandEnvelope(map, "k", "jseq:abc:5:", 8, decision);
    EXPECT_EQ(ordered.command_version, 2u);
    EXPECT_EQ(ordered.request_epoch, "jseq:abc");
    EXPECT_EQ(ordered.request_sequence, 5u);
    // What the router builds must pass the apply-side check against the same map.
    EXPECT_EQ(MurreCheckShardCommandForApply(map, ordered).code, MurreRouteDecisionCode::ok);
    EXPECT_STREQ(MurreRouteDecisionCodeName(static_cast<MurreRouteDecisionCode>(9)), "unknown");
}

// The apply side does not rely on the router's decision but compares the envelope with its own
// map. Each case spoils a good envelope and expects both the code and the message.
TEST(dml_shard_map, ApplyCheckRefusesEachFaultInOrder) {
    auto map = DmlFourBucketMap();
    map.frozen_buckets = {3};
    MurreRouteDecision decision;
    auto base = MurreBuildShardCommandEnvelope(map, "k", "r1", 8, decision);
    // Bucket 3 is frozen, so the base envelope is usable only if "k" hashes to another bucket; the
    // assertion stops the test otherwise.
    ASSERT_EQ(decision.code, MurreRouteDecisionCode::ok);
    using C = MurreRouteDecisionCode;
    struct Case {
        std::function<void(MurreShardCommandEnvelope&)> change;
        C code;
        const char* message;
    };
    const Case cases[] = {
        {[](auto& e) { e.command_version = 3; }, C::unsupported_command_version, "unsupported shard command version"},
        {[](auto& e) {
             // An empty request id under version 2 is reported through the version 2 rule, not as
             // a missing request_id, so the version's own demands are checked first.
             e.command_version = 2;
             e.request_epoch = "e";
             e.request_id.clear();
         },
         C::unsupported_command_version, "shard command v2 requires ordered request identity"},
        {[](auto& e) {
             // A version 1 command may carry an epoch and a sequence; they do not make it invalid.
             e.request_epoch = "e";
             e.request_sequence = 4;
         },
         C::ok, ""},
        {[](auto& e) { e.request_id.clear(); }, C::missing_request_id, "request_id is required"},
        {[](auto& e) { e.table_id = "other"; }, C::wrong_table,
         "command table identity does not match current shard map"},
        {[](auto& e) { e.shard_epoch = 7; }, C::stale_router_epoch, "command shard epoch is not current"},
        {[](auto& e) { e.bucket_id = 4; }, C::bucket_unowned, "command bucket is outside current shard map"},
        {[](auto& e) { e.bucket_id = 3; }, C::frozen_bucket, "command bucket is frozen"},
        {[](auto& e) { e.raft_group_id = "g9"; }, C::wrong_owner, "command owner does not match current shard map"},
    };
    for (auto& c : cases) {
        // Changes are made to a copy, so that no case inherits the damage of the one before it.
        auto e = base;
        c.change(e);
        auto d = MurreCheckShardCommandForApply(map, e);
        EXPECT_EQ(d.code, c.code) << c.message;
        EXPECT_EQ(d.message, c.message);
    }
    // The envelope's table no longer matches the map either, yet the answer is invalid_shard_map:
    // the map is validated before anything is compared with it.
    map.table_id.clear();
    EXPECT_EQ(MurreCheckShardCommandForApply(map, base).code, C::invalid_shard_map);
}

// Refresh answers 0 when the map is taken, 2 when its epoch is not newer than the cached one, and
// 3 when the map fails validation.
TEST(dml_shard_map, CacheKeepsTheNewestValidEpoch) {
    MurreShardCatalogCache cache;
    auto map = DmlFourBucketMap();
    EXPECT_EQ(cache.Refresh(map), 0);
    auto same = map;
    // Different content under the same epoch 8 is refused: an epoch stands for one fixed map, and
    // changing an owner needs a higher epoch.
    same.owners[0].shard_id = "changed";
    EXPECT_EQ(cache.Refresh(same), 2);
    auto older = map;
    older.shard_epoch = 7;
    EXPECT_EQ(cache.Refresh(older), 2);
    auto invalid = map;
    invalid.bucket_count = 0;
    // Epoch 99 would win on age alone; the broken bucket count must keep it out, and the cached
    // map must still be the first one.
    invalid.shard_epoch = 99;
    EXPECT_EQ(cache.Refresh(invalid), 3);
    EXPECT_EQ(cache.Get("t1", "c1", "s.t").map.owners[0].shard_id, "s1");
    auto newer = same;
    newer.shard_epoch = 9;
    EXPECT_EQ(cache.Refresh(newer), 0);
    EXPECT_EQ(cache.Get("t1", "c1", "s.t").map.owners[0].shard_id, "changed");
    cache.InvalidateTable("t1", "c1", "s.t");
    auto gone = cache.Get("t1", "c1", "s.t");
    EXPECT_FALSE(gone.found);
    EXPECT_TRUE(gone.miss);
    // Each part is preceded by its length, so shifting characters between parts gives another key:
    // ("ab", "", "c") is "2:ab0:1:c", while ("a", "b", "c") would be "1:a1:b1:c".
    EXPECT_EQ(MurreShardCatalogCache::Key("ab", "", "c"), "2:ab0:1:c");
}

// The encoded bytes are compared literally because encoded payloads must stay readable across
// builds; a round trip alone would not notice a change made to encoder and decoder together.
TEST(dml_payload, GoldenBytesAndRoundTrips) {
    MurreDmlPayload p;
    p.operation = MurreDmlOperation::DELETE;
    auto empty = MurreEncodeDmlPayloadV1(p);
    // Integers are little-endian. In order: the 8-byte magic length, the 6-byte magic, a 4-byte
    // version, one operation byte, the update value's 8-byte length and the 8-byte row count. That
    // is 8 + 6 + 4 + 1 + 8 + 8 = 35 bytes, with the row count at offset 27.
    EXPECT_EQ(qm::hex::encode(empty),
              "0600000000000000"
              "4d4d52444d4c"
              "01000000"
              "03"
              "0000000000000000"
              "0000000000000000");
    EXPECT_EQ(empty.size(), 35u);
    p.operation = MurreDmlOperation::INSERT;
    // Texts are bounded by their lengths, so a NUL or a byte that is not valid UTF-8 must survive.
    // The explicit size of 3 is needed, as the literal would otherwise end at the NUL. The second
    // row shows that a row of empty texts still counts.
    p.update_value = std::string("u\0v", 3);
    p.rows = {{"1", std::string("\xff\x00k", 3), "r", "(1)"}, {"", "", "", ""}};
    MurreDmlPayload back;
    ASSERT_TRUE(MurreDecodeDmlPayloadV1(MurreEncodeDmlPayloadV1(p), back));
    EXPECT_EQ(back.update_value, p.update_value);
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0].shard_key, p.rows[0].shard_key);
    p.operation = static_cast<MurreDmlOperation>(4);
    EXPECT_THROW(MurreEncodeDmlPayloadV1(p), std::invalid_argument);

    auto pre = MurreEncodeFullRowPreconditionUpdateValue("(id)", {});
    EXPECT_EQ(qm::hex::encode(pre),
              "0a00000000000000"
              "4d4d52444d4c50524531"
              "0400000000000000"
              "28696429"
              "0000000000000000");
    std::string columns;
    // The decoder has to replace what the output vector held; appending would leave "stale" in
    // front of the decoded rows.
    std::vector<std::string> rows = {"stale"};
    ASSERT_TRUE(MurreDecodeFullRowPreconditionUpdateValue(pre, columns, rows));
    EXPECT_EQ(columns, "(id)");
    EXPECT_TRUE(rows.empty());
}

TEST(dml_payload, MalformedInputIsRefusedAtEveryCut) {
    MurreDmlPayload p;
    p.operation = MurreDmlOperation::UPDATE;
    p.update_value = "new";
    p.rows = {{"", "a", "r", ""}, {"", "b", "r", ""}};
    auto bytes = MurreEncodeDmlPayloadV1(p);
    MurreDmlPayload out;
    // Every proper prefix must be refused, so a cut payload is never taken for a shorter valid
    // one. The loop stops before the full size, where decoding succeeds.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        EXPECT_FALSE(MurreDecodeDmlPayloadV1(bytes.substr(0, cut), out)) << cut;
    }
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(bytes + "x", out));
    // Overwrites bytes in place without changing the size, so the offsets of later fields hold and
    // each refusal comes from the patched field.
    auto patched = [&](size_t at, const std::string& with) {
        auto b = bytes;
        b.replace(at, with.size(), with);
        return b;
    };
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(patched(0, std::string("\x07", 1)), out));  // magic length 7
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(patched(8, "MMRDMX"), out));
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(patched(14, std::string("\x02", 1)), out));  // version 2
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(patched(18, std::string("\x00", 1)), out));  // operation 0
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(patched(18, std::string("\x04", 1)), out));
    // A 35-byte payload claiming a million rows: refused without reserving for them.
    MurreDmlPayload none;
    auto small = MurreEncodeDmlPayloadV1(none);
    uint64_t million = 1000000;
    // Writes 1,000,000 (0x0F4240) into the row count at offset 27, lowest byte first: 40 42 0F and
    // then zeros. No row bytes follow it.
    for (int i = 0; i < 8; i++) small[27 + i] = static_cast<char>((million >> (8 * i)) & 0xFF);
    MurreDmlPayload claimed;
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(small, claimed));
    EXPECT_EQ(claimed.rows.capacity(), 0u);
    // 1,000,001 rows present are still too many.
    MurreDmlPayload many;
    // The encoder does write this many rows; the limit is enforced when decoding.
    many.rows.resize(1000001);
    EXPECT_FALSE(MurreDecodeDmlPayloadV1(MurreEncodeDmlPayloadV1(many), claimed));

    auto pre = MurreEncodeFullRowPreconditionUpdateValue("(a, b)", {"(1, 2)", "(3, 4)"});
    std::string columns;
    std::vector<std::string> rows;
    for (size_t cut = 0; cut < pre.size(); cut++) {
        EXPECT_FALSE(MurreDecodeFullRowPreconditionUpdateValue(pre.substr(0, cut), columns, rows)) << cut;
    }
    EXPECT_FALSE(MurreDecodeFullRowPreconditionUpdateValue(pre + "x", columns, rows));
    // The outputs went through the failed decodes above and must still end up with exactly these
    // two rows.
    ASSERT_TRUE(MurreDecodeFullRowPreconditionUpdateValue(pre, columns, rows));
    EXPECT_EQ(rows, (std::vector<std::string>{"(1, 2)", "(3, 4)"}));
}

TEST(dml_payload, ChunkBuilderChecksListsAndSpreadsTheRequestId) {
    MurreDmlCommandChunk chunk;
    chunk.envelope.request_id = "env";
    chunk.shard_keys = {"a", "b"};
    chunk.request_ids = {"r1", "r2"};
    MurreDmlPayload out;
    ASSERT_TRUE(MurreDecodeDmlPayloadV1(MurreBuildDmlChunkPayloadV1(chunk, MurreDmlOperation::UPDATE, "v"), out));
    // An UPDATE uses the first request id for each row, so the second row carries r1 and not r2.
    EXPECT_EQ(out.rows[1].request_id, "r1");
    chunk.request_ids.clear();
    ASSERT_TRUE(MurreDecodeDmlPayloadV1(MurreBuildDmlChunkPayloadV1(chunk, MurreDmlOperation::DELETE, ""), out));
    // With no ids listed, the envelope's request id is the fallback.
    EXPECT_EQ(out.rows[0].request_id, "env");
    MurreDmlCommandChunk insert;
    insert.row_ids = {"1", "2", "3"};
    insert.shard_keys = {"a", "b", "c"};
    insert.request_ids = {"x", "y", "z"};
    ASSERT_TRUE(MurreDecodeDmlPayloadV1(MurreBuildDmlChunkPayloadV1(insert, MurreDmlOperation::INSERT, ""), out));
    EXPECT_EQ(out.rows.size(), 3u);
    // An INSERT may leave `values` out altogether, as above, but a list that is present must match
    // the row ids: two values for three ids throws.
    insert.values = {"v1", "v2"};
    try {
        MurreBuildDmlChunkPayloadV1(insert, MurreDmlOperation::INSERT, "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "INSERT DML chunk row_ids/values size mismatch");
    }
}

// A valid entry apart from what the arguments change. The operations are 1 prepare, 2 commit, 3
// abort, 5 stage and 6 publish; 4 is none of them. The participant list is unsorted, with a blank
// and a repeat, and normalizes to g1, g2, whose first member is the coordinator.
MurreMultiRaftTxnEntry DmlTxnEntry(uint8_t op, const std::string& group = "g1") {
    MurreMultiRaftTxnEntry e;
    e.operation = op;
    e.txn_id = "t1";
    e.coordinator_group_id = "g1";
    e.participant_group_id = group;
    e.participant_group_ids = {"g2", "g1", "", "g1"};
    e.participant_payload_type = "murre.dml.command.v1";
    e.participant_payload = std::string("p\0q", 3);
    return e;
}

TEST(dml_cross_group, CodecGoldenBytesAndRefusals) {
    EXPECT_EQ(MurreNormalizeMultiRaftTxnParticipants({"g2", "g1", "", "g1"}), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(MurreSelectMultiRaftTxnCoordinator({"g2", "g1"}), "g1");
    EXPECT_THROW(MurreSelectMultiRaftTxnCoordinator({"", ""}), std::invalid_argument);
    auto bytes = MurreEncodeMultiRaftTxnEntryV1(DmlTxnEntry(1));
    // The first 19 bytes are the magic length (8), the magic (6), the version (4) and the
    // operation (1).
    EXPECT_EQ(qm::hex::encode(bytes.substr(0, 19)), "06000000000000004d4d5254584e0100000001");
    MurreMultiRaftTxnEntry back;
    ASSERT_TRUE(MurreDecodeMultiRaftTxnEntryV1(bytes, back));
    auto expected = DmlTxnEntry(1);
    // The entry went in with a messy participant list and comes back with the normalized one, so
    // equality needs the expected list normalized too.
    expected.participant_group_ids = {"g1", "g2"};
    EXPECT_EQ(back, expected);
    for (size_t cut = 0; cut < bytes.size(); cut++)
        EXPECT_FALSE(MurreDecodeMultiRaftTxnEntryV1(bytes.substr(0, cut), back));
    EXPECT_FALSE(MurreDecodeMultiRaftTxnEntryV1(bytes + "x", back));
    auto v2 = bytes;
    v2[14] = 2;
    EXPECT_FALSE(MurreDecodeMultiRaftTxnEntryV1(v2, back));
    // The length says 5 and the sixth magic byte, at offset 13, is removed to match. The framing
    // is therefore consistent, and the refusal has to come from comparing the magic itself.
    auto short_magic = bytes;
    short_magic[0] = 5;
    EXPECT_FALSE(MurreDecodeMultiRaftTxnEntryV1(short_magic.erase(13, 1), back));
    auto many = DmlTxnEntry(1);
    many.participant_group_ids.clear();
    // Makes 1,026 participants counting g1, which is added because the entry names it as
    // participant and coordinator; it also sorts first, being a prefix of "g1000". The encoder
    // accepts the entry and the decoder refuses it.
    for (int i = 0; i < 1025; i++) many.participant_group_ids.push_back("g" + std::to_string(1000 + i));
    many.participant_group_ids.push_back("g1");
    many.coordinator_group_id = "g1";
    EXPECT_FALSE(MurreDecodeMultiRaftTxnEntryV1(MurreEncodeMultiRaftTxnEntryV1(many), back));
    try {
        MurreEncodeMultiRaftTxnEntryV1(DmlTxnEntry(1, "g9"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "transaction participant is not in participant set");
    }
    try {
        MurreEncodeMultiRaftTxnEntryV1(DmlTxnEntry(4));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown multi-raft transaction operation");
    }
}

// The steps run in order against one state machine, so each outcome depends on those before it. A
// refused step must leave the record as it was, or the accepted steps further down would fail.
TEST(dml_cross_group, StateMachineRefusals) {
    struct Step {
        uint8_t op;
        std::function<void(MurreMultiRaftTxnEntry&)> change;
        bool ok;
        bool duplicate;
        const char* error;
    };
    auto same = [](MurreMultiRaftTxnEntry&) {};
    const std::vector<Step> steps = {
        {2, same, false, false, "cannot commit before local participant prepared"},
        {6, same, false, false, "cannot publish before final commit"},
        {1, [](auto& e) { e.coordinator_group_id = "g2"; }, false, false,
         "transaction coordinator is not deterministic"},
        {4, same, false, false, "invalid transaction entry"},
        {1, [](auto& e) { e.participant_group_ids = {"g3"}; }, false, false, "invalid transaction participant set"},
        {1, same, true, false, ""},
        {1, same, true, true, ""},
        {1, [](auto& e) { e.participant_payload = "other"; }, false, false, "transaction prepared payload conflict"},
        {1,
         [](auto& e) {
             // The coordinator is still g1 and the participant is a member, so the entry is valid
             // by itself; it conflicts only with the set g1, g2 recorded at prepare.
             e.participant_group_ids = {"g1", "g3"};
         },
         false, false, "transaction metadata conflict"},
        {5, same, false, false, "cannot stage before final commit"},
        {2, same, true, false, ""},
        {6, same, false, false, "cannot publish a participant that has not staged"},
        {5, same, true, false, ""},
        {6, same, true, false, ""},
        {6, same, true, true, ""},
        {3, same, false, false, "cannot abort a committed/applied transaction"},
    };
    MurreMultiRaftTxnStateMachine machine;
    for (size_t i = 0; i < steps.size(); i++) {
        auto e = DmlTxnEntry(steps[i].op);
        steps[i].change(e);
        auto r = machine.ApplyParticipantLocal(e);
        EXPECT_EQ(r.ok, steps[i].ok) << i;
        EXPECT_EQ(r.duplicate, steps[i].duplicate) << i;
        EXPECT_EQ(r.error, steps[i].error) << i;
    }
    // Publishing was sent twice but counts once, as the repeat was answered as a duplicate. This
    // machine has seen only g1's steps, so with g2 outstanding the transaction is not fully
    // published.
    auto& record = machine.Records().at("t1");
    EXPECT_EQ(record.publish_counts.at("g1"), 1u);
    EXPECT_FALSE(record.all_published);
    // An abort is accepted for a transaction never prepared here, and it is remembered, so a
    // prepare that arrives late cannot revive it.
    MurreMultiRaftTxnStateMachine aborted;
    EXPECT_TRUE(aborted.ApplyParticipantLocal(DmlTxnEntry(3)).ok);
    EXPECT_EQ(aborted.ApplyParticipantLocal(DmlTxnEntry(1)).error, "cannot prepare an aborted transaction");
}

// Each case makes one operation fail in one group and checks where the coordinator stops. A failed
// prepare aborts all three groups. If the coordinator group g1 fails to commit, there is no
// decision (0); once g1 has committed the decision stays commit (1), and later failures leave the
// work incomplete (status 3) without aborts.
TEST(dml_cross_group, CoordinatorFailuresAtEveryPhase) {
    struct Case {
        const char* fail_op;
        const char* fail_group;
        uint8_t status;
        uint8_t decision;
        uint64_t published;
        size_t aborts;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"", "", 1, 1, 3, 0, ""},
        {"prepare", "g2", 2, 2, 0, 3, "prepare failed: "},
        {"commit", "g1", 3, 0, 0, 0, "final commit did not complete: "},
        {"commit", "g3", 3, 1, 0, 0, "participant final commit did not complete: "},
        {"stage", "g2", 3, 1, 0, 0, "commit stage did not complete: "},
        {"publish", "g2", 3, 1, 1, 0, "commit publish did not complete: "},
    };
    for (auto& c : cases) {
        // One state machine per group, new for each case, so the steps are checked by the real
        // rules except where a failure is injected.
        std::map<std::string, MurreMultiRaftTxnStateMachine> groups;
        size_t aborts = 0;
        auto apply = [&](const MurreMultiRaftTxnEntry& e) {
            // Counted before the injected failure, so the number is of aborts sent, whatever their
            // result.
            if (e.operation == 3) aborts++;
            if (MurreMultiRaftTxnOperationName(e.operation) == std::string(c.fail_op) &&
                e.participant_group_id == c.fail_group) {
                return MurreMultiRaftTxnApplyResult{false, false, "boom"};
            }
            return groups[e.participant_group_id].ApplyParticipantLocal(e);
        };
        MurreMultiRaftTxnCoordinator coordinator;
        // g1 is listed twice with the same payload and is folded into one participant, which is
        // why the successful case publishes 3 and not 4. Groups are handled in sorted order: when
        // g2 fails to publish, g1 has already done so and the count is 1.
        auto r = coordinator.ExecuteWithParticipants(
            "x", {{"g2", "p", "2"}, {"g1", "p", "1"}, {"g3", "p", "3"}, {"g1", "p", "1"}}, apply);
        EXPECT_EQ(r.status, c.status) << c.fail_op << c.fail_group;
        EXPECT_EQ(r.decision, c.decision) << c.fail_op;
        EXPECT_EQ(r.coordinator_group_id, "g1");
        EXPECT_EQ(r.published_participants, c.published) << c.fail_op;
        EXPECT_EQ(aborts, c.aborts);
        EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
    }
    MurreMultiRaftTxnCoordinator coordinator;
    size_t calls = 0;
    auto counting = [&](const MurreMultiRaftTxnEntry&) {
        calls++;
        return MurreMultiRaftTxnApplyResult{true, false, ""};
    };
    // Two different payloads for one group cannot be folded. The input is refused with status 4
    // before any group is called, which the call count of 0 confirms.
    auto conflict = coordinator.ExecuteWithParticipants("x", {{"g1", "p", "1"}, {"g1", "p", "2"}}, counting);
    EXPECT_EQ(conflict.status, 4);
    EXPECT_EQ(conflict.error, "conflicting multi-raft transaction participant payload");
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(coordinator.ExecuteWithParticipants("", {{"g1", "p", "1"}}, counting).error,
              "invalid multi-raft transaction coordinator input");
}

}  // namespace
