/*
 * Fixes the byte layout of a raft log pack and the error texts for malformed ones. Packs are
 * encoded from a starting index, compared with literal bytes or edited at known offsets, and
 * decoded again. The layout is a 4-byte count followed by records, each with a 4-byte length, 34
 * bytes of fixed fields and the payload; integers are little-endian.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"

using namespace nuraft;
using duckdb::MurreDecodeRaftLogPack;
using duckdb::MurreEncodeRaftLogPack;

namespace {

// Returns an empty string when decoding succeeds, so a case that should fail but decodes shows up
// as a text mismatch.
std::string decode_error(std::uint64_t index, std::string_view bytes) {
    try {
        MurreDecodeRaftLogPack(index, *buffer::from_string(bytes));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string bytes_of(std::string_view h) {
    return qm::hex::decode(h).value();
}

TEST(MurreRaftLogPack, GoldenRecordAndRoundTrip) {
    auto e = cs_new<log_entry>(3, buffer::from_string("xy"), log_val_type::conf, 1000, true, 0xdeadbeef);
    ptr<buffer> pk = MurreEncodeRaftLogPack(7, {e, nullptr});
    // The first record has length 0x24 = 36: 34 fixed bytes plus the two of "xy". Its fields are
    // index 7, term 3, type, timestamp 1000 (0x3e8), checksum flag, checksum and payload length.
    // The null entry still takes a record, at index 8 with term 0 and length 0x22 = 34, so
    // positions and indices stay in step.
    EXPECT_EQ(qm::hex::encode(pk->data_begin(), pk->size()),
              "02000000"
              "24000000"
              "0700000000000000"
              "0300000000000000"
              "02"
              "e803000000000000"
              "01"
              "efbeadde"
              "02000000"
              "7879"
              "22000000"
              "0800000000000000"
              "0000000000000000"
              "01"
              "0000000000000000"
              "00"
              "00000000"
              "00000000");
    auto back = MurreDecodeRaftLogPack(7, *pk);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->get_term(), 3u);
    EXPECT_EQ(back[0]->get_val_type(), log_val_type::conf);
    EXPECT_EQ(back[0]->get_timestamp(), 1000u);
    EXPECT_TRUE(back[0]->has_crc32());
    EXPECT_EQ(back[0]->get_crc32(), 0xdeadbeefu);  // as stored, not recomputed
    EXPECT_EQ(back[0]->get_buf().view(), "xy");
    EXPECT_EQ(back[1]->get_term(), 0u);
    EXPECT_EQ(back[1]->get_buf().size(), 0u);
}

TEST(MurreRaftLogPack, EmptyPackIsFourZeroBytes) {
    ptr<buffer> pk = MurreEncodeRaftLogPack(5, {});
    EXPECT_EQ(pk->view(), std::string(4, '\0'));
    EXPECT_TRUE(MurreDecodeRaftLogPack(5, *pk).empty());
}

TEST(MurreRaftLogPack, MalformedPacksAreRefusedWithTheirTexts) {
    const std::string one(MurreEncodeRaftLogPack(4, {cs_new<log_entry>(1, buffer::from_string("p"))})->view());
    std::string wrong_len = one;
    // Offset 4 is the low byte of the record length, right after the count.
    wrong_len[4] = 0x24;  // L one more than the record holds (34 + 1 = 0x23)
    std::string short_payload = one;
    // Offset 38 follows the count (4), the record length (4) and 30 bytes of index, term, type,
    // timestamp, flag and checksum.
    short_payload[38] = 2;  // P says 2, one byte follows
    std::string non_zero_crc_flag = one;
    non_zero_crc_flag[33] = 2;
    struct Case {
        const char* name;
        std::uint64_t index;
        std::string bytes;
        const char* error;
    };
    // Two failures are told apart. A length that does not fit in the remaining bytes is an invalid
    // record size; a record that fits but has the wrong index, too few bytes or a bad payload
    // length is an invalid record.
    const Case cases[] = {
        {"3 bytes", 4, bytes_of("000000"), "multi-raft log pack is truncated"},
        {"empty", 4, "", "multi-raft log pack is truncated"},
        {"zero count with a byte more", 4, bytes_of("0000000000"), "multi-raft log pack has trailing bytes"},
        {"one extra byte", 4, one + "x", "multi-raft log pack has trailing bytes"},
        {"first record one index later", 3, one, "multi-raft log pack contains invalid record"},
        {"record length past the end", 4, wrong_len, "multi-raft log pack has invalid record size"},
        {"payload length past the record", 4, short_payload, "multi-raft log pack contains invalid record"},
        {"count with no records", 4, bytes_of("01000000"), "multi-raft log pack has invalid record size"},
        {"record length field cut", 4, bytes_of("0100000022"), "multi-raft log pack has invalid record size"},
        {"record shorter than its fixed fields", 4,
         bytes_of("01000000"
                  "04000000"
                  "04000000"),
         "multi-raft log pack contains invalid record"},
        {"huge count in a few bytes", 4,
         bytes_of("ffffffff"
                  "00"),
         "multi-raft log pack has invalid record size"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.index, c.bytes), c.error) << c.name;
    // The flag byte 2 is read as set, so decoding does not insist on 1.
    EXPECT_TRUE(MurreDecodeRaftLogPack(4, *buffer::from_string(non_zero_crc_flag))[0]->has_crc32());

    // A record whose payload overran its declared length makes the next record misaligned.
    std::string two(MurreEncodeRaftLogPack(4, {cs_new<log_entry>(1, buffer::from_string("a")),
                                               cs_new<log_entry>(1, buffer::from_string("b"))})
                        ->view());
    // The first record really has 35 bytes (0x23). Declared as 34, it leaves no room for the one
    // payload byte that its payload length still announces.
    two[4] = 0x22;
    EXPECT_EQ(decode_error(4, two), "multi-raft log pack contains invalid record");
}

}  // namespace
