// The prepared group snapshot and the seeded persistence with their holds, and the snapshot
// paths beside writers: an export during commits sees one state, readers of the catalog mutex
// wait for an install, a hold re-armed mid-sleep does not count its first wait.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/seeded_persistence.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"
#include "extensions/murre/storage/database_catalog_mutex.hpp"

namespace {

using namespace duckdb;
using snapshot_test::Exec;
using snapshot_test::RefusalOf;
using snapshot_test::ScratchDir;

// Seeding, commits and row counts build the name here, so they address the same physical table in
// a source and in an installed copy.
std::string Table(const std::string& group) {
    return "\"" + MurreSnapshotScopeSchemaPrefix("c-" + group, "t") + "main\".rows";
}

// A group whose every commit adds ten rows and advances the applied index by one.
void Seed(Connection& c, const std::string& group, std::uint64_t index) {
    // Must come first, as the statements below write into the internal tables it creates. The 4
    // passed next is the term that a test later expects in a manifest.
    MurreEnsureReplicatedInternalTables(c);
    MurreRecordReplicatedAppliedIndex(c, group, index, 4);
    Exec(c,
         "INSERT INTO murre_internal.catalog_group_identities VALUES ('" + group + "', 'c-" + group + "', 't', 1, 1)");
    Exec(c, "CREATE SCHEMA \"" + MurreSnapshotScopeSchemaPrefix("c-" + group, "t") + "main\"");
    Exec(c, "CREATE TABLE " + Table(group) + "(k BIGINT)");
    // Starts the rule that the tests rely on: rows = applied index * 10. Seeding at index 5
    // inserts 50 rows.
    Exec(c, "INSERT INTO " + Table(group) + " SELECT range FROM range(" + std::to_string(index * 10) + ")");
}

// Both changes share one transaction, so the ten-rows-per-index rule holds in each committed
// state. A reader that finds it broken has mixed two states.
void Commit(Connection& c, const std::string& group) {
    Exec(c, "BEGIN TRANSACTION");
    Exec(c, "INSERT INTO " + Table(group) + " SELECT range FROM range(10)");
    Exec(c, "UPDATE murre_internal.raft_applied_state SET applied_index = applied_index + 1 WHERE group_id = '" +
                group + "'");
    Exec(c, "COMMIT");
}

// A failed query is recorded as a test failure with its error text; the value is taken from the
// first row and column.
std::uint64_t Count(Connection& c, const std::string& sql) {
    auto result = c.Query(sql);
    EXPECT_FALSE(result->HasError()) << result->GetError();
    return result->GetValue(0, 0).GetValue<uint64_t>();
}

class Concurrency : public ::testing::Test {
   protected:
    ScratchDir dir;
};

// Prepares two snapshots of one state, commits past them, and checks that both still yield the
// state seen at preparation.
TEST_F(Concurrency, PreparedGroupSnapshotKeepsItsView) {
    DuckDB db(dir / "a.db");
    Connection c(db);
    Seed(c, "g", 5);
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    EXPECT_EQ(RefusalOf([&] { MurrePrepareDuckDBGroupSnapshot(*db.instance, fs, dir / "p", "g", 0, ""); }),
              "prepared DuckDB group snapshot requires artifact directory, group id, and non-zero index");
    // The recorded index is 5, so a request for 4 would label later data with an earlier index.
    // Requests for 5 and 6 are accepted below.
    EXPECT_EQ(RefusalOf([&] { MurrePrepareDuckDBGroupSnapshot(*db.instance, fs, dir / "p", "g", 4, ""); }),
              "DuckDB group snapshot export recorded applied index 5 is ahead of the requested snapshot index 4");
    auto at = MurrePrepareDuckDBGroupSnapshot(*db.instance, fs, dir / "p5", "g", 5, "k");
    auto above = MurrePrepareDuckDBGroupSnapshot(*db.instance, fs, dir / "p6", "g", 6, "");
    Commit(c, "g");  // after preparation: in neither package
    // This snapshot was prepared with key "k", so its bytes must be decrypted before they can be
    // decoded.
    const auto bytes = at->MaterializePackage();
    EXPECT_TRUE(MurreIsEncryptedSnapshotPackage(bytes));
    auto package = MurreDecodeNativeSnapshotPackage(MurreDecryptNativeSnapshotPackage(db.instance.get(), bytes, "k"));
    EXPECT_EQ(package.last_included_index, 5u);
    EXPECT_EQ(package.catalog_id, "__murre_group_scope__");
    // At the recorded index the manifest carries the recorded term, 4. For index 6, which has no
    // recorded term, it carries 0 below.
    EXPECT_EQ(MurreReadSnapshotManifest(fs, dir / "p5").term, 4u);
    // The first call left its artifact directory in place, so materializing a second time is
    // refused instead of overwriting it.
    EXPECT_EQ(RefusalOf([&] { at->MaterializePackage(); }), "DuckDB group snapshot export target already exists");
    above->MaterializePackageFile(dir / "p6.pkg");
    EXPECT_EQ(MurreReadSnapshotManifest(fs, dir / "p6").term, 0u);
    // Installed elsewhere: the rows of the prepared view, the applied index of the package.
    DuckDB other(dir / "b.db");
    MurreInstallDuckDBSnapshotPackageFile(*other.instance, fs, dir / "p6.pkg", dir / "s6", "g", 6, "");
    Connection o(other);
    // 50 rows are the five seeded steps; 60 would mean that the later commit had leaked in. The
    // index below is 6 because that was requested, so the ten-per-index rule does not apply to
    // this copy.
    EXPECT_EQ(Count(o, "SELECT count(*) FROM " + Table("g")), 50u);
    std::uint64_t index = 0;
    MurreTryReadReplicatedAppliedIndex(o, "g", index);
    EXPECT_EQ(index, 6u);
}

// Exports six times while another thread commits without pause, and checks each export by
// installing it into a fresh database.
TEST_F(Concurrency, AnExportDuringCommitsSeesOneState) {
    DuckDB db(dir / "a.db");
    Connection c(db);
    Seed(c, "g", 1);
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer has a connection of its own, so its transactions stay apart from the one that
        // seeded the data.
        Connection w(db);
        while (!stop) Commit(w, "g");
    });
    for (int i = 0; i < 6; i++) {
        const auto target = dir / ("x" + std::to_string(i));
        MurreExportDuckDBSnapshotArtifacts(*db.instance, fs, target, "g", "c-g", "t", 0, 0);
        DuckDB copy(dir / ("copy" + std::to_string(i) + ".db"));
        MurreInstallDuckDBSnapshotArtifacts(*copy.instance, fs, target, "g", "c-g", "t");
        Connection r(copy);
        std::uint64_t index = 0;
        MurreTryReadReplicatedAppliedIndex(r, "g", index);
        // An export that caught index 7 must hold 70 rows. 70 rows beside index 6 would mean that
        // rows and index were read from different states.
        EXPECT_EQ(Count(r, "SELECT count(*) FROM " + Table("g")), index * 10) << i;
    }
    // Must be set before the join, since the writer loops until it sees the flag.
    stop = true;
    writer.join();
}

