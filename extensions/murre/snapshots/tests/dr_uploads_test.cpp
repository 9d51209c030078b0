// Recorded uploads: the DR status and its table, asynchronous upload tasks, upload schedules with
// backoff and retention, and the stop of a database's DR threads when it closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace dr_uploads_test {

namespace stdfs = std::filesystem;
using namespace duckdb;
using snapshot_test::Exec;
using snapshot_test::Harness;
using snapshot_test::RefusalOf;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;

// A wrong status is reported with the run's output, but the text still comes back, so a test goes
// on to its later checks instead of stopping at the first mismatch.
std::string Expect(const RunResult& run, int status = 0) {
    EXPECT_EQ(run.status, status) << run.out;
    return run.out;
}

// Matches a whole line. The added leading line feed lets the first line match, and the closing one
// keeps `queued,dr_upload_1` from matching `queued,dr_upload_10`. A last line without a line feed
// is not found.
bool Has(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Returns the first line that begins with `start`, without its line feed, or "" when there is
// none. The search text is `out` shifted by one character, so the position of the found line feed
// is the index of the line's first character in `out`: for "a\nok,42" and "ok" it is 2. On a last
// line without a line feed, `substr` clamps the huge length.
std::string LineStarting(const std::string& out, const std::string& start) {
    const auto at = ("\n" + out).find("\n" + start);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

std::string Row(DatabaseInstance& db, const std::string& key) {
    for (auto& [k, v] : MurreSnapshotDRStatus(db)) {
        if (k == key) return v;
    }
    return "<none>";
}

// Counts regular files directly under `durability`; subdirectories add nothing, and a prefix never
// uploaded to gives 0 instead of a throw from the iterator.
std::size_t Records(const std::string& root) {
    std::size_t n = 0;
    if (!stdfs::exists(root + "/durability")) return 0;
    for (auto& entry : stdfs::directory_iterator(root + "/durability")) n += entry.is_regular_file();
    return n;
}

// The names come in directory order, which is unspecified, so callers compare counts or look at
// names one by one, never at positions.
std::vector<std::string> ScheduledChildren(const std::string& prefix) {
    std::vector<std::string> out;
    if (!stdfs::exists(prefix)) return out;
    for (auto& entry : stdfs::directory_iterator(prefix)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("scheduled_", 0) == 0) out.push_back(name);
    }
    return out;
}

// The record calls take no database, so the registry they fill is shared by the whole process. The
// `empty` row below needs a registry that holds no identity yet.
TEST(DRStatus, AttemptsRecordOnOneLineAndAReadNeverRollsMemoryBack) {
    DuckDB duck(nullptr);
    auto& db = *duck.instance;
    EXPECT_EQ(MurreGetSnapshotDRStatusRecord("g", "c", "t").attempts, 0u);
    EXPECT_EQ(Row(db, "dr_status"), "empty");
    EXPECT_EQ(Row(db, "g:c:t:attempts"), "<none>") << "a read of an unseen identity adds none";

    // The error text holds a tab, a line feed and a carriage return. Each becomes one space, which
    // keeps the status row on one line for readers that split the output by lines.
    MurreRecordSnapshotDRFailure("/p", "g", "c", "t", "bad\tline\nbreak\r!");
    auto record = MurreGetSnapshotDRStatusRecord("g", "c", "t");
    EXPECT_EQ(record.last_error, "bad line break !");
    EXPECT_EQ(record.attempts, 1u);
    EXPECT_EQ(record.failures, 1u);
    EXPECT_TRUE(record.stale);
    EXPECT_EQ(record.artifact_checksum, "");
    MurrePersistSnapshotDRStatus(db, record);  // creates murre_local and the table

    // A success counts as an attempt, clears `stale` and `last_error`, and leaves `failures` at 1,
    // since that is a running total and not a streak.
    MurreRecordSnapshotDRSuccess("/p", "g", "c", "t", "abc", 42);
    record = MurreGetSnapshotDRStatusRecord("g", "c", "t");
    EXPECT_EQ(record.attempts, 2u);
    EXPECT_EQ(record.failures, 1u);
    EXPECT_FALSE(record.stale);
    EXPECT_EQ(record.last_error, "");
    // Persisting appends a row instead of updating the first one, which is why the count at the
    // end of the test is 2.
    MurrePersistSnapshotDRStatus(db, record);

    // A third attempt whose row was never written: memory is newer than the table.
    MurreRecordSnapshotDRFailure("/p", "g", "c", "t", "later");
    // The table's newest row says 2 and memory says 3. The read has to report memory's entry, or a
    // failed persist would hide the latest attempt.
    EXPECT_EQ(Row(db, "g:c:t:attempts"), "3");
    EXPECT_EQ(Row(db, "g:c:t:dr_stale"), "true");
    EXPECT_EQ(MurreGetSnapshotDRStatusRecord("g", "c", "t").attempts, 3u) << "the read changed the registry";
    EXPECT_EQ(Row(db, "g:c:t:last_uploaded_index"), "42") << "a failure keeps the last upload";

    // After a restart memory is empty and the newest row stands.
    MurreClearSnapshotDRStatusCache();
    // Clearing the cache drops the third attempt, which lived in memory alone, so the count goes
    // back from 3 to the persisted 2.
    EXPECT_EQ(Row(db, "g:c:t:attempts"), "2");
    EXPECT_EQ(Row(db, "g:c:t:artifact_checksum"), "abc");
    EXPECT_EQ(MurreGetSnapshotDRStatusRecord("g", "c", "t").attempts, 0u) << "the read filled the registry";
    Connection c(duck);
    // One row for the failure and one for the success. The third attempt was never persisted, and
    // the status reads in between wrote nothing.
    EXPECT_EQ(c.Query("SELECT count(*) FROM murre_local.snapshot_dr_status")->GetValue(0, 0).GetValue<int64_t>(), 2);
}

// The rows are the node's own: they sit in its node-local schema, which no group export, install
// or digest carries, and each identity keeps its newest sixteen; a row an earlier build wrote into
// murre_internal is still read, and a newer node-local row wins over it.
TEST(DRStatus, RowsAreNodeLocalAndPruned) {
    DuckDB duck(nullptr);
    auto& db = *duck.instance;
    Connection c(duck);
    // The schema and its table are built by hand here, because the persist call creates just the
    // node-local one.
    Exec(c, "CREATE SCHEMA murre_internal");
    Exec(c,
         "CREATE TABLE murre_internal.snapshot_dr_status(group_id VARCHAR, catalog_id VARCHAR, tenant_id VARCHAR, "
         "object_prefix VARCHAR, artifact_checksum VARCHAR, last_uploaded_index UBIGINT, last_uploaded_at_micros "
         "UBIGINT, attempts UBIGINT, failures UBIGINT, stale BOOLEAN, last_error VARCHAR, updated_at_micros UBIGINT)");
    // The `g` row claims 99 attempts, more than the 20 recorded below, but carries the old
    // `updated_at_micros` 1. Picking the row with the most attempts would report 99 and fail the
    // test. The `old` identity exists in this table alone.
    Exec(c,
         "INSERT INTO murre_internal.snapshot_dr_status VALUES ('old', 'c', 't', '/p', 'x', 7, 1, 3, 0, false, '', 1), "
         "('g', 'c', 't', '/p', 'y', 1, 1, 99, 0, false, '', 1)");
    MurreClearSnapshotDRStatusCache();
    // Twenty rounds against a limit of sixteen, so four rows of each identity have to be pruned.
    // `h` was never recorded: its lookup gives a record with zero attempts, and persisting that
    // still adds a row under its group.
    for (int i = 0; i < 20; ++i) {
        MurreRecordSnapshotDRFailure("/p", "g", "c", "t", "attempt " + std::to_string(i));
        MurrePersistSnapshotDRStatus(db, MurreGetSnapshotDRStatusRecord("g", "c", "t"));
        MurrePersistSnapshotDRStatus(db, MurreGetSnapshotDRStatusRecord("h", "c", "t"));
    }
    auto count = [&](const std::string& where) {
        return c.Query("SELECT count(*) FROM murre_local.snapshot_dr_status WHERE " + where)->GetValue(0, 0).ToString();
    };
    // Pruning by a total across the table instead of by identity would leave fewer than sixteen
    // rows for at least one of the two groups.
    EXPECT_EQ(count("group_id = 'g'"), "16");
    EXPECT_EQ(count("group_id = 'h'"), "16") << "one identity's pruning keeps another's rows";
    EXPECT_EQ(c.Query("SELECT count(*) FROM murre_internal.snapshot_dr_status")->GetValue(0, 0).ToString(), "2")
        << "the group's own tables are not written";
    // Without the clear, memory would answer for `g` and the next lines would say nothing about
    // which rows survived in the table.
    MurreClearSnapshotDRStatusCache();
    EXPECT_EQ(Row(db, "g:c:t:attempts"), "20") << "the newest row stands";
    EXPECT_EQ(Row(db, "g:c:t:last_error"), "attempt 19");
    // This identity has no node-local row, so the value can come only from the `murre_internal`
    // table.
    EXPECT_EQ(Row(db, "old:c:t:last_uploaded_index"), "7");
}

// Identities only in the table, only in memory and in both come out once each, in key order,
// eleven rows apiece, memory's entry winning where both hold one.
TEST(DRStatus, TableAndMemoryIdentitiesInterleaveInKeyOrder) {
    DuckDB duck(nullptr);
    auto& db = *duck.instance;
    MurreClearSnapshotDRStatusCache();
    for (auto group : {"a", "c", "e"}) {
        // The record is filled in by hand and persisted without a record call, so `a`, `c` and `e`
        // are in the table but not in the registry.
        MurreSnapshotDRStatusRecord record;
        record.group_id = group;
        record.catalog_id = "k";
        record.tenant_id = "t";
        record.attempts = 1;
        MurrePersistSnapshotDRStatus(db, record);
    }
    // Recorded out of key order on purpose, so that the sorted result below cannot come from
    // insertion order. `c` is recorded twice in all, which gives memory 2 attempts against the
    // table's 1.
    for (auto group : {"d", "c", "b"}) MurreRecordSnapshotDRFailure("/p", group, "k", "t", "x");
    MurreRecordSnapshotDRFailure("/p", "c", "k", "t", "x");
    std::vector<std::string> groups, attempts;
    size_t per_target = 0;
    for (auto& [key, value] : MurreSnapshotDRStatus(db)) {
        // Skips the rows that belong to no identity, such as the task and schedule totals, which
        // would upset the count of 55.
        if (key.find(":k:t:") == std::string::npos) continue;
        ++per_target;
        // Both suffixes are nine characters long. The size test comes first because `key.size() -
        // 9` is unsigned and would wrap around on a shorter key.
        if (key.size() > 9 && key.substr(key.size() - 9) == ":group_id") groups.push_back(value);
        if (key.size() > 9 && key.substr(key.size() - 9) == ":attempts") attempts.push_back(value);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // The order is a, b, c, d, e. The 2 is memory's entry for `c`; a 1 there would mean that the
    // table's row had won, and a sixth value that both had been listed.
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "1", "2", "1", "1"}));
    EXPECT_EQ(per_target, 55u);
    // The `dr_status` row with `empty` stands in for an empty list, so it disappears once there is
    // an identity to report.
    EXPECT_EQ(Row(db, "dr_status"), "<none>");
    // Leaves the shared registry empty for later tests in the same process.
    MurreClearSnapshotDRStatusCache();
}

