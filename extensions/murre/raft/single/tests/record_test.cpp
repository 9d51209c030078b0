// The durable record, segment names, and packs given to both single-group stores.
#include <gtest/gtest.h>

#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"

namespace murre_test {
namespace {

using duckdb::MurreParseDurableRaftLogRecord;
using duckdb::MurreSerializeDurableRaftLogEntry;

// Sets each field to a distinct value, so that a lost or swapped one shows. The CRC is given with
// computing switched off and need not match the payload.
std::string Record(const std::string& payload = "hello", std::uint64_t index = 7) {
    auto entry = std::make_shared<nuraft::log_entry>(3, nuraft::buffer::from_string(payload),
                                                     nuraft::log_val_type::conf, 99, true, 0xDEADBEEF, false);
    return MurreSerializeDurableRaftLogEntry(index, entry);
}

TEST(Record, RoundTripKeepsEveryFieldAndTheCarriedCrc) {
    const auto bytes = Record();
    // 40 bytes stand before the payload and an 8-byte checksum after it: 40 + 5 + 8 = 53.
    ASSERT_EQ(bytes.size(), 48u + 5);
    std::size_t cursor = 0;
    std::uint64_t index = 0;
    nuraft::ptr<nuraft::log_entry> entry;
    ASSERT_TRUE(MurreParseDurableRaftLogRecord(bytes.data(), bytes.size(), cursor, index, entry));
    // The cursor ends just past the record, where a following record would begin.
    EXPECT_EQ(cursor, bytes.size());
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(entry->get_term(), 3u);
    EXPECT_EQ(entry->get_val_type(), nuraft::log_val_type::conf);
    EXPECT_EQ(entry->get_timestamp(), 99u);
    EXPECT_TRUE(entry->has_crc32());
    EXPECT_EQ(entry->get_crc32(), 0xDEADBEEFu);  // carried, not recomputed
    EXPECT_EQ(Text(entry), "hello");

    // No buffer reads back as an empty payload.
    auto bare = std::make_shared<nuraft::log_entry>(1, nullptr);
    // An entry without a buffer is valid and takes the 48 fixed bytes; a null entry is refused.
    const auto empty = MurreSerializeDurableRaftLogEntry(1, bare);
    EXPECT_EQ(empty.size(), 48u);
    EXPECT_EQ(ErrorOf([] { MurreSerializeDurableRaftLogEntry(1, nullptr); }),
              "cannot serialize null durable Raft log entry");
}

// The limit is inclusive: 16777216 bytes are written and parsed back, and one byte more is refused
// while serializing.
TEST(Record, PayloadLimitIsSixteenMebibytes) {
    std::string big(16777216, 'p');
    const auto bytes = MurreSerializeDurableRaftLogEntry(1, Entry(big));
    std::size_t cursor = 0;
    std::uint64_t index = 0;
    nuraft::ptr<nuraft::log_entry> entry;
    ASSERT_TRUE(MurreParseDurableRaftLogRecord(bytes.data(), bytes.size(), cursor, index, entry));
    EXPECT_EQ(entry->get_buf().size(), big.size());
    big.push_back('p');
    EXPECT_EQ(ErrorOf([&] { MurreSerializeDurableRaftLogEntry(1, Entry(big)); }),
              "durable Raft log payload exceeds maximum size");
}

// Tries lengths 0 to 52 of the 53-byte record. A short record returns false and does not throw,
// which lets a caller tell a cut-off tail from damage, and the cursor stays where the record
// began.
TEST(Record, EveryCutIsAnIncompleteRecordThatLeavesTheCursor) {
    const auto bytes = Record();
    for (std::size_t n = 0; n < bytes.size(); n++) {
        std::size_t cursor = 0;
        std::uint64_t index = 0;
        nuraft::ptr<nuraft::log_entry> entry;
        EXPECT_FALSE(MurreParseDurableRaftLogRecord(bytes.data(), n, cursor, index, entry)) << n;
        EXPECT_EQ(cursor, 0u);
    }
}

TEST(Record, DamageTable) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        const char* error;  // empty: an incomplete record
    };
    // Overwrites the little-endian payload length at bytes 36 to 39 and leaves the checksum as it
    // was.
    auto set_length = [](std::uint32_t length) {
        return [length](std::string& b) {
            for (int i = 0; i < 4; i++) b[36 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        };
    };
    // The offsets used below follow the layout: magic 0, version 4, index 6, term 14, value type
    // 22, timestamp 23, CRC flag 31, CRC 32, length 36, payload 40. With five payload bytes the
    // checksum fills 45 to 52.
    auto flip = [](std::size_t at) { return [at](std::string& b) { b[at] ^= 0x10; }; };
    // Size is checked before completeness, or the two huge lengths would pass for cut records.
    // Length 6 needs 40 + 6 + 8 = 54 bytes where 53 exist, so the record counts as incomplete.
    // Length 4 needs only 52, so the parser goes on and finds the checksum wrong.
    const Case cases[] = {
        {"magic", flip(0), "durable Raft log record has invalid header"},
        {"version", flip(4), "durable Raft log record has invalid header"},
        {"index", flip(6), "durable Raft log record checksum mismatch"},
        {"term", flip(14), "durable Raft log record checksum mismatch"},
        {"value type", flip(22), "durable Raft log record checksum mismatch"},
        {"timestamp", flip(23), "durable Raft log record checksum mismatch"},
        {"has crc", flip(31), "durable Raft log record checksum mismatch"},
        {"crc", flip(32), "durable Raft log record checksum mismatch"},
        {"payload", flip(40), "durable Raft log record checksum mismatch"},
        {"checksum", flip(50), "durable Raft log record checksum mismatch"},
        {"length 16 MiB + 1", set_length(16777217), "durable Raft log record payload exceeds maximum size"},
        {"length 2^32 - 1", set_length(0xFFFFFFFFu), "durable Raft log record payload exceeds maximum size"},
        {"length one more", set_length(6), ""},
        {"length one less", set_length(4), "durable Raft log record checksum mismatch"},
    };
    for (const auto& c : cases) {
        auto bytes = Record();
        c.damage(bytes);
        std::size_t cursor = 0;
        std::uint64_t index = 0;
        nuraft::ptr<nuraft::log_entry> entry;
        // Starts true, so the false expected of an incomplete record must come from the parser.
        // When it throws, the assignment never happens.
        bool whole = true;
        EXPECT_EQ(
            ErrorOf([&] { whole = MurreParseDurableRaftLogRecord(bytes.data(), bytes.size(), cursor, index, entry); }),
            c.error)
            << c.what;
        if (!*c.error) {
            EXPECT_FALSE(whole) << c.what;
        }
        // Neither damage nor an incomplete record may move the cursor.
        EXPECT_EQ(cursor, 0u) << c.what;
    }
}

// Being a segment name and carrying an index are separate questions: the first looks at the prefix
// and the ".seg" ending, the second reads the digits and throws if they give no usable index.
TEST(SegmentName, Table) {
    struct Case {
        const char* name;
        bool segment;
        std::uint64_t index;  // 0: the name carries none
    };
    // Digits are read up to the first other character, so "5abc" gives 5. The 21-digit name stops
    // after 20 digits and gives 1 instead of 12. Twenty nines exceed the 64-bit range and are
    // refused, as is an index of 0.
    const Case cases[] = {
        {"raft-log-00000000000000000001.seg", true, 1},
        {"raft-log-18446744073709551615.seg", true, 18446744073709551615ull},
        {"raft-log-7.seg", true, 7},
        {"raft-log-000000000000000000012.seg", true, 1},  // only 20 digits count
        {"raft-log-5abc.seg", true, 5},
        {"raft-log-.seg", true, 0},
        {"raft-log-x.seg", true, 0},
        {"raft-log-00000000000000000000.seg", true, 0},
        {"raft-log-99999999999999999999.seg", true, 0},
        {"raft-log-1.seg.tmp", false, 0},
        {"xraft-log-1.seg", false, 0},
        {"raft-log-start", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duckdb::MurreIsDurableRaftLogSegmentName(c.name), c.segment) << c.name;
        if (!c.segment) continue;
        std::uint64_t index = 0;
        const auto error = ErrorOf([&] { index = duckdb::MurreDurableRaftLogSegmentIndex(c.name); });
        if (c.index) {
            EXPECT_EQ(error, "") << c.name;
            EXPECT_EQ(index, c.index) << c.name;
        } else {
            EXPECT_NE(error, "") << c.name;
        }
    }
    // Padding to 20 digits, the width of the largest 64-bit value, makes names sort in index
    // order.
    EXPECT_EQ(duckdb::MurreDurableRaftLogSegmentName(42), "raft-log-00000000000000000042.seg");
}

// Both stores on one fresh directory each, holding a, b, c.
struct Stores {
    // Members are destroyed in reverse order, so the stores go first, then the file system they
    // were built on, and the directory last.
    TempDir dir{"raft-store"};
    duckdb::unique_ptr<duckdb::FileSystem> fs = LocalFs();
    std::shared_ptr<nuraft::log_store> segmented, duck;

