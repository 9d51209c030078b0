// The status and metrics tables: DR metric rows from status rows, the runtime status's columns,
// source precedence and chunking, and the SQL contract rows.
#include <gtest/gtest.h>

#include <clocale>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/functions/dr_metrics.hpp"
#include "extensions/murre/runtime/status_sources.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"

namespace {

using namespace tenant_test;
using duckdb::MurreMultiRaftRuntimeStatusRow;
using duckdb::murre::MurreParseDRMetricValue;
using duckdb::murre::MurreSnapshotDRMetricRows;

TEST(DRMetrics, ValueParsing) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // An empty optional stands for text that gives no number. Leading white space and one sign are
    // accepted, while trailing text, hexadecimal, nan, inf and a decimal comma are not. 1e400 is
    // well formed but too large for a double, and the words true and false count only in lower
    // case.
    for (auto& c : std::initializer_list<Case>{
             {"true", 1.0}, {"false", 0.0},  {"3", 3.0},  {" 3", 3.0},  {"\t-2.5", -2.5},
             {"1.5", 1.5},  {"1e3", 1000.0}, {"+4", 4.0}, {"", {}},     {"3 ", {}},
             {"1e400", {}}, {"nan", {}},     {"inf", {}}, {"0x10", {}}, {"true ", {}},
             {"TRUE", {}},  {"1,5", {}},     {"+", {}},   {"+-1", {}},  {"12abc", {}},
         }) {
        // The optionals are compared whole, so refused text cannot pass for a parsed 0.
        EXPECT_EQ(MurreParseDRMetricValue(c.text), c.value) << "'" << c.text << "'";
    }
}

TEST(DRMetrics, TargetsStalenessAndProcessRows) {
    // The clock is passed in, which makes the ages exact: g1 was uploaded at 9,000,000, so its age
    // is 10,000,000 - 9,000,000 = 1,000,000 microseconds.
    const uint64_t now = 10'000'000;
    // A target's rows share the prefix group:catalog:tenant, and its labels come from the identity
    // rows, not from splitting the key. g2 and g3 have only a group_id row, so their catalog and
    // tenant labels stay empty although the keys contain c2 and t2.
    duckdb::murre::MurreStatusRows status = {
        {"g1:c1:t1:group_id", "g1"},
        {"g1:c1:t1:catalog_id", "c1"},
        {"g1:c1:t1:tenant_id", "t1"},
        {"g1:c1:t1:dr_stale", "true"},
        {"g1:c1:t1:last_uploaded_index", "42"},
        {"g1:c1:t1:last_uploaded_at_micros", "9000000"},
        {"g1:c1:t1:attempts", "3 "},  // trailing text: no row
        {"g1:c1:t1:failures", "0"},
        {"g2:c2:t2:group_id", "g2"},
        {"g2:c2:t2:last_uploaded_at_micros", "20000000"},  // in the future: age 0
        {"g3:c3:t3:group_id", "g3"},
        {"g3:c3:t3:last_uploaded_at_micros", "soon"},  // not numeric: age 0
        {"unknown:prefix:failures", "7"},              // no identity row: no metric
        {"dr_async_tasks_pending", "3"},
        {"dr_schedule_consecutive_failures", "1.5"},
        {"dr_schedule_retention_last_error", "disk full"},
    };
    auto rows = MurreSnapshotDRMetricRows(status, now);
    std::vector<std::string> got;
    for (auto& r : rows) {
        got.push_back(r.metric_name + "=" + std::to_string(r.value) + "|" + r.group_id + "|" + r.catalog_id + "|" +
                      r.tenant_id + "|" + r.source);
    }
    // The order is part of the check: first the field rows of the targets as they came in, then
    // one age per target, then the process rows. The upload time "soon" gives g3 no time row but
    // still an age of 0, and the text "disk full" gives no row at all.
    std::vector<std::string> want = {
        "murre_snapshot_dr_stale=1.000000|g1|c1|t1|duckdb",
        "murre_snapshot_dr_last_uploaded_index=42.000000|g1|c1|t1|duckdb",
        "murre_snapshot_dr_last_uploaded_at_micros=9000000.000000|g1|c1|t1|duckdb",
        "murre_snapshot_dr_upload_failures_total=0.000000|g1|c1|t1|duckdb",
        "murre_snapshot_dr_last_uploaded_at_micros=20000000.000000|g2|||duckdb",
        "murre_snapshot_dr_stale_age_micros=1000000.000000|g1|c1|t1|duckdb",
        "murre_snapshot_dr_stale_age_micros=0.000000|g2|||duckdb",
        "murre_snapshot_dr_stale_age_micros=0.000000|g3|||duckdb",
        "murre_snapshot_dr_async_tasks_pending=3.000000||||process",
        "murre_snapshot_dr_schedule_consecutive_failures=1.500000||||process",
    };
    EXPECT_EQ(got, want);
    // Without identity rows only the process-wide rows remain.
    auto process_only = MurreSnapshotDRMetricRows({{"g:c:t:dr_stale", "true"}, {"dr_async_x", "2"}}, now);
    ASSERT_EQ(process_only.size(), 1u);
    EXPECT_EQ(process_only[0].metric_name, "murre_snapshot_dr_async_x");
}