TEST(DRSchedule, TheDelayDoublesFromTheIntervalUpToAMinute) {
    struct Case {
        std::uint64_t interval, failures, delay;
    };
    // Without failures the interval is returned as it is, even 120000. With failures it doubles up
    // to six times and is then capped at 60000: 1000 with 5 failures gives 32000, and with 6 it
    // would be 64000, so 60000. The limit on doublings shows with 500 and 7 failures, which stays
    // at 500 * 64 = 32000, and 937 gives 59968 where 938 would give 60032. The huge failure count
    // must not overflow the shift.
    const Case cases[] = {{1000, 0, 1000},    {1000, 1, 2000},  {1000, 2, 4000}, {1000, 5, 32000},
                          {1000, 6, 60000},   {1000, 7, 60000}, {500, 7, 32000}, {120000, 0, 120000},
                          {120000, 1, 60000}, {937, 99, 59968}, {938, 6, 60000}, {30001, 1, 60000},
                          {1, ~0ull, 64}};
    for (auto& c : cases) {
        EXPECT_EQ(MurreSnapshotDRScheduleDelayMs(c.interval, c.failures), c.delay) << c.interval << " " << c.failures;
    }
}

// The registries outlive a single call, so the refusals come first, while nothing is registered,
// and the test stops what it started before it ends.
TEST(DRSchedule, RegistrationRefusalsAndAFullRegistry) {
    DuckDB duck(nullptr);
    auto& db = *duck.instance;
    ScratchDir t;
    const auto p = t / "os/g/c/t";
    struct Case {
        std::string dir, work, prefix, group, key;
        std::uint64_t interval;
        bool exporting;
        std::string text;
    };
    // Each row spoils one argument of a call that would otherwise be accepted, so the text names
    // the check that refused it. A key of bare line ends counts as empty. With `exporting` set,
    // the work directory is required in place of the artifact directory. The last prefix has the
    // right components in reverse order.
    const Case cases[] = {
        {"", "", p, "g", "k", 100, false, "requires non-empty artifact_dir"},
        {"x", "", "", "g", "k", 100, false, "requires non-empty object_prefix, group_id"},
        {"x", "", p, "", "k", 100, false, "requires non-empty object_prefix, group_id"},
        {"x", "", p, "g", "", 100, false, "requires non-empty object_prefix, group_id"},
        {"x", "", p, "g", "\r\n", 100, false, "DuckDB Raft log encryption key must not be empty"},
        {"x", "", p, "g", "k", 0, false, "interval_ms must be greater than zero"},
        {"", "", p, "g", "k", 100, true, "requires non-empty snapshot_work_dir"},
        {"", "s3://bucket/work", p, "g", "k", 100, true, "work directory must be local storage"},
        {"x", "", t / "os/t/c/g", "g", "k", 100, false, "as ordered path components"},
    };
    for (auto& c : cases) {
        // `RefusalOf` gives the refusal's text, or "" when the call goes through, so a
        // registration accepted by mistake fails the search too.
        EXPECT_NE(RefusalOf([&] {
                      MurreRegisterDuckDBSnapshotDRSchedule(db, c.dir, c.work, c.prefix, c.group, "c", "t", c.key,
                                                            c.interval, c.exporting, 0, nullptr, {}, {});
                  }).find(c.text),
                  std::string::npos)
            << c.text;
    }
    EXPECT_NE(RefusalOf([&] { MurreWaitDuckDBSnapshotObjectUploadSchedule("", 1, 0); }).find("non-empty schedule_id"),
              std::string::npos);
    EXPECT_NE(RefusalOf([&] { MurreStopDuckDBSnapshotObjectUploadSchedule("", 0); }).find("non-empty schedule_id"),
              std::string::npos);
    // The one-off upload refuses the same gaps before it queues anything or records a target.
    const std::string async_gap =
        "DuckDB async snapshot object upload requires non-empty artifact_dir, "
        "object_prefix, group_id, catalog_id, tenant_id, and encryption key";
    const auto tasks_before = Row(db, "dr_async_tasks_total");
    // Empties one of the six arguments per round. The full text is compared, since a single
    // message covers the six gaps.
    for (int gap = 0; gap < 6; gap++) {
        std::string a[6] = {"x", p, "g", "c", "t", "k"};
        a[gap].clear();
        EXPECT_EQ(RefusalOf([&] { MurreEnqueueDuckDBSnapshotObjectUpload(db, a[0], a[1], a[2], a[3], a[4], a[5]); }),
                  async_gap)
            << gap;
    }
    // The total is compared with its earlier value instead of 0, so tasks from elsewhere in the
    // process would not disturb the check.
    EXPECT_EQ(Row(db, "dr_async_tasks_total"), tasks_before);
    EXPECT_EQ(Row(db, "g:c:t:attempts"), "<none>");
    EXPECT_EQ(RefusalOf([&] { MurreWaitDuckDBSnapshotObjectUpload("", 0); }),
              "DuckDB async snapshot object upload wait requires non-empty task_id");
    // An empty id is a refusal, but a well-formed id that is not registered is an ordinary answer,
    // `not_found`. Callers must tell the two apart.
    EXPECT_EQ(MurreWaitDuckDBSnapshotObjectUploadSchedule("dr_schedule_999999", 1, 0), "not_found");
    EXPECT_EQ(MurreStopDuckDBSnapshotObjectUploadSchedule("dr_schedule_999999", 0), "not_found");
    EXPECT_EQ(MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(db, 0), "stopped_all,0,0,0,");
    EXPECT_NE(RefusalOf([&] {
                  MurreScheduleDuckDBSnapshotObjectExportUpload(db, t / "w", p, "g", "c", "t", "k", 100, 2, nullptr);
              }).find("requires an addressed physical catalog lease for g"),
              std::string::npos);

    std::string last;
    // Fills the 64 places. The minute-long interval keeps the schedules waiting during the test,
    // so the missing artifact directory does not matter.
    for (int i = 0; i < 64; i++) {
        last = MurreScheduleDuckDBSnapshotObjectUpload(db, t / "x", p, "g", "c", "t", "k", 60000);
    }
    EXPECT_NE(RefusalOf([&] {
                  MurreScheduleDuckDBSnapshotObjectUpload(db, t / "x", p, "g", "c", "t", "k", 100);
              }).find("DuckDB scheduled snapshot object upload registry is full"),
              std::string::npos);
    EXPECT_EQ(Row(db, "dr_schedule_tasks_running"), "64");
    // The refused registration drew its number.
    const auto number = std::stoull(last.substr(last.rfind('_') + 1));
    const auto start = std::chrono::steady_clock::now();
    // The stop is asked for with a wait of 0 and still has to report 64 stopped and none pending
    // or missing, followed by a schedule's own answer, `stopped,0,`.
    EXPECT_EQ(MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(db, 0).rfind("stopped_all,64,0,0,stopped,0,", 0),
              0u);
    // Five seconds is far below the 60-second interval, so the stop has to wake the waiting
    // schedules instead of letting them sleep to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto next = MurreScheduleDuckDBSnapshotObjectUpload(db, t / "x", p, "g", "c", "t", "k", 60000);
    // If the last accepted id ended in 64, the refused registration used 65 and this one gets 66.
    // Ids are not reused after a refusal or a stop.
    EXPECT_EQ(next, "scheduled,dr_schedule_" + std::to_string(number + 2));
    // `substr(10)` cuts off "scheduled," and leaves the bare id that the stop call takes.
    EXPECT_EQ(MurreStopDuckDBSnapshotObjectUploadSchedule(next.substr(10), 5000), "stopped,0,");
}