    Stores() {
        segmented = std::make_shared<duckdb::MurreDurableSegmentedLogStore>(*fs, (dir / "s").string(), 360);
        duck = std::make_shared<duckdb::MurreDuckDBLogStore>(*fs, (dir / "d").string(), "k1");
        for (auto* log : {segmented.get(), duck.get()}) {
            for (const char* t : {"a", "b", "c"}) {
                auto e = Entry(t);
                log->append(e);
            }
            // Makes the three entries durable, as the tests reopen these directories and expect to
            // find them.
            log->flush();
        }
    }
};

// Four bytes, lowest first, as packs store their count and lengths.
std::string U32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Builds a pack by hand: the record count, then each record behind its length. Nothing is checked,
// so the tests can put in records that a store must refuse.
std::string PackOf(const std::vector<std::string>& records) {
    std::string out = U32(static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) out += U32(static_cast<std::uint32_t>(r.size())) + r;
    return out;
}

// The index is written into the record itself, so a test can make it disagree with the record's
// place in a pack.
std::string RecordAt(std::uint64_t index, const std::string& text) {
    return MurreSerializeDurableRaftLogEntry(index, Entry(text));
}

TEST(Pack, RefusalsChangeNothingInEitherStore) {
    // The stated CRC does not belong to "x". Serializing carries it along under a correct record
    // checksum, so only a check of the entry's own CRC can catch it.
    auto wrong_crc = std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("x"),
                                                         nuraft::log_val_type::app_log, 0, true, 12345, false);
    auto flipped = RecordAt(2, "x");
    // Byte 40 is the first payload byte; the record checksum no longer matches.
    flipped[40] ^= 1;
    const auto shared_engine_pack = duckdb::MurreEncodeRaftLogPack(2, {Entry("0123456789")});
    struct Case {
        const char* what;
        std::uint64_t index;
        std::string pack;
        const char* error;  // after the store's prefix, or whole when it starts with "durable Raft log record"
    };
    // Most packs aim at index 2, so applying even part of one would replace "b". The pack holding
    // records 2 and 4 begins with a good record and must still be refused as a whole. The last
    // case starts at 5 while the next slot is 4, which would leave a gap.
    const Case cases[] = {
        {"three bytes", 2, "\x01\x00\x00", " pack is truncated"},
        {"count beyond the records", 2, PackOf({RecordAt(2, "x")}).replace(0, 4, U32(2)),
         " pack has invalid record size"},
        {"length past the end", 2, U32(1) + U32(500) + RecordAt(2, "x"), " pack has invalid record size"},
        {"second record's index", 2, PackOf({RecordAt(2, "x"), RecordAt(4, "y")}), " pack contains invalid record"},
        {"record cut inside its slice", 2, PackOf({RecordAt(2, "x").substr(0, 30)}), " pack contains invalid record"},
        {"entry CRC of another payload", 2, PackOf({MurreSerializeDurableRaftLogEntry(2, wrong_crc)}),
         " pack contains invalid record"},
        {"flipped payload", 2, PackOf({flipped}), "durable Raft log record checksum mismatch"},
        {"shared engine's pack", 2, std::string(shared_engine_pack->view()),
         "durable Raft log record has invalid header"},
        {"beyond the next slot", 5, PackOf({RecordAt(5, "x")}), " apply_pack would create a non-contiguous log"},
    };
    Stores s;
    for (const auto& c : cases) {
        for (auto& [log, prefix] : {std::pair{s.segmented, "durable Raft log"}, std::pair{s.duck, "DuckDB Raft log"}}) {
            auto buffer = nuraft::buffer::from_string(c.pack);
            // Messages that begin with a space come from the store and get its prefix; the others
            // come from the shared record parser and read the same for both.
            const std::string expected = c.error[0] == ' ' ? std::string(prefix) + c.error : std::string(c.error);
            EXPECT_EQ(ErrorOf([&] { log->apply_pack(c.index, *buffer); }), expected) << c.what << " " << prefix;
            EXPECT_EQ(Held(*log), "a,b,c") << c.what << " " << prefix;
        }
    }
    // Nor on disk.
    s.segmented.reset();
    // Both stores are closed before their directories are opened again below.
    s.duck.reset();
    duckdb::MurreDurableSegmentedLogStore segmented(*s.fs, (s.dir / "s").string(), 360);
    duckdb::MurreDuckDBLogStore duck(*s.fs, (s.dir / "d").string(), "k1");
    EXPECT_EQ(Held(segmented), "a,b,c");
    EXPECT_EQ(Held(duck), "a,b,c");
}

