// The replay probe: twice on one database, and against state machines that break one restart
// contract each, with a sound rerun on the same directory and database after every failure.
#include <gtest/gtest.h>

#include "common/testing/files.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/raft/replay_probe.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"

namespace raft_probe_test {
namespace {

using duckdb::DatabaseInstance;
using duckdb::FileSystem;
using duckdb::MurreMemoryStateMachine;

// A failed query becomes the text "error", which no expected count equals, so a missing table
// fails the comparison instead of passing as an empty one.
std::string Count(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    return result->HasError() ? "error" : result->GetValue(0, 0).ToString();
}

// Commits as the real machine does and then leaves the legacy applied-index file behind.
class LegacyFileMachine : public MurreMemoryStateMachine {
   public:
    // The directory is kept here as well, because commit needs it to place the file.
    LegacyFileMachine(DatabaseInstance& db, const std::string& group, FileSystem& fs, const std::string& dir,
                      std::shared_ptr<nuraft::log_store> log)
        : MurreMemoryStateMachine(db, group, &fs, dir, std::move(log), ""), dir_(dir) {}
    nuraft::ptr<nuraft::buffer> commit(std::uint64_t index, nuraft::buffer& data) override {
        // The real commit runs first, so the file appears only for an index that was committed.
        // After index 3 it holds the text "3".
        auto out = MurreMemoryStateMachine::commit(index, data);
        qm::testing::write_file(std::filesystem::path(dir_) / "raft-applied.bin", std::to_string(index));
        return out;
    }

