// Full passes over the fixture trees with every source kind and a Codex folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/testing/shell.hpp"
#include "src/ingest/codex_sync.hpp"
#include "src/ingest/prompt_history.hpp"
#include "src/ingest/record_writer.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using namespace ingest;
using namespace ingest::orchestrator;
using namespace ingest_test;
using Json = nlohmann::json;

namespace {

// The part after the timestamp, up to the extension, is the session id that a later query in these
// tests uses.
const char* kParentName = "rollout-2025-06-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01.jsonl";

// Copies of the Claude Code and Codex fixture trees with one database.
class FullFixture {
   public:
    // Tests edit, remove and append to these files, so they work on copies and leave the fixture
    // trees as they were.
    FullFixture() {
        fs::copy(fixture_dir() / "claude", claude(), fs::copy_options::recursive);
        fs::copy(fixture_dir() / "codex", codex(), fs::copy_options::recursive);
    }
    fs::path claude() const { return tmp_.path() / "claude"; }
    fs::path codex() const { return tmp_.path() / "codex"; }
    fs::path parent_rollout() const { return codex() / "sessions/2025/06/01" / kParentName; }
    std::string db_path() const { return (tmp_.path() / "q.duckdb").string(); }
    // The database is opened on first use. DuckDB lets only one process hold a file for writing,
    // so a test that runs the harness must not call this until the harness has exited.
    SyncDb& db() {
        if (!db_) db_.emplace(db_path());
        return *db_;
    }
    // Handed to run_sync on every pass. A test sets a hook here before calling sync() and clears
    // it to let the next pass succeed.
    ingest::orchestrator::PassOptions seams;

    SyncStats sync() {
        SyncInputs in;
        in.claude_dir = claude().string();
        in.codex_dir = codex().string();
        in.user_name = "tester";
        // The error text after << is evaluated only when the check fails, so error() is not
        // touched on success. A failed pass is reported and yields empty statistics, and the test
        // goes on.
        auto s = run_sync(db().conn(), in, seams);
        EXPECT_TRUE(s.has_value()) << s.error().message;
        return s.value_or(SyncStats{});
    }