// `keep` lies outside the prefix and is reached through links inside it. A removal that followed
// the directory link would delete the files in `keep`.
TEST(DRSchedule, RetentionRemovesLinksAsLinksAndNeverWhatTheyPointTo) {
    ScratchDir t;
    auto local = FileSystem::CreateLocal();
    stdfs::create_directories(t / "keep/inner");
    snapshot_test::WriteFile(t / "keep/inner/data", "precious");
    snapshot_test::WriteFile(t / "keep/file", "precious");
    const auto p = t / "prefix";
    stdfs::create_directories(p + "/objects/abc");
    snapshot_test::WriteFile(p + "/objects/abc/murre-snapshot-package.enc", "x");
    snapshot_test::WriteFile(p + "/manifest", "x");
    stdfs::create_directory_symlink(t / "keep", p + "/objects/dir-link");
    stdfs::create_symlink(t / "keep/file", p + "/file-link");
    // An existence test that follows links reports a dangling link as absent. If the removal
    // skipped it for that reason, the directory around it would not be empty and could not be
    // deleted.
    stdfs::create_symlink(t / "nowhere", p + "/dangling");

    // An empty path and a missing one must both return quietly, since a throw here would fail the
    // test.
    RemoveSnapshotObjectPrefixRecursive(*local, "");
    RemoveSnapshotObjectPrefixRecursive(*local, t / "missing");
    RemoveSnapshotObjectPrefixRecursive(*local, p);
    // `symlink_status` looks at the name itself without following it, so a leftover link would be
    // seen as well.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p)));
    EXPECT_TRUE(stdfs::exists(t / "keep/inner/data"));
    EXPECT_TRUE(stdfs::exists(t / "keep/file"));
}

