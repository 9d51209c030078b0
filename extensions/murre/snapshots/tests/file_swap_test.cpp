// Installs by file swap: the target rule, the marker, database file verification, the restore
// of a moved-aside file set, and crashes and kills at every step of a swap, each followed by the
// recovery a node runs before it opens the target.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace file_swap_test {

namespace stdfs = std::filesystem;
using snapshot_test::DigestLine;
using snapshot_test::Exec;
using snapshot_test::Harness;
using snapshot_test::RefusalOf;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;
using snapshot_test::WriteFile;

// Also returns the output after a wrong status, so that the searches in the caller still run and
// show what the harness said.
std::string Expect(const RunResult& run, int status = 0) {
    EXPECT_EQ(run.status, status) << run.out;
    return run.out;
}

// The digest is taken by a harness process that opens the database, which folds a `.wal` into the
// main file. A test that cares about the `.wal` has to look for it before calling this.
std::string Digest(const std::string& db, const std::string& group) {
    return DigestLine(Expect(Harness({"open", db, "digest", group})), group);
}

// Names beside `target` that a swap makes, other than the target's own file set.
std::vector<std::string> SwapLeftovers(const std::string& target) {
    std::vector<std::string> out;
    // Compares file names rather than paths, so the target's directory must exist: the iterator
    // throws when it does not.
    const auto base = stdfs::path(target).filename().string();
    for (auto& entry : stdfs::directory_iterator(stdfs::path(target).parent_path())) {
        const auto name = entry.path().filename().string();
        for (auto* kind : {".installing.", ".replaced.", ".murre-quiesced."}) {
            // A prefix match also catches companions such as `q.db.installing.5.duckdb.wal`. The
            // target and its own `.wal` carry none of the three marks and are not listed.
            if (name.rfind(base + kind, 0) == 0) out.push_back(name);
        }
    }
    return out;
}

// Index 42 and checksum `abc` are the values that the marker text, the marker path and the
// verification cases below are written against. The arguments let a case change the scope alone.
duckdb::MurreSnapshotManifest Manifest(const std::string& catalog = "c1", const std::string& tenant = "7") {
    duckdb::MurreSnapshotManifest m;
    m.group_id = "g1";
    m.catalog_id = catalog;
    m.tenant_id = tenant;
    m.last_included_index = 42;
    m.artifact_checksum = "abc";
    return m;
}

