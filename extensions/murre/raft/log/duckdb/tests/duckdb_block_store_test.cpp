// The DuckDB block store on real files: the open sequence and its checks, staging and flush,
// replays, one instance per file per process, the registry and the coverage checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "duckdb.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;
using multiraft::LogRecord;

// The term defaults to 1, and value_type and timestamp keep LogRecord's defaults, so two calls
// with the same arguments compare equal. The replay checks rely on that to test a whole record
// with one comparison.
LogRecord Rec(const std::string& payload, std::uint64_t term = 1) {
    LogRecord r;
    r.term = term;
    r.payload = payload;
    r.has_crc = true;
    r.crc = 0xFFFFFFFFu;  // widened to UBIGINT and read back as 32 bits
    return r;
}

// Returns the raw bytes, or an empty string when the file cannot be read. The tests compare a
// result from before a refused open with one from after it, to show that the open wrote nothing.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using StoredRows = std::vector<std::pair<std::uint64_t, std::string>>;

// Reduces a group's replay to index and payload, in the order the store returned it. Only flushed
// rows appear: a record that is still staged is not in the result.
StoredRows Rows(DuckDBMultiRaftSharedBlockStore& store, const std::string& g) {
    StoredRows out;
    for (const auto& row : store.ReplayGroupRecords(g)) out.emplace_back(row.log_index, row.record.payload);
    return out;
}

// The directory name joins the process id and the test name, so tests running in parallel
// processes do not share a file. It is removed before the test as well, in case a killed run with
// the same id left one behind. Stores are locals of the test bodies, so they are closed by the
// time TearDown deletes the directory.
struct DuckDBStoreTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("raft-log-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::unique_ptr<FileSystem> files = FileSystem::CreateLocal();
    void SetUp() override { fs::remove_all(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // An empty `where` means the fixture's own directory. The constructor is called directly
    // because it takes an empty key as a request for a plain file, while the factory function
    // throws on one.
    std::shared_ptr<DuckDBMultiRaftSharedBlockStore> Open(const std::string& key, const fs::path& where = {}) {
        return std::make_shared<DuckDBMultiRaftSharedBlockStore>(*files, (where.empty() ? dir : where).string(), key);
    }
    // Gives "opened" on success, otherwise the error text without its exception type prefix, so
    // that callers can compare exact messages. The store it opens is a temporary and is gone
    // before the function returns, so a successful call leaves no instance open of its own.
    std::string OpenError(const std::string& key) {
        try {
            Open(key);
            return "opened";
        } catch (const std::exception& e) {
            return ErrorData(e).RawMessage();
        }
    }
    // Rewrites one meta row through a plain attach of the closed file.
    void EditMeta(const std::string& key, const std::string& meta_key, const std::string& value) {
        // The file must still open with `key` here, so an edit that makes the store refuse the
        // file has to be the last one made to it. The store closes at the end of the function, and
        // the next open then reads the edited row from disk.
        auto store = Open(key);
        // With a key the tables live in the attached database `mlog`; without one they are in the
        // connection's default database and take no prefix. The value and key are pasted into the
        // SQL, so they must not contain a single quote.
        store->ExecuteForTesting("UPDATE " + std::string(key.empty() ? "" : "mlog.") + "multiraft_meta SET value = '" +
                                 value + "' WHERE key = '" + meta_key + "'");
    }
};

TEST_F(DuckDBStoreTest, FreshOpenWritesMetaAndKeyIdsAreStable) {
    const auto id = MurreMultiRaftDuckDBLogEncryptionKeyId("k1");
    // 7 characters of "sha256:" and 64 hexadecimal digits for the 32 bytes of the hash make 71.
    EXPECT_EQ(id.size(), 71u);
    EXPECT_EQ(id.rfind("sha256:", 0), 0u);
    EXPECT_EQ(id, MurreMultiRaftDuckDBLogEncryptionKeyId("k1"));
    EXPECT_NE(id, MurreMultiRaftDuckDBLogEncryptionKeyId("k2"));
    EXPECT_THROW(MurreMultiRaftDuckDBLogEncryptionKeyId(""), InvalidInputException);
    EXPECT_THROW(MurreCreateDuckDBMultiRaftSharedBlockStore(*files, dir.string(), ""), InvalidInputException);

    // Neither `a` nor `b` exists yet: the open has to create the whole chain of directories.
    auto store = Open("k1", dir / "a" / "b");
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "multiraft-log.duckdb"));
    EXPECT_EQ(store->StoreName(), "duckdb_encrypted");
    EXPECT_TRUE(store->Encrypted());
    EXPECT_EQ(store->EncryptionKeyId(), id);
    // The plain store reports the same StoreName as the encrypted one, so a caller that needs to
    // tell them apart must ask Encrypted(). Its key id is the empty string.
    auto plain = Open("", dir / "plain");
    EXPECT_EQ(plain->StoreName(), "duckdb_encrypted");
    EXPECT_FALSE(plain->Encrypted());
    EXPECT_EQ(plain->EncryptionKeyId(), "");
    for (auto* s : {store.get(), plain.get()}) {
        EXPECT_TRUE(s->ReplayRecords().empty());
        EXPECT_TRUE(s->ReplayCompactions().empty());
        EXPECT_TRUE(s->ReplayQuarantines().empty());
    }
}

