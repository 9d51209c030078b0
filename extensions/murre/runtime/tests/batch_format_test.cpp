// The "MMRB1" log entry: layout, round trips and every way bytes can be wrong.
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "extensions/murre/runtime/batch_format.hpp"

namespace duckdb {
namespace {

// Builds a proposal whose fields make layout mistakes visible: the epoch has eight different
// bytes, which shows the byte order, and the payload holds a zero byte, which would cut a C string
// short. Only version 2 gets a request epoch and sequence, because the encoder refuses that
// version without them.
MurreMultiRaftProposalInput Sample(std::uint32_t version, const std::string& id) {
    MurreMultiRaftProposalInput p;
    p.command_version = version;
    p.tenant_id = "t";
    p.catalog_id = "c";
    p.table_id = "tab";
    p.shard_epoch = 0x0102030405060708ULL;
    p.bucket_id = 9;
    p.shard_id = "s";
    p.raft_group_id = "g";
    p.request_id = id;
    if (version == 2) {
        p.request_epoch = "e";
        p.request_sequence = 42;
    }
    p.payload_type = "kv";
    p.payload = std::string("\0\1bin", 5);
    return p;
}

// Compares the fields that go through the log. The flags `carries_data` and `coalescible` and the
// cached entry are left out, since they are worked out on reading.
bool SameLogged(const MurreMultiRaftProposalInput& a, const MurreMultiRaftProposalInput& b) {
    return a.command_version == b.command_version && a.tenant_id == b.tenant_id && a.catalog_id == b.catalog_id &&
           a.table_id == b.table_id && a.shard_epoch == b.shard_epoch && a.bucket_id == b.bucket_id &&
           a.shard_id == b.shard_id && a.raft_group_id == b.raft_group_id && a.request_id == b.request_id &&
           a.request_epoch == b.request_epoch && a.request_sequence == b.request_sequence &&
           a.payload_type == b.payload_type && a.payload == b.payload;
}

// Gives the refusal text, or an empty string when encoding succeeds. An exception of another type
// escapes and fails the test.
std::string EncodeError(const std::vector<MurreMultiRaftProposalInput>& ps) {
    try {
        MurreEncodeMultiRaftProposalBatch(ps);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(BatchFormat, EmptyRecordIsSeventyBytesAndRoundTrips) {
    MurreMultiRaftProposalInput empty;
    const std::string bytes = MurreEncodeMultiRaftProposalBatch({empty});
    // The batch header takes 13 bytes: magic 5, count 4, frame length 4. The record takes 57:
    // magic 5, version 4, eight empty strings of 4 each, and 16 for shard epoch and bucket.
    EXPECT_EQ(bytes.size(), 70u);
    EXPECT_EQ(bytes.substr(0, 5), "MMRB1");
    // The first record starts right after the 13 header bytes. Version 1 records carry the magic
    // "MMRP2" and version 2 records "MMRP3".
    EXPECT_EQ(bytes.substr(13, 5), "MMRP2");
    std::vector<MurreMultiRaftProposalInput> out;
    ASSERT_TRUE(MurreDecodeMultiRaftProposalBatch(bytes, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(SameLogged(out[0], empty));
}

TEST(BatchFormat, MixedVersionsKeepOrderAndLayout) {
    const auto v1 = Sample(1, "a"), v2 = Sample(2, "b");
    const std::string bytes = MurreEncodeMultiRaftProposalBatch({v1, v2});
    // The version 1 record in full, byte for byte.
    const std::string v1_hex =
        "4d4d52503201000000"  // "MMRP2", version 1
        "0100000074"
        "0100000063"
        "03000000746162"  // tenant, catalog, table
        "0807060504030201"
        "0900000000000000"  // shard epoch, bucket
        "0100000073"
        "0100000067"
        "0100000061"  // shard, group, request id
        "020000006b76"
        "05000000000162696e";  // payload type, payload
    // Two hex digits make one byte, so this compares the 72 bytes of the first record. Numbers are
    // little-endian: the epoch 0x0102030405060708 appears as 08 07 up to 01.
    EXPECT_EQ(qm::hex::encode(bytes.substr(13, v1_hex.size() / 2)), v1_hex);
    std::vector<MurreMultiRaftProposalInput> out;
    ASSERT_TRUE(MurreDecodeMultiRaftProposalBatch(bytes, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(SameLogged(out[0], v1));
    EXPECT_TRUE(SameLogged(out[1], v2));
    // The second record keeps its own magic, so one batch can mix both versions.
    EXPECT_NE(bytes.find("MMRP3"), std::string::npos);
}

// Version 2 needs both a non-empty epoch and a non-zero sequence, so each is removed in turn.
// Versions 0 and 3 lie just outside the accepted range.
TEST(BatchFormat, EncoderRefusals) {
    auto v2 = Sample(2, "x");
    v2.request_sequence = 0;
    auto v2e = Sample(2, "x");
    v2e.request_epoch.clear();
    auto v0 = Sample(1, "x");
    v0.command_version = 0;
    auto v3 = Sample(1, "x");
    v3.command_version = 3;
    EXPECT_EQ(EncodeError({}), "multi-raft cannot encode an empty proposal batch");
    EXPECT_EQ(EncodeError({v2}), "multi-raft proposal v2 requires ordered request identity");
    EXPECT_EQ(EncodeError({v2e}), "multi-raft proposal v2 requires ordered request identity");
    // One bad record refuses the whole batch, even after a good one.
    EXPECT_EQ(EncodeError({Sample(1, "ok"), v0}), "proposal command_version must be 1 or 2");
    EXPECT_EQ(EncodeError({v3}), "proposal command_version must be 1 or 2");
}

TEST(BatchFormat, EveryCutAndEveryExtraByteFails) {
    const std::string bytes = MurreEncodeMultiRaftProposalBatch({Sample(1, "a"), Sample(2, "b")});
    std::vector<MurreMultiRaftProposalInput> out;
    // Cuts the batch at each length from 0 to one byte short of full, so that every field boundary
    // and every field's inside is hit once.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(MurreDecodeMultiRaftProposalBatch(std::string_view(bytes).substr(0, n), out)) << n;
        // A failed decode may leave records behind, so `out` is only checked against the two that
        // the batch holds. Callers must go by the return value.
        EXPECT_TRUE(out.size() <= 2);
    }
    // Bytes after the last frame are an error, even a single zero.
    EXPECT_FALSE(MurreDecodeMultiRaftProposalBatch(bytes + '\0', out));
    // The same vector, used by all the failed calls, must still take a good decode.
    ASSERT_TRUE(MurreDecodeMultiRaftProposalBatch(bytes, out));
}

TEST(BatchFormat, MalformedEntries) {
    std::vector<MurreMultiRaftProposalInput> out;
    const std::string one = MurreEncodeMultiRaftProposalBatch({Sample(1, "a")});
    // Dropping the 13 header bytes leaves a bare record, which the decoder accepts as a batch of
    // one.
    const std::string record = one.substr(13);
    struct Case {
        std::string bytes;
        bool ok;
        const char* what;
    };
    std::string v2_in_p2 = record;
    // Offset 5 of a record is the low byte of its version, just after the magic. This makes a
    // version 2 record under the version 1 magic; the case below does the reverse.
    v2_in_p2[5] = 2;
    std::string ordered = MurreEncodeMultiRaftProposalBatch({Sample(2, "b")}).substr(13);
    std::string v1_in_p3 = ordered;
    v1_in_p3[5] = 1;
    std::string count_two = one;
    // Offset 5 of a batch is the low byte of its count: two records are promised and one is there.
    count_two[5] = 2;
    std::string frame_long = one;
    // Offset 9 is the low byte of the first frame length. It goes from 72 to 73, one more than the
    // bytes that remain.
    frame_long[9] = static_cast<char>(frame_long[9] + 1);
    // Here the frame length agrees with the bytes present, so only the record's own parser can
    // notice the extra byte. The grown record has 73 bytes, which fits the low length byte; the
    // other three are zero.
    std::string inner_extra = "MMRB1" + std::string("\1\0\0\0", 4);
    const std::string grown = record + "x";
    inner_extra += static_cast<char>(grown.size());
    inner_extra += std::string(3, '\0') + grown;
    const Case cases[] = {
        {record, true, "a bare record is a batch of one"},
        {"MMRB1", false, "header without a count"},
        {"MMRB1\1\0\0", false, "a count cut short"},
        {std::string("MMRB1\0\0\0\0", 9), false, "count 0"},
        {qm::hex::decode("4d4d524231ffffffff00000000").value(), false, "forged count"},
        {count_two, false, "count above the records present"},
        {frame_long, false, "frame longer than the rest"},
        {inner_extra, false, "a byte after the payload inside a record"},
        {v2_in_p2, false, "MMRP2 with version 2"},
        {v1_in_p3, false, "MMRP3 with version 1"},
        {"MMRB2-injected-malformed-committed-entry", false, "the malformed-entry knob"},
        {"MMR", false, "shorter than a magic"},
    };
    // The forged count of 0xffffffff must be refused from the few bytes present.
    for (const auto& k : cases) EXPECT_EQ(MurreDecodeMultiRaftProposalBatch(k.bytes, out), k.ok) << k.what;
}

TEST(BatchFormat, OrderedRecordsNeedTheirIdentity) {
    // Pass 0 has an empty epoch with sequence 1, pass 1 the epoch "e" with sequence 0, so each
    // record lacks one half of the identity. They are built by hand because the encoder refuses to
    // write them.
    for (int which = 0; which < 2; ++which) {
        // Hand-built "MMRP3" records with an empty epoch or a zero sequence.
        std::string r = "MMRP3";
        r += std::string("\2\0\0\0", 4);
        for (int i = 0; i < 3; ++i) AppendLengthPrefixedString(r, "");
        // Shard epoch and bucket, eight bytes each.
        r += std::string(16, '\0');
        for (int i = 0; i < 3; ++i) AppendLengthPrefixedString(r, "");
        AppendLengthPrefixedString(r, which == 0 ? "" : "e");
        r += which == 0 ? std::string("\1\0\0\0\0\0\0\0", 8) : std::string(8, '\0');
        AppendLengthPrefixedString(r, "");
        AppendLengthPrefixedString(r, "");
        MurreMultiRaftProposalInput p;
        EXPECT_FALSE(MurreDecodeMultiRaftProposalRecord(r, p)) << which;
    }
}

// A payload that can't be parsed as an entry doesn't fail the batch. The record counts as carrying
// data and as not coalescible, and no parsed entry is cached.
TEST(BatchFormat, UndecodableReplicatedEntryStillDecodesWithDefaultFlags) {
    auto p = Sample(1, "a");
    p.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    p.payload = "not an entry";
    std::vector<MurreMultiRaftProposalInput> out;
    ASSERT_TRUE(MurreDecodeMultiRaftProposalBatch(MurreEncodeMultiRaftProposalBatch({p}), out));
    EXPECT_TRUE(out[0].carries_data);
    EXPECT_FALSE(out[0].coalescible);
    EXPECT_FALSE(out[0].cached_entry);
}

// A payload that does parse is kept as the cached entry, and its type sets the flags: a read
// barrier carries no data.
TEST(BatchFormat, ReplicatedEntryIsClassifiedOnRead) {
    MurreReplicatedEntry barrier;
    barrier.group_id = "g";
    barrier.catalog_id = "c";
    barrier.tenant_id = "t";
    barrier.request_id = "rb";
    barrier.payload_type = MURRE_ENTRY_READ_BARRIER;
    auto p = Sample(1, "rb");
    p.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    p.payload = MurreEncodeReplicatedEntry(barrier);
    std::vector<MurreMultiRaftProposalInput> out;
    ASSERT_TRUE(MurreDecodeMultiRaftProposalBatch(MurreEncodeMultiRaftProposalBatch({p}), out));
    ASSERT_TRUE(out[0].cached_entry);
    EXPECT_FALSE(out[0].carries_data);
    EXPECT_FALSE(out[0].coalescible);
}

}  // namespace
}  // namespace duckdb
