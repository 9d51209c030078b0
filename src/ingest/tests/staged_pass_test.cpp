// The column tables, the staged writes and the parsers running ahead of the writer.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "src/ingest/record_writer.hpp"
#include "src/ingest/row_stage.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using namespace ingest;
using namespace ingest::orchestrator;
using namespace ingest_test;

namespace {

// Feeds the same rows or the same transcript tree into separate databases by different routes and
// checks that they end up alike: staged or appended directly, inside or outside a transaction,
// with one parser thread or eight, after a kill or without one. table_texts turns a database into
// one string, so such a comparison is string equality, and for_each_record supplies the tables,
// which brings a newly added record kind under test by itself. PassOptions chooses the route and
// carries the hooks that stop or fail a pass midway.
std::vector<std::string> record_tables() {
    std::vector<std::string> out;
    for_each_record([&]<class Row>(std::type_identity<Row>) { out.emplace_back(Row::kTable); });
    return out;
}

// Every row of every table that a pass writes, in stored order, as text.
std::string table_texts(SyncDb& db) {
    std::string out;
    for (const auto& table : record_tables()) {
        // There is no ORDER BY, so two databases give equal texts only if their rows also come
        // back in the same order.
        auto text = db.conn().query_json("SELECT * FROM " + table);
        EXPECT_TRUE(text) << table;
        out += table + ": " + text.value_or("") + "\n";
    }
    // Columns are named here rather than taken with a star, so the registry column left out of the
    // list may differ between databases.
    auto registry = db.conn().query_json(
        "SELECT file_path, file_size, last_modified, byte_offset, head_fp FROM _file_registry ORDER BY file_path");
    return out + "_file_registry: " + registry.value_or("") + "\n";
}

PassOptions with_threads(std::size_t threads, std::function<void(std::string_view)> after_staging = {}) {
    PassOptions options;
    options.parser_threads = threads;
    options.after_staging = std::move(after_staging);
    return options;
}

qm::Result<SyncStats> sync(SyncDb& db, const fs::path& claude, const PassOptions& options = {}) {
    return run_sync(db.conn(), {claude.string(), std::nullopt, "tester"}, options);
}

}  // namespace

TEST(ColumnTables, EveryKindWritesOneDefaultRow) {
    SyncDb db;
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    // A failed ASSERT inside the lambda returns from the lambda only, so the remaining record
    // kinds are still tried.
    for_each_record([&]<class Row>(std::type_identity<Row>) {
        std::vector<ParsedRow> rows = {Row{}};
        auto written = dedup_tables(db.conn(), rows);
        ASSERT_TRUE(written) << Row::kTable << ": " << written.error().message;
        EXPECT_EQ(*written, 1u) << Row::kTable;
        // The table's columns are the record's, in order.
        std::string names;
        // Joins the names as "a,b,c", the form string_agg gives below. An appender takes values by
        // position, so a column in a different place would receive its neighbour's value.
        for (const auto& c : record_columns<Row>) names += (names.empty() ? "" : ",") + std::string(c.name);
        EXPECT_EQ(db.value("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                           "information_schema.columns WHERE table_name = '" +
                           std::string(Row::kTable) + "'"),
                  names);
        EXPECT_EQ(db.count("SELECT count(*) FROM " + std::string(Row::kTable)), 1) << Row::kTable;
    });
    EXPECT_EQ(db.value("SELECT agent_source FROM claude_conversations"), "claude_code");
    // A timestamp that was never set is stored as the epoch, not as NULL.
    EXPECT_EQ(db.value("SELECT ts::VARCHAR FROM claude_tasks"), "1970-01-01 00:00:00+00");
}

