// The file log across restarts: what a reopened log holds after appends, a truncating
// write_at, a torn tail and a corrupt record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "extensions/murre/testing/kv/file_log.hpp"

using namespace nuraft;
using murre::kv::FileLog;

namespace {

ptr<log_entry> entry(std::uint64_t term, const std::string& text) {
    return cs_new<log_entry>(term, buffer::from_string(text));
}

std::vector<std::string> contents(FileLog& log) {
    std::vector<std::string> out;
    for (std::uint64_t i = 1; i < log.next_slot(); ++i)
        out.push_back(std::to_string(log.term_at(i)) + ":" + std::string(log.entry_at(i)->get_buf().view()));
    return out;
}

TEST(RaftKvFileLog, ReopenKeepsTruncationAndDurability) {
    qm::testing::TempDir dir("raft-file-log");
    {
        FileLog log(dir / "log");
        for (auto [t, s] : {std::pair{1, "a"}, {1, "b"}, {1, "c"}}) {
            auto e = entry(t, s);
            log.append(e);
        }
        EXPECT_EQ(log.last_durable_index(), 0u);  // appended is not durable
        log.end_of_append_batch(1, 3);
        EXPECT_EQ(log.last_durable_index(), 3u);
        auto e = entry(2, "B");
        log.write_at(2, e);
        EXPECT_EQ(log.last_durable_index(), 1u);  // the durable suffix was replaced
        log.end_of_append_batch(2, 1);
    }
    FileLog again(dir / "log");
    EXPECT_EQ(contents(again), (std::vector<std::string>{"1:a", "2:B"}));
    EXPECT_EQ(again.last_durable_index(), 2u);
}

TEST(RaftKvFileLog, TornOrCorruptTailIsCutOff) {
    struct Case {
        const char* name;
        int cut;        // bytes removed from the end
        int flip_from;  // a byte flipped this far from the end (0: none)
    };
    for (const Case c : {Case{"torn", 3, 0}, Case{"corrupt", 0, 2}}) {
        qm::testing::TempDir dir("raft-file-log");
        {
            FileLog log(dir / "log");
            for (const char* s : {"a", "b"}) {
                auto e = entry(1, s);
                log.append(e);
            }
            log.flush();
        }
        const auto path = dir / "log";
        const auto size = std::filesystem::file_size(path);
        if (c.cut) std::filesystem::resize_file(path, size - static_cast<std::uintmax_t>(c.cut));
        if (c.flip_from) {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(size) - c.flip_from);
            f.put('\x7f');
        }
        {
            FileLog log(dir / "log");
            EXPECT_EQ(contents(log), (std::vector<std::string>{"1:a"})) << c.name;
            auto e = entry(1, "z");
            log.append(e);
            log.flush();
        }
        FileLog after(dir / "log");  // the new record follows the cut, not the garbage
        EXPECT_EQ(contents(after), (std::vector<std::string>{"1:a", "1:z"})) << c.name;
    }
}

}  // namespace

// Compaction within the log, past its end (a snapshot installed ahead of it) and below its
// start; the reopened log keeps its start, and appends go on from its end.
TEST(RaftKvFileLog, CompactionSurvivesReopen) {
    struct Case {
        const char* name;
        std::uint64_t first, second;  // compacted through these, in turn
        std::uint64_t start;
        std::vector<std::string> kept;  // after one more append, "x" in term 3
    };
    for (const Case& c : {Case{"within", 2, 1, 3, {"1:c", "3:x"}}, Case{"past the end", 5, 0, 6, {"3:x"}},
                          Case{"twice", 1, 3, 4, {"3:x"}}}) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir("raft-file-log");
        {
            FileLog log(dir / "log");
            for (const char* s : {"a", "b", "c"}) {
                auto e = entry(1, s);
                log.append(e);
            }
            log.end_of_append_batch(1, 3);
            ASSERT_TRUE(log.compact(c.first));
            if (c.second) {
                ASSERT_TRUE(log.compact(c.second));
            }
            EXPECT_EQ(log.start_index(), c.start);
            EXPECT_EQ(log.entry_at(c.start - 1), nullptr);
            EXPECT_EQ(log.log_entries(c.start - 1, c.start), nullptr);
        }
        FileLog again(dir / "log");
        EXPECT_EQ(again.start_index(), c.start);
        auto x = entry(3, "x");
        EXPECT_EQ(again.append(x), std::max<std::uint64_t>(c.start, 4));
        again.end_of_append_batch(0, 1);
        FileLog third(dir / "log");
        std::vector<std::string> held;
        for (std::uint64_t i = third.start_index(); i < third.next_slot(); ++i)
            held.push_back(std::to_string(third.term_at(i)) + ":" + std::string(third.entry_at(i)->get_buf().view()));
        EXPECT_EQ(held, c.kept);
        EXPECT_EQ(third.last_durable_index(), third.next_slot() - 1);
    }
}

// A follower far behind takes the leader's entries in packs: they survive a reopen, and a pack
// that is damaged in any way leaves the log as it was.
TEST(RaftKvFileLog, PacksRoundTripAndDamagedPacksWriteNothing) {
    qm::testing::TempDir dir("raft-file-log");
    FileLog leader(dir / "leader");
    for (const char* s : {"a", "b", "c", "d"}) {
        auto e = entry(2, s);
        leader.append(e);
    }
    EXPECT_EQ(leader.pack(3, 3), nullptr);  // past the end
    EXPECT_EQ(leader.pack(0, 1), nullptr);  // before the start
    auto pack = leader.pack(2, 3);
    ASSERT_NE(pack, nullptr);
    const std::string bytes(pack->view());
    {
        FileLog follower(dir / "follower");
        auto a = entry(2, "a");
        follower.append(a);
        follower.end_of_append_batch(1, 1);
        const auto size = std::filesystem::file_size(dir / "follower");
        auto refused = [&](const std::string& damaged, std::uint64_t at) {
            auto b = buffer::from_string(damaged);
            EXPECT_THROW(follower.apply_pack(at, *b), std::runtime_error);
            EXPECT_EQ(follower.next_slot(), 2u);
            EXPECT_EQ(std::filesystem::file_size(dir / "follower"), size);
        };
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) refused(bytes.substr(0, cut), 2);
        refused(bytes, 3);  // records that name other indexes
        auto far = leader.pack(3, 2);
        refused(std::string(far->view()), 3);  // would leave a hole after index 1
        // The first record's CRC field (after count, length, index, term, type, time, flag).
        std::string flipped = bytes;
        flipped[4 + 4 + 8 + 8 + 1 + 8 + 1] ^= 1;
        refused(flipped, 2);
        std::string payload = bytes;
        payload[payload.size() - 1] ^= 1;  // the last record's payload
        refused(payload, 2);
        follower.apply_pack(2, *pack);
        EXPECT_EQ(follower.packs_applied(), 1u);
        EXPECT_EQ(follower.last_durable_index(), 4u);
    }
    FileLog again(dir / "follower");
    EXPECT_EQ(contents(again), (std::vector<std::string>{"2:a", "2:b", "2:c", "2:d"}));
}