TEST_F(DuckDBStoreTest, StagingFlushAndReplay) {
    auto store = Open("k1");
    for (std::uint64_t i = 5; i <= 9; ++i) store->StageRecord("g", i, Rec("g" + std::to_string(i)));
    // Drops the staged records 7, 8 and 9 and leaves 5 and 6. With a1 that makes the 3 entries
    // counted below.
    store->StageTruncateFrom("g", 7);
    store->StageRecord("a", 1, Rec("a1"));
    // A group named twice is written once, and one without a staging area is skipped. The whole
    // call is one flush and one batch, however many groups it covers.
    store->PhysicalFlush({"g", "a", "g", "never-staged"});
    EXPECT_EQ(store->PhysicalFlushes(), 1u);
    EXPECT_EQ(store->AppenderBatches(), 1u);
    EXPECT_EQ(store->AppenderEntries(), 3u);
    auto rows = store->ReplayRecords();
    ASSERT_EQ(rows.size(), 3u);
    // Replay is ordered by group and then by index, so "a" comes first although it was staged
    // last.
    EXPECT_EQ(rows[0].group_id, "a");
    EXPECT_EQ(rows[1].log_index, 5u);
    EXPECT_EQ(rows[2].log_index, 6u);
    EXPECT_EQ(rows[2].record, Rec("g6"));

    store->PhysicalFlush({"g"});  // nothing staged: no statement, no count
    EXPECT_EQ(store->PhysicalFlushes(), 1u);

    // Two floors staged for one flush merge to the higher one, so 10 wins over the later 5. The
    // stored rows 5 and 6 lie at or below it and go away, while the record at 11 stays.
    store->StageCompaction("g", 10);
    store->StageCompaction("g", 5);
    store->StageRecord("g", 11, Rec("g11"));
    // Both failing flushes must keep the staged floors and the record. The third flush then writes
    // them without anything being staged again.
    store->InjectFlushFailures(2);
    for (int i = 0; i < 2; ++i) {
        try {
            store->PhysicalFlush({"g"});
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_EQ(ErrorData(e).RawMessage(), "injected DuckDB multi-raft physical flush failure");
        }
    }
    store->PhysicalFlush({"g"});
    auto g = store->ReplayGroupRecords("g");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].log_index, 11u);
    auto floors = store->ReplayCompactions();
    ASSERT_EQ(floors.size(), 1u);
    EXPECT_EQ(floors[0].compacted_through, 10u);
    store->StageCompaction("g", 3);  // a later, lower floor replaces the row
    store->PhysicalFlush({"g"});
    EXPECT_EQ(store->ReplayCompactions()[0].compacted_through, 3u);
    EXPECT_EQ(store->AppenderBatches(), 2u);  // the compaction-only flush wrote no record batch

    // Dropping a group discards what is staged and leaves the file alone: a1, flushed earlier, is
    // still the group's one row.
    store->StageRecord("a", 2, Rec("dropped"));
    store->DropStagedGroup("a");
    store->PhysicalFlush({"a"});
    EXPECT_EQ(store->ReplayGroupRecords("a").size(), 1u);

    // Quarantine rows are written at once, with no PhysicalFlush. The record is passed with its
    // flag false yet reads back as quarantined, because the presence of the row is what marks the
    // group. The apostrophe in the reason checks that text values survive their way into SQL.
    store->PersistQuarantine({"q", false, "log_recovery", 4, 2, "it's damaged"});
    auto q = store->ReplayQuarantines();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].quarantined);
    EXPECT_EQ(q[0].reason, "it's damaged");
    EXPECT_EQ(q[0].failure_count, 2u);
    store->ClearQuarantine("q");
    // Clearing a group that has no row is not an error.
    store->ClearQuarantine("none");
    EXPECT_TRUE(store->ReplayQuarantines().empty());
}