// A database whose last committed rows live only in its ".wal": the writer is killed after COMMIT.
void AddRowsToTheWalAndDie(const std::string& db_path) {
    // The writer has to be another process, because SIGKILL must end it without running the DuckDB
    // destructors; a normal close would checkpoint and remove the `.wal`.
    const pid_t pid = ::fork();
    if (pid == 0) {
        duckdb::DBConfig config;
        // Raises the size at which a commit checkpoints by itself, so that the fifty rows stay in
        // the log.
        config.SetOptionByName("checkpoint_threshold", duckdb::Value("1GB"));
        duckdb::DuckDB db(db_path, &config);
        duckdb::Connection c(db);
        auto scope = "\"" + duckdb::MurreSnapshotScopeSchemaPrefix("c9", "9") + "main\"";
        // The query commits by itself before it returns, so the rows are durable when the kill
        // comes. The ids 1000 to 1049 lie apart from those of the small fixture. An error here
        // goes unseen in the child and shows as a missing `.wal` in the parent.
        c.Query("INSERT INTO " + scope + ".items SELECT 1000 + r, 'wal row ' || r FROM range(50) t(r)");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // ASSERT returns from this helper only; the calling test goes on, marked as failed.
    ASSERT_TRUE(stdfs::exists(db_path + ".wal"));
}

// Each test gets its own artifact `x` of group g1 at index 42. `new_digest` is that group's
// content at the source, so an installed database is right when its g1 digest equals it.
class FileSwap : public ::testing::Test {
   protected:
    ScratchDir t;
    std::string new_digest;
    void SetUp() override {
        Expect(Harness(
            {"open", t / "a.db", "fixture", "g1", "c1", "7", "42", "3", "200", "export", t / "x", "g1", "c1", "7"}));
        new_digest = Digest(t / "a.db", "g1");
    }
    // An existing database of another group with rows in its write-ahead log; its digest.
    std::string OldTarget(const std::string& path) {
        // Catalog c9 and tenant 9 must match the scope name used by the writer above, which
        // inserts into the table this fixture creates.
        Expect(Harness({"open", path, "fixture", "g9", "c9", "9", "3", "1", "20"}));
        AddRowsToTheWalAndDie(path);
        // Read from a copy: opening the target would fold its ".wal" in.
        const auto probe = t / "probe.db";
        // Overwriting is allowed so that a probe left by a stopped digest run does not get in the
        // way.
        stdfs::copy_file(path, probe, stdfs::copy_options::overwrite_existing);
        // Without the `.wal` the probe would lack the fifty rows, and the digest would describe a
        // state that a lossy swap could also produce.
        stdfs::copy_file(path + ".wal", probe + ".wal", stdfs::copy_options::overwrite_existing);
        auto digest = Digest(probe, "g9");
        stdfs::remove(probe);
        // The digest run may have folded this file away already; removing an absent name is not an
        // error.
        stdfs::remove(probe + ".wal");
        return digest;
    }
};

TEST(FileSwapRules, TargetMarkerVerificationAndRestore) {
    ScratchDir t;
    auto fs = duckdb::FileSystem::CreateLocal();
    EXPECT_EQ(RefusalOf([&] { duckdb::MurreCheckFileSwapTarget(*fs, ""); }),
              "DuckDB snapshot file-swap target path must not be empty");
    // Refused before any existence test.
    EXPECT_EQ(RefusalOf([&] { duckdb::MurreCheckFileSwapTarget(*fs, "s3://bucket/a.db"); }),
              "DuckDB snapshot file-swap target must be a local file path, not object storage");
    // "" means that the call did not refuse. The path is free, so the rule accepts it.
    EXPECT_EQ(RefusalOf([&] { duckdb::MurreCheckFileSwapTarget(*fs, t / "a.db"); }), "");
    // Each member is tried alone: a lone log beside a missing database file makes the path
    // occupied, since a database published there would meet a log that is not its own.
    for (auto* suffix : {"", ".wal", ".wal.checkpoint", ".wal.recovery"}) {
        WriteFile(t / (std::string("b.db") + suffix), "x");
        EXPECT_EQ(RefusalOf([&] { duckdb::MurreCheckFileSwapTarget(*fs, t / "b.db"); }),
                  "DuckDB snapshot file-swap target already exists")
            << suffix;
        // Removed before the next round, or the next suffix would be refused because of this one.
        stdfs::remove(t / (std::string("b.db") + suffix));
    }

    EXPECT_EQ(duckdb::MurreWriteQuiescedInstallMarker("/d/a.db", Manifest()),
              "MURRE_DUCKDB_SNAPSHOT_QUIESCED_V1\ntarget_db_path=/d/a.db\ngroup_id=g1\ncatalog_id=c1\ntenant_id=7\n"
              "last_included_index=42\nartifact_checksum=abc\n");
    // The name ends in a hash of the target path, checksum and index joined without separators,
    // here "/d/a.db", "abc" and "42". The same install gives the same name, and another artifact
    // or index a different one.
    EXPECT_EQ(duckdb::MurreManagedQuiesceMarkerPath("/d/a.db", Manifest()),
              "/d/a.db.murre-quiesced." + std::to_string(qm::fnv1a64("/d/a.dbabc42")));

    EXPECT_FALSE(duckdb::DirectoryHasEntryWithPrefix(*fs, t.path(), "a.db.installing."));
    // A directory is enough to count as an entry with the prefix; the helper looks at names, not
    // kinds.
    stdfs::create_directory(t / "a.db.installing.1.duckdb");
    EXPECT_TRUE(duckdb::DirectoryHasEntryWithPrefix(*fs, t.path(), "a.db.installing."));

    // Verification: (identity rows, manifest scope, applied index) -> text.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> identities;  // catalog, tenant of group g1
        // When set, the manifest carries the group-scope word as both catalog and tenant, and the
        // file may hold any number of identities above zero.
        bool group_scope;
        std::uint64_t applied;
        std::string expected;
    };
    const std::string kScope = "__murre_group_scope__";
    // Without group scope the file needs exactly one identity row, and that row must be the
    // manifest's. Two equal rows are refused as well, so rows are counted and not distinct
    // identities. The last case has the right identity and is refused for index 41 against the
    // manifest's 42.
    const std::vector<Case> cases = {
        {"one catalog identity", {{"c1", "7"}}, false, 42, ""},
        {"two rows of one identity",
         {{"c1", "7"}, {"c1", "7"}},
         false,
         42,
         "DuckDB snapshot database file does not have exactly one authoritative tenant/catalog identity"},
        {"another identity",
         {{"c1", "8"}},
         false,
         42,
         "DuckDB snapshot database file does not have exactly one authoritative tenant/catalog identity"},
        {"group scope, several rows", {{"c1", "7"}, {"c2", "8"}}, true, 42, ""},
        {"group scope, none", {}, true, 42, "DuckDB snapshot database file has no authoritative group identity"},
        {"another index", {{"c1", "7"}}, false, 41, "DuckDB snapshot database file applied-index verification failed"},
    };
    int n = 0;
    for (auto& c : cases) {
        // A new file for each case, so that identity rows and the applied index do not pile up
        // across cases.
        const auto path = t / ("v" + std::to_string(n++) + ".db");
        {
            // The block closes the database before verification opens the same file.
            duckdb::DuckDB db(path);
            duckdb::Connection con(db);
            duckdb::MurreEnsureReplicatedInternalTables(con);
            duckdb::MurreRecordReplicatedAppliedIndex(con, "g1", c.applied, 3);
            for (auto& id : c.identities) {
                Exec(con, "INSERT INTO murre_internal.catalog_group_identities VALUES ('g1', '" + id.first + "', '" +
                              id.second + "', 1, 42)");
            }
        }
        const auto manifest = c.group_scope ? Manifest(kScope, kScope) : Manifest();
        EXPECT_EQ(RefusalOf([&] { duckdb::MurreVerifySnapshotDatabaseFile(*fs, path, manifest); }), c.expected)
            << c.name;
    }
    // Opening a missing path with DuckDB would normally create a database, so the absence has to
    // be found before the open.
    EXPECT_EQ(RefusalOf([&] { duckdb::MurreVerifySnapshotDatabaseFile(*fs, t / "none.db", Manifest()); }),
              "DuckDB snapshot database file verification target is missing");
    {
        duckdb::DuckDB db(t / "bare.db");
        duckdb::Connection con(db);
        duckdb::MurreEnsureReplicatedInternalTables(con);
        duckdb::MurreRecordReplicatedAppliedIndex(con, "g1", 42, 3);
        // With the table gone the identity query itself fails, which is reported as a metadata
        // failure and not as a wrong number of identities.
        Exec(con, "DROP TABLE murre_internal.catalog_group_identities");
    }
    EXPECT_EQ(RefusalOf([&] { duckdb::MurreVerifySnapshotDatabaseFile(*fs, t / "bare.db", Manifest()); }),
              "DuckDB snapshot database file metadata verification failed");

    // Restore: an empty list only clears the to-path set; moved members come back.
    WriteFile(t / "r.db", "new");
    WriteFile(t / "r.db.wal", "new wal");
    WriteFile(t / "old.db", "old");
    WriteFile(t / "old.db.wal", "old wal");
    // The list names the members that had been moved aside. With none listed, the half-published
    // `r.db` set is removed and `old.db` stays where it is, ready for the next call.
    duckdb::MurreRestoreDatabaseFileSet(*fs, t / "old.db", t / "r.db", {});
    EXPECT_FALSE(stdfs::exists(t / "r.db"));
    EXPECT_FALSE(stdfs::exists(t / "r.db.wal"));
    // Each suffix in the list is moved from the old name to the target's, so `old.db` is gone
    // afterwards and the log sits beside its database again.
    duckdb::MurreRestoreDatabaseFileSet(*fs, t / "old.db", t / "r.db", {"", ".wal"});
    EXPECT_EQ(duckdb::MurreReadSnapshotObject(*fs, t / "r.db.wal"), "old wal");
    EXPECT_FALSE(stdfs::exists(t / "old.db"));
}

