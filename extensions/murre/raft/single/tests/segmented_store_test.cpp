// The segmented store: its range rules, what opening reads back, cuts and refuses, rollover,
// rewrites that never lose what lies below the changed index, failed writes and the lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"

namespace murre_test {
namespace {

using duckdb::MurreCountDurableRaftLogSegments;
using duckdb::MurreDurableSegmentedLogStore;
using duckdb::MurreSerializeDurableRaftLogEntry;

// A scratch directory with one log path in it. The store works through a reference to fs, so a
// test declares its SegDir before the store and the store is destroyed first. path is built from
// tmp, which is why tmp has to stand above it.
struct SegDir {
    TempDir tmp{"raft-seg"};
    duckdb::unique_ptr<duckdb::FileSystem> fs = LocalFs();
    std::string path = (tmp / "log").string();

    // The default limit is 64 MiB, so the small tests keep their whole log in one segment. Tests
    // of rollover pass a limit of a few records instead.
    std::unique_ptr<MurreDurableSegmentedLogStore> Open(std::uint64_t limit = 67108864) {
        return std::make_unique<MurreDurableSegmentedLogStore>(*fs, path, limit);
    }
    // Opens a store and drops it again inside the call, so on success the directory is free for
    // the next Open and anything opening cuts has already been cut. The result is empty when
    // opening did not throw.
    std::string OpenError(std::uint64_t limit = 67108864) {
        return ErrorOf([&] { Open(limit); });
    }
    // A segment is named after the index of its first record, so Segment(5) is the file whose
    // records begin at index 5.
    std::string Segment(std::uint64_t index) const {
        return path + "/" + duckdb::MurreDurableRaftLogSegmentName(index);
    }
    std::uint64_t Segments() { return MurreCountDurableRaftLogSegments(*fs, path); }
};

TEST(SegmentedStore, NewLogAndRangeRules) {
    SegDir d;
    auto log = d.Open();
    EXPECT_EQ(log->start_index(), 1u);
    EXPECT_EQ(log->next_slot(), 1u);
    EXPECT_EQ(log->last_durable_index(), 0u);
    EXPECT_EQ(log->last_entry()->get_term(), 0u);
    EXPECT_TRUE(log->last_entry()->is_buf_null());
    EXPECT_EQ(log->entry_at(1), nullptr);
    EXPECT_EQ(log->term_at(1), 0u);

    // The false leaves the entries unflushed, which is what the durable index of 0 on the next
    // line depends on.
    AppendAll(*log, {"a", "b"}, false);
    EXPECT_EQ(log->last_durable_index(), 0u);  // appends alone promise nothing
    log->flush();
    EXPECT_EQ(log->last_durable_index(), 2u);
    // Ranges are half-open. With two entries held, 2 to 2 is a valid empty range and gives an
    // empty vector, whereas 1 to 4 runs past the next slot (3) and 2 to 1 is reversed, and both
    // give null. Callers have to tell empty from null.
    auto none = log->log_entries(2, 2);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log->log_entries(1, 4), nullptr);
    EXPECT_EQ(log->log_entries(2, 1), nullptr);
    EXPECT_EQ(log->log_entries(1, 3)->at(1), log->entry_at(2));  // the held objects themselves