// Large payloads are kept as written, not packed with zstd (which the encrypted file's storage
// version allows): each commit's log write would unpack the packed ones beside its own rows again.
TEST_F(DuckDBStoreTest, LargePayloadsAreStoredUnpacked) {
    // At least 16 MiB of text that repeats after 1000 values, which compresses very well, so a
    // store that let DuckDB choose freely would be likely to pack it.
    std::string payload;
    for (int i = 0; payload.size() < (16u << 20); ++i) payload += "value-" + std::to_string(i % 1000) + ";";
    {
        auto store = Open("k1");
        for (std::uint64_t i = 1; i <= 3; ++i) {
            // One flush per record gives three separate commits, each with a large payload, rather
            // than one batch.
            store->StageRecord("g", i, Rec(payload));
            store->PhysicalFlush({"g"});
        }
        ASSERT_EQ(Rows(*store, "g"), (StoredRows{{1, payload}, {2, payload}, {3, payload}}));
    }
    // The store above has left its scope and closed the file, so a separate instance can attach
    // it. The attach is read-only, so looking at the storage does not change it.
    DBConfig config;
    DuckDB db(nullptr, &config);
    InstallOpenSSLEncryptionUtil(*db.instance);
    Connection con(db);
    auto attached = con.Query("ATTACH '" + (dir / "multiraft-log.duckdb").string() +
                              "' AS mlog (ENCRYPTION_KEY 'k1', ENCRYPTION_CIPHER 'GCM', READ_ONLY)");
    ASSERT_FALSE(attached->HasError()) << attached->GetError();
    // The BLOB filter leaves out the column's validity segments, so both counts are of payload
    // data alone. The second count keeps the first from passing merely because there were no
    // segments to look at.
    auto methods = con.Query(
        "SELECT count(*) FILTER (compression = 'ZSTD'), count(*) FROM pragma_storage_info('mlog.multiraft_log') "
        "WHERE column_name = 'payload' AND segment_type = 'BLOB'");
    ASSERT_FALSE(methods->HasError()) << methods->GetError();
    EXPECT_EQ(methods->GetValue(0, 0).GetValue<int64_t>(), 0);
    EXPECT_GT(methods->GetValue(1, 0).GetValue<int64_t>(), 0);  // checkpointed, not only in the WAL
}

// A flush writes what was staged when it began: staging of every group, the flushed one too,
// goes on while it is held, and a flush that fails puts its work back in front of what was
// staged since, less what a later truncation dropped.
TEST_F(DuckDBStoreTest, StagingGoesOnDuringAFlushAndAFailedFlushPutsItsWorkBack) {
    auto store = Open("k1");
    // Arms the hold, starts a flush of both groups and waits until it has taken its work, then
    // runs `meanwhile` before letting it go. The caller gets the flush's future back and so
    // decides whether success or an exception is expected.
    auto held_flush = [&](const std::function<void()>& meanwhile) {
        store->ArmFlushHold();
        auto flusher = std::async(std::launch::async, [&] { store->PhysicalFlush({"a", "b"}); });
        EXPECT_TRUE(store->WaitForFlushHold(std::chrono::seconds(10)));
        // Runs on its own thread so that staging which blocks on the flush shows up as a timeout
        // instead of hanging the test. The hold is released before get(), because blocked staging
        // could not finish otherwise.
        auto staging = std::async(std::launch::async, meanwhile);
        const bool staged = staging.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        store->ReleaseFlushHold();
        staging.get();
        EXPECT_TRUE(staged) << "staging waited for a held flush";
        return flusher;
    };
    store->StageRecord("a", 1, Rec("a1"));
    held_flush([&] {
        store->StageRecord("a", 2, Rec("a2"));
        store->StageRecord("b", 1, Rec("b1"));
    }).get();
    // The flush had already taken a1 when a2 and b1 were staged, so only a1 reached the file and
    // the other two wait for a later flush.
    EXPECT_EQ(Rows(*store, "a"), (StoredRows{{1, "a1"}}));
    EXPECT_EQ(store->StagedRecordCountForTesting("a"), 1);

    // The next flush takes a2, a3 and b1. While it is held, a4 is staged, the truncation from 3
    // removes a4 again, and a new record 3 is staged.
    store->StageRecord("a", 3, Rec("a3"));
    auto failing = held_flush([&] {
        store->StageRecord("a", 4, Rec("a4"));
        store->StageTruncateFrom("a", 3);
        store->StageRecord("a", 3, Rec("a3 again"));
        store->InjectFlushFailures(1);
    });
    EXPECT_THROW(failing.get(), IOException);
    // Putting the work back must apply the later truncation to it: a2 returns, the old a3 does
    // not, and "a3 again" follows, which makes two. Without that step the old a3 would come back
    // beside its replacement.
    EXPECT_EQ(store->StagedRecordCountForTesting("a"), 2);
    // Still the count of the first flush: a flush that throws is not counted.
    EXPECT_EQ(store->PhysicalFlushes(), 1u);
    store->PhysicalFlush({"a", "b"});
    EXPECT_EQ(Rows(*store, "a"), (StoredRows{{1, "a1"}, {2, "a2"}, {3, "a3 again"}}));
    // b1 was part of the failed flush as well, so this shows that the work of each group it took
    // was put back.
    EXPECT_EQ(Rows(*store, "b"), (StoredRows{{1, "b1"}}));
}