TEST(FileSwapRules, RecoveryMovesOneReplacedSetBackAndNeverGuesses) {
    ScratchDir t;
    auto fs = duckdb::FileSystem::CreateLocal();
    const auto target = t / "g.db";
    // Folds the three counts into one string in the order restored, removed, left, so that each
    // scenario is one comparison.
    auto recover = [&] {
        auto r = duckdb::MurreRecoverInterruptedFileSwap(*fs, target);
        return std::to_string(r.restored) + "," + std::to_string(r.removed) + "," + std::to_string(r.left);
    };
    EXPECT_EQ(recover(), "0,0,0");
    // Stopped between the file and its ".wal": the file comes back beside the ".wal" it left.
    WriteFile(t / "g.db.replaced.11.duckdb", "old");
    WriteFile(target + ".wal", "old wal");
    WriteFile(t / "g.db.installing.11.duckdb", "half");
    WriteFile(t / "g.db.installing.11.duckdb.wal", "half");
    WriteFile(t / "g.db.installing.x.duckdb", "not a swap name");
    // If this directory counted as a replaced set, there would be two candidates and the recovery
    // would refuse instead of restoring set 11.
    stdfs::create_directory(t / "g.db.replaced.12.duckdb");  // a directory is no member
    // Set 11 is moved back, which makes 1 restored. The installing file and its `.wal` form one
    // set, so 1 is removed, not 2. The name with `x` in place of a number does not count and
    // stays.
    EXPECT_EQ(recover(), "1,1,0");
    EXPECT_EQ(duckdb::MurreReadSnapshotObject(*fs, target), "old");
    EXPECT_EQ(duckdb::MurreReadSnapshotObject(*fs, target + ".wal"), "old wal");
    EXPECT_TRUE(stdfs::exists(t / "g.db.installing.x.duckdb"));
    EXPECT_FALSE(stdfs::exists(t / "g.db.installing.11.duckdb.wal"));

    // With the target present, replaced sets stay for the next install to remove.
    WriteFile(t / "g.db.replaced.13.duckdb", "older");
    // A set may consist of a log alone. Sets 13 and 14 have different numbers, so they are counted
    // as two.
    WriteFile(t / "g.db.replaced.14.duckdb.wal", "older wal");
    EXPECT_EQ(recover(), "0,0,2");
    EXPECT_TRUE(stdfs::exists(t / "g.db.replaced.13.duckdb"));

    // Without it, two candidates are refused and nothing moves.
    stdfs::remove(target);
    stdfs::remove(target + ".wal");
    // Either set could be the latest state, and choosing the wrong one would bring back old data,
    // so recovery refuses and leaves both for someone to decide.
    EXPECT_EQ(RefusalOf(recover), "DuckDB snapshot file-swap recovery found several replaced file sets for " + target);
    EXPECT_TRUE(stdfs::exists(t / "g.db.replaced.13.duckdb"));
    EXPECT_TRUE(stdfs::exists(t / "g.db.replaced.14.duckdb.wal"));
    EXPECT_FALSE(stdfs::exists(target));
}