TEST(StagedWrites, ValuesKeepTheirExactForm) {
    SyncDb db;
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    ConversationRow c;
    c.session_id = "s";
    c.message_uuid = "m";
    // The explicit length keeps the NUL in the middle, where a plain conversion would stop. 27
    // also takes in the literal's closing NUL: 14 characters, NUL, 11 characters, NUL. The text
    // read back below has the 25 characters without either NUL.
    c.content_text = std::string("it's a \"quote\"\0 with a NUL", 27);
    // Carries nine decimal places, .123456789. DuckDB's TIMESTAMPTZ holds microseconds, and the
    // value expected below is cut to .123456, not rounded up to .123457.
    c.ts = Timestamp{std::chrono::nanoseconds{1717200000123456789}};
    c.input_tokens = -5;
    // Set to false on purpose: it must come back as false, while role, which is never set, must
    // come back as NULL.
    c.is_sidechain = false;
    SessionRow s;
    s.session_id = "s";
    s.total_cost_usd = 0.1;
    std::vector<ParsedRow> rows = {c, s};
    ASSERT_TRUE(dedup_tables(db.conn(), rows));
    EXPECT_EQ(db.value("SELECT content_text FROM claude_conversations"), "it's a \"quote\" with a NUL");
    EXPECT_EQ(db.value("SELECT ts::VARCHAR FROM claude_conversations"), "2024-06-01 00:00:00.123456+00");
    EXPECT_EQ(db.value("SELECT input_tokens FROM claude_conversations"), -5);
    EXPECT_EQ(db.value("SELECT is_sidechain FROM claude_conversations"), false);
    EXPECT_EQ(db.value("SELECT role FROM claude_conversations"), nullptr);
    // Compared inside the database, so the result does not depend on how a double is turned into
    // text or JSON on the way out.
    EXPECT_EQ(db.value("SELECT total_cost_usd = 0.1 FROM claude_sessions"), true);

    ConversationRow bad = c;
    // A new key is needed: with "m" the row would repeat a stored one and could be dropped before
    // its text is looked at.
    bad.message_uuid = "bad";
    // The byte 0xff occurs nowhere in valid UTF-8, and the call must report an error for it.
    bad.content_text = "\xff";
    std::vector<ParsedRow> invalid = {bad};
    EXPECT_FALSE(dedup_tables(db.conn(), invalid));
}

// Inside a transaction the rows go straight into the tables' storage, in batches; outside one
// through the engine's appender. Both write the same values, also across batch boundaries.
TEST(StagedWrites, RowsInATransactionMatchTheAppendersRows) {
    std::vector<ParsedRow> rows;
    for_each_record([&]<class Row>(std::type_identity<Row>) { rows.emplace_back(Row{}); });
    // DuckDB's vectors hold 2048 rows by default, so 9000 rows fill four of them and part of a
    // fifth. The differing moduli below mix set and unset columns differently from row to row.
    for (int i = 0; i < 9000; ++i) {
        ConversationRow c;
        c.session_id = "s" + std::to_string(i % 7);
        // Unique for each row, so none is dropped as a repeat and the count below can be exact.
        c.message_uuid = "m" + std::to_string(i);
        // Unset for every third row, otherwise 0 to 39 letters followed by a NUL and "y". At i =
        // 40 the text starts with the NUL. The lengths fall on both sides of the 12 bytes that
        // DuckDB keeps inline in a string value.
        if (i % 3) c.content_text = std::string(static_cast<std::size_t>(i % 40), 'x') + std::string("\0y", 2);
        c.ts = Timestamp{std::chrono::microseconds{1717200000000000LL + i}};
        if (i % 2) c.input_tokens = -i;
        // Gives all three states: unset at 0 and 5, true at 1, false at the other last digits of
        // i.
        if (i % 5) c.is_sidechain = i % 10 == 1;
        rows.emplace_back(std::move(c));
    }
    SessionRow s;
    s.session_id = "s";
    s.total_cost_usd = 0.25;
    rows.emplace_back(s);
    SyncDb outside, inside;
    ASSERT_TRUE(schema::ensure_schema(outside.conn()) && schema::ensure_schema(inside.conn()));
    auto a = dedup_tables(outside.conn(), rows);
    // The transaction has to be open before dedup_tables is called, since that is what selects the
    // batched route.
    ASSERT_TRUE(inside.conn().execute("BEGIN TRANSACTION"));
    auto b = dedup_tables(inside.conn(), rows);
    ASSERT_TRUE(inside.conn().execute("COMMIT"));
    ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
    EXPECT_EQ(*a, *b);
    // The 9000 rows of the loop and the default row that for_each_record added.
    EXPECT_EQ(inside.count("SELECT count(*) FROM claude_conversations"), 9001);
    EXPECT_EQ(table_texts(inside), table_texts(outside));
}

