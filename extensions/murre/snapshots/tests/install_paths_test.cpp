// Round trips through every path (single and group exports, plain and encrypted packages,
// object transfer, unpack, IMPORT and merge) on database files, the peer SQL a package may not
// run, and crashes at every point of every path, driven through qm-harness murre-snapshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "duckdb.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace {

using snapshot_test::DigestLine;
using snapshot_test::Harness;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;

// Stands in both the catalog and the tenant position when a group export is installed. A
// single-identity install passes a real pair there, such as c1 and 7.
const std::string kScope = "__murre_group_scope__";

// A wrong exit status is recorded with the run's output but does not stop the test, and the output
// is still returned for further checks. Steps that must be refused pass 1 as the status.
std::string Expect(const RunResult& run, int status = 0) {
    EXPECT_EQ(run.status, status) << run.out;
    return run.out;
}

// Opens the database in its own harness run, so any in-process DuckDB handle on the same file has
// to be closed before the call.
std::string Digest(const std::string& db, const std::string& group) {
    return DigestLine(Expect(Harness({"open", db, "digest", group})), group);
}

// Keeps the first line of the output. Without a newline, find gives npos and substr returns the
// whole text.
std::string Show(const std::string& db, const std::string& group) {
    auto out = Expect(Harness({"open", db, "show", group}));
    return out.substr(0, out.find('\n'));
}

// The result is already quoted, so callers append a table directly, as in Scope("c1", "7") +
// ".items".
std::string Scope(const std::string& catalog, const std::string& tenant) {
    return "\"" + duckdb::MurreSnapshotScopeSchemaPrefix(catalog, tenant) + "main\"";
}

// Each test starts from a.db, where group g1 owns catalog c1 and tenant 7 at applied index 42 and
// term 3. Tests export from it and compare target databases with its digest, so other targets go
// into separate files of the scratch directory.
class InstallPaths : public ::testing::Test {
   protected:
    ScratchDir t;
    std::string source_digest;
    void SetUp() override {
        Expect(Harness({"open", t / "a.db", "fixture", "g1", "c1", "7", "42", "3", "300"}));
        // A scope table whose name holds the internal schema's name keeps its DDL in a merge.
        duckdb::DuckDB db(t / "a.db");
        // The handle and the connection close when SetUp returns. That has to come before a
        // harness run opens a.db, because DuckDB lets one process at a time hold a database file
        // for writing.
        duckdb::Connection c(db);
        auto r = c.Query("CREATE TABLE " + Scope("c1", "7") + ".my_murre_internal_x(a HUGEINT, b INTERVAL)");
        ASSERT_FALSE(r->HasError()) << r->GetError();
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through DOUBLE would
        // give 9007199254740992. One microsecond is likewise lost in Parquet's own interval type,
        // which counts milliseconds.
        r = c.Query("INSERT INTO " + Scope("c1", "7") +
                    ".my_murre_internal_x VALUES (9007199254740993, INTERVAL 1 MICROSECOND)");
        ASSERT_FALSE(r->HasError()) << r->GetError();
    }
};

