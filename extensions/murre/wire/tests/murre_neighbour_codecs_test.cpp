/*
 * Pins the exact results of three small codecs that work beside the wire messages: the parser that
 * splits a request id into an epoch and a sequence number, and the binary payloads for group
 * residency and topic frontiers. The payload tests encode a known value, compare its bytes in hex,
 * decode it again, and then damage single bytes at fixed offsets to reach one check at a time.
 * Those offsets follow from the layout in the hex strings, so a changed layout means changing them
 * too.
 */
#include <gtest/gtest.h>

#include "common/fnv1a.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"
#include "extensions/murre/wire/request_sequence_identity.hpp"
#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"
#include "extensions/murre/wire/topic_frontier_payload.hpp"

using namespace duckdb;

TEST(MurreNeighbourCodecs, RequestSequenceIdentity) {
    struct Case {
        const char* id;
        // The expected epoch is the id with its sequence taken out, and in some forms other parts
        // as well: "x:append:main.t:42:s9" gives "x:append:s9" and 42.
        const char* epoch;  // nullptr: no ordered identity
        uint64_t sequence;
    };
    // Near misses stand next to the accepted forms. "jseq:abc:5:" parses while "jseq:abc:5" lacks
    // the closing colon, and sequence 0 is refused. 18446744073709551615 is the largest 64-bit
    // value and is read. One more must be refused and not wrap round to 0.
    Case cases[] = {
        {"x:append:main.t:42:s9", "x:append:s9", 42},
        {"x:append:t:7/epoch/3/bucket/5", "x:append:server/epoch/3/bucket/5", 7},
        {"r/multiraft-dml/12", "r/multiraft-dml", 12},
        {"jseq:abc:5:", "jseq:abc", 5},
        {"jseq:abi-golden:1:session-42", "jseq:abi-golden", 1},
        {"jseq::5:", nullptr, 0},
        {"jseq:s:0:", nullptr, 0},
        {"jseq:abc:5", nullptr, 0},
        {"jseq:a:x/multiraft-dml/3", nullptr, 0},
        {"x:typed:12:abc", nullptr, 0},
        {"x:typed:12:abc:rest", "x:typed:abc", 12},
        {"x:typed:12::rest", "x:typed:", 12},
        {"cat:typed:18446744073709551615:s:", "cat:typed:s", UINT64_MAX},
        {"cat:typed:18446744073709551616:s:", nullptr, 0},
        {"client:append:main.t:2:ssalt/epoch/1/bucket/3", "client:append:ssalt/epoch/1/bucket/3", 2},
        {"session/multiraft-dml/7/m7-8/prepare/group-a", "session/multiraft-dml/m7-8/prepare/group-a", 7},
        {"plain-request", nullptr, 0},
        {"", nullptr, 0},
        {":append:x:1", nullptr, 0},
    };
    for (auto& c : cases) {
        // Both outputs start with leftover values, so a parser that returns false without clearing
        // them fails the comparisons below.
        std::string epoch = "stale";
        uint64_t sequence = 99;
        bool found = MurreParseRequestSequenceIdentity(c.id, epoch, sequence);
        EXPECT_EQ(found, c.epoch != nullptr) << c.id;
        EXPECT_EQ(epoch, c.epoch ? c.epoch : "") << c.id;
        EXPECT_EQ(sequence, c.sequence) << c.id;
    }
    // Known values of 64-bit FNV-1a. Swapping its xor and multiply steps would change the hash of
    // "a".
    EXPECT_EQ(qm::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(qm::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(MurreNeighbourCodecs, GroupResidencyIntent) {
    // The hex splits into 4 bytes of magic, an 8-byte little-endian generation, the resident flag
    // at offset 12, an 8-byte ceiling at 13, a 4-byte name length at 21 and the name from 25.
    auto bytes = MurreEncodeGroupResidencyIntent({"a", 1, true, 16});
    EXPECT_EQ(murre_test::Hex(bytes),
              "4d4752320100000000000000011000000000000000010000006"
              "1");
    auto back = MurreDecodeDynamicGroupResidencyPayload(bytes);
    EXPECT_EQ(back.catalog_group, "a");
    EXPECT_EQ(back.generation, 1u);
    EXPECT_TRUE(back.desired_resident);
    EXPECT_EQ(back.ceiling, 16u);
    // A group that is not resident has to carry ceiling 0. Ceiling 1 with the same flag is among
    // the refused intents below.
    auto hibernated = MurreDecodeDynamicGroupResidencyPayload(MurreEncodeGroupResidencyIntent({"g", 5, false, 0}));
    EXPECT_FALSE(hibernated.desired_resident);

    const char* bounds = "group residency intent is outside its encoded bounds";
    const char* name = "group residency catalog_group must contain 1..512 bytes";
    struct Encode {
        MurreGroupResidencyIntent intent;
        const char* failure;
    };
    // Both sides of the limits: names of 0 and 513 bytes, generation 0, and ceilings of 0 and 1025
    // for a resident group.
    Encode encodes[] = {
        {{"", 1, true, 4}, name},    {{std::string(513, 'x'), 1, true, 4}, name},
        {{"g", 0, true, 4}, bounds}, {{"g", 1, false, 1}, bounds},
        {{"g", 1, true, 0}, bounds}, {{"g", 1, true, 1025}, bounds},
    };
    for (auto& e : encodes) {
        EXPECT_EQ(murre_test::FailureOf([&] { MurreEncodeGroupResidencyIntent(e.intent); }).message, e.failure);
    }
    // The largest accepted intent: 25 bytes before the name plus 512 for the name make 537.
    EXPECT_EQ(MurreEncodeGroupResidencyIntent({std::string(512, 'x'), 1, true, 1024}).size(), 537u);

    const char* framing = "group residency payload is missing MGR2 framing";
    const char* fields = "group residency payload has invalid bounded fields";
    // Returns a copy with one byte replaced, so the damage does not build up from case to case.
    auto with = [&](size_t at, char byte) {
        auto b = bytes;
        b[at] = byte;
        return b;
    };
    struct Decode {
        std::string payload;
        const char* failure;
    };
    // A payload of 24 bytes is one short of the fixed part and counts as missing framing. Offset 4
    // zeroes the generation, 13 turns ceiling 16 into 0, and 21 claims a 2-byte name where one
    // byte follows.
    Decode decodes[] = {
        {"MGR1", framing},       {bytes.substr(0, 24), framing},
        {with(3, '1'), framing}, {with(12, 2), "group residency payload has an invalid resident flag"},
        {bytes + "b", fields},   {with(4, 0), fields},
        {with(13, 0), fields},   {with(21, 2), fields},
    };
    for (auto& d : decodes) {
        auto failure = murre_test::FailureOf([&] { MurreDecodeDynamicGroupResidencyPayload(d.payload); });
        EXPECT_EQ(failure.type, ExceptionType::INVALID_INPUT);
        EXPECT_EQ(failure.message, d.failure) << murre_test::Hex(d.payload);
    }
}

TEST(MurreNeighbourCodecs, TopicFrontier) {
    // A fixed 32 bytes: magic, topic id at offset 4, pipeline at 12, cold boundary at 16 and high
    // watermark at 24, all little-endian.
    auto bytes = MurreEncodeTopicFrontierPayload({9, 1, 4, 12});
    EXPECT_EQ(murre_test::Hex(bytes),
              "4d544631"
              "0900000000000000"
              "01000000"
              "0400000000000000"
              "0c00000000000000");
    auto back = MurreDecodeTopicFrontierPayload(bytes);
    EXPECT_EQ(back.topic_id, 9u);
    EXPECT_EQ(back.pipeline, 1);
    EXPECT_EQ(back.cold_boundary, 4u);
    EXPECT_EQ(back.sequence_high_watermark, 12u);
    const char* payload = "invalid typed topic frontier payload";
    const char* pipeline = "topic frontier pipeline is invalid";
    const char* watermark = "topic frontier sequence high watermark must cover the cold boundary";
    auto with = [&](size_t at, char byte) {
        auto b = bytes;
        b[at] = byte;
        return b;
    };
    struct Case {
        std::string payload;
        const char* failure;
    };
    // Setting byte 14 makes the pipeline 1 + 65536 = 65537, which a reader of just the low byte or
    // two would take for 1. Setting byte 24 lowers the watermark to 3, below the boundary of 4.
    Case cases[] = {
        {bytes.substr(0, 31), payload}, {bytes + "x", payload},  {with(0, 'X'), payload},
        {with(12, 3), pipeline},        {with(14, 1), pipeline}, {with(24, 3), watermark},
    };
    for (auto& c : cases) {
        EXPECT_EQ(murre_test::FailureOf([&] { MurreDecodeTopicFrontierPayload(c.payload); }).message, c.failure);
    }
    // The encoder keeps the same two rules as the decoder, with the same messages.
    EXPECT_EQ(murre_test::FailureOf([] { MurreEncodeTopicFrontierPayload({1, 3, 0, 0}); }).message, pipeline);
    EXPECT_EQ(murre_test::FailureOf([] { MurreEncodeTopicFrontierPayload({1, 0, 5, 4}); }).message, watermark);
}
