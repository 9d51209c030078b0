// A database attached with commit_sync false writes each commit's log to the operating system
// without syncing it; checkpoints still sync, and the data survives a detach and a reopen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "duckdb.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "duckdb/common/virtual_file_system.hpp"

namespace {

class CountingFileSystem : public duckdb::LocalFileSystem {
   public:
    // Counts by bare file name, which keeps a database file and its .wal apart. The lock is
    // released before the real sync, so a slow one does not hold up other threads.
    void FileSync(duckdb::FileHandle& handle) override {
        {
            std::lock_guard lock(mutex_);
            syncs_[std::filesystem::path(handle.GetPath()).filename().string()]++;
        }
        duckdb::LocalFileSystem::FileSync(handle);
    }
    int SyncsOf(const std::string& name) {
        std::lock_guard lock(mutex_);
        // A file that was not synced has no entry, and the look-up then yields 0, which the test
        // below relies on.
        return syncs_[name];
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        syncs_.clear();
    }

   private:
    std::mutex mutex_;
    std::map<std::string, int> syncs_;
};

// Gives the first cell, or an empty text when there are no rows. Errors come back as text, so
// comparing with the expected answer also catches a failure and prints it.
std::string Answer(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    return result->RowCount() ? result->GetValue(0, 0).ToString() : "";
}

TEST(CommitSync, OffSkipsTheLogSyncOfACommitOnly) {
    const auto dir = std::filesystem::temp_directory_path() / ("commit_sync_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The virtual file system takes ownership; this pointer is kept only to read the counts and
    // must not be used once its owner is gone.
    auto* fs = new CountingFileSystem();
    duckdb::DBConfig config;
    config.file_system = duckdb::make_uniq<duckdb::VirtualFileSystem>(duckdb::unique_ptr<duckdb::FileSystem>(fs));
    {
        duckdb::DuckDB db(nullptr, &config);
        duckdb::Connection con(db);
        const auto off = "ATTACH '" + (dir / "off.db").string() + "' AS off (commit_sync false)";
        ASSERT_EQ(Answer(con, off), "");
        ASSERT_EQ(Answer(con, "ATTACH '" + (dir / "on.db").string() + "' AS syncing"), "");
        ASSERT_EQ(Answer(con, "CREATE TABLE off.t(i INTEGER)"), "");
        ASSERT_EQ(Answer(con, "CREATE TABLE syncing.t(i INTEGER)"), "");
        // Attaching and creating tables may sync as well, so the counts start afresh here and
        // cover the inserts alone.
        fs->Reset();
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(Answer(con, "INSERT INTO off.t VALUES (" + std::to_string(i) + ")"), "1");
            ASSERT_EQ(Answer(con, "INSERT INTO syncing.t VALUES (" + std::to_string(i) + ")"), "1");
        }
        EXPECT_EQ(fs->SyncsOf("off.db.wal"), 0);
        // Each insert commits by itself, so five commits need at least five log syncs; further
        // syncs are allowed.
        EXPECT_GE(fs->SyncsOf("on.db.wal"), 5);
        // A checkpoint makes what the unsynced commits wrote durable in the database file.
        ASSERT_EQ(Answer(con, "CHECKPOINT off"), "");
        EXPECT_GT(fs->SyncsOf("off.db"), 0);
        // Written after the checkpoint, so the count of 6 below is five checkpointed rows plus
        // this one, which has to survive the detach.
        ASSERT_EQ(Answer(con, "INSERT INTO off.t VALUES (5)"), "1");
        ASSERT_EQ(Answer(con, "DETACH off"), "");
        ASSERT_EQ(Answer(con, off), "");
        EXPECT_EQ(Answer(con, "SELECT count(*) FROM off.t"), "6");
        EXPECT_NE(
            Answer(con, "ATTACH '" + (dir / "bad.db").string() + "' AS bad (commit_sync 'maybe')").find("error: "),
            std::string::npos);
    }
    // Comes after the block above, so the database has closed its files before they are removed.
    std::filesystem::remove_all(dir);
}

}  // namespace