// Each test starts with its own database `a.db`, holding group g1 at index 42, and with the
// artifact `x` exported from it. The harness runs in another process, so its task and schedule
// numbers start again at 1 in each run.
class DRFixture : public ::testing::Test {
   protected:
    ScratchDir t;
    // The export's whole answer line. Uploads of the same artifact are expected to report exactly
    // this text, checksum included.
    std::string ok42;
    void SetUp() override {
        const auto out = Expect(Harness(
            {"open", t / "a.db", "fixture", "g1", "c1", "7", "42", "3", "100", "export", t / "x", "g1", "c1", "7"}));
        ok42 = LineStarting(out, "ok,42,");
    }
};

TEST_F(DRFixture, TasksRecordEveryAttemptAndLeaveTheRegistryWhenCollected) {
    // One process enqueues an upload, waits for it, and waits again. The first wait collects the
    // task, so the second finds no such id. The best-effort upload then goes to a prefix with its
    // components reversed, which has to fail without failing the command.
    const auto out = Expect(Harness({"open",
                                     t / "a.db",
                                     "enqueue",
                                     t / "x",
                                     t / "os/c/g1/c1/7",
                                     "g1",
                                     "c1",
                                     "7",
                                     "key=k",
                                     "wait",
                                     "dr_upload_1",
                                     "20000",
                                     "wait",
                                     "dr_upload_1",
                                     "0",
                                     "best-effort",
                                     t / "x",
                                     t / "os/c/7/c1/g1",
                                     "g1",
                                     "c1",
                                     "7",
                                     "key=k",
                                     "reap",
                                     "0",
                                     "dr-status"}));
    EXPECT_TRUE(Has(out, "queued,dr_upload_1")) << out;
    EXPECT_TRUE(Has(out, ok42)) << out;
    EXPECT_TRUE(Has(out, "not_found")) << out;
    EXPECT_NE(LineStarting(out, "dr_stale,"), "") << out;
    // Nothing is left to reap, because the wait already took the one queued task out of the
    // registry.
    EXPECT_TRUE(Has(out, "reaped_async,0,0,0,")) << out;
    // The queued upload counts as attempt 1 and the best-effort one as attempt 2 and failure 1.
    // The failure marks the identity stale but keeps 42 as its last uploaded index.
    for (auto* row : {"g1:c1:7:attempts=2", "g1:c1:7:failures=1", "g1:c1:7:dr_stale=true",
                      "g1:c1:7:last_uploaded_index=42", "dr_async_tasks_total=0"}) {
        EXPECT_TRUE(Has(out, row)) << row << "\n" << out;
    }
    EXPECT_EQ(Records(t / "os/c/g1/c1/7"), 1u);
    // The rows outlive the process.
    const auto again = Expect(Harness({"open", t / "a.db", "dr-status"}));
    EXPECT_TRUE(Has(again, "g1:c1:7:attempts=2")) << again;
}

