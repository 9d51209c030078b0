// The ingestion pass end to end over a copy of the fixture ~/.claude tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/testing/shell.hpp"
#include "src/ingest/archive.hpp"
#include "src/ingest/file_registry.hpp"
#include "src/ingest/record_writer.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/statement_runner.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using namespace ingest;
using namespace ingest::orchestrator;
using namespace ingest_test;
using Json = nlohmann::json;

namespace {

// Runs ingestion passes over a private copy of the fixture tree, changes its files between passes
// and checks the returned counts, the stored rows and the byte offset kept in _file_registry. That
// offset ties the passes together: it says where the next read of a transcript starts, so many
// tests check it along with the rows. Steps within a test build on the passes before them and
// cannot be reordered. The later tests call the schema, registry, archive and statement helpers
// directly on small databases.
const char* kA2 = "-home-dev-alpha/sess-a2.jsonl";

// dump without an indent puts the object on one line and escapes newlines inside strings, so the
// only raw newline is the one added here. It marks the line as complete; without it a pass leaves
// the line for later.
std::string line(const Json& j) {
    return j.dump() + "\n";
}

// The session is fixed, so these lines belong in the sess-a2 transcript. The uuid must be new to
// the database, or the row is dropped as a repeat. There is deliberately no version, gitBranch or
// cwd: tests rely on these being filled in from earlier lines.
Json user_line(const std::string& uuid, const std::string& text, const std::string& ts = "2025-06-02T09:00:00Z") {
    return {{"type", "user"},
            {"uuid", uuid},
            {"sessionId", "sess-a2"},
            {"timestamp", ts},
            {"message", {{"role", "user"}, {"content", text}}}};
}

// Finds the row by the path text that the pass stored. The offset ends after the last complete
// line read, so it equals the file size when the file ends in a newline.
std::int64_t registry_offset(SyncDb& db, const fs::path& p) {
    return db.count("SELECT byte_offset FROM _file_registry WHERE file_path = '" + p.string() + "'");
}

// Runs the pass in a process of its own, so nothing but the database file carries over to the next
// run. stderr is discarded to leave pure JSON on stdout. A non-zero status is recorded as a
// failure, but the output is still returned.
std::string run_harness(const std::string& db, const fs::path& claude) {
    std::string cmd = std::string(QM_BUILD_DIR) + "/qm-harness sync " + db + " " + claude.string() + " 2>/dev/null";
    auto r = qm::testing::run_shell(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

}  // namespace

TEST(SyncPass, HarnessLoadsFixtureThenNothing) {
    TempDir tmp;
    fs::copy(fixture_dir() / "claude", tmp.path() / "claude", fs::copy_options::recursive);
    const std::string db = (tmp.path() / "q.duckdb").string();
    std::ifstream in(fixture_dir() / "claude_expected_counts.json");
    Json expected = Json::parse(in);

    Json first = Json::parse(run_harness(db, tmp.path() / "claude"));
    EXPECT_EQ(first["new_files"], expected["new_files"]);
    EXPECT_EQ(first["modified_files"], 0);
    EXPECT_EQ(first["total_records"], expected["total_records"]);
    EXPECT_EQ(first["changed"], true);

    Json second = Json::parse(run_harness(db, tmp.path() / "claude"));
    EXPECT_EQ(second, Json::parse(R"({"new_files":0,"modified_files":0,"total_records":0,"changed":false})"));

    // Opened only now, after both harness processes have ended and released the database file.
    SyncDb conn(db);
    for (const auto& [table, n] : expected.items()) {
        // These two keys are totals of the pass; the other keys of the expected file are table
        // names with their row counts.
        if (table == "new_files" || table == "total_records") continue;
        EXPECT_EQ(conn.count("SELECT count(*) FROM " + table), n.get<std::int64_t>()) << table;
    }
    // Lines without a uuid are distinct messages, not repeats of each other.
    EXPECT_EQ(conn.count("SELECT count(*) FROM claude_conversations WHERE message_uuid = ''"), 2);
}

// A pass that finds nothing new writes nothing: with the Codex folder too, whose version row
// was written again on every pass and left the file a block larger each time.
TEST(SyncPass, NoChangePassesLeaveTheFileAsItIs) {
    TempDir tmp;
    fs::copy(fixture_dir() / "claude", tmp.path() / "claude", fs::copy_options::recursive);
    fs::copy(fixture_dir() / "codex", tmp.path() / "codex", fs::copy_options::recursive);
    const std::string db = (tmp.path() / "q.duckdb").string();
    // Both output streams are thrown away, so only the exit status and the size of the file count
    // here.
    const std::string cmd = std::string(QM_BUILD_DIR) + "/qm-harness sync " + db + " " +
                            (tmp.path() / "claude").string() + " " + (tmp.path() / "codex").string() +
                            " >/dev/null 2>&1";
    ASSERT_EQ(qm::testing::run_shell(cmd).status, 0);
    // Taken after the loading pass and never updated, so growth in any one of the four later
    // passes shows up, even a single block.
    const auto size = fs::file_size(db);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(qm::testing::run_shell(cmd).status, 0);
        EXPECT_EQ(fs::file_size(db), size) << "pass " << i;
    }
    // Writes may still sit in the write-ahead log, where the size of the main file would not
    // reveal them.
    ASSERT_FALSE(fs::exists(db + ".wal") && fs::file_size(db + ".wal") > 0);
}

// A source listed but gone by its read is neither loaded nor counted, in a pass that writes
// source by source as in one that groups sources into shared transactions.
TEST(SyncPass, OnlySourcesReadAreCounted) {
    // The first value is 16 MiB, 16777216 bytes, which the fixture tree does not reach, so sources
    // are written one by one. With 0 they are grouped from the start.
    for (std::uint64_t group_from : {std::uint64_t{16} << 20, std::uint64_t{0}}) {
        // Built anew in each round, because the hook below deletes files from the tree.
        SyncFixture fx;
        fx.seams.direct_append_bytes = group_from;
        // The hook is used for its moment, after listing and before reading. It leaves the list
        // itself alone, so the two sources are still expected when their files are gone.
        fx.seams.listing_order = [&](std::vector<SourceFile>&) {
            fs::remove(fx.transcript(kA2));
            fs::remove(fx.transcript("-home-dev-beta/sess-b1.jsonl"));
        };
        auto s = fx.sync_ok();
        EXPECT_EQ(s.new_files, 9u) << group_from;
        EXPECT_EQ(fx.db().count("SELECT count(*) FROM _file_registry WHERE file_path LIKE '%/sess-a2.jsonl' OR "
                                "file_path LIKE '%/sess-b1.jsonl'"),
                  0);
    }
}

TEST(SyncPass, TextsSurviveQuotingAndToolCallsPair) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    EXPECT_EQ(db.value("SELECT content_text FROM claude_conversations WHERE message_uuid = 'a1-a4'"),
              "It's done now: O'Brien's parser works");
    EXPECT_EQ(db.value("SELECT tool_result_content FROM claude_tool_calls WHERE tool_use_id = 'toolu_a1_1'"),
              "2 tests failed: it's the parser");