    auto x = Entry("x");
    // The next slot is 3, so writing at 4 would leave a hole at index 3. The write throws and the
    // log stays as it was.
    EXPECT_EQ(ErrorOf([&] { log->write_at(4, x); }), "durable Raft log write_at would create a non-contiguous log");
    log->write_at(3, x);  // at the next slot: an append that is durable at once
    EXPECT_EQ(Held(*log), "a,b,x");
    EXPECT_EQ(log->last_durable_index(), 3u);
    // Compacting up to 1 drops "a" and moves the start to 2, so the write at 1 that follows lies
    // below the log and must neither throw nor change an entry.
    log->compact(1);
    log->write_at(1, x);  // below the start: ignored
    EXPECT_EQ(Held(*log), "b,x");
}

TEST(SegmentedStore, ReopeningReadsBackCutsTornTailsAndRefusesDamage) {
    struct Case {
        const char* what;
        // Edits the bytes of segment 1 after the store has been closed; the result is written back
        // before the next open.
        std::function<void(std::string&)> damage;
        const char* error;  // empty: opens, holding a and b
        const char* stderr_has;
    };
    // Each record takes 48 bytes besides its payload, so one-letter records are 49 bytes long and
    // "c" starts at offset 98.
    const std::size_t third = 2 * (48 + 1);  // records "a", "b", then "c" from here
    // What separates a cut from a refusal is whether the damage can be an unfinished last write.
    // Short leftovers (19 or 30 bytes, less than the 48 a record needs) and zeros running to the
    // end are cut off with a message. Longer garbage, or a bad record with others behind it, is
    // refused, since cutting there could drop entries that had been durable.
    const Case cases[] = {
        {"19 stray bytes", [](std::string& b) { b.append(19, '\x7f'); }, "", "incomplete"},
        {"a 4 KiB zero tail", [](std::string& b) { b.append(4096, '\0'); }, "", "torn"},
        {"the last record zeroed", [&](std::string& b) { b.replace(third, 49, std::string(49, '\0')); }, "", "torn"},
        {"the last record cut", [&](std::string& b) { b.resize(third + 30); }, "", "incomplete"},
        {"garbage after the records", [](std::string& b) { b.append(64, '\xA5'); },
         "durable Raft log record has invalid header", ""},
        {"a flipped payload bit", [](std::string& b) { b[49 + 40] ^= 0x04; },
         "durable Raft log record checksum mismatch", ""},
        {"a good record after a zeroed sector",
         [&](std::string& b) {
             // Keeps only "a", then puts 1,024 zero bytes and a valid record 2 behind it. The
             // zeros do not reach the end of the file, so they must not pass for a torn tail:
             // cutting them would lose "b".
             b.resize(49);
             b += std::string(1024, '\0') + MurreSerializeDurableRaftLogEntry(2, Entry("b"));
         },
         "durable Raft log record has invalid header", ""},
    };
    for (const auto& c : cases) {
        SegDir d;
        {
            // The inner scope closes the store before its file is read and changed, as a directory
            // takes one store at a time.
            auto log = d.Open();
            AppendAll(*log, {"a", "b", "c"});
        }
        auto bytes = read_file(d.Segment(1));
        // Cases that hold a and b drop "c" first unless they damage it themselves.
        if (!*c.error && std::string(c.what).find("last record") == std::string::npos) bytes.resize(third);
        c.damage(bytes);
        write_file(d.Segment(1), bytes);
        testing::internal::CaptureStderr();
        // This open makes the repair and prints the message, hence the capture around it. The open
        // further down then finds a file that has already been cut.
        const auto error = d.OpenError();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error) << c.what;
        if (*c.error) {
            EXPECT_EQ(read_file(d.Segment(1)), bytes) << c.what << ": a refused file stays as it was";
            continue;
        }
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(d.Segment(1)), std::string::npos) << err;
        auto log = d.Open();
        EXPECT_EQ(Held(*log), "a,b") << c.what;
        EXPECT_EQ(log->last_durable_index(), 2u);
        // "n" takes index 3, where "c" was. Reading it back after another open shows that the cut
        // left no stray bytes between "b" and "n".
        AppendAll(*log, {"n"});
        EXPECT_EQ(log->next_slot(), 4u);
        log.reset();
        EXPECT_EQ(Held(*d.Open()), "a,b,n") << c.what;
    }
}