TEST_F(InstallPaths, EveryPathRoundTripsTheDigest) {
    source_digest = Digest(t / "a.db", "g1");
    // Two empty digests would compare equal and let the checks below pass without proving
    // anything, so the test stops here if there is none.
    ASSERT_FALSE(source_digest.empty());
    // One run leaves the inputs for all the paths: x is a single export, gx a group export, and pp
    // the group snapshot encrypted with k1. The materialize step names no source, so it has to
    // follow prepare in the same run.
    Expect(Harness({"open", t / "a.db", "export", t / "x", "g1", "c1", "7", "export-group", t / "gx", "g1", "prepare",
                    t / "px", "g1", "42", "key=k1", "materialize", t / "pp"}));
    struct Path {
        const char* name;
        std::vector<std::string> steps;  // run on a fresh b.db
        bool other_group;                // b.db first holds g2
    } paths[] = {
        {"single export, plain package, objects, IMPORT",
         {"package", t / "x", t / "p1", "send", t / "p1", t / "r1", "object=4096", "install-package", t / "r1",
          t / "s1", "g1", "42"},
         false},
        {"single export, encrypted package, IMPORT",
         {"package", t / "x", t / "p2", "key=k1", "install-package", t / "p2", t / "s2", "g1", "42", "key=k1"},
         false},
        {"group export, IMPORT", {"install", t / "gx", "g1", kScope, kScope}, false},
        {"group export, merge beside another group", {"install", t / "gx", "g1", kScope, kScope}, true},
        {"prepared group snapshot, encrypted, unpack, merge",
         {"unpack", t / "pp", t / "s3", "key=k1", "install", t / "s3", "g1", kScope, kScope},
         true},
        {"single export into a fresh database with tables", {"install", t / "x", "g1", "c1", "7"}, false},
    };
    // Databases are numbered in table order, b0.db to b5.db. The exact-value check after the loop
    // reopens b0.db, so it reads what the first row installed.
    int n = 0;
    for (auto& path : paths) {
        const auto b = t / ("b" + std::to_string(n++) + ".db");
        std::string other;
        // The digest of g2 is taken before the install, so the comparison afterwards shows whether
        // the merge touched the neighbouring group.
        if (path.other_group) {
            Expect(Harness({"open", b, "fixture", "g2", "c2", "8", "5", "1", "40"}));
            other = Digest(b, "g2");
        }
        // The setup is chosen by the text of the row's name, so rewording that name would drop it.
        // The table made here stays empty, and the install must still accept the database. The
        // block closes the file before the harness opens it.
        if (std::string(path.name).find("with tables") != std::string::npos) {
            duckdb::DuckDB db(b);
            duckdb::Connection c(db);
            c.Query("CREATE SCHEMA murre_internal");
            c.Query(
                "CREATE TABLE murre_internal.raft_applied_state(group_id VARCHAR, applied_index UBIGINT, "
                "applied_term UBIGINT)");
        }
        std::vector<std::string> steps = {"open", b};
        steps.insert(steps.end(), path.steps.begin(), path.steps.end());
        auto out = Expect(Harness(steps));
        // The install reports the applied index it reached, 42 from the fixture. The digest then
        // compares content, and the show line checks index and term together.
        EXPECT_NE(out.find("ok,42,"), std::string::npos) << path.name << out;
        EXPECT_EQ(Digest(b, "g1"), source_digest) << path.name;
        EXPECT_EQ(Show(b, "g1"), "g1 applied=42 term=3 fresh=false") << path.name;
        if (path.other_group) {
            EXPECT_EQ(Digest(b, "g2"), other) << path.name;
        }
    }
    // The values Parquet would round come back exact.
    duckdb::DuckDB db(t / "b0.db");
    duckdb::Connection c(db);
    // Casting to VARCHAR inside DuckDB keeps a client-side conversion from rounding the values.
    // Row 2 holds edge cases: 2^127 - 1, 2^128 - 1, an interval with four microseconds, the lowest
    // time zone offset, and a map with an empty key and a NULL value.
    auto r = c.Query("SELECT hi::VARCHAR, uh::VARCHAR, iv::VARCHAR, ttz::VARCHAR, sh.a::VARCHAR, m::VARCHAR FROM " +
                     Scope("c1", "7") + ".all_types WHERE id = 2");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "170141183460469231731687303715884105727");
    EXPECT_EQ(r->GetValue(1, 0).ToString(), "340282366920938463463374607431768211455");
    EXPECT_EQ(r->GetValue(2, 0).ToString(), "-1 year 2 days 03:00:00.000004");
    EXPECT_EQ(r->GetValue(3, 0).ToString(), "23:59:59.999999-15:59");
    EXPECT_EQ(r->GetValue(4, 0).ToString(), "9007199254740993");
    EXPECT_EQ(r->GetValue(5, 0).ToString(), "{k=9007199254740993, ''=NULL}");
}

TEST_F(InstallPaths, GroupInstallRefusesAnIdentityOfAnotherGroupWhole) {
    Expect(Harness({"open", t / "a.db", "export-group", t / "gx", "g1"}));
    // g2 here has served the catalog and tenant of g1 too.
    Expect(Harness({"open", t / "c.db", "fixture", "g2", "c2", "8", "5", "1", "40"}));
    {
        duckdb::DuckDB db(t / "c.db");
        duckdb::Connection c(db);
        // This one row is enough to give g2 a claim on c1 and 7, the identity that the g1 snapshot
        // brings along.
        auto r = c.Query(
            "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id) VALUES "
            "('g2', 'c1', '7', 'r')");
        ASSERT_FALSE(r->HasError()) << r->GetError();
    }
    const auto before = Digest(t / "c.db", "g2");
    auto out = Expect(Harness({"open", t / "c.db", "install", t / "gx", "g1", kScope, kScope}), 1);
    EXPECT_NE(out.find("is shared by another group in murre_internal.result_cache"), std::string::npos) << out;
    // The refusal must leave nothing half done: g2 keeps its digest, and g1 still shows index 0
    // and term 0, the reading for a group without applied state.
    EXPECT_EQ(Digest(t / "c.db", "g2"), before);
    EXPECT_EQ(Show(t / "c.db", "g1"), "g1 applied=0 term=0 fresh=false");
    // A single-identity snapshot does not merge into a database with data.
    Expect(Harness({"open", t / "a.db", "export", t / "x", "g1", "c1", "7"}));
    // The same target fails here for another reason. A group export may merge beside g2, while a
    // single export needs a fresh database.
    out = Expect(Harness({"open", t / "c.db", "install", t / "x", "g1", "c1", "7"}), 1);
    EXPECT_NE(out.find("DuckDB snapshot install target is not fresh"), std::string::npos) << out;
}