    auto r = db.conn().query_rows(
        "SELECT tool_use_id, tool_result_status, tool_result_is_error, duration_ms, tool_result_content IS NULL "
        "FROM claude_tool_calls ORDER BY tool_use_id");
    ASSERT_TRUE(r);
    // An id that is not found gives a null Json, so the comparison fails with a readable message
    // instead of reading a missing row.
    auto row = [&](const std::string& id) {
        for (const auto& x : r->rows)
            if (x[0] == id) return Json(x);
        return Json();
    };
    EXPECT_EQ(row("toolu_a1_1"), Json::parse(R"(["toolu_a1_1","success",false,1500,false])"));
    // A result without an error flag keeps NULL there and is not turned into false, although its
    // status is success.
    EXPECT_EQ(row("toolu_a1_2"), Json::parse(R"(["toolu_a1_2","success",null,250,false])"));
    EXPECT_EQ(row("toolu_a2_1"), Json::parse(R"(["toolu_a2_1","error",true,null,false])"));
    // Never answered: written with empty result columns.
    EXPECT_EQ(row("toolu_a1_3"), Json::parse(R"(["toolu_a1_3",null,null,null,true])"));
    // The fraction must survive, so the value cannot pass through an integer on its way to the
    // table.
    EXPECT_EQ(db.value("SELECT retry_in_ms FROM claude_api_errors WHERE message_uuid = 'a1-s1'"), 1500.5);
    EXPECT_EQ(db.value("SELECT strftime(ts, '%H:%M:%S') FROM claude_conversations WHERE message_uuid = 'b1-u1'"),
              "12:00:00");
}