TEST(SegmentedStore, DirectoryContentsTable) {
    // Builds the bytes of a segment without a store. Both bounds are included: records(5, 6) gives
    // records 5 and 6 with payloads "e5" and "e6".
    auto records = [](std::uint64_t from, std::uint64_t to) {
        std::string out;
        for (auto i = from; i <= to; i++) out += MurreSerializeDurableRaftLogEntry(i, Entry("e" + std::to_string(i)));
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(SegDir&)> lay;
        const char* error;
        const char* held;
    };
    const Case cases[] = {
        {"segments 1 and 5 hold 1-4 and 5-6",
         [&](SegDir& d) {
             write_file(d.Segment(1), records(1, 4));
             write_file(d.Segment(5), records(5, 6));
         },
         "", "e1,e2,e3,e4,e5,e6"},
        {"a gap between segments",
         [&](SegDir& d) {
             // The file is named for 5 but begins with 6, and the segment before it ends at 4, so
             // entry 5 is missing.
             write_file(d.Segment(1), records(1, 4));
             write_file(d.Segment(5), records(6, 7));
         },
         "durable Raft log has non-contiguous index", ""},
        {"a first record off its name", [&](SegDir& d) { write_file(d.Segment(1), records(2, 3)); },
         "durable Raft log has non-contiguous index", ""},
        {"a directory named like a segment",
         [&](SegDir& d) {
             // The directory's name fits right after entry 2, yet it is passed over and not read
             // as a segment.
             write_file(d.Segment(1), records(1, 2));
             std::filesystem::create_directories(d.Segment(3));
         },
         "", "e1,e2"},
        {"other files", [&](SegDir& d) { write_file(d.path + "/raft-log-1.seg.old", "zz"); }, "", ""},
        {"a name without digits", [&](SegDir& d) { write_file(d.path + "/raft-log-x.seg", ""); },
         "durable Raft log segment name has no log index: raft-log-x.seg", ""},
        {"an empty name index", [&](SegDir& d) { write_file(d.path + "/raft-log-.seg", ""); },
         "durable Raft log segment name has no log index: raft-log-.seg", ""},
        {"what a compaction has not removed yet, below newer segments",
         [&](SegDir& d) {
             // The stored start of 12 says that everything below it is compacted. Segment 4 with
             // entries 4 to 6 is therefore dead, and the hole from 7 to 11 is no gap: the log
             // begins at 12.
             write_file(d.Segment(4), records(4, 6));
             write_file(d.Segment(12), records(12, 13));
             duckdb::MurreWriteChecksummedDurableRecord(*d.fs, d.path + "/raft-log-start", "12");
         },
         "", "e12,e13"},
        {"a gap at the stored start",
         [&](SegDir& d) {
             // The start record promises entry 12, but the first one present is 13, so an entry
             // the log should hold is lost and opening refuses.
             write_file(d.Segment(13), records(13, 14));
             duckdb::MurreWriteChecksummedDurableRecord(*d.fs, d.path + "/raft-log-start", "12");
         },
         "durable Raft log has non-contiguous index", ""},
        {"a bad start record", [&](SegDir& d) { write_file(d.path + "/raft-log-start", "junk"); },
         "durable Raft state record is invalid", ""},
    };
    for (const auto& c : cases) {
        SegDir d;
        c.lay(d);
        std::string held;
        // Reading the entries inside the guarded call leaves held empty if opening throws. The
        // temporary store is closed before the next row.
        const auto error = ErrorOf([&] { held = Held(*d.Open()); });
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_EQ(held, c.held) << c.what;
        }
    }
}

