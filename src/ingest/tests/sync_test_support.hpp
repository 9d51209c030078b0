/*
 * Gives a sync test its own DuckDB database, in memory unless a path is given, and a temporary
 * directory holding a copy of the fixture logs. A test can edit the copy with the file helpers,
 * set `seams`, run a pass and then query the same connection the pass used. Later passes of one
 * fixture meet the files and rows that earlier ones left.
 */
#pragma once
// A database and a private copy of the fixture ~/.claude tree for ingestion tests.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "duckdb-ffi/database.hpp"
#include "src/ingest/orchestrator.hpp"

#include "common/testing/scoped.hpp"

namespace ingest_test {

namespace fs = std::filesystem;

inline fs::path fixture_dir() {
    return fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures";
}

using qm::testing::TempDir;

class SyncDb {
   public:
    explicit SyncDb(const std::string& path = ":memory:") : db_(duckdb_ffi::Database::open(path)) {
        EXPECT_TRUE(db_.has_value());
        // Pins the session to UTC so that results do not depend on the time zone of the machine.
        EXPECT_TRUE(conn().execute("SET TimeZone = 'UTC'").has_value());
    }
    duckdb_ffi::Connection& conn() { return db_->conn(); }

    std::int64_t count(const std::string& sql) {
        auto r = conn().query_rows(sql);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message) << " in " << sql;
        // No COUNT can give -1, so a failed or empty query cannot pass for a count of zero.
        if (!r || r->rows.empty()) return -1;
        return r->rows[0][0].get<std::int64_t>();
    }
    nlohmann::json value(const std::string& sql) {
        auto r = conn().query_rows(sql);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message) << " in " << sql;
        if (!r || r->rows.empty()) return nullptr;
        return r->rows[0][0];
    }

   private:
    qm::Result<duckdb_ffi::Database> db_;
};

// A writable copy of the fixture tree with its own database.
class SyncFixture {
   public:
    SyncFixture() : claude_(tmp_.path() / "claude") {
        fs::copy(fixture_dir() / "claude", claude_, fs::copy_options::recursive);
    }
    const fs::path& claude() const { return claude_; }
    fs::path transcript(const std::string& rel) const { return claude_ / "projects" / rel; }
    SyncDb& db() { return db_; }
    // Handed to `run_sync` on each call of `sync()`, so a value set here holds for later passes
    // until the test changes it.
    ingest::orchestrator::PassOptions seams;

    qm::Result<ingest::orchestrator::SyncStats> sync() {
        ingest::orchestrator::SyncInputs in;
        in.claude_dir = claude_.string();
        in.user_name = "tester";
        return ingest::orchestrator::run_sync(db_.conn(), in, seams);
    }
    ingest::orchestrator::SyncStats sync_ok() {
        auto s = sync();
        EXPECT_TRUE(s.has_value()) << s.error().message;
        // After a failed pass the test goes on with default stats, so its own checks still run.
        return s.value_or(ingest::orchestrator::SyncStats{});
    }

   private:
    // Must stay declared before `claude_`, whose initialiser reads this path: members are built in
    // declaration order.
    TempDir tmp_;
    fs::path claude_;
    SyncDb db_;
};

inline void append(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next pass reads the file.
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace ingest_test