TEST(StagedWrites, ParserThreadsDoNotChangeTheRows) {
    SyncFixture fx;
    SyncDb one, eight;
    auto a = sync(one, fx.claude(), with_threads(1));
    auto b = sync(eight, fx.claude(), with_threads(8));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->total_records, b->total_records);
    // Two empty databases would compare equal as well, so this makes sure that the pass loaded
    // something.
    EXPECT_GT(one.count("SELECT count(*) FROM claude_conversations"), 0);
    // The stored order counts too: rows must not land in the order in which the parser threads
    // happen to finish.
    EXPECT_EQ(table_texts(one), table_texts(eight));
}

// The pass dies after staging the rows of its second source; the next pass over the same
// database loads what an undisturbed pass loads.
TEST(StagedWrites, KilledAfterStagingLoadsTheSameRowsNextTime) {
    SyncFixture fx;
    TempDir dir;
    const std::string killed = (dir.path() / "killed.duckdb").string();
    const std::string whole = (dir.path() / "whole.duckdb").string();

    // Neither database file is open yet at the fork. The parent opens the killed one only after
    // waitpid, because DuckDB lets one process at a time hold a file for writing.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int staged = 0;
        SyncDb db(killed);
        (void)sync(db, fx.claude(), with_threads(4, [&](std::string_view) {
                       // _exit runs no destructors, so nothing is rolled back or closed in an
                       // orderly way, as in a real kill. Status 42 tells this exit from the 1 used
                       // when the pass ends without a second staging.
                       if (++staged == 2) ::_exit(42);
                   }));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the pass did not reach its second source";

    SyncDb resumed(killed), undisturbed(whole);
    // Checked before the next pass: the first source must already be committed, or the resumed
    // pass would simply be a full load.
    EXPECT_GT(resumed.count("SELECT count(*) FROM _file_registry"), 0);
    ASSERT_TRUE(sync(resumed, fx.claude()));
    ASSERT_TRUE(sync(undisturbed, fx.claude()));
    EXPECT_EQ(table_texts(resumed), table_texts(undisturbed));
}

TEST(StagedWrites, LeftOverStagingIsDroppedAtTheNextPass) {
    SyncFixture fx;
    auto& db = fx.db();
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    // A temp table lives as long as its connection, so it is planted on the fixture's own one. It
    // has just two columns and a row that no transcript contains, which makes any reuse visible.
    ASSERT_TRUE(db.conn().execute("CREATE TEMP TABLE " + staging_table("claude_conversations") +
                                  " (session_id VARCHAR, message_uuid VARCHAR); INSERT INTO temp." +
                                  staging_table("claude_conversations") + " VALUES ('left', 'over')"));
    fx.sync_ok();
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE session_id = 'left'"), 0);
    EXPECT_GT(db.count("SELECT count(*) FROM claude_conversations"), 0);
}

// Rows that go straight into their tables end up as the staged ones do: also for a copied
// transcript, whose keys are all stored, a line repeated within a source, and a modified
// sub-agent transcript that replaces its rows.
TEST(StagedWrites, DirectAppendsWriteWhatTheStagedMovesWrite) {
    SyncFixture fx;
    SyncDb staged, direct;
    PassOptions staged_options, direct_options;
    // A limit that no pass reaches keeps the rows on the staging tables, while 0 below lets them
    // go directly from the first byte.
    staged_options.direct_append_bytes = std::numeric_limits<std::uint64_t>::max();
    staged_options.direct_append_sources = std::numeric_limits<std::size_t>::max();
    direct_options.direct_append_bytes = 0;
    // Files change only between calls of this lambda, so both passes in it read the same tree.
    auto both = [&] {
        ASSERT_TRUE(sync(staged, fx.claude(), staged_options));
        ASSERT_TRUE(sync(direct, fx.claude(), direct_options));
        EXPECT_EQ(table_texts(direct), table_texts(staged));
    };
    both();
    const auto a1 = fx.transcript("-home-dev-alpha/sess-a1.jsonl");
    const auto agent = fx.transcript("-home-dev-beta/sess-b1/subagents/agent-e1.jsonl");
    // Copied before a1 grows, so every key in the copy was stored by the first round.
    fs::copy_file(a1, fx.transcript("-home-dev-alpha/sess-copy.jsonl"));
    const std::string text = slurp(a1);
    // The + 1 takes the newline along, without which the repeated line would count as unfinished.
    append(a1, text.substr(0, text.find('\n') + 1));
    // slurp has read the whole file before append writes, so the transcript is exactly doubled.
    append(agent, slurp(agent));
    both();
    // The copy adds no rows, so only its registry row shows that it was read at all.
    EXPECT_EQ(staged.count("SELECT count(*) FROM _file_registry WHERE file_path LIKE '%sess-copy%'"), 1);
}