TEST(SegmentedStore, RollsAtTheLimitAndCompactionKeepsTheRollover) {
    SegDir d;
    // Two of the records below do not fit in 360 bytes together, so each append after the first
    // starts a new segment. Six appends make five rolls, which is why index 5 is durable before
    // any flush.
    auto log = d.Open(360);
    const std::string payload(256, 'p');  // 304-byte records: one a segment
    for (int i = 0; i < 6; i++) {
        auto e = Entry(payload + std::to_string(i));
        log->append(e);
    }
    EXPECT_GE(log->last_durable_index(), 5u);  // a roll syncs what came before
    log->flush();
    EXPECT_EQ(d.Segments(), 6u);
    // Entries 1 to 3 each fill a segment of their own, so three files go and segments 4, 5 and 6
    // stay. Reopening must find the same start and next slot.
    log->compact(3);
    EXPECT_EQ(d.Segments(), 3u);
    EXPECT_EQ(log->start_index(), 4u);
    log.reset();
    log = d.Open(360);
    EXPECT_EQ(log->start_index(), 4u);
    EXPECT_EQ(log->next_slot(), 7u);
    EXPECT_EQ(Text(log->entry_at(4)), payload + "3");
    EXPECT_EQ(d.Segments(), 3u);
}

TEST(SegmentedStore, CompactionPastTheEndKeepsTheStartIndex) {
    SegDir d;
    auto log = d.Open(360);
    AppendAll(*log, {"a", "b", "c"});
    // Index 10 lies beyond the last entry, 3. Compaction still moves the start to 11, as after a
    // snapshot that is ahead of the log, and counts everything up to 10 as durable.
    log->compact(10);
    EXPECT_EQ(d.Segments(), 0u);
    EXPECT_EQ(log->start_index(), 11u);
    EXPECT_EQ(log->next_slot(), 11u);
    EXPECT_EQ(log->last_durable_index(), 10u);
    log.reset();
    // No segment is left to read an index from, so the start of 11 has to come from what
    // compaction stored apart from the segments. Starting again at 1 would give new entries
    // indexes already used.
    log = d.Open(360);
    EXPECT_EQ(log->start_index(), 11u);
    EXPECT_EQ(log->last_durable_index(), 10u);
    AppendAll(*log, {"k"});
    EXPECT_TRUE(std::filesystem::exists(d.Segment(11)));
    log.reset();
    EXPECT_EQ(Held(*d.Open()), "k");
}

TEST(SegmentedStore, LargeDeadSegmentsAreRemovedBehindTheCompaction) {
    SegDir d;
    // The limit is 2 MiB and each record is a little over 1 MiB, so two never share a segment. The
    // short "after" does fit behind entry 20.
    auto log = d.Open(2 << 20);
    const std::string mib(1 << 20, 'm');
    for (int i = 0; i < 20; i++) {
        auto e = Entry(mib + std::to_string(i));
        log->append(e);
    }
    log->flush();
    EXPECT_EQ(d.Segments(), 20u);  // a record of just over 1 MiB: one a segment
    log->compact(18);
    EXPECT_EQ(log->start_index(), 19u);
    auto e = Entry("after");
    log->append(e);  // the store goes on while the dead files go
    log->flush();
    log.reset();  // closing finishes the removals
    EXPECT_EQ(d.Segments(), 2u);  // 19, and 20 holding "after" too
    log = d.Open(2 << 20);
    EXPECT_EQ(log->start_index(), 19u);
    EXPECT_EQ(Text(log->entry_at(21)), "after");
}

