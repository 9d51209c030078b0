/*
 * Drives the notebook's commands by name through the command registry, in a sandbox with fake CLIs
 * and a data folder of its own, and checks their results against the session files. Asking a
 * question answers null while the engine's run goes on in a background task, so tests wait for
 * those tasks before they read the session, the events or the fake's records. Some tests change
 * the stored files directly between commands to set up damage or odd content. The last test checks
 * the text of the system prompt alone.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/line_reader.hpp"
#include "src/commands/registry.hpp"
#include "src/notebook/background_tasks.hpp"
#include "src/notebook/system_prompt.hpp"
#include "src/notebook/tests/fake_cli.hpp"

namespace ss = session_store;
using namespace notebook_test;

namespace {

// The sandbox is declared first, so the environment points at its folders before the other members
// are built, and it is torn down last. The context holds the address of events, which a test may
// swap for its own recorder.
struct Commands : ::testing::Test {
    FakeClis fakes;
    Events events;
    commands::Context ctx{db::DbSender{}, &events, {}};

    // Registration runs before each call, so a test needs no setup of its own and register_all has
    // to bear being repeated.
    commands::CommandResult call(const std::string& name, Json args = Json::object()) {
        commands::register_all();
        return commands::invoke(name, args, ctx);
    }
};

TEST_F(Commands, CreateListGetDelete) {
    auto a = call("create_session");
    auto b = call("create_session", {{"title", nullptr}});
    // An empty title is kept as given; a missing or null one is replaced by the dated default.
    auto c = call("create_session", {{"title", ""}});
    ASSERT_TRUE(a && b && c);
    // The date is the first ten characters of the timestamp: 2026-01-01T00:00:00+00:00 would give
    // "Session 2026-01-01".
    const std::string today = "Session " + std::string((*a)["created_at"]).substr(0, 10);
    EXPECT_EQ((*a)["title"], today);
    EXPECT_EQ((*b)["title"], today);
    EXPECT_EQ((*c)["title"], "");
    EXPECT_EQ((*a)["created_at"], (*a)["updated_at"]);
    EXPECT_EQ((*a)["messages"], Json::array());
    EXPECT_FALSE(a->contains("claude_session_id"));
    std::string id = (*a)["id"];
    // The id is a version 4 UUID in its 36-character form, whose version digit stands at index 14.
    // The size is asserted first so that the index is in range.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // A title of the wrong type is refused and leaves nothing behind, as the count of three below
    // shows.
    EXPECT_FALSE(call("create_session", {{"title", 5}}));

    EXPECT_EQ(call("list_sessions")->size(), 3u);
    EXPECT_EQ(*call("get_session", {{"id", id}}), *a);
    // An unknown id is an ordinary answer, null here and false for the calls below, and not an
    // error.
    EXPECT_EQ(*call("get_session", {{"id", "missing"}}), Json(nullptr));
    EXPECT_EQ(*call("delete_session", {{"id", id}}), Json(true));
    EXPECT_EQ(*call("delete_session", {{"id", id}}), Json(false));
    EXPECT_EQ(*call("delete_session", {{"id", ".."}}), Json(false));
    EXPECT_EQ(*call("cancel_question", {{"sessionId", id}}), Json(false));
}

TEST_F(Commands, CreateRefusesWhenTheSessionCannotBeWritten) {
    // A file takes the place of the sessions folder, so no session can be written under it;
    // listing then gives an empty list.
    std::ofstream(fakes.data() / "sessions") << "a plain file";
    auto r = call("create_session");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to create session: ")) << r.error();
    EXPECT_EQ(*call("list_sessions"), Json::array());
}

TEST_F(Commands, AskStoresTheQuestionAndAnswersLater) {
    std::string id = (*call("create_session"))["id"];
    // Codex is made to print a Claude stream. That is enough here, since the test checks that an
    // answer was stored and not what its blocks hold.
    fakes.set_env("FAKE_STREAM=" + fixture("claude_example.jsonl").string() + "\n");
    auto r = call("ask_question", {{"sessionId", id},
                                   {"question", "a long generated prompt"},
                                   {"displayContent", "short"},
                                   {"componentId", "c1"},
                                   {"engine", "codex"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(nullptr));
    agent_runner::wait_for_background_tasks();
    auto s = ss::load_session(fakes.data(), id);
    ASSERT_EQ(s->messages.size(), 2u);
    EXPECT_EQ(s->messages[0].content, "short");
    EXPECT_EQ(s->messages[0].component_id, "c1");
    EXPECT_FALSE(s->messages[0].component_title);
    // The first question's display text replaces the dated title; the long prompt goes to the
    // engine alone.
    EXPECT_EQ(s->title, "short");
    EXPECT_EQ(s->messages[1].engine, "codex");
    auto argv = fakes.argv("codex");
    // Codex gets the system prompt and the question as one last argument, parted by a blank line.
    // With no filters passed, the prompt shows an empty object.
    EXPECT_TRUE(argv.back().ends_with("\n\na long generated prompt"));
    EXPECT_TRUE(argv.back().find("Filters: {}") != std::string::npos);

    // Resumes the Claude conversation the session stored.
    ss::set_claude_session_id(fakes.data(), id, "resume-me");
    ASSERT_TRUE(call("ask_question", {{"sessionId", id}, {"question", "again"}, {"engine", "claude"}}));
    agent_runner::wait_for_background_tasks();
    argv = fakes.argv("claude");
    // Six fixed arguments, --resume with its id, then -- and the question make ten, which puts the
    // id at index 7.
    ASSERT_EQ(argv.size(), 10u);
    EXPECT_EQ(argv[7], "resume-me");
    EXPECT_FALSE(call("ask_question", {{"sessionId", id}}));
}

// A question whose session is missing or unreadable is reported, and asks no engine.
TEST_F(Commands, AQuestionThatCannotBeStoredIsAChatError) {
    std::string id = (*call("create_session"))["id"];
    const fs::path file = ss::session_path(fakes.data(), id);
    const std::string whole = *qm::io::read_regular_file(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, 20);
    fakes.set_env("FAKE_STREAM=" + fixture("claude_example.jsonl").string() + "\n");
    // The order matters: the first round finds the cut file and moves it aside, so the second
    // finds none.
    for (const char* expected : {"is unreadable: its file was kept as ", " not found"}) {
        Events seen;
        ctx.app = &seen;
        auto r = call("ask_question", {{"sessionId", id}, {"question", "q"}, {"engine", "claude"}});
        ASSERT_TRUE(r);
        // The task sends to seen, which dies at the end of the round, so it has to finish first.
        agent_runner::wait_for_background_tasks();
        EXPECT_EQ(seen.names(), "chat-error status-changed:done");
        std::string message = seen.last("chat-error")["message"];
        EXPECT_TRUE(message.starts_with("Failed to store the question: Session " + id)) << message;
        EXPECT_NE(message.find(expected), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(fakes.bin() / "record.claude"));
    }
    EXPECT_EQ(*call("get_session", {{"id", id}}), Json(nullptr));
}

// Sessions are listed, read and deleted by their file's name, whatever id the file holds; a
// change is written to that file alone.
TEST_F(Commands, SessionsGoByTheirFileName) {
    ss::ensure_sessions_dir(fakes.data());
    std::ofstream(ss::session_path(fakes.data(), "real"))
        << R"({"id":"../../evil","title":"t","created_at":"c","updated_at":"u","messages":[]})";
    EXPECT_EQ((*call("list_sessions"))[0]["id"], "real");
    EXPECT_EQ((*call("get_session", {{"id", "real"}}))["id"], "real");
    ASSERT_TRUE(ss::append_message(fakes.data(), "real", {"m", "user", "t", "q", {}, {}, {}, {}}));
    // Followed from the sessions folder, the id in the file would lead to evil.json beside the
    // data folder.
    EXPECT_FALSE(fs::exists(fakes.data() / ".." / "evil.json"));
    EXPECT_EQ(ss::load_session(fakes.data(), "real")->messages.size(), 1u);
    EXPECT_EQ(*call("delete_session", {{"id", "real"}}), Json(true));
    EXPECT_EQ(*call("list_sessions"), Json::array());
}

TEST(SystemPrompt, Parts) {
    // The size pins the fixed text, so an edit to the instructions has to change this number too.
    EXPECT_EQ(agent_runner::fixed_instructions().size(), 3367u);
    // Filters are printed sorted by key, so a comes first although b is given first.
    agent_runner::PromptParts p{"SCHEMA", "COMPONENTS", {{"b", 1}, {"a", "x"}}, std::nullopt};
    std::string text = agent_runner::build_system_prompt(p);
    EXPECT_TRUE(text.ends_with("SCHEMA\n\nCOMPONENTS\n\nFilters: {\"a\":\"x\",\"b\":1}")) << text.substr(3300);
    // Without a view the prompt ends at the filters; with one, a section with the view as indented
    // JSON follows them.
    p.active_view = Json{{"id", "v"}};
    text = agent_runner::build_system_prompt(p);
    EXPECT_TRUE(
        text.ends_with("Filters: {\"a\":\"x\",\"b\":1}\n\nCURRENT VIEW:\nThe user is looking at this dashboard "
                       "page:\n```json\n{\n  \"id\": \"v\"\n}\n```\nWhen the user asks about what they see, "
                       "refer to this view's components and queries."));
}

}  // namespace