// A group merge replaces the group's rows of the SQL group map and keeps other groups' rows.
TEST_F(InstallPaths, GroupMergeReplacesOnlyTheGroupsMapRows) {
    Expect(Harness({"open", t / "a.db", "export-group", t / "gm", "g1"}));
    Expect(Harness({"open", t / "c.db", "fixture", "g2", "c2", "8", "5", "1", "40"}));
    // Opens and closes the file on every call, so the harness can open it between two calls. The
    // ordered aggregate makes the text stable. The check is an EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    auto rows = [&] {
        duckdb::DuckDB db(t / "c.db");
        duckdb::Connection c(db);
        auto r = c.Query(
            "SELECT string_agg(owner_group_id || ':' || table_key, ',' ORDER BY owner_group_id, table_key) "
            "FROM __murre_sql_group_map");
        EXPECT_FALSE(r->HasError()) << r->GetError();
        return r->GetValue(0, 0).ToString();
    };
    {
        duckdb::DuckDB db(t / "c.db");
        duckdb::Connection c(db);
        // Plants a map row for g1 that the snapshot does not hold. A merge that merely added rows
        // would end with g1:items,g1:stale,g2:items.
        auto r =
            c.Query("INSERT INTO __murre_sql_group_map VALUES ('g1', '7', 'c1', 'stale', 1, 'renamed', '', 1, 1, 1)");
        ASSERT_FALSE(r->HasError()) << r->GetError();
    }
    EXPECT_EQ(rows(), "g1:stale,g2:items");
    Expect(Harness({"open", t / "c.db", "install", t / "gm", "g1", kScope, kScope}));
    EXPECT_EQ(rows(), "g1:items,g2:items");
}

