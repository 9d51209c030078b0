// The DuckDB-file store: metadata, keys and modes, reopening, rewrites, blobs, counters, the
// durable index after every kind of change, a failing COMMIT sync and a killed writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "duckdb.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"

namespace murre_test {
namespace {

using duckdb::MurreDuckDBLogStore;

// One test's store directory. Members initialise in declaration order, so path can be built from
// tmp. Open may be called repeatedly on the same path, but only after the previous store has been
// destroyed, because a second open store on the file is refused.
struct DuckDir {
    TempDir tmp{"raft-duck"};
    duckdb::unique_ptr<duckdb::FileSystem> fs = LocalFs();
    std::string path = (tmp / "d").string();

    std::unique_ptr<MurreDuckDBLogStore> Open(const std::string& key = "k1") {
        return std::make_unique<MurreDuckDBLogStore>(*fs, path, key);
    }
    // Opens a store only for the error text. A store that does open is a temporary, destroyed at
    // once, so it doesn't block a later Open.
    std::string OpenError(const std::string& key = "k1") {
        return ErrorOf([&] { Open(key); });
    }
};

// Rows of a query on a store's file, through a separate instance once the store is closed.
std::string Query(const std::string& path, const std::string& key, const std::string& sql) {
    // A key is given in ATTACH, so a keyed file is attached to an instance opened without a path,
    // while a plain file is the instance's own database. Errors come back as text instead of being
    // thrown, so they show up in the caller's string comparison.
    duckdb::DBConfig config;
    config.options.autoload_known_extensions = false;
    duckdb::DuckDB db(key.empty() ? path : std::string(), &config);
    if (!key.empty()) duckdb::InstallOpenSSLEncryptionUtil(*db.instance);
    duckdb::Connection con(db);
    if (!key.empty()) {
        auto r = con.Query("ATTACH '" + path + "' AS vlog (ENCRYPTION_KEY '" + key + "')");
        if (r->HasError()) return r->GetError();
        // Makes vlog the default database, so callers can write an unqualified raft_log_meta in
        // both modes.
        con.Query("USE vlog");
    }
    auto result = con.Query(sql);
    if (result->HasError()) return result->GetError();
    std::string out;
    for (duckdb::idx_t row = 0; row < result->RowCount(); row++) {
        // Columns are joined by = and each row ends in a semicolon: the row (start_index, 1)
        // becomes "start_index=1;", and a single column gives just "11;".
        for (duckdb::idx_t col = 0; col < result->ColumnCount(); col++)
            out += (col ? "=" : "") + result->GetValue(col, row).ToString();
        out += ";";
    }
    return out;
}

TEST(DuckDBStore, NewLogMetadataAndFlushes) {
    for (const std::string key : {"", "k1"}) {
        DuckDir d;
        auto log = d.Open(key);
        EXPECT_EQ(log->start_index(), 1u);
        EXPECT_EQ(log->next_slot(), 1u);
        EXPECT_EQ(log->last_durable_index(), 0u);
        EXPECT_EQ(log->EncryptionKeyId().rfind(key.empty() ? "" : "sha256:", 0), 0u);
        // The last argument false leaves the entries queued: they take slots 1 and 2, but the
        // durable index and the batch counter stay at 0 until flush.
        AppendAll(*log, {"a", "b"}, false);
        EXPECT_EQ(log->last_durable_index(), 0u);
        EXPECT_EQ(log->appender_batches(), 0u);
        log->flush();
        EXPECT_EQ(log->last_durable_index(), 2u);
        EXPECT_EQ(log->appender_batches(), 1u);
        EXPECT_EQ(log->appender_entries(), 2u);
        log->flush();  // nothing new: no statement
        EXPECT_EQ(log->appender_batches(), 1u);
        // Never flushed. Destroying the store doesn't write the queue either, so the file still
        // says last_durable_index=2 below.
        AppendAll(*log, {"lost"}, false);
        log.reset();
        // Sorted by key and compared as one whole string, so a missing row, an extra row or a
        // wrong value all fail the test.
        const auto meta = Query(d.path + "/raft-log.duckdb", key, "SELECT key, value FROM raft_log_meta ORDER BY key");
        const std::string expected =
            key.empty() ? "encrypted=false;format_version=1;last_durable_index=2;start_index=1;"
                        : "encrypted=true;encryption_cipher=GCM;encryption_key_id=" + duckdb::MurreDuckDBLogKeyId(key) +
                              ";format_version=1;last_durable_index=2;start_index=1;";
        EXPECT_EQ(meta, expected);
        log = d.Open(key);
        EXPECT_EQ(Held(*log), "a,b");  // the unflushed entry is gone
        EXPECT_EQ(log->last_durable_index(), 2u);
    }
}

TEST(DuckDBStore, KeysModesAndEditedFilesTable) {
    struct Case {
        const char* what;
        std::string first_key;  // the log is made with this key, holding a and b
        // Runs between closing the log and reopening it; null means the file is left as it was.
        std::function<void(DuckDir&)> edit;
        std::string open_key;
        // The beginning of the expected refusal. "(any)" and an empty text both accept whatever
        // error comes, but there must be one.
        const char* error;
    };
    // Builds an edit that runs one statement through a store of its own. The strings are captured
    // by value because the returned lambda outlives the arguments, and the store closes when the
    // edit returns, leaving the file free for the opening under test.
    auto sql = [](std::string key, std::string statement) {
        return [key, statement](DuckDir& d) {
            auto log = d.Open(key);
            log->ExecuteSqlOrThrow(statement);
        };
    };
    auto write_bytes = [](std::string bytes) {
        return [bytes](DuckDir& d) { write_file(d.path + "/raft-log.duckdb", bytes); };
    };
    const Case cases[] = {
        {"another key", "k1", nullptr, "k2", "DuckDB Raft log SQL failed: "},
        {"an encrypted file opened plain", "k1", nullptr, "", ""},
        {"a plain file opened with a key", "", nullptr, "k1", "DuckDB Raft log SQL failed: "},
        {"an edited encrypted row", "k1",
         sql("k1", "UPDATE vlog.raft_log_meta SET value = 'false' WHERE key = 'encrypted'"), "k1",
         "DuckDB Raft log encryption metadata does not match configured encryption mode"},
        {"an edited key id", "k1",
         sql("k1", "UPDATE vlog.raft_log_meta SET value = 'sha256:00' WHERE key = 'encryption_key_id'"), "k1",
         "DuckDB Raft log encryption key id does not match configured key"},
        {"a non-decimal start index", "", sql("", "UPDATE raft_log_meta SET value = '1x' WHERE key = 'start_index'"),
         "", "Could not convert string '1x' to UINT64"},
        {"a row gap", "", sql("", "DELETE FROM raft_log WHERE log_index = 1"), "",
         "DuckDB Raft log has non-contiguous index"},
        {"a garbage file", "", write_bytes(std::string(8192, '\x5a')), "", "(any)"},
        {"a truncated file", "k1",
         [](DuckDir& d) {
             auto bytes = read_file(d.path + "/raft-log.duckdb");
             write_file(d.path + "/raft-log.duckdb", bytes.substr(0, 5000));
         },
         "k1", "(any)"},
    };
    for (const auto& c : cases) {
        DuckDir d;
        {
            // The inner scope closes the store before the edit, which opens the file again or
            // rewrites its bytes.
            auto log = d.Open(c.first_key);
            AppendAll(*log, {"a", "b"});
        }
        if (c.edit) c.edit(d);
        const auto error = d.OpenError(c.open_key);
        if (std::string(c.error) == "(any)") {
            EXPECT_NE(error, "") << c.what;
        } else if (!*c.error) {
            EXPECT_NE(error, "") << c.what << ": refused by DuckDB itself";
        } else {
            // Compared as a prefix, since some of the expected texts are only the start of a
            // longer message.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
        }
        // A refused opening leaves the file free for the right one.
        if (std::string(c.what) == "another key") {
            EXPECT_EQ(Held(*d.Open(c.first_key)), "a,b");
        }
    }
    // An inline key is never in the refusal's text.
    DuckDir d;
    { AppendAll(*d.Open("secret-key-1"), {"a"}); }
    EXPECT_EQ(d.OpenError("secret-key-2").find("secret-key"), std::string::npos);
}

TEST(DuckDBStore, QuotesInThePathAndKeyAreLiterals) {
    TempDir tmp{"raft-duck"};
    auto fs = LocalFs();
    // An apostrophe in the path and another in the key would each end a quoted SQL literal early
    // if spliced in unescaped. The second opening also shows that the key was taken whole.
    const auto path = (tmp / "it's here").string();
    {
        MurreDuckDBLogStore log(*fs, path, "k'1");
        AppendAll(log, {"a"});
    }
    MurreDuckDBLogStore log(*fs, path, "k'1");
    EXPECT_EQ(Held(log), "a");
}

TEST(DuckDBStore, RewritesAreTransactionsAndLeaveEveryHeldEntryDurable) {
    DuckDir d;
    auto log = d.Open();
    AppendAll(*log, {"a", "b", "c", "d"});
    // The log now holds five entries: 1 to 4 are durable and e is still pending in slot 5.
    AppendAll(*log, {"e"}, false);
    auto x = Entry("x");
    // The next free slot is 6, so an entry at 7 would leave a hole at 6. The refusal changes
    // nothing, as the next write still finds a and b.
    EXPECT_EQ(ErrorOf([&] { log->write_at(7, x); }), "DuckDB Raft log write_at would create a non-contiguous log");
    // Overwriting slot 3 also drops everything after it: c, d and the pending e go, and x becomes
    // the last entry.
    log->write_at(3, x);
    EXPECT_EQ(Held(*log), "a,b,x");
    EXPECT_EQ(log->last_durable_index(), 3u);  // not 4 or 5: inside the log
    log.reset();
    log = d.Open();
    EXPECT_EQ(Held(*log), "a,b,x");
    EXPECT_EQ(log->last_durable_index(), 3u);

    // Compacting past the last entry (3) is allowed. It empties the log and moves its start to 11,
    // the next index to be written.
    log->compact(10);
    EXPECT_EQ(log->start_index(), 11u);
    EXPECT_EQ(log->last_durable_index(), 10u);  // not below start - 1
    log.reset();
    log = d.Open();
    EXPECT_EQ(log->start_index(), 11u);
    EXPECT_EQ(log->next_slot(), 11u);
    EXPECT_EQ(log->last_durable_index(), 10u);

    AppendAll(*log, {"k", "l"});
    // k sits at 11 and l at 12. The pack takes one entry from 11, and applying it at 11 replaces
    // the tail, so l disappears and the durable index falls from 12 to 11.
    auto pack = nuraft::buffer::from_string(std::string(log->pack(11, 1)->view()));
    log->apply_pack(11, *pack);
    EXPECT_EQ(Held(*log), "k");
    EXPECT_EQ(log->last_durable_index(), 11u);
    // The store has to be closed before Query opens the same file in another instance.
    log.reset();
    EXPECT_EQ(
        Query(d.path + "/raft-log.duckdb", "k1", "SELECT value FROM raft_log_meta WHERE key = 'last_durable_index'"),
        "11;");
}

TEST(DuckDBStore, OpeningClampsAStoredDurableIndexIntoTheLog) {
    for (const char* stored : {"999", "0"}) {
        DuckDir d;
        {
            auto log = d.Open("");
            AppendAll(*log, {"a", "b", "c"});
            // Leaves entries 2 and 3 with a start index of 2, so a valid durable index lies
            // between 1 (start - 1) and 3 (the last entry). On reopening, 999 is lowered to 3 and
            // 0 is raised to 1.
            log->compact(1);
            log->ExecuteSqlOrThrow(std::string("UPDATE raft_log_meta SET value = '") + stored +
                                   "' WHERE key = 'last_durable_index'");
        }
        auto log = d.Open("");
        EXPECT_EQ(log->last_durable_index(), std::string(stored) == "0" ? 1u : 3u) << stored;
    }
}

TEST(DuckDBStore, CountersGrowByBatchesWritten) {
    DuckDir d;
    auto log = d.Open("");
    AppendAll(*log, {"a", "b"}, false);
    auto x = Entry("x");
    // Flushing a and b makes one batch of two entries and x a second batch of one, hence 2 batches
    // and 3 entries.
    log->write_at(2, x);  // the pending pair, then the entry: two batches
    EXPECT_EQ(log->appender_batches(), 2u);
    EXPECT_EQ(log->appender_entries(), 3u);
    AppendAll(*log, {"c"}, false);
    log->compact(1);  // the pending entry only
    EXPECT_EQ(log->appender_batches(), 3u);
    // The explicit length is needed: built from the bare literal, the string would stop at the
    // first zero byte and be empty.
    auto empty = nuraft::buffer::from_string(std::string("\0\0\0\0", 4));
    log->apply_pack(3, *empty);  // no records: no batch
    EXPECT_EQ(log->appender_batches(), 3u);
    EXPECT_EQ(log->appender_entries(), 4u);
    // The longest single batch can't exceed the sum over all batches.
    EXPECT_LE(log->appender_max_batch_micros(), log->appender_total_micros());
}

TEST(DuckDBStore, BlobsAndOneStorePerFile) {
    DuckDir d;
    auto log = d.Open();
    std::string out = "untouched";
    // A read that finds no blob returns false and leaves the caller's string alone.
    EXPECT_FALSE(log->ReadSnapshotBlob(out));
    EXPECT_EQ(out, "untouched");
    log->SaveSnapshotBlob(std::string("snap\0shot", 9));
    log->SaveManagerBlob("raft-state", "s1");
    // The second save replaces the first, so only "again" is read back after the reopening.
    log->SaveSnapshotBlob("again");
    EXPECT_EQ(d.OpenError(), "Raft log is already open: " + d.path + "/raft-log.duckdb");
    log.reset();
    log = d.Open();
    ASSERT_TRUE(log->ReadSnapshotBlob(out));
    EXPECT_EQ(out, "again");
    ASSERT_TRUE(log->ReadManagerBlob("raft-state", out));
    EXPECT_EQ(out, "s1");
}

TEST(DuckDBStore, AFailedCommitSyncReportsNothingDurable) {
    TempDir tmp{"raft-duck"};
    auto fs = LocalFs();
    auto fault = duckdb::make_uniq<FaultFileSystem>();
    // The raw pointer is taken before the move, which leaves the unique_ptr empty. It is what arms
    // the fault while the store is running.
    auto* faults = fault.get();
    MurreDuckDBLogStore log(*fs, (tmp / "d").string(), "k1", std::move(fault));
    AppendAll(log, {"a"});
    AppendAll(log, {"b"}, false);
    // Taken after a is flushed, so the comparison below covers only the failing flush.
    // FaultFileSystem throws before it counts, so an unchanged count means no file sync got
    // through.
    const auto syncs = faults->SyncCount();
    faults->FailSyncs(true);
    const auto error = ErrorOf([&] { log.flush(); });
    faults->FailSyncs(false);
    EXPECT_NE(error, "");
    // Only a, flushed before the fault was armed, still counts as durable.
    EXPECT_EQ(log.last_durable_index(), 1u);
    EXPECT_EQ(faults->SyncCount(), syncs);
    std::printf("a failed COMMIT sync: %s\n", error.c_str());
    // The queue was kept: the next flush writes it.
    EXPECT_EQ(ErrorOf([&] { log.flush(); }), "");
    EXPECT_EQ(log.last_durable_index(), 2u);
}

TEST(DuckDBStore, AKilledWriterLeavesNoPayloadTextInTheFiles) {
    TempDir tmp{"raft-duck"};
    const auto path = (tmp / "d").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked before this test opens a store, so the child inherits no open DuckDB instance from
    // it. The child waits in pause until SIGKILL, so no destructor closes its store.
    const pid_t child = ::fork();
    if (child == 0) {
        auto fs = LocalFs();
        MurreDuckDBLogStore log(*fs, path, "k1");
        for (int i = 0; i < 50; i++) {
            auto e = Entry("secret-payload-" + std::to_string(i));
            log.append(e);
            log.flush();
        }
        // Sent after the fiftieth flush has returned; the parent's read blocks until then, so the
        // kill can't come before the entries are committed.
        const char c = 'r';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    int files = 0;
    // Looks at whatever the killed process left in the directory, not just the main database file.
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        files++;
        EXPECT_EQ(read_file(entry.path()).find("secret-payload"), std::string::npos) << entry.path();
    }
    // Without this, an empty directory would pass the search above.
    EXPECT_GE(files, 1);
    auto fs = LocalFs();
    MurreDuckDBLogStore log(*fs, path, "k1");
    // Fifty entries fill slots 1 to 50. Payloads count from 0, so slot 50 holds number 49.
    EXPECT_EQ(log.next_slot(), 51u);
    EXPECT_EQ(Text(log.entry_at(50)), "secret-payload-49");
}

}  // namespace
}  // namespace murre_test