TEST_F(FileSwap, PlainSwapBuildsTheDirectoryChainAndRefusesAnOccupiedTarget) {
    // Neither `n` nor `m` exists yet; the install has to create them both.
    const auto target = t / "n/m/new.db";
    auto out = Expect(Harness({"file-swap", t / "x", target, "g1", "c1", "7"}));
    EXPECT_EQ(out.rfind("ok,42,", 0), 0u) << out;
    EXPECT_EQ(Digest(target, "g1"), new_digest);
    // The same command again. A plain swap never replaces a database, not even with the same
    // artifact.
    out = Expect(Harness({"file-swap", t / "x", target, "g1", "c1", "7"}), 1);
    EXPECT_NE(out.find("DuckDB snapshot file-swap target already exists"), std::string::npos) << out;
    // A lone ".wal.recovery" occupies the path too, and nothing is created.
    WriteFile(t / "w.db.wal.recovery", "x");
    out = Expect(Harness({"file-swap", t / "x", t / "w.db", "g1", "c1", "7"}), 1);
    EXPECT_NE(out.find("DuckDB snapshot file-swap target already exists"), std::string::npos) << out;
    EXPECT_FALSE(stdfs::exists(t / "w.db"));
    EXPECT_TRUE(SwapLeftovers(t / "w.db").empty());
    // The request names catalog c9 while the artifact was exported for c1, so the manifest check
    // refuses before a file appears at the target.
    out = Expect(Harness({"file-swap", t / "x", t / "y.db", "g1", "c9", "7"}), 1);
    EXPECT_NE(out.find("DuckDB snapshot manifest"), std::string::npos) << out;
    EXPECT_FALSE(stdfs::exists(t / "y.db"));
    out = Expect(Harness({"file-swap", t / "x", "s3://b/y.db", "g1", "c1", "7"}), 1);
    EXPECT_NE(out.find("not object storage"), std::string::npos) << out;
}