TEST_F(InstallPaths, PeerSqlRunsOnlyAllowedStatements) {
    Expect(Harness({"open", t / "a.db", "export", t / "x", "g1", "c1", "7", "export-group", t / "gx", "g1"}));
    // The COPY and ATTACH cases would create this file, so its absence shows that the statement
    // was refused before it ran.
    const auto pwn = t / "pwn.csv";
    const auto scope = Scope("c1", "7");
    // The schema of tenant 8 under c1, an identity that the exported g1 does not have.
    const auto other = Scope("c1", "8");
    // Each line is appended to the named SQL file of a snapshot, and text is the refusal expected
    // for it. The schema.sql cases cover statement kinds, two statements on one line, views that
    // read files, even inside a subquery, and names outside the snapshot's schemas. The load.sql
    // cases vary the format, source, direction and target table of a COPY.
    struct Case {
        const char* file;
        std::string line;
        const char* text;
    } cases[] = {
        {"schema.sql", "COPY (SELECT 42) TO '" + pwn + "';", "is not an allowed snapshot statement"},
        {"schema.sql", "ATTACH '" + pwn + "' AS evil;", "is not an allowed snapshot statement"},
        {"schema.sql", "INSTALL httpfs;", "is not an allowed snapshot statement"},
        {"schema.sql", "LOAD httpfs;", "is not an allowed snapshot statement"},
        {"schema.sql", "SET memory_limit = '1GB';", "is not an allowed snapshot statement"},
        {"schema.sql", "PRAGMA enable_profiling;", "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE MACRO m(a) AS a;", "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE TABLE " + scope + ".t2 AS SELECT 1;", "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE TABLE " + scope + ".t3(a INT); CREATE TABLE " + scope + ".t4(a INT);",
         "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE VIEW " + scope + ".v AS SELECT * FROM read_text('/etc/passwd');",
         "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE VIEW " + scope + ".v AS SELECT (SELECT count(*) FROM read_csv('/etc/passwd')) AS n;",
         "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE TABLE main.evil(a INT);", "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE SCHEMA " + other + ";", "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE TABLE other.main.t(a INT);", "is not an allowed snapshot statement"},
        {"schema.sql", "CREATE OR REPLACE TABLE " + scope + ".items(a INT);", "is not an allowed snapshot statement"},
        {"load.sql", "COPY " + scope + ".items FROM '/etc/passwd' (FORMAT CSV);",
         "does not load a packaged data file into a snapshot table"},
        {"load.sql", "COPY " + scope + ".items FROM '/etc/passwd' (FORMAT PARQUET);",
         "does not load a packaged data file into a snapshot table"},
        {"load.sql", "COPY " + scope + ".items TO '" + pwn + "' (FORMAT PARQUET);",
         "does not load a packaged data file into a snapshot table"},
        {"load.sql", "COPY " + Scope("c2", "8") + ".all_types FROM 'data_000000.parquet' (FORMAT PARQUET);",
         "does not load a packaged data file into a snapshot table"},
    };
    int n = 0;
    for (auto& c : cases) {
        for (const char* source : {"x", "gx"}) {
            // Uses n before the next line increments it, so snapshot copy and target share a
            // number: h0 goes with e0.db.
            const auto h = t / ("h" + std::to_string(n));
            const auto target = t / ("e" + std::to_string(n++) + ".db");
            const bool group = std::string(source) == "gx";
            // Each case edits its own copy, so appended lines do not pile up in x or gx. Without
            // the recursive option, copy takes the files directly inside the directory and skips
            // subdirectories.
            std::filesystem::copy(t / source, h);
            // The reseal has to come after append-line, since the install is expected to complain
            // about the statement and not about a changed file. The target already holds g2, so
            // for x the statement must also be reported ahead of the target not being fresh.
            Expect(Harness({"open", target, "fixture", "g2", "c2", "8", "5", "1", "10", "append-line", h, c.file,
                            c.line, "reseal", h}));
            const auto before = Digest(target, "g2");
            auto out =
                Expect(Harness({"open", target, "install", h, "g1", group ? kScope : "c1", group ? kScope : "7"}), 1);
            // A foreign scope in a group snapshot shows once the group's identities are loaded.
            const bool late = group && c.line.rfind("CREATE SCHEMA", 0) == 0;
            EXPECT_NE(out.find(late ? "belongs to no identity of group g1" : c.text), std::string::npos)
                << c.line << "\n"
                << out;
            EXPECT_FALSE(std::filesystem::exists(pwn)) << c.line;
            // A refused snapshot must leave the target as it was, including the group that had
            // nothing to do with it.
            EXPECT_EQ(Digest(target, "g2"), before) << c.line;
            EXPECT_EQ(Show(target, "g1"), "g1 applied=0 term=0 fresh=false") << c.line;
        }
    }
}