// While a group commit is held inside the store's flush, the log of every group answers reads,
// appends and rewrites; the flush counts durable only what was not rewritten meanwhile, and the
// file keeps the rewritten entry once the next flush wrote it.
TEST_F(DuckDBStoreTest, AHeldGroupCommitStallsNoReadOrAppend) {
    auto entry = [](const std::string& text) {
        return std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string(text));
    };
    auto store = Open("k1");
    auto engine = MurreCreateCoreMultiRaftLogEngine(store);
    // One microsecond, so that a flush spends almost no time gathering other groups' work.
    engine->SetGroupCommitWindowMicros(1);
    engine->RegisterGroup("g1");
    engine->RegisterGroup("g2");
    for (const auto* text : {"g1-1", "g1-2", "g1-3"}) engine->Append("g1", entry(text));
    engine->Append("g2", entry("g2-1"));
    store->ArmFlushHold();
    // Runs on another thread because Flush does not return until the hold is released.
    auto flushing = std::async(std::launch::async, [&] { return engine->Flush("g1"); });
    ASSERT_TRUE(store->WaitForFlushHold(std::chrono::seconds(10)));
    auto meanwhile = std::async(std::launch::async, [&] {
        EXPECT_EQ(engine->NextSlot("g1"), 4u);
        EXPECT_EQ(engine->TermAt("g1", 3), 1u);
        EXPECT_TRUE(engine->EntryAt("g1", 2));
        // The entries are on their way to the file but not committed, so the durable index must
        // not move yet.
        EXPECT_EQ(engine->DurableIndex("g1"), 0u);
        EXPECT_EQ(engine->StartIndex("g2"), 1u);
        EXPECT_EQ(engine->Append("g2", entry("g2-2")), 2u);
        EXPECT_EQ(engine->Append("g1", entry("g1-4")), 4u);
        engine->WriteAt("g1", 3, entry("g1-3 again"));  // below the end the held flush writes
    });
    const bool answered = meanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    store->ReleaseFlushHold();
    meanwhile.get();
    ASSERT_TRUE(answered) << "the log did not answer while a flush was held";
    // The flush wrote entries 1 to 3, but entry 3 was rewritten meanwhile, so what it wrote there
    // is out of date and only 2 counts as durable. Counting 3 would promise an entry that the file
    // does not hold.
    EXPECT_EQ(flushing.get(), std::make_pair(true, std::uint64_t{2}));
    EXPECT_EQ(engine->DurableIndex("g1"), 2u);
    EXPECT_EQ(engine->DurableIndex("g2"), 0u);
    // Rewriting entry 3 cut off the appended entry 4, so the log now ends at 3, and this flush
    // makes the new text durable.
    EXPECT_EQ(engine->Flush("g1"), std::make_pair(true, std::uint64_t{3}));
    // The engine shares ownership of the store, so both must be released before the file closes
    // and the reopen below reads what is on disk.
    engine.reset();
    store.reset();
    EXPECT_EQ(Rows(*Open("k1"), "g1"), (StoredRows{{1, "g1-1"}, {2, "g1-2"}, {3, "g1-3 again"}}));
}