TEST(SyncPass, AppendedLinesLoadOnceFromSavedOffset) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto a2 = fx.transcript(kA2);
    const auto base = db.count("SELECT count(*) FROM claude_conversations");

    // Both lines go in with one append, so a single pass finds them and counts one modified file
    // with two records.
    append(a2, line(user_line("a2-u10", "first appended")) + line(user_line("a2-u11", "second appended")));
    auto s = fx.sync_ok();
    EXPECT_EQ(s.new_files, 0u);
    EXPECT_EQ(s.modified_files, 1u);
    EXPECT_EQ(s.total_records, 2u);
    EXPECT_TRUE(s.changed);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations"), base + 2);
    // Both lines are complete, so the offset reaches the end of the file.
    EXPECT_EQ(registry_offset(db, a2), static_cast<std::int64_t>(fs::file_size(a2)));

    // The next pass starts at the saved offset and restores the context of earlier lines.
    append(a2, line(user_line("a2-u12", "third appended")));
    s = fx.sync_ok();
    // One record and not three: the two lines loaded by the previous pass lie before the saved
    // offset.
    EXPECT_EQ(s.total_records, 1u);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations"), base + 3);
    // The appended line names none of these values. In SQL, joining with NULL gives NULL, so a
    // single value that was not restored makes the whole comparison fail.
    EXPECT_EQ(db.value("SELECT cc_version || ' ' || git_branch || ' ' || project_path FROM claude_conversations "
                       "WHERE message_uuid = 'a2-u12'"),
              "2.0.14 main /home/dev/alpha");
}

TEST(SyncPass, AppendedLinesNamingTheirContextKeepItOverTheStoredOne) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto a2 = fx.transcript(kA2);
    // The 2030 times are later than the 2025 default of user_line, so these rows are newer than
    // the ones the other tests append.
    auto own = user_line("a2-own", "names its context", "2030-01-01T00:00:01Z");
    own["version"] = "9.9.9";
    own["gitBranch"] = "feature";
    own["cwd"] = "/elsewhere";
    // The second line names no context. Within the same pass it must take that of the line before
    // it, not the one stored earlier.
    append(a2, line(own) + line(user_line("a2-after", "inherits it", "2030-01-01T00:00:02Z")));
    fx.sync_ok();
    auto context = [&](const char* uuid) {
        return db.value(std::string("SELECT cc_version || ' ' || git_branch || ' ' || project_path FROM "
                                    "claude_conversations WHERE message_uuid = '") +
                        uuid + "'");
    };
    EXPECT_EQ(context("a2-own"), "9.9.9 feature /elsewhere");
    EXPECT_EQ(context("a2-after"), "9.9.9 feature /elsewhere");

    // A first line that is no JSON object names nothing: the stored context still applies.
    append(a2, "not json\n" + line(user_line("a2-late", "after junk", "2030-01-01T00:00:03Z")));
    // The context set by own now comes from the database, since this pass starts reading after
    // that line.
    fx.sync_ok();
    EXPECT_EQ(context("a2-late"), "9.9.9 feature /elsewhere");
}

TEST(SyncPass, HalfLineWaitsUntilComplete) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto a2 = fx.transcript(kA2);
    const auto offset = registry_offset(db, a2);
    // The keys are dumped in sorted order, so the first 40 bytes are
    // {"message":{"content":"finished later"," and the cut falls just after the quote that opens
    // "role".
    std::string full = line(user_line("a2-half", "finished later"));

    append(a2, full.substr(0, 40));
    auto s = fx.sync_ok();
    // The file counts as modified because it grew, yet with no complete line there is no record
    // and nothing has changed.
    EXPECT_EQ(s.modified_files, 1u);
    EXPECT_EQ(s.total_records, 0u);
    EXPECT_FALSE(s.changed);
    // The offset must stay at the start of the half line. Moved on by 40 bytes, the next pass
    // would begin inside the object and lose the message.
    EXPECT_EQ(registry_offset(db, a2), offset);

    append(a2, full.substr(40));
    s = fx.sync_ok();
    EXPECT_EQ(s.total_records, 1u);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE message_uuid = 'a2-half'"), 1);
}