TEST_F(InstallPaths, ACrashAtEveryPointLeavesTheOldStateOrTheNew) {
    Expect(Harness({"open", t / "a.db", "export-group", t / "gx", "g1", "export", t / "x", "g1", "c1", "7", "package",
                    t / "x", t / "p", "key=k1"}));
    const auto want = Digest(t / "a.db", "g1");
    // Each row names the crash point and the steps that reach it. The retry repeats the same steps
    // with the same output directories, so whatever the killed run left there must not block it.
    struct Case {
        const char* point;
        std::vector<std::string> steps;
        bool merge;  // the target first holds g2
    } cases[] = {
        {"export-staged", {"export", t / "cx", "g1", "c1", "7"}, false},
        {"import-before-commit", {"install", t / "gx", "g1", kScope, kScope}, false},
        {"merge-before-commit", {"install", t / "gx", "g1", kScope, kScope}, true},
        {"merge-after-commit", {"install", t / "gx", "g1", kScope, kScope}, true},
        {"unpack-mid-file", {"install-package", t / "p", t / "st", "g1", "42", "key=k1"}, false},
        {"receive-mid-object", {"send", t / "p", t / "r"}, false},
    };
    int n = 0;
    for (auto& c : cases) {
        // The export reads g1 and so runs on a.db. The other cases get new files from f0.db on,
        // and n advances just for those.
        const auto db = std::string(c.point) == "export-staged" ? t / "a.db" : t / ("f" + std::to_string(n++) + ".db");
        std::string other;
        if (c.merge) {
            Expect(Harness({"open", db, "fixture", "g2", "c2", "8", "5", "1", "20"}));
            other = Digest(db, "g2");
        }
        // The crash point comes before open, so it is set before any step runs.
        std::vector<std::string> steps = {std::string("crash-at=") + c.point, "open", db};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        // 137 is 128 + 9, the usual exit status of a process ended by SIGKILL, so the run really
        // died at the point and did not fail with an ordinary error.
        EXPECT_EQ(Harness(steps).status, 137) << c.point;
        const auto after = Digest(db, "g1");
        const bool committed = std::string(c.point) == "merge-after-commit";
        // The export and the transfer do not install into db, so there is no old or new state to
        // compare for them. Of the rest, merge-after-commit must show the new state, and the
        // others must show g1 still at index 0.
        if (std::string(c.point) != "export-staged" && std::string(c.point) != "receive-mid-object") {
            EXPECT_EQ(after == want, committed) << c.point;
            EXPECT_EQ(Show(db, "g1").find(committed ? "applied=42" : "applied=0") != std::string::npos, true)
                << c.point;
        }
        if (c.merge) {
            EXPECT_EQ(Digest(db, "g2"), other) << c.point;
        }
        // The retry completes.
        std::vector<std::string> retry = {"open", db};
        retry.insert(retry.end(), c.steps.begin(), c.steps.end());
        // After merge-after-commit, g1 is already installed, so this retry also checks that
        // installing the same snapshot again gives the same digest.
        Expect(Harness(retry));
        // A finished export or transfer is proved by use: its result is installed into a fresh
        // database and must give the source digest.
        if (std::string(c.point) == "export-staged") {
            Expect(Harness({"open", t / "fresh-cx.db", "install", t / "cx", "g1", "c1", "7"}));
            EXPECT_EQ(Digest(t / "fresh-cx.db", "g1"), want);
        } else if (std::string(c.point) == "receive-mid-object") {
            Expect(Harness({"open", t / "fresh-r.db", "install-package", t / "r", t / "str", "g1", "42", "key=k1"}));
            EXPECT_EQ(Digest(t / "fresh-r.db", "g1"), want);
        } else {
            EXPECT_EQ(Digest(db, "g1"), want) << c.point;
        }
    }
}

TEST_F(InstallPaths, RandomKillsDuringInstallsLeaveOneOfTwoStates) {
    // The fill step comes before prepare so that the package contains its data. The wanted digest
    // is read after this run for the same reason.
    Expect(Harness(
        {"open", t / "a.db", "fill", "g1", "c1", "7", "24", "prepare", t / "px", "g1", "42", "materialize", t / "p"}));
    const auto want = Digest(t / "a.db", "g1");
    Expect(Harness({"open", t / "k.db", "fixture", "g2", "c2", "8", "5", "1", "20"}));
    const auto other = Digest(t / "k.db", "g2");
    // The digest of g1 in a database that holds just g2, which is the state before any install has
    // committed.
    const auto empty = Digest(t / "k.db", "g1");
    // The fixed seed repeats the same series of delays, though where a kill lands still depends on
    // the machine.
    std::mt19937 random(7);
    for (int i = 0; i < 20; i++) {
        // A new staging directory per round keeps an install from meeting what a killed one left
        // behind.
        const auto st = t / ("st" + std::to_string(i));
        const std::string command = std::string(QM_HARNESS) + " murre-snapshot open " + t / "k.db" +
                                    " install-package " + t / "p" + " " + st + " g1 42 > /dev/null 2>&1";
        const pid_t pid = ::fork();
        // The exec inside the shell command puts the harness in the shell's place, so pid is the
        // harness itself and the kill does not hit just a wrapper. If execl fails, _exit ends the
        // child without running the destructors and exit handlers copied from the test process.
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits 50 to 1249 ms. If the install has already ended, the kill has no effect on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 1200));
        ::kill(pid, SIGKILL);
        // Waiting for the child ensures it is gone and its lock on k.db released before Digest
        // opens the file. The status is not checked, because both a killed and a finished install
        // are valid outcomes.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const auto now = Digest(t / "k.db", "g1");
        EXPECT_TRUE(now == want || now == empty) << i;
        EXPECT_EQ(Digest(t / "k.db", "g2"), other) << i;
    }
    // After all the kills, an undisturbed install must still succeed on the same database.
    Expect(Harness({"open", t / "k.db", "install-package", t / "p", t / "final", "g1", "42"}));
    EXPECT_EQ(Digest(t / "k.db", "g1"), want);
}

}  // namespace