TEST_F(Concurrency, ReadersOfTheCatalogMutexWaitForAnInstall) {
    DuckDB source(dir / "a.db");
    {
        Connection c(source);
        // 300 * 10 = 3000 rows, the count that the reader below expects once the group appears.
        Seed(c, "g", 300);
    }
    auto& fs = FileSystem::GetFileSystem(*source.instance);
    MurreExportGroupSnapshot(*source.instance, fs, dir / "gx", "g", 0, 0);
    DuckDB target(dir / "b.db");
    {
        Connection c(target);
        // Another group is seeded so that the internal tables exist from the start and the
        // reader's query can succeed before the install, with a count of 0.
        Seed(c, "h", 2);
    }
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        Connection r(target);
        auto mutex = MurreDatabaseCatalogMutex(*target.instance);
        while (!done) {
            // Held across both queries, so an install cannot fall between them. Locking each query
            // separately would let the two answers come from different states.
            std::shared_lock<std::shared_mutex> shared(*mutex);
            auto rows = r.Query("SELECT count(*) FROM murre_internal.raft_applied_state WHERE group_id = 'g'");
            if (!rows->HasError()) {
                const auto n = rows->GetValue(0, 0).GetValue<uint64_t>();
                // A count of 0 means the group is not installed yet, which is fine. Once its state
                // row is visible, its 3000 rows must be visible too.
                if (n == 1 && Count(r, "SELECT count(*) FROM " + Table("g")) != 3000) torn++;
            }
            reads++;
        }
    });
    MurreInstallDuckDBSnapshotArtifacts(*target.instance, fs, dir / "gx", "g", "__murre_group_scope__",
                                        "__murre_group_scope__");
    while (reads < 3) std::this_thread::yield();
    // Set after the install and at least three reads, so the reader has surely run before it is
    // stopped.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    // The same mutex while anyone holds it; a new one after.
    auto first = MurreDatabaseCatalogMutex(*target.instance);
    // Compares the handles themselves: two callers that got different mutexes for one database
    // would not exclude each other.
    EXPECT_EQ(first, MurreDatabaseCatalogMutex(*target.instance));
}