TEST_F(DuckDBStoreTest, ReopenKeysModesAndEditedMeta) {
    Open("k1")->StageRecord("g", 1, Rec("x"));  // staged, then lost at close
    {
        auto store = Open("k1");
        store->StageRecord("g", 1, Rec("kept"));
        store->PhysicalFlush({"g"});
    }
    // The open with staged but unflushed work left no row behind, so the first row is the flushed
    // one.
    EXPECT_EQ(Open("k1")->ReplayRecords().at(0).record.payload, "kept");
    const auto file = dir / "multiraft-log.duckdb";
    const auto before = ReadFile(file);
    auto wrong = OpenError("k2");
    // A wrong key may be rejected by DuckDB when it attaches the file or by the store's own key id
    // check, so either text is accepted.
    EXPECT_TRUE(wrong.rfind("DuckDB multi-raft log SQL failed: ", 0) == 0 ||
                wrong == "DuckDB multi-raft log encryption key id does not match configured key")
        << wrong;
    EXPECT_EQ(OpenError("").rfind("DuckDB multi-raft log SQL failed: ", 0), 0u) << OpenError("");
    // Neither refused open may have touched the file, not even to write a header or a checkpoint.
    EXPECT_EQ(ReadFile(file), before);

    // A different format_version does not stop the file from opening, which also lets the next
    // edit go through.
    EditMeta("k1", "format_version", "2");
    EXPECT_EQ(OpenError("k1"), "opened");
    EditMeta("k1", "encryption_key_id", "sha256:00");
    auto edited = ReadFile(file);
    // The key still decrypts the file here, so this error can only come from comparing the stored
    // key id with the configured one.
    EXPECT_EQ(OpenError("k1"), "DuckDB multi-raft log encryption key id does not match configured key");
    EXPECT_EQ(ReadFile(file), edited);

    fs::remove_all(dir);
    // Creates a plain file whose metadata the next line makes claim encryption. The mode check
    // must notice that although DuckDB itself opens the file without trouble.
    Open("");
    EditMeta("", "encrypted", "true");
    EXPECT_EQ(OpenError(""), "DuckDB multi-raft log encryption metadata does not match configured encryption mode");
    fs::remove_all(dir);
    Open("");
    auto plain_file = ReadFile(file);
    // Only the refusal is checked, not its text. What matters is that a plain file is neither
    // converted nor changed when a key is given.
    EXPECT_NE(OpenError("k1"), "opened");
    EXPECT_EQ(ReadFile(file), plain_file);
}