TEST_F(DRFixture, AnErrorEscapingTheRecordedUploadFailsTheTaskAndIsRecorded) {
    // The status table's name taken by a view: the attempt's own persist fails.
    {
        // The block closes this database before the harness starts, because DuckDB does not let a
        // second process open a file that is open for writing.
        DuckDB duck(t / "a.db");
        Connection c(duck);
        Exec(c, "CREATE SCHEMA IF NOT EXISTS murre_local");
        Exec(c, "CREATE VIEW murre_local.snapshot_dr_status AS SELECT 1 AS one");
    }
    const auto out = Expect(Harness({"open", t / "a.db", "enqueue", t / "x", t / "os/d/g1/c1/7", "g1", "c1", "7",
                                     "key=k", "wait", "dr_upload_1", "20000", "dr-status"}));
    EXPECT_EQ(LineStarting(out, "async_failed,"), "async_failed,snapshot_dr_status is not an table") << out;
    // The upload itself went through; its success and the failure after it both count.
    EXPECT_TRUE(Has(out, "g1:c1:7:last_uploaded_index=42")) << out;
    // The view takes the table's place, so no row was persisted and these values come from the
    // registry of the same process.
    EXPECT_TRUE(Has(out, "g1:c1:7:attempts=2")) << out;
    EXPECT_TRUE(Has(out, "g1:c1:7:failures=1")) << out;
    EXPECT_TRUE(Has(out, "g1:c1:7:dr_stale=true")) << out;
}