// A table whose type, collation and generated columns need the JSON, time-zone and core function
// extensions: the swaps build, verify and publish it, and the published file serves it.
TEST_F(FileSwap, UserTablesThatNeedExtensionsInstallVerifyAndServe) {
    const auto s = "\"" + duckdb::MurreSnapshotScopeSchemaPrefix("c1", "7") + "main\"";
    {
        // The block closes the database before the harness process opens the same file for the
        // export.
        duckdb::DuckDB db(t / "a.db");
        duckdb::Connection c(db);
        Exec(c, "CREATE TABLE " + s +
                    ".docs(id BIGINT, body JSON, tag VARCHAR COLLATE de, seen TIMESTAMPTZ, "
                    "k VARCHAR GENERATED ALWAYS AS (json_extract_string(body::VARCHAR, '$.k')), "
                    "r DOUBLE GENERATED ALWAYS AS (sqrt(id)), "
                    "h VARCHAR GENERATED ALWAYS AS (strftime(seen AT TIME ZONE 'Asia/Tokyo', '%H')))");
        // Row 4 fills every column. Row 9 has no `k` in its JSON and no time, so two of its
        // generated columns are NULL.
        Exec(c,
             "INSERT INTO " + s +
                 ".docs(id, body, tag, seen) VALUES (4, '{\"k\": \"v\"}', 'b', TIMESTAMPTZ '2026-01-02 03:04:05+00'), "
                 "(9, '{}', 'A', NULL)");
    }
    Expect(Harness({"open", t / "a.db", "export", t / "ext", "g1", "c1", "7"}));
    auto fs = duckdb::FileSystem::CreateLocal();
    const auto target = t / "ext.db";
    // Run in this process, so the extensions have to be available to the databases that the
    // install opens here as well as to the harness. The target is free, so the plain swap fits;
    // the managed one that follows replaces it.
    EXPECT_EQ(duckdb::MurreFileSwapInstall(*fs, t / "ext", target, "g1", "c1", "7").rfind("ok,42,", 0), 0u);
    // The managed swap verifies the temporary file and the published one.
    EXPECT_EQ(duckdb::MurreManagedFileSwapInstall(*fs, t / "ext", target, "g1", "c1", "7").rfind("ok,42,", 0), 0u);
    EXPECT_TRUE(SwapLeftovers(target).empty());
    duckdb::DuckDB db(target);
    duckdb::Connection c(db);
    auto rows = c.Query("SELECT string_agg(concat_ws('|', id, k, r, h), ';' ORDER BY id) FROM " + s + ".docs");
    ASSERT_FALSE(rows->HasError()) << rows->GetError();
    // The roots of 4 and 9 are 2.0 and 3.0, and 03:04 UTC is 12:04 in Tokyo, hence `12`.
    // `concat_ws` skips NULLs, which leaves `9|3.0` for the second row.
    EXPECT_EQ(rows->GetValue(0, 0).ToString(), "4|v|2.0|12;9|3.0");
    // Sorting by `tag` uses the column's `de` collation, so the query would end in an error if the
    // collation could not be loaded.
    rows = c.Query("SELECT string_agg(tag, ',' ORDER BY tag) FROM " + s + ".docs");
    ASSERT_FALSE(rows->HasError()) << rows->GetError();
    EXPECT_EQ(rows->GetValue(0, 0).ToString(), "A,b");
}