TEST(SyncPass, InvalidLineDoesNotStopTheTranscript) {
    SyncFixture fx;
    fx.sync_ok();
    const auto a2 = fx.transcript(kA2);
    // Capturing has to begin before the pass that logs the warning.
    qm::log::Capture cap("warn");
    // The 0xff byte makes the first line invalid UTF-8, while its newline still shows where the
    // next line starts.
    append(a2, "{\"type\":\"user\",\"uuid\":\"bad\xff\"}\n" + line(user_line("a2-after", "after the bad line")));
    auto s = fx.sync_ok();
    EXPECT_EQ(s.total_records, 1u);
    EXPECT_TRUE(cap.contains("Skipping line that is not valid UTF-8"));
    // The offset moves past the bad line as well. Otherwise each later pass would read it and warn
    // again, which the last check of this test rules out.
    EXPECT_EQ(registry_offset(fx.db(), a2), static_cast<std::int64_t>(fs::file_size(a2)));
    EXPECT_EQ(fx.sync_ok().modified_files, 0u);
}

TEST(SyncPass, ReplacedHeadIsReadAgainWithoutDuplicates) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto a2 = fx.transcript(kA2);
    // Covers tool calls as well as messages, since reading the file again could duplicate either.
    const auto rows = [&] {
        return db.count(
            "SELECT (SELECT count(*) FROM claude_conversations) + (SELECT count(*) FROM claude_tool_calls)");
    };
    const auto before = rows();

    // A new first line shifts every byte: a different head and a longer file.
    std::string old = slurp(a2);
    // The file is now longer than the saved offset, so by size alone this looks like an append.
    // Reading on from that offset would start inside an old line and miss the new first one.
    write_file(a2, line(user_line("a2-new-head", "rotated in")) + old);
    qm::log::Capture cap("warn");
    auto s = fx.sync_ok();
    EXPECT_TRUE(cap.contains("Append-only source head fingerprint changed (rotated/replaced); re-reading from start"));
    EXPECT_EQ(s.modified_files, 1u);
    // All old lines are read again, but their keys are stored already, so only the new first line
    // adds a row.
    EXPECT_EQ(rows(), before + 1);
    EXPECT_EQ(registry_offset(db, a2), static_cast<std::int64_t>(fs::file_size(a2)));
}

TEST(SyncPass, TruncatedTranscriptWarnsAndKeepsRows) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto a2 = fx.transcript(kA2);
    const auto before = db.count("SELECT count(*) FROM claude_conversations");
    std::string text = slurp(a2);
    std::size_t third = 0;
    // Each step moves to the byte after the next newline, so third ends up as the length of the
    // first three lines. The transcript must have at least three: a failed find gives npos, and
    // npos + 1 wraps to 0.
    for (int i = 0; i < 3; ++i) third = text.find('\n', third) + 1;
    fs::resize_file(a2, third);

    qm::log::Capture cap("warn");
    auto s = fx.sync_ok();
    EXPECT_TRUE(
        cap.contains("Append-only source shrank below saved offset; preserving existing DuckDB rows and "
                     "re-reading current file from start"));
    // The first pass had read the file to its end, so the previous offset is the full length
    // before the cut.
    EXPECT_TRUE(cap.contains("previous_offset=" + std::to_string(text.size())));
    EXPECT_EQ(s.modified_files, 1u);
    // Rows whose lines were cut away stay, and the three lines read again add nothing.
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations"), before);
    EXPECT_EQ(registry_offset(db, a2), static_cast<std::int64_t>(third));
}