TEST_F(DRFixture, TheSixtyFifthTaskWaitsForAReap) {
    DuckDB duck(nullptr);
    auto& db = *duck.instance;
    // The table exists before the 64 attempts persist at once.
    MurrePersistSnapshotDRStatus(db, MurreGetSnapshotDRStatusRecord("other", "c", "t"));
    // The artifact directory does not exist, so the 64 uploads fail quickly. A failed task still
    // holds its place until it is reaped.
    for (int i = 0; i < 64; i++) {
        MurreEnqueueDuckDBSnapshotObjectUpload(db, t / "missing", t / "os/f/g1/c1/7", "g1", "c1", "7", "k");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the status instead of waiting on the tasks, since a wait collects its task and would
    // free the place that this test wants occupied. If the deadline passes, the loop ends and the
    // next checks report the difference.
    while (Row(db, "dr_async_tasks_done") != "64" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Row(db, "dr_async_tasks_failed"), "64");
    EXPECT_EQ(Row(db, "dr_async_tasks_joined"), "64");
    // The queue is full although no task is running any more: the limit is on registered tasks,
    // not on active ones.
    EXPECT_NE(RefusalOf([&] {
                  MurreEnqueueDuckDBSnapshotObjectUpload(db, t / "x", t / "os/f/g1/c1/7", "g1", "c1", "7", "k");
              }).find("DuckDB async snapshot object upload queue is full"),
              std::string::npos);
    // The count is 0 even though the call makes room for the next enqueue. The 64 tasks were
    // already joined, as the row above shows, and joined tasks are dropped without being counted.
    EXPECT_EQ(MurreReapDuckDBSnapshotObjectUploadsForDatabase(db, 0), "reaped_async,0,0,0,");
    // One attempt for each failed task; the refused enqueue added none.
    EXPECT_EQ(Row(db, "g1:c1:7:attempts"), "64");
    const auto queued = MurreEnqueueDuckDBSnapshotObjectUpload(db, t / "x", t / "os/f/g1/c1/7", "g1", "c1", "7", "k");
    // `substr(7)` cuts off "queued,". The upload now has a real artifact, so the wait returns its
    // `ok` line.
    EXPECT_EQ(MurreWaitDuckDBSnapshotObjectUpload(queued.substr(7), 20000).rfind("ok,42,", 0), 0u);
}

TEST_F(DRFixture, ClosingTheDatabaseStopsItsSchedulesAndFinishesItsUploads) {
    const auto start = std::chrono::steady_clock::now();
    // The steps run in one process: a schedule that will not come due for a minute, an upload just
    // queued, then the close. The totals are read through a second database, after the first one
    // has gone.
    const auto out =
        Expect(Harness({"open",  t / "a.db",       "schedule", t / "x",    t / "os/s/g1/c1/7", "g1", "c1", "7",
                        "key=k", "interval=60000", "enqueue",  t / "x",    t / "os/e/g1/c1/7", "g1", "c1", "7",
                        "key=k", "close",          "open",     t / "b.db", "dr-status"}));
    EXPECT_TRUE(Has(out, "queued,dr_upload_1")) << out;
    EXPECT_TRUE(Has(out, "dr_async_tasks_total=0")) << out;
    EXPECT_TRUE(Has(out, "dr_schedule_tasks_total=0")) << out;
    // The close has to wait for the queued upload to finish; giving it up would leave no
    // durability record.
    EXPECT_EQ(Records(t / "os/e/g1/c1/7"), 1u);
    // Half of the schedule's interval. A close that waited for the next run would take about a
    // minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The task's row landed before the close.
    const auto status = Expect(Harness({"open", t / "a.db", "dr-status"}));
    EXPECT_TRUE(Has(status, "g1:c1:7:attempts=1")) << status;
}

TEST_F(DRFixture, SchedulesUploadEveryIntervalAndStopOnRequest) {
    // The first stop removes the schedule, so the second one answers `not_found`.
    const auto out =
        Expect(Harness({"open", t / "a.db",      "schedule",     t / "x",         t / "os/d/g1/c1/7", "g1", "c1",
                        "7",    "key=k",         "interval=100", "wait-schedule", "dr_schedule_1",    "2",  "15000",
                        "stop", "dr_schedule_1", "5000",         "stop",          "dr_schedule_1",    "0"}));
    EXPECT_TRUE(Has(out, "scheduled,dr_schedule_1")) << out;
    const auto ready = LineStarting(out, "ready,");
    ASSERT_NE(ready, "") << out;
    // `stoull` reads the number after "ready," and stops at the next comma. The schedule keeps
    // running while the wait returns, so more than 2 uploads may be reported.
    EXPECT_GE(std::stoull(ready.substr(6)), 2u);
    EXPECT_NE(ready.find("," + ok42), std::string::npos) << out;
    EXPECT_NE(LineStarting(out, "stopped,"), "") << out;
    EXPECT_TRUE(Has(out, "not_found")) << out;
    // Each scheduled upload gets a child directory of its own under the prefix, while the single
    // durability record below covers the repeated uploads of one artifact.
    EXPECT_GE(ScheduledChildren(t / "os/d/g1/c1/7").size(), 2u);
    EXPECT_EQ(Records(t / "os/d/g1/c1/7"), 1u);
}

TEST_F(DRFixture, ExportSchedulesKeepTheNewestUploadsAndRecordGroupsNotReady) {
    const auto p = t / "os/r/g1/c1/7";
    // Waiting for three uploads with a retention of 2 guarantees that at least one has to be
    // removed before the stop returns.
    auto out = Expect(
        Harness({"open", t / "a.db", "schedule-export", t / "work", p, "g1", "c1", "7", "key=k", "interval=100",
                 "retention=2", "wait-schedule", "dr_schedule_1", "3", "30000", "stop", "dr_schedule_1", "10000"}));
    EXPECT_TRUE(Has(out, "scheduled,dr_schedule_1")) << out;
    const auto ready = LineStarting(out, "ready,");
    ASSERT_NE(ready, "") << out;
    EXPECT_NE(ready.find(",ok,42,"), std::string::npos) << out;
    EXPECT_NE(LineStarting(out, "stopped,"), "") << out;
    const auto kept = ScheduledChildren(p);
    EXPECT_EQ(kept.size(), 2u);
    // The first upload is the oldest and must be gone. The underscore that ends the pattern keeps
    // a tenth upload, `..._1_10_`, from being taken for it.
    for (auto& name : kept) EXPECT_EQ(name.find("scheduled_dr_schedule_1_1_"), std::string::npos) << name;
    // An export schedule writes a fresh artifact for each run. Once it has stopped, none of those
    // directories may remain.
    EXPECT_TRUE(stdfs::is_empty(t / "work")) << "an export directory was left";

    // A database with no applied index is not ready: one failed attempt, recorded.
    out = Expect(
        Harness({"open", t / "empty.db", "schedule-export", t / "work2", t / "os/n/g1/c1/7", "g1", "c1", "7", "key=k",
                 "interval=100", "wait-schedule", "dr_schedule_1", "1", "15000", "stop-all", "5000", "dr-status"}));
    // The wait asks for 1 and is satisfied by a failed attempt, so `ready` means that runs have
    // happened, not that an upload succeeded.
    EXPECT_NE(LineStarting(out, "ready,"), "") << out;
    EXPECT_NE(out.find(",snapshot_not_ready,0"), std::string::npos) << out;
    EXPECT_NE(LineStarting(out, "stopped_all,1,0,0,stopped,"), "") << out;
    // The number of failures is left open, since a further run may fail before `stop-all` takes
    // effect.
    EXPECT_NE(out.find("g1:c1:7:failures="), std::string::npos) << out;
    EXPECT_TRUE(Has(out, "g1:c1:7:dr_stale=true")) << out;
}

}  // namespace dr_uploads_test

