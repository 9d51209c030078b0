#include "src/ingest/tasks_parser.hpp"

#include <gtest/gtest.h>

#include "src/ingest/tests/temp_tree.hpp"

namespace ingest::orchestrator {
namespace {

std::vector<TaskRow> tasks(const std::vector<ParsedRow>& rows) {
    std::vector<TaskRow> out;
    // `std::get` throws when a parser returns another kind of row, which fails the test.
    for (const auto& r : rows) out.push_back(std::get<TaskRow>(r));
    return out;
}

TEST(TasksParser, TaskFileRows) {
    ingest_test::TempTree t;
    auto p = t.write("tasks/s-1/1.json",
                     R"({"id":"3","subject":"Write tests","status":"pending","blockedBy":["1","2"],"blocks":"x"})");
    auto rows = tasks(parse_tasks_file(p, "alice"));
    ASSERT_EQ(rows.size(), 1u);
    // The session is the name of the folder, while the task id is the JSON's "3" and not the
    // file's "1".
    EXPECT_EQ(rows[0].session_id, "s-1");
    EXPECT_EQ(rows[0].task_id, "3");
    EXPECT_EQ(rows[0].title, "Write tests");
    EXPECT_EQ(rows[0].status, "pending");
    // A list is kept as compact JSON text; `blocks`, given as a plain string, reads as missing.
    EXPECT_EQ(rows[0].blocked_by, R"(["1","2"])");
    EXPECT_FALSE(rows[0].blocks);
    EXPECT_EQ(rows[0].source_type, "task");
    EXPECT_EQ(rows[0].user_id, "alice");
    EXPECT_FALSE(rows[0].project_path);

    // Every element gives a row, even the bare number 1. A missing subject falls back to `title`,
    // but a subject of the wrong type does not: 5 with title "x" ends as "untitled".
    auto list = tasks(
        parse_tasks_file(t.write("tasks/s-2/2.json",
                                 R"([1, {"title":"Only a title","id":7,"task_id":"t9"}, {"subject":5,"title":"x"}])"),
                         "u"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].task_id, "unknown");
    EXPECT_EQ(list[0].title, "untitled");
    EXPECT_EQ(list[1].title, "Only a title");
    EXPECT_EQ(list[1].task_id, "t9");  // a non-text id falls through to task_id
    EXPECT_EQ(list[2].title, "untitled");

    EXPECT_TRUE(parse_tasks_file(t.write("tasks/s-3/bad.json", "{not json"), "u").empty());
}

TEST(TasksParser, TodoFileRows) {
    ingest_test::TempTree t;
    // Five entries give two rows. Empty content, numeric content and the bare string are dropped;
    // `title` stands in only where `content` is absent.
    auto p = t.write("todos/abc-agent-def.json",
                     R"([{"content":"Ship it","status":"done","priority":"high"},{"content":""},{"title":"From title"},
                         {"content":5,"title":"ignored"}, "text"])");
    auto rows = tasks(parse_todos_file(p, "u"));
    ASSERT_EQ(rows.size(), 2u);
    // The session is the part of the file name before "-agent-". Entries without an id take the
    // whole stem as task id, so both rows share it.
    for (const auto& r : rows) {
        EXPECT_EQ(r.session_id, "abc");
        EXPECT_EQ(r.task_id, "abc-agent-def");
        EXPECT_EQ(r.source_type, "todo");
        EXPECT_FALSE(r.description);
    }
    EXPECT_EQ(rows[0].title, "Ship it");
    EXPECT_EQ(rows[0].priority, "high");
    EXPECT_EQ(rows[1].title, "From title");

    // A single object is read like a list of one, and its own id wins over the file name.
    auto with_id = tasks(parse_todos_file(t.write("todos/plain.json", R"({"id":"i1","content":"x"})"), "u"));
    ASSERT_EQ(with_id.size(), 1u);
    EXPECT_EQ(with_id[0].session_id, "plain");
    EXPECT_EQ(with_id[0].task_id, "i1");
}

TEST(TasksParser, PlanTitles) {
    ingest_test::TempTree t;
    // Only a first-level heading counts as a title, so this one comes from the file name with its
    // hyphens turned into spaces.
    auto plain = tasks(parse_plan_file(t.write("plans/fix-login-flow.md", "## Not a title\nbody\n"), "u"));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].title, "fix login flow");
    EXPECT_EQ(plain[0].session_id, "plans");
    EXPECT_EQ(plain[0].task_id, "fix-login-flow");
    EXPECT_EQ(plain[0].description, "## Not a title\nbody\n");

    // The heading may follow other lines, and the carriage return of a CRLF ending is not part of
    // the title.
    auto titled = tasks(parse_plan_file(t.write("plans/p.md", "intro\r\n# Fix login\r\nsteps\n"), "u"));
    EXPECT_EQ(titled[0].title, "Fix login");

    EXPECT_TRUE(parse_plan_file(t.root() / "plans/missing.md", "u").empty());
}

TEST(TasksParser, UnreadableTimeIsTheEpoch) {
    EXPECT_EQ(file_modified_utc("/nonexistent/file.json"), Timestamp{});
}

}  // namespace
}  // namespace ingest::orchestrator