TEST(SegmentedStore, RewritesTouchOnlyWhatLiesAtOrAboveTheIndex) {
    SegDir d;
    auto log = d.Open(120);  // two 49-byte records a segment
    // Segments 1, 3 and 5 hold two records each (98 bytes; a third would make 147) and segment 7
    // holds "g".
    AppendAll(*log, {"a", "b", "c", "d", "e", "f", "g"});
    const auto first = read_file(d.Segment(1));
    auto x = Entry("x");
    log->write_at(4, x);  // cuts segment 3 after "c", removes 5 and 7
    EXPECT_EQ(Held(*log), "a,b,c,x");
    EXPECT_EQ(read_file(d.Segment(1)), first);
    EXPECT_FALSE(std::filesystem::exists(d.Segment(5)));
    EXPECT_EQ(log->last_durable_index(), 4u);

    // Entries 3 and 4 are packed and copied before the next write, because write_at(2) drops
    // everything from index 2 up. The log is then "a,y", and apply_pack puts "c" and "x" back at 3
    // and 4.
    auto pack = nuraft::buffer::from_string(std::string(log->pack(3, 2)->view()));
    auto y = Entry("y");
    log->write_at(2, y);
    log->apply_pack(3, *pack);
    EXPECT_EQ(Held(*log), "a,y,c,x");
    log.reset();
    log = d.Open(120);
    EXPECT_EQ(Held(*log), "a,y,c,x");
    EXPECT_EQ(log->last_durable_index(), 4u);
    // The first 49 bytes are the record of "a". Segment 1 was cut and written again behind it, but
    // the record below the changed index kept its bytes.
    EXPECT_EQ(read_file(d.Segment(1)).substr(0, 49), first.substr(0, 49));
}

TEST(SegmentedStore, AFailedWriteLeavesNoBytesBehindAndADamagedSegmentRefusesAppends) {
    TempDir tmp{"raft-seg"};
    FaultFileSystem fs;
    const auto path = (tmp / "log").string();
    {
        MurreDurableSegmentedLogStore log(fs, path, 67108864);
        AppendAll(log, {"a"});
        // One write fails while truncating still works, so the store can cut off what was written.
        // Index 2 stays free and "c" takes it.
        fs.FailNextWrite();
        auto b = Entry("b");
        EXPECT_EQ(ErrorOf([&] { log.append(b); }), "injected write failure");
        EXPECT_EQ(log.next_slot(), 2u);  // not held
        AppendAll(log, {"c"});
        EXPECT_EQ(Held(log), "a,c");

        // With truncation failing as well, the half record stays behind "a" and "c", at offset 98
        // (two records of 49 bytes). Appending after it would put good records behind broken
        // bytes, so append, flush and write_at all refuse, even once truncation works again.
        fs.FailNextWrite();
        fs.FailTruncates(true);
        EXPECT_EQ(ErrorOf([&] { log.append(b); }), "injected write failure");
        fs.FailTruncates(false);
        const auto damaged = "durable Raft log segment is damaged at offset 98";
        EXPECT_EQ(ErrorOf([&] { log.append(b); }), damaged);
        EXPECT_EQ(ErrorOf([&] { log.flush(); }), damaged);
        EXPECT_EQ(ErrorOf([&] { log.write_at(2, b); }), damaged);
    }
    // Reopening cuts the half record that could not be cut before.
    testing::internal::CaptureStderr();
    MurreDurableSegmentedLogStore log(fs, path, 67108864);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Held(log), "a,c");
}

TEST(SegmentedStore, OneStorePerDirectory) {
    SegDir d;
    auto log = d.Open();
    AppendAll(*log, {"a"});
    const auto busy = "Raft log is already open: " + d.path;
    EXPECT_EQ(d.OpenError(), busy);
    // Another process is kept out too.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    // The child sends its verdict as one byte, since a failed expectation in a forked process
    // would not count in the parent. It leaves through _exit so that it neither runs on into the
    // parent's tests nor runs exit handlers.
    if (child == 0) {
        auto fs = LocalFs();
        const auto error = ErrorOf([&] { MurreDurableSegmentedLogStore(*fs, d.path, 67108864); });
        const char verdict = error == busy ? 'y' : 'n';
        (void)!::write(pipe_fds[1], &verdict, 1);
        ::_exit(0);
    }
    char verdict = 0;
    ASSERT_EQ(::read(pipe_fds[0], &verdict, 1), 1);
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(verdict, 'y');
    // Closing the store gives up the directory. The reopened log still holds "a", so the two
    // refused opens changed nothing in it.
    log.reset();
    EXPECT_EQ(Held(*d.Open()), "a");
}

}  // namespace
}  // namespace murre_test