// The desktop program runs under the user's locale, where the decimal separator may be ",".
TEST(DRMetrics, ParsingIgnoresTheProcessLocale) {
    auto dir = std::filesystem::temp_directory_path() / ("murre-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto command = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    // localedef may return a failure code and still have written the locale, so the test is
    // skipped only when the output is missing as well.
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(dir / "de_DE.UTF-8")) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "localedef cannot build de_DE here";
    }
    // LOCPATH makes the C library look for locales in this directory, so it has to be set before
    // setlocale is called.
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char* end = nullptr;
    // This proves that the comma locale is really in force. Without it the checks below could pass
    // under the "C" locale and show nothing.
    std::strtod("1.5", &end);
    EXPECT_STREQ(end, ".5");  // the C library now stops at the "."
    EXPECT_EQ(MurreParseDRMetricValue("1.5"), 1.5);
    auto rows = MurreSnapshotDRMetricRows({{"dr_async_load", "1.5"}}, 1);
    // The rows were computed under the comma locale. It is put back before they are checked,
    // because a failing ASSERT leaves the test at once and would carry the locale into the tests
    // after it.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, 1.5);
}

// The fields get values that differ from one another and from zero, among them a negative one, so
// a column that is swapped, dropped or read as unsigned shows up in the aggregates.
MurreMultiRaftRuntimeStatusRow RuntimeRow(const std::string& group) {
    MurreMultiRaftRuntimeStatusRow row;
    row.raft_group_id = group;
    row.state = "running";
    row.leader_raft_id = -1;
    row.quiesce_state = 3;
    row.is_leader = true;
    row.async_worker_failure_count = 99;
    return row;
}

// The setters take no database, so what they install outlasts the database of a test. Declared
// first in a test, this object is destroyed last, after the connection and the database, and the
// next test starts without the sources and cached DR targets of this one.
struct Sources {
    ~Sources() {
        duckdb::MurreSetLiveRuntimeStatusSource(nullptr);
        duckdb::MurreSetActivationRuntimeStatusSource(nullptr);
        duckdb::MurreClearSnapshotDRStatusCache();
    }
};

TEST(RuntimeStatus, ColumnsMatchTheDocumentedTable) {
    std::ifstream in(QM_SOURCE_DIR "/extensions/murre/functions/tests/fixtures/runtime_status_columns.tsv");
    std::vector<std::string> want;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') want.push_back(line);
    }
    // A fixture that cannot be opened reads as an empty list, and a cut one as a short list. The
    // fixed count reports that before the columns are compared.
    ASSERT_EQ(want.size(), 100u);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // chr(9) is the tab that separates name and type in the fixture, so each result row has the
    // form of one fixture line. The comparison covers names, types and column order.
    auto got = Rows(con,
                    "SELECT column_name || chr(9) || column_type FROM (DESCRIBE SELECT * FROM "
                    "murre_multiraft_runtime_status())");
    EXPECT_EQ(got, want);
    EXPECT_EQ(One(con, "SELECT count(*) FROM murre_multiraft_runtime_status()"), "0");
}