TEST(Pack, CrossesBetweenTheStoresAndCutsOrReplacesTheSuffix) {
    Stores s;
    // The arguments are first index and count: this pack holds b and c, the next one a, b and c.
    auto from_segmented = s.segmented->pack(2, 2);
    auto from_duck = s.duck->pack(1, 3);
    ASSERT_TRUE(from_segmented && from_duck);
    EXPECT_EQ(std::string(from_segmented->view()), std::string(s.duck->pack(2, 2)->view()));  // one format

    auto x = Entry("x");
    // Makes each store differ from the other's pack: the segmented log becomes a,b,x, and the
    // DuckDB log, cut at 2, becomes a,x. Applying the packs must replace x and bring back the
    // rest.
    s.segmented->write_at(3, x);
    s.duck->write_at(2, x);
    s.segmented->apply_pack(1, *from_duck);
    s.duck->apply_pack(2, *from_segmented);
    EXPECT_EQ(Held(*s.segmented), "a,b,c");
    EXPECT_EQ(Held(*s.duck), "a,b,c");

    auto empty = s.segmented->pack(1, 0);
    ASSERT_TRUE(empty);
    // An empty pack is just a zero count. The explicit length 4 is needed because a plain literal
    // would end at its first zero byte.
    EXPECT_EQ(std::string(empty->view()), std::string("\0\0\0\0", 4));
    // Entry 4 does not exist, so two entries from 3 cannot be packed; the result is null, not a
    // shorter pack. A negative count gives null as well.
    EXPECT_EQ(s.segmented->pack(3, 2), nullptr);
    EXPECT_EQ(s.duck->pack(3, -1), nullptr);
    // Applying a pack first cuts the log from the given index, so an empty pack only cuts: from 2
    // it leaves "a", from 3 it leaves "a,b".
    s.segmented->apply_pack(2, *empty);
    s.duck->apply_pack(3, *empty);
    EXPECT_EQ(Held(*s.segmented), "a");
    EXPECT_EQ(Held(*s.duck), "a,b");
    // The durable index must fall back with the cut, or it would name entries that are gone.
    EXPECT_EQ(s.segmented->last_durable_index(), 1u);
    EXPECT_EQ(s.duck->last_durable_index(), 2u);

    s.segmented.reset();
    s.duck.reset();
    // Reopening shows that the cut reached the disk and the removed entries do not come back.
    duckdb::MurreDurableSegmentedLogStore segmented(*s.fs, (s.dir / "s").string(), 360);
    duckdb::MurreDuckDBLogStore duck(*s.fs, (s.dir / "d").string(), "k1");
    EXPECT_EQ(Held(segmented), "a");
    EXPECT_EQ(Held(duck), "a,b");
}

}  // namespace
}  // namespace murre_test