TEST_F(FileSwap, QuiescedSwapRunsOnlyUnderItsOwnMarker) {
    const auto target = t / "q.db";
    const auto old = OldTarget(target);
    struct Case {
        const char* name;
        std::vector<std::string> marker_steps;  // harness steps writing the marker at t/m
        std::string marker;
        std::string expected;
    };
    // The marker must equal the expected text byte for byte. A trailing slash on the target or one
    // more empty line is refused, although a lenient reader would take them for the same install.
    const std::vector<Case> cases = {
        {"absent", {}, t / "m", "DuckDB snapshot quiesce marker is missing"},
        {"another index",
         {"marker", t / "x", target, t / "m", "index=41"},
         t / "m",
         "DuckDB snapshot quiesce marker does not match target snapshot identity"},
        {"a trailing slash on the target",
         {"marker", t / "x", target + "/", t / "m"},
         t / "m",
         "DuckDB snapshot quiesce marker does not match target snapshot identity"},
        {"an extra line feed",
         {"marker", t / "x", target, t / "m", "append-line", t.path(), "m", ""},
         t / "m",
         "DuckDB snapshot quiesce marker does not match target snapshot identity"},
        {"in object storage", {}, "s3://b/m", "DuckDB snapshot quiesce marker must be a local file path"},
        {"no path", {}, "", "DuckDB snapshot quiesced file-swap install requires a quiesce marker path"},
    };
    for (auto& c : cases) {
        // Clears the marker of the round before, so that cases without steps really start with
        // none.
        stdfs::remove(t / "m");
        if (!c.marker_steps.empty()) Expect(Harness(c.marker_steps));
        auto out = Expect(Harness({"quiesced-swap", t / "x", target, c.marker, "g1", "c1", "7"}), 1);
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(SwapLeftovers(target).empty()) << c.name;
    }
    // Checked after the loop rather than inside it, because the digest opens the target and would
    // fold its log between cases.
    EXPECT_EQ(Digest(target, "g9"), old);
    stdfs::remove(t / "m");
    Expect(Harness({"marker", t / "x", target, t / "m"}));
    auto out = Expect(Harness({"quiesced-swap", t / "x", target, t / "m", "g1", "c1", "7"}));
    EXPECT_EQ(out.rfind("ok,42,", 0), 0u) << out;
    EXPECT_EQ(Digest(target, "g1"), new_digest);
    EXPECT_TRUE(stdfs::exists(t / "m"));  // the caller's marker stays
    EXPECT_TRUE(SwapLeftovers(target).empty());
}

TEST_F(FileSwap, AFailedBuildLeavesTheOldSetAndItsWal) {
    const auto target = t / "q.db";
    const auto old = OldTarget(target);
    // A resealed artifact whose load.sql runs a statement no peer may send.
    stdfs::copy(t / "x", t / "bad");
    // Resealing brings the artifact's checksums in line with the changed `load.sql`. The refusal
    // therefore has to come from the check of the statements and not from a checksum mismatch.
    Expect(Harness({"append-line", t / "bad", "load.sql", "COPY (SELECT 1) TO '" + t / "pwn.csv" + "';", "open",
                    t / "scratch.db", "reseal", t / "bad"}));
    auto out = Expect(Harness({"managed-swap", t / "bad", target, "g1", "c1", "7"}), 1);
    EXPECT_NE(out.find("does not load a packaged data file"), std::string::npos) << out;
    // Has to come before the digest, whose open folds the log away.
    EXPECT_TRUE(stdfs::exists(target + ".wal"));
    EXPECT_EQ(Digest(target, "g9"), old);
    EXPECT_TRUE(SwapLeftovers(target).empty());
    // The statement must be refused before it runs; its output file would show that it had been
    // executed.
    EXPECT_FALSE(stdfs::exists(t / "pwn.csv"));
}