TEST(RuntimeStatus, SourcePrecedenceAndChunking) {
    Sources reset;
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    std::vector<MurreMultiRaftRuntimeStatusRow> many;
    // 5000 rows do not fit in one chunk of 2048: they take two full chunks and one of 904. The
    // names are all different, so a repeated or lost chunk changes the distinct count.
    for (int i = 0; i < 5000; ++i) many.push_back(RuntimeRow("g" + std::to_string(i)));
    duckdb::MurreSetActivationRuntimeStatusSource([] { return std::vector{RuntimeRow("activation")}; });
    EXPECT_EQ(One(con, "SELECT string_agg(raft_group_id, ',') FROM murre_multiraft_runtime_status()"), "activation");
    // A live runtime without rows falls back; with rows it wins.
    duckdb::MurreSetLiveRuntimeStatusSource([] { return std::vector<MurreMultiRaftRuntimeStatusRow>(); });
    EXPECT_EQ(One(con, "SELECT string_agg(raft_group_id, ',') FROM murre_multiraft_runtime_status()"), "activation");
    duckdb::MurreSetLiveRuntimeStatusSource([&] { return many; });
    // The two counts find lost and repeated rows, and the other aggregates check that the values
    // set in RuntimeRow come through, including the sign of -1.
    EXPECT_EQ(One(con,
                  "SELECT count(*) || ',' || count(DISTINCT raft_group_id) || ',' || min(leader_raft_id) || ',' || "
                  "max(quiesce_state) || ',' || bool_and(is_leader) || ',' || max(async_worker_failure_count) FROM "
                  "murre_multiraft_runtime_status()"),
              "5000,5000,-1,3,true,99");
    // Emission order is collection order, across chunks.
    EXPECT_EQ(One(con,
                  "SELECT count(*) FROM (SELECT raft_group_id, row_number() OVER () - 1 AS n FROM "
                  "murre_multiraft_runtime_status()) WHERE raft_group_id <> 'g' || n"),
              "0");
    // The contract row takes its count from the same live source as the table function.
    auto contract = Rows(con,
                         "SELECT value FROM murre_multiraft_sql_contract_status() WHERE key = "
                         "'live_runtime_group_count'");
    EXPECT_EQ(contract, std::vector<std::string>{"5000"});
}

// A cursor source is read as the scan goes: the first chunk comes before most rows are built,
// the rows arrive whole and in order, and an empty live cursor falls back to the activation's.
TEST(RuntimeStatus, CursorRowsStreamChunkByChunk) {
    Sources reset;
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    const size_t total = 20000;
    size_t handed = 0;
    // The outer function makes a new cursor with its own position, so the second query starts from
    // g0 again. The count of rows handed out lies outside the cursor and runs on across scans.
    duckdb::MurreSetLiveRuntimeStatusCursor([&]() -> duckdb::MurreRuntimeStatusCursor {
        return [&, next = size_t(0)](size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out) mutable {
            // A cursor call adds at most max rows and moves its position on. Once all rows are out
            // it adds nothing, which is how a scan learns that the cursor is finished.
            for (; max > 0 && next < total; --max, ++handed) out.push_back(RuntimeRow("g" + std::to_string(next++)));
        };
    });
    {
        // SendQuery gives a streaming result. With Query the whole result would be collected
        // first, and the count of rows handed out would say nothing about streaming. The block
        // around it ends the stream before the connection runs its next query.
        auto result = con.SendQuery("FROM murre_multiraft_runtime_status()");
        auto chunk = result->Fetch();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->size(), 2048u);
        // The limit of 10,000 rows is loose on purpose: the engine may read some chunks ahead of
        // the first fetch, but it must not have drained the cursor.
        EXPECT_LT(handed, total / 2);
    }
    EXPECT_EQ(One(con,
                  "SELECT count(*) || ',' || count(*) FILTER (WHERE raft_group_id <> 'g' || n) FROM (SELECT "
                  "raft_group_id, row_number() OVER () - 1 AS n FROM murre_multiraft_runtime_status())"),
              "20000,0");
    duckdb::MurreSetLiveRuntimeStatusCursor(
        [] { return [](size_t, std::vector<MurreMultiRaftRuntimeStatusRow>&) {}; });
    duckdb::MurreSetActivationRuntimeStatusCursor([]() -> duckdb::MurreRuntimeStatusCursor {
        // The flag lives in the cursor. The first call adds the row and later calls add nothing;
        // without the flag the scan would never see an end.
        return [given = false](size_t, std::vector<MurreMultiRaftRuntimeStatusRow>& out) mutable {
            if (!given) out.push_back(RuntimeRow("activation"));
            given = true;
        };
    });
    EXPECT_EQ(One(con, "SELECT string_agg(raft_group_id, ',') FROM murre_multiraft_runtime_status()"), "activation");
    EXPECT_EQ(One(con, "SELECT value FROM murre_multiraft_sql_contract_status() WHERE key = 'live_runtime_group_count'"),
              "1");
}

