/*
 * Checks the bytes that buffers and serializers write, the checksum, and how log entries hold
 * their data. The serializer test compares its output with fixed hex and then reads the fields
 * back in the order they were written, since the bytes carry no type marks. Overrun tests look at
 * the position after a throw as well as at the exception. The entry tests cover when a CRC exists
 * and who keeps an inline buffer alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/hex.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

using namespace nuraft;

namespace {

std::string hex_of(const buffer& b) {
    return qm::hex::encode(b.data_begin(), b.size());
}

TEST(RaftBuffer, SerializerWritesLittleEndianInOrder) {
    // One term per field, 36 bytes in all; the string takes a 4-byte length plus its 3 characters,
    // while the raw bytes at the end carry no length.
    auto b = buffer::alloc(1 + 2 + 4 + 4 + 8 + 8 + 4 + 3 + 2);
    buffer_serializer w(*b);
    w.put_u8(0xab);
    w.put_u16(0x0102);
    w.put_i32(-2);
    w.put_u32(0x0a0b0c0d);
    w.put_u64(0x1122334455667788ULL);
    w.put_i64(-1);
    w.put_str("abc");
    w.put_raw("xy", 2);
    EXPECT_EQ(w.pos(), b->size());
    EXPECT_EQ(hex_of(*b),
              "ab0201feffffff0d0c0b0a8877665544332211ffffffffffffffff03000000616263"
              "7879");

    auto r = buffer_serializer::reader(b->data_begin(), b->size());
    EXPECT_EQ(r.get_u8(), 0xab);
    EXPECT_EQ(r.get_u16(), 0x0102);
    EXPECT_EQ(r.get_i32(), -2);
    EXPECT_EQ(r.get_u32(), 0x0a0b0c0du);
    EXPECT_EQ(r.get_u64(), 0x1122334455667788ULL);
    EXPECT_EQ(r.get_i64(), -1);
    EXPECT_EQ(r.get_str(), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.get_raw(2)), 2), "xy");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(RaftBuffer, EveryOverrunThrowsNotEnoughSpaceAndKeepsThePosition) {
    // Three bytes are too few for every field wider than that.
    const std::string three("\x05\x00\x00", 3);
    const std::vector<std::pair<const char*, std::function<void(buffer_serializer&)>>> reads = {
        {"u32", [](buffer_serializer& s) { s.get_u32(); }},  {"i32", [](buffer_serializer& s) { s.get_i32(); }},
        {"u64", [](buffer_serializer& s) { s.get_u64(); }},  {"i64", [](buffer_serializer& s) { s.get_i64(); }},
        {"raw", [](buffer_serializer& s) { s.get_raw(4); }}, {"str", [](buffer_serializer& s) { s.get_str(); }},
    };
    for (const auto& [name, read] : reads) {
        auto r = buffer_serializer::reader(three);
        // Moves off the start, so that a failed read which reset the position to 0 would show. Two
        // bytes remain, too few even for the length field of a string.
        r.get_u8();
        try {
            read(r);
            ADD_FAILURE() << name << " read past the end";
        } catch (const std::overflow_error& e) {
            EXPECT_STREQ(e.what(), "not enough space") << name;
        }
        EXPECT_EQ(r.pos(), 1u) << name;
    }
    // A string whose declared length exceeds what is left is refused before it is copied.
    const std::string claims_more(
        "\xff\xff\xff\xff"
        "ab",
        6);
    // Here the 4-byte length can be read and only the characters are missing, so the position has
    // to end at 0 and not at 4, after the length.
    auto big = buffer_serializer::reader(claims_more);
    EXPECT_THROW(big.get_str(), std::overflow_error);
    EXPECT_EQ(big.pos(), 0u);

    auto b = buffer::alloc(3);
    buffer_serializer w(*b);
    EXPECT_THROW(w.put_u32(1), std::overflow_error);
    EXPECT_THROW(w.put_str("ab"), std::overflow_error);  // 4 + 2 bytes
    EXPECT_EQ(w.pos(), 0u);
    // Writing through a reader is misuse rather than lack of space; std::logic_error is not a base
    // of std::overflow_error, so the two stay distinguishable.
    EXPECT_THROW(buffer_serializer::reader(three).put_u8(1), std::logic_error);
}

TEST(RaftBuffer, BufferFieldsAndPosition) {
    auto b = buffer::alloc(4 + 8 + 1 + 4 + 2);
    EXPECT_EQ(hex_of(*b), std::string(38, '0'));  // zeroed
    b->put(std::int32_t{-1});
    b->put(std::uint64_t{7});
    b->put(byte{9});
    b->put(std::string_view("hi"));
    EXPECT_EQ(b->pos(), b->size());
    EXPECT_THROW(b->put(byte{1}), std::overflow_error);
    b->pos(0);
    EXPECT_EQ(b->get_int(), -1);
    EXPECT_EQ(b->get_ulong(), 7u);
    // The int took 4 bytes and the ulong 8, so data() stands at offset 12, while data_begin() does
    // not move.
    EXPECT_EQ(b->data(), b->data_begin() + 12);
    EXPECT_EQ(b->get_byte(), 9);
    EXPECT_EQ(b->get_str(), "hi");
    EXPECT_THROW(b->pos(b->size() + 1), std::overflow_error);

    // b has been read to its end at 19 and the copy starts at 0, yet their views match: view()
    // does not depend on the position.
    auto c = buffer::copy(*b);
    EXPECT_EQ(c->view(), b->view());
    EXPECT_NE(c->data_begin(), b->data_begin());
    EXPECT_EQ(c->pos(), 0u);
}

TEST(RaftCrc32, IeeeCheckValue) {
    EXPECT_EQ(crc32_ieee("123456789", 9), 0xcbf43926u);
    EXPECT_EQ(crc32_ieee("", 0), 0u);
    // Incremental use continues from a seed.
    EXPECT_EQ(crc32_ieee("6789", 4, crc32_ieee("12345", 5)), 0xcbf43926u);
}

TEST(RaftLogEntry, CrcIsComputedOnlyWhenAskedAndMissing) {
    auto data = buffer::from_string("123456789");
    log_entry computed(3, data);
    EXPECT_TRUE(computed.has_crc32());
    EXPECT_EQ(computed.get_crc32(), 0xcbf43926u);
    EXPECT_EQ(computed.get_val_type(), log_val_type::app_log);
    EXPECT_EQ(computed.get_timestamp(), 0u);

    log_entry given(3, data, log_val_type::conf, 99, true, 1234);
    EXPECT_EQ(given.get_crc32(), 1234u);  // a given CRC is kept even when it does not match

    // The last argument turns the computation off, so a CRC of 0 marked as not given stays missing
    // although there is data.
    log_entry off(3, data, log_val_type::app_log, 0, false, 0, false);
    EXPECT_FALSE(off.has_crc32());

    log_entry empty(0, nullptr);
    EXPECT_TRUE(empty.is_buf_null());
    EXPECT_FALSE(empty.has_crc32());
    EXPECT_THROW(empty.get_buf(), std::logic_error);

    // A value type this build does not name is carried unchanged.
    log_entry odd(1, data, static_cast<log_val_type>(200));
    EXPECT_EQ(static_cast<int>(odd.get_val_type()), 200);
}

TEST(RaftLogEntry, InlineBufferOutlivesItsHolderThroughTheEntry) {
    ptr<buffer> b;
    std::weak_ptr<log_entry> weak;
    {
        auto e = log_entry::with_inline_buffer(5, "abc", 3, log_val_type::app_log, 7, true, 42);
        b = e->get_buf_ptr();
        weak = e;
        EXPECT_EQ(e->get_crc32(), 42u);
    }
    EXPECT_FALSE(weak.expired());  // the buffer shares the entry's ownership
    EXPECT_EQ(b->view(), "abc");
    b.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