// A flush writes its records over any row of the same key the file already holds: rows the engine
// does not hold after a recovery, rows of a file written before this process, rows written by the
// other store on the file or by an earlier flush.
TEST_F(DuckDBStoreTest, FlushedRecordsReplaceRowsTheFileAlreadyHolds) {
    {
        // A file as written before: rows 1, 2, 3 and 5 of g, through a plain attach.
        fs::create_directories(dir);
        DBConfig config;
        DuckDB db(nullptr, &config);
        InstallOpenSSLEncryptionUtil(*db.instance);
        Connection con(db);
        const auto id = MurreMultiRaftDuckDBLogEncryptionKeyId("k1");
        // The columns and the four meta rows have to match what the store expects, and the key id
        // must be the one it derives from "k1", or the open below would be refused. Index 4 is
        // left out on purpose, to give recovery a gap.
        for (const auto& sql : std::vector<std::string>{
                 "ATTACH '" + (dir / "multiraft-log.duckdb").string() +
                     "' AS mlog (ENCRYPTION_KEY 'k1', ENCRYPTION_CIPHER 'GCM')",
                 "CREATE TABLE mlog.multiraft_log(group_id VARCHAR, log_index UBIGINT, term UBIGINT, value_type "
                 "USMALLINT, timestamp UBIGINT, has_crc BOOLEAN, crc UBIGINT, payload BLOB, PRIMARY KEY (group_id, "
                 "log_index))",
                 "CREATE TABLE mlog.multiraft_compaction(group_id VARCHAR PRIMARY KEY, compacted_through UBIGINT)",
                 "CREATE TABLE mlog.multiraft_quarantine(group_id VARCHAR PRIMARY KEY, kind VARCHAR, first_index "
                 "UBIGINT, failure_count UBIGINT, reason VARCHAR)",
                 "CREATE TABLE mlog.multiraft_meta(key VARCHAR PRIMARY KEY, value VARCHAR)",
                 "INSERT INTO mlog.multiraft_meta VALUES ('format_version', '1'), ('encrypted', 'true'), "
                 "('encryption_cipher', 'GCM'), ('encryption_key_id', '" +
                     id + "')",
                 "INSERT INTO mlog.multiraft_log SELECT 'g', i, 1, 1, 0, false, 0, 'old' FROM "
                 "(VALUES (1), (2), (3), (5)) t(i)",
                 "DETACH mlog"}) {
            auto result = con.Query(sql);
            ASSERT_FALSE(result->HasError()) << result->GetError();
        }
    }
    // Term 2 and new payloads set these entries apart from the old rows, which have term 1.
    auto entry = [](const std::string& text) {
        return std::make_shared<nuraft::log_entry>(2, nuraft::buffer::from_string(text));
    };
    {
        // The gap quarantines g; registered again, it starts over at 1, over the rows it left.
        auto engine = MurreCreateDuckDBMultiRaftLogEngine(*files, dir.string(), "k1");
        engine->SetGroupCommitWindowMicros(1);
        engine->RegisterGroup("g");
        // Recovery succeeds as a whole although one group is damaged: only that group is
        // quarantined.
        ASSERT_TRUE(engine->Recover());
        ASSERT_TRUE(engine->IsGroupQuarantined("g"));
        engine->UnregisterGroup("g");
        engine->RegisterGroup("g");
        for (const auto* text : {"n1", "n2", "n3"}) engine->Append("g", entry(text));
        EXPECT_EQ(engine->Flush("g"), std::make_pair(true, std::uint64_t{3}));
        // Index 4 had no row in the file, so this flush inserts, while the one before it replaced
        // rows 1 to 3.
        engine->Append("g", entry("n4"));
        EXPECT_EQ(engine->Flush("g"), std::make_pair(true, std::uint64_t{4}));
    }
    using Expected = std::vector<std::pair<std::uint64_t, std::string>>;
    // A flush replaces rows by key and does not clear the group first, so the old row 5 remains
    // behind the new entries.
    EXPECT_EQ(Rows(*Open("k1"), "g"), (Expected{{1, "n1"}, {2, "n2"}, {3, "n3"}, {4, "n4"}, {5, "old"}}));

    auto first = Open("k1", dir / "stores");
    auto second = Open("k1", dir / "stores");
    first->StageRecord("h", 1, Rec("one"));
    first->StageRecord("h", 2, Rec("two"));
    first->PhysicalFlush({"h"});
    first->StageRecord("h", 2, Rec("two again"));  // an earlier flush wrote the key
    first->PhysicalFlush({"h"});
    EXPECT_EQ(Rows(*first, "h"), (Expected{{1, "one"}, {2, "two again"}}));
    // The second store did not write row 1 itself, yet its flush must replace it. Neither store
    // may rely on its own record of what it has written.
    second->StageRecord("h", 1, Rec("from the other store"));
    second->StageRecord("h", 3, Rec("three"));
    second->PhysicalFlush({"h"});
    // Puts in a row that neither store has flushed, so the next flush must find the conflict in
    // the file itself.
    first->ExecuteForTesting("INSERT INTO mlog.multiraft_log SELECT 'h', 4, 1, 1, 0, false, 0, 'outside'");
    first->StageRecord("h", 4, Rec("four"));
    first->PhysicalFlush({"h"});
    EXPECT_EQ(Rows(*first, "h"), (Expected{{1, "from the other store"}, {2, "two again"}, {3, "three"}, {4, "four"}}));
}