TEST(SyncPass, FailedTransactionKeepsRegistryRow) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto a2 = fx.transcript(kA2);
    const auto offset = registry_offset(db, a2);
    const auto size_before = db.count("SELECT file_size FROM _file_registry WHERE file_path LIKE '%sess-a2.jsonl'");
    append(a2, line(user_line("a2-rolled-back", "never committed")));

    // Makes the pass fail for this one source after its rows are written but before its registry
    // row is, so both have to be undone together.
    fx.seams.fail_before_registry = [](std::string_view p) { return p.ends_with("sess-a2.jsonl"); };
    qm::log::Capture cap("error");
    // The failure stays with its source: the pass itself still succeeds and reports no records.
    auto s = fx.sync_ok();
    // Cleared so that the retry below can go through.
    fx.seams.fail_before_registry = nullptr;
    EXPECT_TRUE(cap.contains("Failed to insert records"));
    EXPECT_EQ(s.total_records, 0u);
    EXPECT_FALSE(s.changed);
    EXPECT_EQ(registry_offset(db, a2), offset);
    // The old size has to remain with the old offset. A registry row that already described the
    // longer file could make the next pass take it for unchanged and skip the appended line.
    EXPECT_EQ(db.count("SELECT file_size FROM _file_registry WHERE file_path LIKE '%sess-a2.jsonl'"), size_before);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE message_uuid = 'a2-rolled-back'"), 0);

    s = fx.sync_ok();
    EXPECT_EQ(s.modified_files, 1u);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE message_uuid = 'a2-rolled-back'"), 1);
}

TEST(SyncPass, StoredKeysAreNotWrittenTwice) {
    SyncDb db;
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    auto conv = [](std::string uuid) {
        ConversationRow c;
        c.session_id = "s";
        c.message_uuid = std::move(uuid);
        return c;
    };
    std::vector<ParsedRow> rows = {conv("it's"), conv("it's"), conv(""), conv("")};
    // The second "it's" repeats a key within the same call and is dropped, while both rows with an
    // empty uuid are kept: 1 + 2 = 3.
    EXPECT_EQ(*dedup_tables(db.conn(), rows), 3u);
    std::vector<ParsedRow> again = {conv("it's"), conv("new"), conv("")};
    // "it's" is stored from the first call, so only "new" and the row with an empty uuid are
    // written, which brings the empty ones to three.
    EXPECT_EQ(*dedup_tables(db.conn(), again), 2u);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE message_uuid = 'it''s'"), 1);
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE message_uuid = ''"), 3);
    // The helper table for the keys must not outlive the call.
    EXPECT_EQ(db.count("SELECT count(*) FROM duckdb_tables() WHERE table_name = '_dedup_keys'"), 0);

    std::vector<ParsedRow> many;
    for (int i = 0; i < 1200; ++i) many.push_back(conv("k" + std::to_string(i)));
    EXPECT_EQ(*dedup_tables(db.conn(), many), 1200u);
    // The same vector is passed a second time, so the first call must leave its rows intact:
    // emptied uuids would count as distinct messages and be written again.
    EXPECT_EQ(*dedup_tables(db.conn(), many), 0u);
}

TEST(SyncPass, DailyActivityReplacesChangedDays) {
    SyncFixture fx;
    fx.sync_ok();
    auto& db = fx.db();
    const auto stats = fx.claude() / "stats-cache.json";
    // The pass has loaded this file already, so calling the step directly finds nothing to do.
    EXPECT_EQ(*ingest_activity(db.conn(), fx.claude().string(), "tester"), 0u);  // unchanged

    Json j = Json::parse(slurp(stats));
    // Changes just the second day; the others keep the values that are stored.
    j["dailyActivity"][1]["messageCount"] = 99;
    write_file(stats, j.dump(2) + "\n");
    auto n = ingest_activity(db.conn(), fx.claude().string(), "tester");
    ASSERT_TRUE(n) << n.error().message;
    // The step reports three rows although only one day differs. The archive checks below show
    // which stored row was really replaced.
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(db.count("SELECT message_count FROM claude_activity WHERE date_str = '2025-06-02'"), 99);
    // The replaced row is kept as JSON with its old count of 8, and the reason names the file that
    // caused the change.
    EXPECT_EQ(db.count("SELECT count(*) FROM _row_archive WHERE source_table = 'claude_activity' AND reason = "
                       "'replace modified source " +
                       stats.string() + "' AND row_json LIKE '%\"message_count\":8%'"),
              1);
    // Exactly one row is archived, so the days that did not change were left alone.
    EXPECT_EQ(db.count("SELECT count(*) FROM _row_archive"), 1);

    fs::remove(stats);
    // A missing stats file is no error: the step succeeds with zero rows.
    EXPECT_EQ(*ingest_activity(db.conn(), fx.claude().string(), "tester"), 0u);
}