TEST(SqlContract, RowsWithMultiShardSqlOff) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto rows = Rows(con, "SELECT key || '|' || value FROM murre_multiraft_sql_contract_status()");
    // The group count of 0 depends on the tests that install runtime sources taking them away
    // again, since those sources are shared by the whole process.
    std::vector<std::string> want = {
        "sql_contract_version|1",
        "attach_semantics|cluster_root_catalog",
        "default_grouping|tenant_catalog_default_group",
        "catalog_group_sql|true",
        "catalog_group_requires_manual_enable|false",
        "virtual_buckets_reserved|true",
        "manual_group_selection_sql|false",
        "per_table_groups_sql|false",
        "initial_groups_sql|false",
        "shard_key_sql|false",
        "alter_add_shard_key_sql|false",
        "multishard_sql_public|false",
        "multishard_sql_probe_enabled|false",
        "multishard_sql_block_reason|Multi-Raft table-sharded / cross-group SQL is not enabled on the public SQL "
        "path; use catalog_group for the GA single-group tenant/catalog path.",
        "live_runtime_group_count|0",
        "many_group_sql_requires_quiesce_and_budget|true",
        "normal_clients_route_groups_manually|false",
    };
    EXPECT_EQ(rows, want);
}

TEST(RaftStatus, WithoutARaftServer) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The optional argument makes no difference without a server: left out, true and NULL all give
    // the same single row.
    for (auto sql : {"FROM murre_raft_status()", "FROM murre_raft_status(true)", "FROM murre_raft_status(NULL)"}) {
        EXPECT_EQ(Rows(con, std::string("SELECT key || '|' || value ") + sql),
                  std::vector<std::string>{"raft_started|false"})
            << sql;
    }
}

TEST(DRStatus, RecordedTargetsOverSeveralChunks) {
    Sources reset;
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The test starts from an empty registry. The exact totals below would be off if targets of an
    // earlier test were still recorded.
    EXPECT_EQ(One(con, "SELECT value FROM murre_snapshot_dr_status() WHERE key = 'dr_status'"), "empty");
    EXPECT_EQ(One(con, "SELECT count(*) FROM murre_snapshot_dr_metrics() WHERE source = 'duckdb'"), "0");
    for (int i = 0; i < 3000; ++i) {
        auto group = "g" + std::to_string(i);
        // Target i gets i % 3 + 1 successes, so the attempts total 1000 * (1 + 2 + 3) = 6000. The
        // failure recorded for g7 afterwards counts as one more attempt, which gives the 6001
        // checked below.
        for (int attempt = 0; attempt <= i % 3; ++attempt) {
            duckdb::MurreRecordSnapshotDRSuccess("file:///p", group, "c", "t", "sum", uint64_t(i));
        }
    }
    duckdb::MurreRecordSnapshotDRFailure("file:///p", "g7", "c", "t", "bucket gone");
    // Eleven rows per target, then the task and schedule counters.
    EXPECT_EQ(One(con, "SELECT count(*) || ',' || count(DISTINCT key) FROM murre_snapshot_dr_status() WHERE key LIKE "
                       "'g%:c:t:%'"),
              "33000,33000");
    EXPECT_EQ(One(con, "SELECT value FROM murre_snapshot_dr_status() WHERE key = 'g7:c:t:last_error'"), "bucket gone");
    EXPECT_EQ(One(con,
                  "SELECT count(*) || ',' || sum(value)::BIGINT FROM murre_snapshot_dr_metrics() WHERE metric_name = "
                  "'murre_snapshot_dr_upload_attempts_total'"),
              "3000,6001");
    EXPECT_EQ(One(con, "SELECT value FROM murre_snapshot_dr_metrics() WHERE metric_name = 'murre_snapshot_dr_stale' "
                       "AND group_id = 'g7'"),
              "1.0");
    // 18000 is six metrics for each of the 3000 targets, the staleness age included. Status rows
    // that hold text, such as last_error, give no metric.
    EXPECT_EQ(One(con, "SELECT count(*) FROM murre_snapshot_dr_metrics() WHERE source = 'duckdb'"), "18000");
}