// Small and large batches of new keys and batches over stored keys take different statements;
// each keeps every field of every record.
TEST_F(DuckDBStoreTest, EveryBatchSizeKeepsEveryField) {
    auto store = Open("k1");
    // Each field depends on the index, and the term and payload also on the round, so swapped
    // columns or a row left from an earlier round would show. For g "a", index 3 and round 2: term
    // 23, value_type 4, no crc flag, and the payload "a", a zero byte and "95". The zero byte
    // shows that payloads are kept as binary, and the timestamps sit near the top of 64 bits.
    auto record = [](const std::string& g, std::uint64_t i, int round) {
        LogRecord r;
        r.term = i * 7 + static_cast<std::uint64_t>(round);
        r.value_type = static_cast<std::uint16_t>(1 + i % 5);
        r.timestamp = UINT64_MAX - i;
        r.has_crc = i % 2 == 0;
        r.crc = static_cast<std::uint32_t>(0xFFFFFF00u + i % 256);
        r.payload = g + std::string(1, '\0') + std::to_string(i * 31 + static_cast<std::uint64_t>(round));
        return r;
    };
    // Where a round's first index lies: right after the stored rows, or up to five rows back,
    // either with those rows truncated first or with them still in place.
    enum Start { kAtTheEnd, kAfterATruncation, kOverStoredKeys };
    struct Round {
        std::uint64_t per_group;
        Start start;
    };
    // One past the highest index stored, the same for both groups. The rounds start at 1, 1, 65,
    // 125 and 130, and leave `next` at 2, 65, 130, 135 and 430.
    std::uint64_t next = 1;
    int round = 0;
    // Both groups go into one flush, so the batches hold 2, 128, 130, 20 and 600 records.
    for (const auto& [per_group, start] : {Round{1, kAtTheEnd}, Round{64, kAfterATruncation}, Round{65, kAtTheEnd},
                                           Round{10, kOverStoredKeys}, Round{300, kOverStoredKeys}}) {
        ++round;
        const std::uint64_t first = start == kAtTheEnd ? next : next > 5 ? next - 5 : 1;
        for (const auto* g : {"a", "b"}) {
            if (start == kAfterATruncation) store->StageTruncateFrom(g, first);
            for (std::uint64_t i = first; i < first + per_group; ++i) store->StageRecord(g, i, record(g, i, round));
        }
        store->PhysicalFlush({"a", "b"});
        next = std::max(next, first + per_group);
        for (const auto* g : {"a", "b"}) {
            auto rows = store->ReplayGroupRecords(g);
            // An overwritten key must not add a row, and the indexes have no gaps, so each group
            // holds exactly `next - 1` rows.
            ASSERT_EQ(rows.size(), next - 1) << round;
            for (const auto& row : rows) {
                // Rows outside this round's range were written with another round number and would
                // not match the record built here.
                if (row.log_index < first || row.log_index >= first + per_group) continue;
                EXPECT_EQ(row.group_id, g);
                EXPECT_EQ(row.record, record(g, row.log_index, round)) << g << " " << row.log_index;
            }
        }
    }
    EXPECT_EQ(store->AppenderBatches(), 5u);
    // 2 times 440 is 880: replacing a stored row counts as an entry just like adding one.
    EXPECT_EQ(store->AppenderEntries(), 2u * (1 + 64 + 65 + 10 + 300));
}