TEST_F(FileSwap, ACrashAtEachStepRecoversTheOldDatabaseOrTheNew) {
    struct Case {
        const char* point;
        const char* swap;
        std::string recovered;
        bool new_state;
    };
    // After the move aside, the old set is restored and the built one removed. After the publish,
    // the target is already the new database, so the old set is left for the next install to
    // clear. Before the import commits, the old set has not moved and only the unfinished build is
    // removed.
    const std::vector<Case> cases = {
        {"swap-after-move-aside", "managed-swap", "recovered restored=1 removed=1 left=0", false},
        {"swap-after-publish", "managed-swap", "recovered restored=0 removed=0 left=1", true},
        {"import-before-commit", "managed-swap", "recovered restored=0 removed=1 left=0", false},
    };
    int n = 0;
    for (auto& c : cases) {
        const auto target = t / ("r" + std::to_string(n++) + ".db");
        const auto old = OldTarget(target);
        // 137 is 128 + 9, the usual status for a process ended by SIGKILL, so no cleanup code ran
        // after the crash point.
        EXPECT_EQ(Harness({std::string("crash-at=") + c.point, c.swap, t / "x", target, "g1", "c1", "7"}).status, 137)
            << c.point;
        auto out = Expect(Harness({"recover-swap", target}));
        EXPECT_EQ(out.substr(0, out.find('\n')), c.recovered) << c.point;
        if (c.new_state) {
            EXPECT_EQ(Digest(target, "g1"), new_digest) << c.point;
        } else {
            // The log has to come back with its database: without it the fifty rows would be
            // missing and the digest below would differ.
            EXPECT_TRUE(stdfs::exists(target + ".wal")) << c.point;
            EXPECT_EQ(Digest(target, "g9"), old) << c.point;
        }
        // The next install of the target ends with the new database and nothing beside it.
        Expect(Harness({"managed-swap", t / "x", target, "g1", "c1", "7"}));
        // Holds for each crash point, including the one that left a replaced set behind, which
        // this install also clears.
        EXPECT_EQ(Digest(target, "g1"), new_digest) << c.point;
        EXPECT_TRUE(SwapLeftovers(target).empty()) << c.point;
    }
    // Opening a target whose swap stopped mid-way: every swap recovers first.
    const auto target = t / "s.db";
    const auto old = OldTarget(target);
    EXPECT_EQ(Harness({"crash-at=swap-after-move-aside", "managed-swap", t / "x", target, "g1", "c1", "7"}).status,
              137);
    // The path now looks free. A plain swap that tested it without recovering first would publish
    // a new database there and leave the old one under its replaced name.
    EXPECT_FALSE(stdfs::exists(target));
    // Recovery brings the old database back, and then the plain swap's own rule refuses the
    // occupied path.
    auto out = Expect(Harness({"file-swap", t / "x", target, "g1", "c1", "7"}), 1);
    EXPECT_NE(out.find("DuckDB snapshot file-swap target already exists"), std::string::npos) << out;
    EXPECT_EQ(Digest(target, "g9"), old);
}

TEST_F(FileSwap, KillsAtRandomMomentsNeverLoseTheDatabase) {
    const auto target = t / "k.db";
    // The added rows make the package larger and the swap longer, so more of the kills fall inside
    // it. The digest is taken after the fill and therefore matches the package `big`.
    Expect(Harness({"open", t / "a.db", "fill", "g1", "c1", "7", "16", "export", t / "big", "g1", "c1", "7"}));
    const auto big = Digest(t / "a.db", "g1");
    const auto old = OldTarget(target);
    // A fixed seed repeats the same delays from run to run; the step that a kill meets still
    // depends on the speed of the machine.
    std::mt19937 random(11);
    int old_seen = 0, new_seen = 0;
    for (int i = 0; i < 12; i++) {
        // The `exec` put before this command replaces the shell with the harness. The kill then
        // reaches the harness itself; otherwise it would end the shell and let the swap go on.
        const std::string command = std::string(QM_HARNESS) + " murre-snapshot managed-swap " + t / "big" + " " +
                                    target + " g1 c1 7 > /dev/null 2>&1";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Between 50 and 949 ms. A swap that ends sooner waits as a zombie until it is collected,
        // so the kill does no harm and the round counts as one with the new state.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 900));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        Expect(Harness({"recover-swap", target}));
        // ASSERT ends the test here, because the digest below would open the path and could create
        // an empty database in place of the lost one.
        ASSERT_TRUE(stdfs::exists(target)) << i;
        // The target must hold one of two states. If its g1 digest is not the new one, the g9
        // digest has to equal the old one, log rows included.
        if (Digest(target, "g1") == big) {
            new_seen++;
            // Back to an old state for the next round.
            stdfs::remove(target);
            stdfs::remove(target + ".wal");
            // A kill after the publish leaves the replaced set behind. It must go before the
            // target is rebuilt, or it would be a candidate in a later recovery.
            for (auto& name : SwapLeftovers(target)) stdfs::remove(t / name);
            // The digest is not kept, since the same fixture and rows are expected to give the
            // value of `old` again.
            OldTarget(target);
        } else {
            EXPECT_EQ(Digest(target, "g9"), old) << i;
            old_seen++;
        }
    }
    // The split depends on timing, so it is printed for the reader and not checked.
    std::printf("kills ending old=%d new=%d\n", old_seen, new_seen);
}

}  // namespace file_swap_test