// Rows of a shared transaction that skipped the staging tables wait in their appenders; a later
// source of it repeating them must still find them stored.
TEST(StagedWrites, ARepeatedSourceInTheSameTransactionAddsNothing) {
    SyncFixture fx;
    // The copy exists before the first pass, so both files are new to the same pass.
    fs::copy_file(fx.transcript("-home-dev-alpha/sess-a1.jsonl"), fx.transcript("-home-dev-alpha/sess-copy.jsonl"));
    SyncDb staged, grouped;
    PassOptions staged_options, grouped_options;
    staged_options.direct_append_bytes = std::numeric_limits<std::uint64_t>::max();
    staged_options.direct_append_sources = std::numeric_limits<std::size_t>::max();
    grouped_options.direct_append_bytes = 0;
    ASSERT_TRUE(sync(staged, fx.claude(), staged_options));
    ASSERT_TRUE(sync(grouped, fx.claude(), grouped_options));
    EXPECT_EQ(table_texts(grouped), table_texts(staged));
    // Equal texts would also result if both routes stored the repeats, hence this separate check.
    // Empty uuids are left out because such lines are distinct messages.
    const std::string repeats =
        "SELECT count(*) FROM (SELECT message_uuid FROM claude_conversations WHERE message_uuid <> '' GROUP BY 1 "
        "HAVING count(*) > 1)";
    EXPECT_EQ(grouped.count(repeats), 0);
}

// A large pass writes several sources in one transaction. A source failing in it is written
// again alone: the others keep their rows, it keeps no registry row, and the next pass loads it.
TEST(StagedWrites, FailedSourceOfASharedTransactionLeavesTheOthersWritten) {
    SyncFixture fx;
    SyncDb failed, whole;
    PassOptions grouped;
    grouped.direct_append_bytes = 0;
    PassOptions failing = grouped;
    failing.fail_before_registry = [](std::string_view p) { return p.ends_with("sess-a2.jsonl"); };
    const std::string a2_rows = "SELECT count(*) FROM claude_conversations WHERE session_id = 'sess-a2'";
    const std::string registered = "SELECT count(*) FROM _file_registry";
    {
        qm::log::Capture cap("error");
        // One failing source does not fail the pass, so the result is still a success.
        ASSERT_TRUE(sync(failed, fx.claude(), failing));
        EXPECT_TRUE(cap.contains("Failed to insert records"));
    }
    ASSERT_TRUE(sync(whole, fx.claude(), grouped));
    EXPECT_EQ(failed.count(a2_rows), 0);
    // Shows that the zero above comes from the failure and not from a transcript without rows.
    EXPECT_GT(whole.count(a2_rows), 0);
    EXPECT_EQ(failed.count(registered), whole.count(registered) - 1);

    ASSERT_TRUE(sync(failed, fx.claude(), grouped));
    // Counts are compared instead of texts: the rows of sess-a2 arrive one pass later here, so
    // they may be stored in a different place.
    for (const auto& table : record_tables()) {
        const std::string count = "SELECT count(*) FROM " + table;
        EXPECT_EQ(failed.count(count), whole.count(count)) << table;
    }
    const std::string registry = "SELECT file_path, file_size, byte_offset FROM _file_registry ORDER BY file_path";
    EXPECT_EQ(failed.conn().query_json(registry).value_or(""), whole.conn().query_json(registry).value_or(""));
}