TEST_F(DuckDBStoreTest, DamagedFilesAndAwkwardPathsAreRefusedOrServed) {
    fs::create_directories(dir);
    for (const auto& bytes : {std::string("garbage that is no database"), std::string(4096, '\0')}) {
        {
            std::ofstream out(dir / "multiraft-log.duckdb", std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        for (auto* key : {"k1", ""}) {
            auto error = OpenError(key);
            EXPECT_EQ(error.rfind("DuckDB multi-raft log SQL failed: ", 0), 0u) << error;
        }
        // A file DuckDB cannot read must be left as it was, not replaced by a new, empty database.
        EXPECT_EQ(ReadFile(dir / "multiraft-log.duckdb"), bytes);
    }
    // The path holds both kinds of quotes, and the key below holds an apostrophe, so each must be
    // escaped where the file is attached.
    auto quoted = dir / "it's a \"dir\"";
    auto store = Open("k'1", quoted);
    // The group id is itself SQL text. It has to be treated as a plain value in staging, flush and
    // replay; the replay below would fail if the table had been dropped.
    store->StageRecord("g'; DROP TABLE mlog.multiraft_log; --", 1, Rec("x"));
    store->PhysicalFlush({"g'; DROP TABLE mlog.multiraft_log; --"});
    EXPECT_EQ(store->ReplayGroupRecords("g'; DROP TABLE mlog.multiraft_log; --").size(), 1u);
}

TEST_F(DuckDBStoreTest, OneInstancePerFileInTheProcess) {
    auto first = Open("k1");
    // The same directory in another spelling. The path must be normalised before the lookup, or a
    // second instance would open on the same file.
    auto second = std::make_shared<DuckDBMultiRaftSharedBlockStore>(*files, (dir / "." / "").string(), "k1");
    // Joining a file that is already open runs the same key and mode checks as a fresh open, and
    // here the exact texts are known because DuckDB does not attach anything.
    EXPECT_EQ(OpenError("k2"), "DuckDB multi-raft log encryption key id does not match configured key");
    EXPECT_EQ(OpenError(""), "DuckDB multi-raft log encryption metadata does not match configured encryption mode");
    first->StageRecord("g", 1, Rec("one"));
    second->StageRecord("h", 1, Rec("two"));
    // "h" is staged in the other store, so the first store finds nothing for it and writes only
    // "g".
    first->PhysicalFlush({"g", "h"});  // staging is per store
    EXPECT_EQ(second->ReplayRecords().size(), 1u);
    second->PhysicalFlush({"h"});
    first.reset();
    EXPECT_EQ(second->ReplayRecords().size(), 2u);  // closing one leaves the other working
    second.reset();
    EXPECT_EQ(Open("k1")->ReplayRecords().size(), 2u);
}

TEST_F(DuckDBStoreTest, RegistryAndCoverageChecks) {
    auto e1 = MurreGetOrCreateDuckDBMultiRaftLogEngine(*files, dir.string(), "k1");
    // `x` does not exist, so the two paths can only meet if the registry resolves ".." by text.
    // Both calls then return one engine.
    auto e2 = MurreGetOrCreateDuckDBMultiRaftLogEngine(*files, (dir / "x" / "..").string(), "k1");
    EXPECT_EQ(e1, e2);
    // While an engine is live on the directory, a different key is refused rather than given an
    // engine of its own.
    EXPECT_THROW(MurreGetOrCreateDuckDBMultiRaftLogEngine(*files, dir.string(), "k2"), IOException);
    EXPECT_THROW(MurreGetOrCreateDuckDBMultiRaftLogEngine(*files, dir.string(), ""), InvalidInputException);
    e1->SetGroupCommitWindowMicros(1);
    e1->RegisterGroup("g");
    e1->Append("g", std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("a")));
    e1->Append("g", std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("b")));
    ASSERT_TRUE(e1->Flush("g").first);
    // Appended but not flushed, so the engine's log ends at 3 while the file ends at 2.
    e1->Append("g", std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("staged")));

    // Answered from committed rows while the engine is open.
    EXPECT_TRUE(MurreMultiRaftDuckDBLogRetainsAppliedEntry(*files, dir.string(), "k1", "g", 2));
    // Entry 3 exists only in the engine's memory and staging, so it is not covered. Index 0 is not
    // covered either, and a wrong key gives false instead of an exception.
    EXPECT_FALSE(MurreMultiRaftDuckDBLogRetainsAppliedEntry(*files, dir.string(), "k1", "g", 3));
    EXPECT_FALSE(MurreMultiRaftDuckDBLogRetainsAppliedEntry(*files, dir.string(), "k1", "g", 0));
    EXPECT_FALSE(MurreMultiRaftDuckDBLogRetainsAppliedEntry(*files, dir.string(), "k2", "g", 1));
    EXPECT_EQ(e1->NextSlot("g"), 4u);  // the live engine is untouched

    e1->CompactThrough("g", 1);
    // Entry 1 now lies at the compaction floor and its row is gone, so an applied index of 1 is no
    // longer covered.
    EXPECT_FALSE(MurreMultiRaftDuckDBLogRetainsAppliedEntry(*files, dir.string(), "k1", "g", 1));
    e1.reset();
    // Both handles must go before the engine ends. The registry does not keep it alive, so the
    // next call builds a new one that has to recover from the file.
    e2.reset();
    auto e3 = MurreGetOrCreateDuckDBMultiRaftLogEngine(*files, dir.string(), "k1");  // a new one on the file
    e3->RegisterGroup("g");
    ASSERT_TRUE(e3->Recover());
    EXPECT_EQ(e3->StartIndex("g"), 2u);
    EXPECT_EQ(e3->NextSlot("g"), 4u);  // the compaction's flush wrote the staged entry too
    e3.reset();

    EXPECT_FALSE(MurreMultiRaftDuckDBLogRetainsAppliedEntry(*files, (dir / "missing").string(), "k1", "g", 1));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // Index 2 is durable in `dir` itself, but this function looks in a subdirectory that does not
    // exist here, so the answer is false.
    EXPECT_FALSE(MurreMultiRaftDuckDBLogHasDurableState(*files, dir.string(), "k1", "g", 2));
}

}  // namespace
}  // namespace duckdb
