// The disk-sync probe's records byte for byte, its refusals, and that it never truncates a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "duckdb.hpp"
#include "extensions/murre/probes/logstore/disk_sync_probe.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DiskSync : public ::testing::Test {
   protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("murre-disk-sync-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Run(const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    }
    std::string Call(const fs::path& path, const std::string& rest) {
        return Run("SELECT murre_disk_sync_probe('" + path.string() + "', " + rest + ")");
    }
    fs::path dir;
    DuckDB db{nullptr};
    Connection con{db};
};

TEST_F(DiskSync, RecordsAreLengthPrefixedBodiesWithAlphabetFiller) {
    auto answer = Call(dir / "f", "'x', 3, 4, 2");
    ASSERT_EQ(answer.rfind("ok,3,", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 5), ",2,24");
    EXPECT_EQ(ReadAll(dir / "f"), std::string("\x04\0\0\0x-0-\x04\0\0\0x-1-\x04\0\0\0x-2-", 24));

    // Nothing to write: the file is created empty, batch 1.
    answer = Call(dir / "empty", "'x', 0, 8, 0");
    EXPECT_EQ(answer.substr(0, 5), "ok,0,");
    EXPECT_EQ(answer.substr(answer.size() - 4), ",1,0");
    EXPECT_TRUE(fs::exists(dir / "empty"));
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);

    EXPECT_EQ(MurreDiskSyncRecordBody("a", 0, 8), "a-0-4567");
    // The filler index runs over record and position: record 61 at position 5 wraps to '4'.
    EXPECT_EQ(MurreDiskSyncRecordBody("a", 61, 7), "a-61-45");
    EXPECT_EQ(MurreDiskSyncRecordBody("long-prefix", 7, 4), "long-prefix-7-");

    // The batch never exceeds the count; the length field is little-endian.
    answer = Call(dir / "big", "'p', 2, 300, 100");
    EXPECT_EQ(answer.substr(answer.size() - 6), ",2,608") << answer;
    auto bytes = ReadAll(dir / "big");
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x2c\x01\0\0", 4));
}

TEST_F(DiskSync, RefusalsComeInOrderAndTouchNothing) {
    fs::path existing = dir / "existing.db";
    { std::ofstream(existing) << "precious"; }
    struct Case {
        std::string path, rest, refusal;
    };
    for (auto& c : std::vector<Case>{
             {"", "'x', 1000001, 16777217, 1", "murre_disk_sync_probe path must not be empty"},
             {(dir / "a").string(), "'x', 1000001, 16777217, 1", "murre_disk_sync_probe count must be <= 1000000"},
             {(dir / "b").string(), "'x', 1, 16777217, 1", "murre_disk_sync_probe payload_bytes must be <= 16 MiB"},
             {existing.string(), "'x', 1, 1, 1", "murre_disk_sync_probe path already exists"},
             {dir.string(), "'x', 1, 1, 1", "murre_disk_sync_probe path already exists"},
         }) {
        auto answer = Call(c.path, c.rest);
        EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.path << ": " << answer;
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(ReadAll(existing), "precious");
    // The limits themselves are allowed.
    EXPECT_EQ(Call(dir / "edge", "'x', 1, 16777216, 1").substr(0, 5), "ok,1,");
    EXPECT_EQ(fs::file_size(dir / "edge"), 16777220u);
    // A second run over the first one's file is refused and leaves it whole.
    EXPECT_NE(Call(dir / "edge", "'x', 1, 1, 1").find("path already exists"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir / "edge"), 16777220u);
}

// The group-commit front passes the routine's own verdict through as a value.
TEST_F(DiskSync, GroupCommitGroupCountsOutsideTheRangeAnswerAFailText) {
    for (const char* groups : {"0", "17"}) {
        EXPECT_EQ(
            Run("SELECT murre_multiraft_group_commit_probe('" + (dir / "gc").string() + "', " + groups + ", 100)"),
            "FAIL: invalid group-commit probe arguments")
            << groups;
    }
}

}  // namespace
}  // namespace duckdb