// The scan writes what the transform builds, row for row, over several chunks and with labels
// too long to be stored inline (the staleness ages move with the clock and are left out).
TEST(DRStatus, ScanRowsEqualTheTransform) {
    Sources reset;
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    for (int i = 0; i < 1500; ++i) {
        // The catalog id is 36 characters long, and DuckDB keeps only strings of up to 12 bytes
        // inside the value itself. i % 700 lets several targets share a catalog.
        auto catalog = "11111111-2222-3333-4444-" + std::to_string(100000000000 + i % 700);
        duckdb::MurreRecordSnapshotDRSuccess("file:///p", "group-" + std::to_string(i), catalog,
                                             "tenant-" + std::to_string(i % 3), "sum", uint64_t(i));
        // Every fourth target also fails, so the rows hold both stale and fresh targets.
        if (i % 4 == 0)
            duckdb::MurreRecordSnapshotDRFailure("file:///p", "group-" + std::to_string(i), catalog,
                                                 "tenant-" + std::to_string(i % 3), "gone");
    }
    // The clock value 1 affects only the ages, and these are left out on both sides.
    auto rows = MurreSnapshotDRMetricRows(duckdb::MurreSnapshotDRStatus(*db.instance), 1);
    std::vector<std::string> want;
    for (auto& r : rows) {
        if (r.metric_name == "murre_snapshot_dr_stale_age_micros") continue;
        // DuckDB's own conversion of a double is used here, so the text has the form that the SQL
        // side gives when it joins the value into a string.
        want.push_back(r.metric_name + "|" + duckdb::Value::DOUBLE(r.value).ToString() + "|" + r.group_id + "|" +
                       r.catalog_id + "|" + r.tenant_id + "|" + r.source);
    }
    // More than 4096 rows means more than two full chunks, so the comparison really crosses chunk
    // borders.
    ASSERT_GT(want.size(), 4096u);
    EXPECT_EQ(Rows(con, "SELECT metric_name || '|' || value || '|' || group_id || '|' || catalog_id || '|' || "
                        "tenant_id || '|' || source FROM murre_snapshot_dr_metrics() WHERE metric_name <> "
                        "'murre_snapshot_dr_stale_age_micros'"),
              want);
}

// 17 significant digits tell any two doubles apart, where std::to_string would stop at six
// decimals and hide a difference between the two paths. The longest such text has 24 characters,
// so the buffer is large enough.
std::vector<std::string> Lines(const std::vector<duckdb::murre::MurreSnapshotDRMetricRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) {
        char value[32];
        std::snprintf(value, sizeof value, "%.17g", r.value);
        out.push_back(r.metric_name + "|" + value + "|" + r.group_id + "|" + r.catalog_id + "|" + r.tenant_id + "|" +
                      r.source);
    }
    return out;
}