namespace dr_uploads_test {

TEST_F(DRFixture, StatusReadsRunWhileTasksAndSchedulesWorkAndStop) {
    DuckDB duck(t / "a.db");
    auto& db = *duck.instance;
    // The readers capture these variables and `db` by reference, so they must be joined before the
    // test returns. The checks use EXPECT, because an ASSERT would leave early with joinable
    // threads, whose destructors end the process.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            // Paced, so that the readers share the machine with the other tests.
            while (!done) {
                MurreSnapshotDRStatus(db);
                reads++;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::vector<std::string> schedules;
    for (int i = 0; i < 8; i++) {
        // A short interval and a separate prefix for each of the eight schedules, so that they run
        // at the same time without sharing a destination.
        const auto s = MurreScheduleDuckDBSnapshotObjectUpload(
            db, t / "x", t / ("os/s" + std::to_string(i) + "/g1/c1/7"), "g1", "c1", "7", "k", 50);
        schedules.push_back(s.substr(10));
    }
    // `i % 4` sends four tasks to each of four prefixes, so uploads of the same artifact to one
    // place overlap.
    for (int i = 0; i < 16; i++) {
        MurreEnqueueDuckDBSnapshotObjectUpload(db, t / "x", t / ("os/t" + std::to_string(i % 4) + "/g1/c1/7"), "g1",
                                               "c1", "7", "k");
    }
    // Makes sure that schedules have really run before they are stopped; otherwise the stop might
    // meet eight that had not started.
    EXPECT_EQ(MurreWaitDuckDBSnapshotObjectUploadSchedule(schedules[0], 2, 30000).rfind("ready,", 0), 0u);
    EXPECT_EQ(MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(db, 100).rfind("stopped_all,8,0,0,", 0), 0u);
    // The reap gets up to a minute to finish the queued uploads. The readers go on through both
    // the stop and the reap, and end only after them.
    const auto reaped = MurreReapDuckDBSnapshotObjectUploadsForDatabase(db, 60000);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(reads.load(), 0u);
    // reaped_async,<reaped>,<pending>,<missing>,<last>: nothing pending or missing.
    const auto fields = reaped.substr(reaped.find(',', 13));
    EXPECT_EQ(fields.rfind(",0,0,", 0), 0u) << reaped;
    EXPECT_EQ(Row(db, "dr_async_tasks_total"), "0");
    EXPECT_EQ(Row(db, "dr_schedule_tasks_total"), "0");
    // The schedules and tasks share one identity, so a single failure as the latest attempt would
    // show here, and its text is printed.
    EXPECT_EQ(Row(db, "g1:c1:7:dr_stale"), "false") << Row(db, "g1:c1:7:last_error");
}

}  // namespace dr_uploads_test