// Follows one set of hold counters through an export, a re-arming and a staged persistence. The
// status is shared by these steps, so their order matters.
TEST_F(Concurrency, HoldsFireOnceAndReArmingEndsAWaitUncounted) {
    // An empty group id and 10001 ms each break one side of the rule, the second by a single
    // millisecond.
    EXPECT_EQ(RefusalOf([] { MurreSetGroupSnapshotMaterializationHoldForTesting("", 5); }),
              "group snapshot materialization hold requires a group id and 1..10000 ms");
    EXPECT_EQ(RefusalOf([] { MurreSetSnapshotDRScheduleAttemptHoldForTesting("g", 10001); }),
              "snapshot DR schedule attempt hold requires a group id and 1..10000 ms");
    DuckDB db(dir / "a.db");
    {
        Connection c(db);
        Seed(c, "g", 3);
        Seed(c, "other", 3);
    }
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    // Long enough that the re-arming below always comes first, however slow the machine.
    EXPECT_EQ(MurreSetGroupSnapshotMaterializationHoldForTesting("g", 8000), "armed,group=g,hold_ms=8000");
    // Another group passes unheld.
    MurreExportGroupSnapshot(*db.instance, fs, dir / "o", "other", 0, 0);
    // The export of "other" has finished, yet the hold for "g" is still armed and not entered.
    EXPECT_NE(MurreGroupSnapshotMaterializationStatusForTesting().find("armed=1,entered=0"), std::string::npos);
    // Runs on its own thread because the export sleeps inside the hold while this thread inspects
    // the status.
    std::thread exporter([&] { MurreExportGroupSnapshot(*db.instance, fs, dir / "g1", "g", 0, 0); });
    // Waits for the status itself, not for a fixed time, so a slow machine does not fail the test.
    while (MurreGroupSnapshotMaterializationStatusForTesting().find("entered=1") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto status = MurreGroupSnapshotMaterializationStatusForTesting();
    // The hold is disarmed on entry, not on completion, which is why it fires once.
    EXPECT_NE(status.find("group=g,armed=0,entered=1,completed=0"), std::string::npos) << status;
    // The slash binds tighter than the plus, so this is "artifact=" followed by the temporary
    // path: the hold takes effect while the export still has its temporary name.
    EXPECT_NE(status.find("artifact=" + dir / "g1.tmp."), std::string::npos) << status;
    // By this point some bytes must have been written, so a zero count would mean that the hold
    // came too early.
    EXPECT_EQ(status.find("materialized_bytes=0"), std::string::npos) << status;
    MurreSetGroupSnapshotMaterializationHoldForTesting("g", 1);  // re-armed mid-sleep
    exporter.join();
    // Re-arming cleared the counters, and the first wait did not add itself to them when it ended.
    EXPECT_NE(MurreGroupSnapshotMaterializationStatusForTesting().find("entered=0,completed=0"), std::string::npos);
    // The second arming fires for the next export and counts it.
    MurreExportGroupSnapshot(*db.instance, fs, dir / "g2", "g", 0, 0);
    EXPECT_NE(MurreGroupSnapshotMaterializationStatusForTesting().find("entered=1,completed=1"), std::string::npos);

    // The persistence half: staging, the hold files, Commit once, no file left uncommitted.
    const auto log = dir / "log";
    std::filesystem::create_directories(log);
    // Armed again for the same group, as the previous arming was used up by the g2 export.
    MurreSetGroupSnapshotMaterializationHoldForTesting("g", 100);
    // Started before the staged object is built, because the hold file appears during its
    // construction and has to be answered from another thread.
    std::thread releaser([&] {
        while (!std::filesystem::exists(log + "/.murre-snapshot-persistence-hold")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::ifstream hold(log + "/.murre-snapshot-persistence-hold");
        std::string content((std::istreambuf_iterator<char>(hold)), {});
        EXPECT_EQ(content, "g");
        // The unnamed stream creates the release file and closes it at the end of the statement.
        std::ofstream(log + "/.murre-snapshot-persistence-release") << "";
    });
    {
        PreparedNuRaftSeededSnapshotPersistence staged(fs, log, log + "/seed.bin", log + "/seed.bin.preparing.1", "g",
                                                       "record");
        // Joined before the file checks, so the releaser's own expectations have run and it no
        // longer touches the log directory.
        releaser.join();
        EXPECT_TRUE(std::filesystem::exists(log + "/seed.bin.preparing.1"));
        // Until Commit the record exists under its staging name alone, so nobody can read a seed
        // that was not committed.
        EXPECT_FALSE(std::filesystem::exists(log + "/seed.bin"));
        staged.Commit();
        staged.Publish();
        std::string payload;
        // Reads through the checksummed reader, so this tests the record's framing as well as its
        // content.
        ASSERT_TRUE(MurreReadChecksummedDurableRecord(fs, log + "/seed.bin", payload));
        EXPECT_EQ(payload, "record");
    }
    EXPECT_NE(MurreGroupSnapshotMaterializationStatusForTesting().find("persistence_entered=1,persistence_completed=1"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(log + "/.murre-snapshot-persistence-hold"));
    {
        // Goes out of scope without Commit; its destructor has to remove the staging file.
        PreparedNuRaftSeededSnapshotPersistence dropped(fs, log, log + "/seed.bin", log + "/seed.bin.preparing.2", "g",
                                                        "newer");
    }
    EXPECT_FALSE(std::filesystem::exists(log + "/seed.bin.preparing.2"));
    PreparedNuRaftSeededSnapshotPersistence lost(fs, log, log + "/seed.bin", log + "/seed.bin.preparing.3", "g", "x");
    // Takes the staging file away beneath a live object, so that Commit has nothing to move into
    // place.
    std::filesystem::remove(log + "/seed.bin.preparing.3");
    EXPECT_EQ(RefusalOf([&] { lost.Commit(); }), "prepared NuRaft snapshot persistence staging file is missing");
    // A refused Commit must leave the object uncommitted.
    EXPECT_FALSE(lost.Committed());
}

}  // namespace