   private:
    // Members are destroyed in reverse order, so db_ goes before the directory object that holds
    // its file. Keep this order.
    TempDir tmp_;
    std::optional<SyncDb> db_;
};

std::string run(const std::string& cmd) {
    auto r = qm::testing::run_shell(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
}

}  // namespace

TEST(SourcesPass, HarnessLoadsEveryKindThenNothing) {
    FullFixture fx;
    // Standard error is dropped because standard output is parsed as JSON below.
    const std::string sync = std::string(QM_BUILD_DIR) + "/qm-harness sync " + fx.db_path() + " " +
                             fx.claude().string() + " " + fx.codex().string() + " 2>/dev/null";
    std::ifstream in(fixture_dir() / "sources_expected_counts.json");
    Json expected = Json::parse(in);

    Json first = Json::parse(run(sync));
    EXPECT_EQ(first["new_files"], expected["new_files"]);
    EXPECT_EQ(first["total_records"], expected["total_records"]);
    Json second = Json::parse(run(sync));
    // The whole object is compared, so an unchanged tree must produce zero in each counter and
    // report no change.
    EXPECT_EQ(second, Json::parse(R"({"new_files":0,"modified_files":0,"total_records":0,"changed":false})"));

    for (const auto& [table, n] : expected["tables"].items())
        EXPECT_EQ(fx.db().count("SELECT count(*) FROM " + table), n.get<std::int64_t>()) << table;
    // Both harness runs are over by now, so this process may hold the database.
    auto& db = fx.db();
    EXPECT_EQ(db.value("SELECT agent_type FROM claude_subagents"), "Explore");
    EXPECT_EQ(db.count("SELECT lines_added FROM claude_file_edits WHERE version = 2"), 1);
    // The fixture's Codex configuration asks for the priority tier.
    EXPECT_EQ(db.count("SELECT count(*) FROM _codex_usage_events WHERE service_tier = 'fast'"), 3);
}

TEST(SourcesPass, SubagentWithoutMetadataTakesTheTypeItsParentAskedFor) {
    FullFixture fx;
    const fs::path runs = fx.claude() / "projects/-home-dev-beta/sess-b1/subagents";
    // Without its metadata file, the type of e1 can only come from the parent's request.
    fs::remove(runs / "agent-e1.meta.json");
    // A second run whose prompt the parent never sent stays unknown.
    std::ifstream first(runs / "agent-e1.jsonl");
    std::string text((std::istreambuf_iterator<char>(first)), {});
    // The copy gets its own prompt, agent id and message ids. With the old ids its rows would be
    // confused with those of e1, and with the old prompt it would match the parent's request.
    for (auto [from, to] : {std::pair{"List modules", "Something else"}, {"\"e1", "\"e2"}, {"msg_e1", "msg_e2"}}) {
        // The search resumes after the inserted text, so a replacement is never scanned again.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(to)))
            text.replace(at, std::strlen(from), to);
    }
    write_file(runs / "agent-e2.jsonl", text);
    fx.sync();
    EXPECT_EQ(fx.db().value("SELECT string_agg(agent_id || '=' || agent_type, ' ' ORDER BY agent_id) FROM "
                            "claude_subagents"),
              "e1=Explore e2=unknown");
}

TEST(SourcesPass, EditedTodoFileReplacesItsRows) {
    FullFixture fx;
    fx.sync();
    fs::path todo = fx.claude() / "todos/sess-a1-agent-sess-a1.json";
    write_file(todo, R"([{"content":"Only this one now","status":"pending","id":"t9"}])");
    // Modified times are compared as text in whole seconds, so a rewrite within the same second
    // would look unchanged by time. Moving it 5 seconds ahead removes that chance.
    fs::last_write_time(todo, fs::last_write_time(todo) + std::chrono::seconds(5));

    auto s = fx.sync();
    EXPECT_EQ(s.modified_files, 1u);
    EXPECT_TRUE(s.changed);
    auto& db = fx.db();
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_tasks WHERE source_type = 'todo'"), 1);
    EXPECT_EQ(db.value("SELECT title FROM claude_tasks WHERE source_type = 'todo'"), "Only this one now");
    // The old rows are moved to the archive, not just deleted, and the reason names the source
    // file that replaced them.
    EXPECT_EQ(db.count("SELECT count(*) FROM _row_archive WHERE source_table = 'claude_tasks' AND reason = "
                       "'replace modified source " +
                       todo.string() + "' AND row_json LIKE '%Run the tests%'"),
              1);
    // This count has no filter, so a row archived for any other table or reason would break it
    // too.
    EXPECT_EQ(db.count("SELECT count(*) FROM _row_archive"), 2);
}

TEST(SourcesPass, CodexMarkerOnceAndAgainAfterAFailedSource) {
    {
        // The first fixture lives in its own block, so the second half starts from an empty
        // database with no marker.
        FullFixture fx;
        qm::log::Capture cap("info");
        fx.sync();
        EXPECT_TRUE(cap.contains("Prepared retained Codex sessions for corrected request/replay accounting"));
        EXPECT_EQ(fx.db().value("SELECT value FROM _ingest_meta WHERE key = 'codex_usage_ingest_version'"),
                  std::string(kCodexUsageVersion));
        qm::log::Capture again("info");
        fx.sync();
        EXPECT_FALSE(again.contains("Prepared retained Codex sessions"));
    }
    FullFixture fx;
    // Both parts of the condition are needed: the file name alone could also match a prompt
    // history in the Claude tree.
    fx.seams.fail_before_registry = [](std::string_view p) {
        return p.ends_with("history.jsonl") && p.find("codex") != std::string_view::npos;
    };
    fx.sync();
    // One failed Codex source is enough to hold the marker back, which is what makes the next pass
    // prepare the sessions again.
    EXPECT_EQ(fx.db().count("SELECT count(*) FROM _ingest_meta WHERE key = 'codex_usage_ingest_version'"), 0);
    fx.seams.fail_before_registry = nullptr;

    qm::log::Capture cap("info");
    fx.sync();
    EXPECT_TRUE(cap.contains("Prepared retained Codex sessions"));
    EXPECT_EQ(fx.db().count("SELECT count(*) FROM _ingest_meta WHERE key = 'codex_usage_ingest_version'"), 1);
    // The rebuild read every Codex source again without doubling its rows.
    EXPECT_EQ(fx.db().count("SELECT count(*) FROM claude_conversations WHERE agent_source = 'codex'"), 6);
    EXPECT_EQ(fx.db().count("SELECT count(*) FROM claude_prompts WHERE agent_source = 'codex'"), 3);
    EXPECT_EQ(fx.db().count("SELECT count(*) FROM _codex_usage_events"), 3);
}

TEST(SourcesPass, RolledBackRolloutKeepsItsUsageKeysUnknown) {
    FullFixture fx;
    // A second rollout, not a fork, reporting the same request as the parent's first turn.
    std::string parent = slurp(fx.parent_rollout());
    std::string first_turn = parent.substr(0, parent.find(R"("turn_id":"t2")"));
    // The cut above falls inside the line that names t2. Going back to the last newline drops that
    // partial line, so the copy ends with a complete one.
    first_turn = first_turn.substr(0, first_turn.rfind('\n') + 1);
    write_file(
        fx.codex() / "sessions/2025/06/02/rollout-2025-06-02T00-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a77.jsonl",
        first_turn);

    // Whichever of the two the pass writes first is rolled back; the other must still store
    // the shared request.
    std::string failed;
    // The first of the two sharing paths to arrive is stored in failed, and from then on only that
    // path fails. This keeps the test independent of the order in which files are visited. The
    // lambda holds failed by reference, so it must outlive the pass.
    fx.seams.fail_before_registry = [&](std::string_view p) {
        bool sharing = p.find("4a01.jsonl") != std::string_view::npos || p.find("4a77.jsonl") != std::string_view::npos;
        if (failed.empty() && sharing) failed = std::string(p);
        return p == failed;
    };
    qm::log::Capture cap("error");
    fx.sync();
    EXPECT_TRUE(cap.contains("Failed to insert records"));
    const std::string shared = "1748772020100|gpt-5-codex|1200|200|300|50|1500";
    auto& db = fx.db();
    // The count would be 0 if keys seen in the rolled-back file were still treated as stored when
    // the second file is written.
    EXPECT_EQ(db.count("SELECT count(*) FROM _codex_usage_events WHERE event_key = '" + shared + "'"), 1);

    fx.seams.fail_before_registry = nullptr;
    // The failed file is read again in this pass, while the shared key is already in the table and
    // must not be added twice.
    fx.sync();
    // Every event of the rolled-back file is stored by the next pass, each once.
    EXPECT_EQ(db.count("SELECT count(*) FROM _codex_usage_events"), 3);
    EXPECT_EQ(db.count("SELECT count(*) FROM _codex_usage_events WHERE event_key = '" + shared + "'"), 1);
    // The rollout that failed at first is now registered along with the others.
    EXPECT_EQ(db.count("SELECT count(*) FROM _file_registry WHERE file_path LIKE '%rollout-%'"), 3);
}

TEST(SourcesPass, ResumedRolloutLinksToItsStoredRows) {
    FullFixture fx;
    fx.sync();
    auto& db = fx.db();
    const std::string where = "file_path = '" + fx.parent_rollout().string() + "'";
    // With -b, grep puts the byte offset of the matching line and a colon before the text; stoll
    // reads the digits and stops at the colon.
    std::string grep = run("grep -b -F -m1 '\"turn_id\":\"t3\"' '" + fx.parent_rollout().string() + "'");
    // The saved offset is the start of the line that opens turn t3, not the end of the file. The
    // turn is unfinished, so its prompt is not stored yet, as the next check shows.
    EXPECT_EQ(db.count("SELECT byte_offset FROM _file_registry WHERE " + where), std::stoll(grep));
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE content_text = 'Now run clippy'"), 0);

    // These lines complete turn t3. The token totals are running sums: 2100 input tokens now and
    // 100 in the new event mean that 2000 were already accounted for. A reader that started at the
    // saved offset without the earlier totals would get this difference wrong.
    append(
        fx.parent_rollout(),
        R"({"timestamp":"2025-06-01T10:10:20.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Clippy found nothing."}]}})"
        "\n"
        R"({"timestamp":"2025-06-01T10:10:20.100Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":2100,"output_tokens":460}}}})"
        "\n"
        R"({"timestamp":"2025-06-01T10:10:20.200Z","type":"event_msg","payload":{"type":"task_complete"}})"
        "\n");
    fs::last_write_time(fx.parent_rollout(), fs::last_write_time(fx.parent_rollout()) + std::chrono::seconds(5));
    auto s = fx.sync();
    EXPECT_EQ(s.modified_files, 1u);
    // The prompt is stored in this pass but its parent row in the previous one, so the link has to
    // be found across passes.
    EXPECT_EQ(
        db.value("SELECT parent_uuid FROM claude_conversations WHERE content_text = 'Now run clippy'"),
        db.value("SELECT message_uuid FROM claude_conversations WHERE content_text = 'Patched the length check.'"));
    // The totals before the saved offset were replayed: only the new request is counted.
    EXPECT_EQ(db.count("SELECT input_tokens FROM _codex_usage_events WHERE session_id = "
                       "'0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01' ORDER BY ts DESC LIMIT 1"),
              100);
    // With the turn complete, nothing is held back and the offset reaches the end of the file.
    EXPECT_EQ(db.count("SELECT byte_offset FROM _file_registry WHERE " + where),
              static_cast<std::int64_t>(fs::file_size(fx.parent_rollout())));
}

TEST(SourcesPass, MalformedPromptHistoryLineIsSkipped) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "claude");
    // Two of the four lines are bad in different ways: one is cut off and is not valid JSON, the
    // other parses but has no timestamp. Each gives one warning, and the lines after them are
    // still read.
    write_file(tmp.path() / "claude/history.jsonl",
               R"({"display":"first","pastedContents":{},"timestamp":1748772000000,"project":"/p"})"
               "\n"
               R"({"display":"cut off", "timest)"
               "\n"
               R"({"display":"no time","project":"/p"})"
               "\n"
               R"({"display":"second","pastedContents":{"1":{"id":1}},"timestamp":1748772001000,"project":"/p"})"
               "\n");
    SyncDb db;
    // ingest_history is called directly here, without a full pass, so the tables have to be
    // created first.
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    qm::log::Capture cap("warn");
    auto n = ingest_history(db.conn(), (tmp.path() / "claude").string(), "tester");
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE(cap.contains("Skipping malformed prompt history line"));
    EXPECT_EQ(cap.lines().size(), 2u);
    // An empty pastedContents object counts as no pasted content; only the second prompt has an
    // entry in it.
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_prompts WHERE has_pasted_content"), 1);
    // A second call on the unchanged file adds nothing.
    EXPECT_EQ(*ingest_history(db.conn(), (tmp.path() / "claude").string(), "tester"), 0u);
}