// The scan reads the DR registry without writing its status rows out as text; its metrics must
// be those of the text rows for ids that look like other keys: ids with ':' whose prefixes
// collide, groups whose keys read as process counters, numbers past a double's precision, and a
// table row that memory overrides.
TEST(DRStatus, MetricsOfTheRecordsEqualThoseOfTheTextRows) {
    Sources reset;
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // This writes a record to the database's table without going through the registry in memory,
    // so a test can set numbers that a recorded upload would not produce.
    auto persist = [&](const std::string& group, uint64_t index, uint64_t at, uint64_t attempts) {
        duckdb::MurreSnapshotDRStatusRecord record;
        record.group_id = group;
        record.catalog_id = "c";
        record.tenant_id = "t";
        record.last_uploaded_index = index;
        record.last_uploaded_at_micros = at;
        record.attempts = attempts;
        duckdb::MurrePersistSnapshotDRStatus(*db.instance, record);
    };
    // Neither number fits a double exactly: UINT64_MAX rounds to 2^64, printed as
    // 1.8446744073709552e+19, and 2^53 + 1 rounds to 2^53. Both paths have to round alike.
    persist("big", UINT64_MAX, (uint64_t(1) << 53) + 1, 3);
    // The upload time 2^62 lies after the clock value of 2^60 used below, so this target has an
    // upload in the future.
    persist("future", (uint64_t(1) << 63) + 1, uint64_t(1) << 62, 1);
    persist("mem", 1, 1, 99);  // memory's entry wins
    // The first two ids both join to the prefix a:b:c:t. Others begin like process counters, have
    // a field name inside the catalog id, or are empty. "dr_async" lacks the underscore that the
    // counter names have after it.
    struct Id {
        const char *group, *catalog, *tenant;
        bool failed;
    } ids[] = {
        {"a:b", "c", "t", false},          {"a", "b:c", "t", true},        {"dr_async_x", "c", "t", true},
        {"dr_schedule_y:z", "c", "t", false}, {"dr_async", "c", "t", false}, {"", "", "", false},
        {"g", "x:attempts", "t", false},   {"mem", "c", "t", false},
    };
    for (auto& id : ids) {
        duckdb::MurreRecordSnapshotDRSuccess("file:///p", id.group, id.catalog, id.tenant, "sum", 42);
        if (id.failed) duckdb::MurreRecordSnapshotDRFailure("file:///p", id.group, id.catalog, id.tenant, "gone: 7");
    }
    const uint64_t now = uint64_t(1) << 60;
    // The text rows set the expected result. The records are then turned into metrics with the
    // same clock value, so the ages can be compared here too.
    auto want = Lines(MurreSnapshotDRMetricRows(duckdb::MurreSnapshotDRStatus(*db.instance), now));
    auto records = duckdb::MurreReadSnapshotDRStatusRecords(*db.instance);
    EXPECT_EQ(Lines(MurreSnapshotDRMetricRows(duckdb::murre::MurreBuildSnapshotDRMetrics(records, now))), want);
    // The SQL scan reads the real clock, so the age rows are taken out before comparing with it.
    std::vector<std::string> want_scanned;
    for (auto& line : want) {
        if (!line.starts_with("murre_snapshot_dr_stale_age_micros|")) want_scanned.push_back(line);
    }
    // Joining with || gives NULL as soon as one part is NULL, so a missing label is turned into
    // empty text to match the lines built in C++.
    EXPECT_EQ(Rows(con, "SELECT metric_name || '|' || printf('%.17g', value) || '|' || coalesce(group_id, '') || '|' || "
                        "coalesce(catalog_id, '') || '|' || coalesce(tenant_id, '') || '|' || source FROM "
                        "murre_snapshot_dr_metrics() WHERE metric_name <> 'murre_snapshot_dr_stale_age_micros'"),
              want_scanned);
    // The colliding prefix is one target; the counter-like groups give process rows.
    EXPECT_EQ(std::count_if(want.begin(), want.end(),
                            [](auto& l) { return l.starts_with("murre_snapshot_dr_stale_age_micros|"); }),
              9);
    // The key dr_async_x:c:t:failures starts like a process counter, so the whole key becomes the
    // metric name and the labels stay empty. The value 1 is the one failure recorded for that id.
    EXPECT_NE(std::find(want.begin(), want.end(), "murre_snapshot_dr_async_x:c:t:failures|1||||process"), want.end());
    EXPECT_NE(std::find(want.begin(), want.end(), "murre_snapshot_dr_last_uploaded_index|1.8446744073709552e+19|big|c|t|duckdb"),
              want.end());
}

}  // namespace