TEST(Schema, FreshTablesAndUpgrades) {
    SyncDb db;
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    // The second call must succeed on tables that already exist.
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    EXPECT_EQ(schema::statements().size(), 24u);
    // Four tables are named in the query, so eleven of the fifteen are those whose names start
    // with claude.
    EXPECT_EQ(db.count("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'claude_%' OR "
                       "table_name IN ('_file_registry', '_ingest_meta', '_codex_usage_events', '_row_archive')"),
              15);
    // agent_source and session_id stand last, behind user_id. An upgrade adds columns at the end
    // of a table, so this order keeps fresh and upgraded tables alike.
    EXPECT_EQ(db.value("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                       "WHERE table_name = 'claude_prompts'"),
              "ts,prompt_text,project_path,has_pasted_content,prompt_length,user_id,agent_source,session_id");
    // These are the full column counts, so adding a column to one of these tables means changing
    // its number here too.
    for (auto [table, n] : {std::pair{"claude_conversations", 37},
                            {"claude_tool_calls", 23},
                            {"claude_sessions", 22},
                            {"claude_api_errors", 20},
                            {"_file_registry", 6}})
        EXPECT_EQ(
            db.count(std::string("SELECT count(*) FROM information_schema.columns WHERE table_name = '") + table + "'"),
            n)
            << table;

    // Builds the table in an earlier shape, without agent_source and session_id and with a row in
    // it, since an upgrade must also fill the new column of existing rows.
    SyncDb old;
    ASSERT_TRUE(
        old.conn().execute("CREATE TABLE claude_prompts (ts TIMESTAMPTZ NOT NULL, prompt_text VARCHAR, "
                           "project_path VARCHAR, has_pasted_content BOOLEAN, prompt_length BIGINT, user_id "
                           "VARCHAR); INSERT INTO claude_prompts (ts) VALUES (now())"));
    ASSERT_TRUE(schema::ensure_schema(old.conn()));
    EXPECT_EQ(old.value("SELECT agent_source FROM claude_prompts"), "claude_code");
    EXPECT_EQ(old.value("SELECT column_name FROM information_schema.columns WHERE table_name = 'claude_prompts' "
                        "ORDER BY ordinal_position DESC LIMIT 1"),
              "session_id");
}

// The statements run once per connection, and on a later connection only when the database
// did not run them as they are now: an older release's tables get their new columns, and a
// database that ran these very statements costs one read.
TEST(Schema, StatementsRunOncePerConnectionAndOncePerVersion) {
    TempDir dir;
    // A database file is used because the stored version has to outlive the connection; the blocks
    // below close each connection before the next one opens.
    const std::string path = (dir.path() / "s.duckdb").string();
    {
        SyncDb db(path);
        EXPECT_FALSE(schema::schema_current(db.conn()));
        ASSERT_TRUE(schema::ensure_schema(db.conn()));
        EXPECT_TRUE(schema::schema_current(db.conn()));
        // As an older release left it: no agent_source, and the statements it ran were others.
        ASSERT_TRUE(db.conn().execute("ALTER TABLE claude_tool_calls DROP COLUMN agent_source"));
        // Any text other than the current version will do, since only a match makes the schema
        // count as current.
        ASSERT_TRUE(db.conn().execute("UPDATE _ingest_meta SET value = 'older' WHERE key = 'ingest_schema'"));
    }
    const std::string has_column =
        "SELECT count(*) FROM information_schema.columns WHERE table_name = 'claude_tool_calls' AND "
        "column_name = 'agent_source'";
    {
        SyncDb db(path);
        EXPECT_FALSE(schema::schema_current(db.conn()));
        ASSERT_TRUE(schema::ensure_schema(db.conn()));
        EXPECT_EQ(db.count(has_column), 1);
        // Checking the version must leave no table of its own behind in the database file.
        EXPECT_EQ(db.count("SELECT count(*) FROM information_schema.tables WHERE table_catalog <> 'temp' AND "
                           "table_name LIKE '%schema_current%'"),
                  0);
        // The column goes but the stored version stays current, so whether it returns shows
        // whether the statements ran again.
        ASSERT_TRUE(db.conn().execute("ALTER TABLE claude_tool_calls DROP COLUMN agent_source"));
    }
    // The stored version is current now, so the next start runs no statement.
    SyncDb db(path);
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    // The column is still missing, which proves that the matching version alone kept the
    // statements from running.
    EXPECT_EQ(db.count(has_column), 0);
    // The version is replaced under its key, not added as a second row.
    EXPECT_EQ(db.count("SELECT count(*) FROM _ingest_meta WHERE key = 'ingest_schema'"), 1);
}

TEST(FileRegistry, UpdateInPlaceWritesAMissingRow) {
    TempDir dir;
    SyncDb db((dir.path() / "r.duckdb").string());
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    const auto file = dir.path() / "a.jsonl";
    // The stream is a temporary that is closed at the end of the statement, so the three bytes are
    // on disk before the registry reads them for the fingerprint.
    std::ofstream(file) << "{}\n";
    const std::string path = file.string();
    // No row yet (gone since the pass loaded the registry): the update writes it.
    ASSERT_TRUE(update_file_registry(db.conn(), path, 3, "2025-06-01 00:00:00+00", 3));
    // The file still has three bytes. The sizes and times are stored as passed in, not measured
    // again.
    ASSERT_TRUE(update_file_registry(db.conn(), path, 7, "2025-06-02 10:11:12+00", 7));
    EXPECT_EQ(db.count("SELECT count(*) FROM _file_registry"), 1);
    // auto makes a copy, which is needed because the loaded registry is a temporary that is gone
    // after this statement.
    auto entry = load_file_registry(db.conn())->at(path);
    EXPECT_EQ(entry.file_size, 7u);
    EXPECT_EQ(entry.byte_offset, 7u);
    EXPECT_EQ(entry.last_modified, "2025-06-02 10:11:12+00");
    // No caller passes the fingerprint in: the update takes it from the file itself.
    EXPECT_EQ(entry.head_fp, head_fingerprint_text(file));
}

TEST(ArchiveAndDelete, CopiesThenDeletesKnownTablesOnly) {
    SyncDb db;
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    // One row matches the predicate used below and one does not. The quote in a'b checks the
    // escaping in the predicate, and the one in the reason checks it there.
    ASSERT_TRUE(
        db.conn().execute("INSERT INTO claude_tasks (session_id, ts, source_type) VALUES ('a''b', now(), "
                          "'todo'), ('c', now(), 'todo')"));
    EXPECT_EQ(equals_predicate("session_id", "a'b"), "session_id = 'a''b'");
    ASSERT_TRUE(archive_and_delete(db.conn(), "claude_tasks", equals_predicate("session_id", "a'b"), "it's replaced"));
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_tasks"), 1);
    EXPECT_EQ(db.value("SELECT reason FROM _row_archive"), "it's replaced");
    EXPECT_EQ(Json::parse(db.value("SELECT row_json FROM _row_archive").get<std::string>())["session_id"], "a'b");
    // A predicate that matches no row is a success.
    EXPECT_TRUE(archive_and_delete(db.conn(), "claude_tasks", "session_id = 'none'", "r"));

    // Being part of the schema is not enough: claude_api_errors exists and is still refused. The
    // last name begins with a known table, so the whole text has to match.
    for (const char* t : {"claude_debug_logs", "claude_api_errors", "claude_telemetry", "claude_tasks; DROP"}) {
        // With TRUE as the predicate, an accepted name would lose all its rows; the count after
        // the loop shows that claude_tasks did not.
        auto r = archive_and_delete(db.conn(), t, "TRUE", "r");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, std::string("Refusing to archive/delete unknown table: ") + t);
    }
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_tasks"), 1);
}

TEST(StatementRunner, ErrorNamesTheStatement) {
    SyncDb db;
    // The double space and the tab must come out as single spaces in the message.
    auto r = execute_logged(db.conn(), "INSERT  INTO\tmissing_table (a, b, c, d, e, f, g, h) VALUES (1, 2, 3, 4)");
    ASSERT_FALSE(r);
    // The statement is cut after twelve words: three up to the table name, eight for the column
    // list and VALUES. The values themselves stay out of the message.
    EXPECT_TRUE(r.error().message.ends_with(" [statement: INSERT INTO missing_table (a, b, c, d, e, f, g, h) VALUES]"))
        << r.error().message;
    // Two separators in a row, the EM SPACE and a plain space, become one. The text has only two
    // words, so the limit of 5 cuts nothing.
    EXPECT_EQ(leading_words("a\xe2\x80\x83 b", 5), "a b");  // EM SPACE separates words
}