TEST(SourcesPass, StoredUsageTierIsRefreshedNotDuplicated) {
    SyncDb db;
    ASSERT_TRUE(schema::ensure_schema(db.conn()));
    // The stored flag marks an event whose key is expected in the table already: it can refresh
    // the tier of that row but never adds one.
    auto event = [](std::string key, OptText tier, bool stored) {
        CodexUsageEventRow r;
        r.event_key = std::move(key);
        r.session_id = "s";
        r.model = "m";
        r.service_tier = std::move(tier);
        r.already_stored = stored;
        return ParsedRow(r);
    };
    std::vector<ParsedRow> first = {event("k1", "standard", false), event("k2", "flex", false),
                                    event("k3", std::nullopt, false), event("k3", "priority", true)};
    // Four rows with keys k1, k2, k3 and k3 give 3. The second k3 row fills in the tier the first
    // one lacked, and "priority" is stored as "fast".
    EXPECT_EQ(*dedup_tables(db.conn(), first), 3u);
    EXPECT_EQ(db.value("SELECT service_tier FROM _codex_usage_events WHERE event_key = 'k3'"), "fast");

    std::vector<ParsedRow> repeats = {event("k1", std::nullopt, true), event("k2", std::nullopt, true),
                                      event("gone", "fast", true)};
    EXPECT_EQ(*dedup_tables(db.conn(), repeats), 3u);
    // The key "gone" has no row to refresh and none is created, so the table still holds three.
    EXPECT_EQ(db.count("SELECT count(*) FROM _codex_usage_events"), 3);
    // A repeat without a tier does not erase a known one: k1 stays "standard". For k2 the column
    // is NULL, although "flex" was passed in.
    EXPECT_EQ(db.value("SELECT service_tier FROM _codex_usage_events WHERE event_key = 'k1'"), "standard");
    EXPECT_EQ(db.value("SELECT service_tier FROM _codex_usage_events WHERE event_key = 'k2'"), nullptr);
}