   private:
    std::string dir_;
};

// The sound machine, given the file system, directory and log it was asked for. Rows call it for
// each construction they do not want to break.
std::unique_ptr<MurreMemoryStateMachine> Real(DatabaseInstance& db, const std::string& group, FileSystem& fs,
                                              const std::string& dir, std::shared_ptr<nuraft::log_store> log) {
    return std::make_unique<MurreMemoryStateMachine>(db, group, &fs, dir, std::move(log), "");
}

// The second run meets the same database, so schemas or rows left by the first would be in its
// way. The checks afterwards look for such remains in the catalog, in the internal tables and on
// disk.
TEST(raft_replay_probe, RunsTwiceOnOneDatabaseAndLeavesNothing) {
    TempDir tmp("raft-replay");
    duckdb::DuckDB db((tmp / "db.duckdb").string());
    duckdb::Connection con(db);
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    const auto d = (tmp / "r").string();
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(duckdb::ProbeDurableMurreRaftReplay(*db.instance, fs, d), "ok") << run;
    }
    EXPECT_EQ(Count(con, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name LIKE '%mreplay%'"), "0");
    // The rows are counted by group id, so entries of other groups would not disturb the check.
    // Each table must exist, because Count answers "error" otherwise.
    for (const char* table : {"raft_applied_state", "result_cache", "dedup_watermark"}) {
        EXPECT_EQ(Count(con, std::string("SELECT count(*) FROM murre_internal.") + table +
                                 " WHERE group_id LIKE 'mreplay_group_%'"),
                  "0")
            << table;
    }
    for (const char* suffix : {"", "_typed", "_compact", "_behind"}) EXPECT_FALSE(Exists(d + suffix)) << suffix;
    // An empty directory is refused with its own message; sibling paths built from it would
    // otherwise be bare suffixes such as "_typed".
    EXPECT_EQ(ErrorOf([&] { duckdb::ProbeDurableMurreRaftReplay(*db.instance, fs, ""); }),
              "durable Raft replay probe directory must not be empty");
}

// All rows share one database and one directory, so each sound rerun has to clear both the files
// and the database state of the failure before it.
TEST(raft_replay_probe, PlantedFaultsFailWithTheirContract) {
    struct Row {
        const char* name;
        // Given the construction's ordinal (1: live file mode, 2: replay, 3: ahead, 4 and 5: typed,
        // 6: compacted, 7: behind).
        std::function<std::unique_ptr<MurreMemoryStateMachine>(int, DatabaseInstance&, const std::string&, FileSystem&,
                                                               const std::string&, std::shared_ptr<nuraft::log_store>)>
            make;
        const char* expected;
    };
    // The first row withholds the log from the second construction only, so that machine has
    // nothing to replay, while the first one has committed normally.
    const Row rows[] = {
        {"replay skipped",
         [](int n, DatabaseInstance& db, const std::string& g, FileSystem& fs, const std::string& dir,
            std::shared_ptr<nuraft::log_store> log) { return Real(db, g, fs, dir, n == 2 ? nullptr : std::move(log)); },
         "durable Raft replay probe did not replay committed durable log entries"},
        {"index ahead accepted",
         [](int n, DatabaseInstance& db, const std::string& g, FileSystem& fs, const std::string& dir,
            std::shared_ptr<nuraft::log_store> log) -> std::unique_ptr<MurreMemoryStateMachine> {
             // Built without file system, directory or log, this machine has nothing to hold its
             // applied index against and so accepts one that lies ahead.
             if (n == 3) return std::make_unique<MurreMemoryStateMachine>(db, g, nullptr);
             return Real(db, g, fs, dir, std::move(log));
         },
         "durable Raft replay probe accepted applied index ahead of durable log"},
        {"legacy file in typed mode",
         [](int, DatabaseInstance& db, const std::string& g, FileSystem& fs, const std::string& dir,
            std::shared_ptr<nuraft::log_store> log) -> std::unique_ptr<MurreMemoryStateMachine> {
             // Only constructions that are given a group write the file; those with an empty group
             // stay sound, so the probe gets as far as its typed check.
             if (!g.empty()) return std::make_unique<LegacyFileMachine>(db, g, fs, dir, std::move(log));
             return Real(db, g, fs, dir, std::move(log));
         },
         "typed durable Raft replay wrote legacy file applied-index metadata"},
        {"index behind accepted",
         [](int n, DatabaseInstance& db, const std::string& g, FileSystem& fs, const std::string& dir,
            std::shared_ptr<nuraft::log_store> log) -> std::unique_ptr<MurreMemoryStateMachine> {
             // The six constructions before this one are real, so the earlier contracts hold and
             // the probe reaches the compacted case. This machine has no log and cannot notice
             // that its index lies behind it.
             if (n == 7) return std::make_unique<MurreMemoryStateMachine>(db, g, nullptr);
             return Real(db, g, fs, dir, std::move(log));
         },
         "durable Raft replay probe accepted applied index behind retained log"},
    };
    TempDir tmp("raft-replay");
    duckdb::DuckDB db(nullptr);
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    const auto d = (tmp / "r").string();
    for (const auto& row : rows) {
        // Starts over for every row, and the increment comes before the call, so the first machine
        // of a probe run is number 1. A change in how many machines the probe builds would shift
        // the ordinals that the rows test.
        int made = 0;
        duckdb::MurreProbeDurableMachineFactory make = [&](DatabaseInstance& instance, const std::string& group,
                                                           FileSystem& files, const std::string& dir,
                                                           std::shared_ptr<nuraft::log_store> log) {
            return row.make(++made, instance, group, files, dir, std::move(log));
        };
        EXPECT_EQ(ErrorOf([&] { duckdb::ProbeDurableMurreRaftReplayInternal(*db.instance, fs, d, make); }),
                  row.expected)
            << row.name;
        // Uses the probe's own factory, which shows that the failure came from the row's machine
        // and left nothing that blocks a later run.
        EXPECT_EQ(duckdb::ProbeDurableMurreRaftReplay(*db.instance, fs, d), "ok") << row.name;
    }
}

TEST(raft_replay_probe, StoppedAtEveryStepFailsAndARerunPasses) {
    TempDir tmp("raft-replay-stop");
    // The database lives in memory and outlasts every k. Only the file system handed to the probe
    // is faulty, so state that a stopped run left in the database is still there for the rerun.
    duckdb::DuckDB db(nullptr);
    auto local = FileSystem::CreateLocal();
    const auto d = (tmp / "r").string();
    // Ends at the first k that the probe does not reach, which is the run that must succeed.
    for (std::uint64_t k = 1;; k++) {
        murre_test::FaultFileSystem faulty(murre_test::FaultPlan{k});
        auto error = ErrorOf([&] { duckdb::ProbeDurableMurreRaftReplay(*db.instance, faulty, d); });
        // A stop that the probe swallowed still counts as a stop here, and the assertion on the
        // error text below then catches it.
        if (!faulty.Stopped()) {
            EXPECT_EQ(error, "") << "after " << k - 1 << " steps";
            break;
        }
        ASSERT_NE(error, "") << "answered although stopped at step " << k;
        // Clears the remains of this stop from directory and database, so the next k does not
        // inherit them.
        ASSERT_EQ(ErrorOf([&] { duckdb::ProbeDurableMurreRaftReplay(*db.instance, *local, d); }), "")
            << "rerun after a stop at step " << k;
    }
}

}  // namespace
}  // namespace raft_probe_test
