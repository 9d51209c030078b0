// The reply tool over a real session file.
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"
#include "src/mcp/server.hpp"
#include "src/notebook/session_store.hpp"
#include "src/tests/recording_app.hpp"

namespace {

using nlohmann::json;

using Recorder = qm_test::RecordingApp;

// Every test starts with one stored session, "s1", that has no messages, and with an empty record
// of events.
class ReplyTool : public ::testing::Test {
   protected:
    qm::testing::TempDir dir;
    Recorder app;
    void SetUp() override {
        session_store::NotebookSession s;
        s.id = "s1";
        s.title = "t";
        s.created_at = s.updated_at = session_store::now_rfc3339();
        // The directory has to exist before the session is saved into it. A failed ASSERT in SetUp
        // keeps the test body from running.
        ASSERT_TRUE(session_store::ensure_sessions_dir(dir.path()).has_value());
        ASSERT_TRUE(session_store::save_session(dir.path(), s).has_value());
    }
    // Calls the server in-process rather than through a pipe. Refusals also come back as text in
    // the result, not as a protocol error, so this one path reads both outcomes.
    std::string reply(const json& args) {
        json req = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", "reply"}, {"arguments", args}}}};
        auto r = mcp::answer_line(req.dump(), &app, dir.path());
        return r->result->at("content")[0]["text"].get<std::string>();
    }
};

TEST_F(ReplyTool, StoresTheBlocksAsAnAssistantMessage) {
    json blocks = {{{"type", "text"}, {"content", "hi"}, {"extra", 1}}};
    EXPECT_EQ(reply({{"session_id", "s1"}, {"blocks", blocks}}), "Sent 1 blocks to session s1");
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[0].first, "reply-block");
    // The block event passes on the block as it was sent, unknown key included, while the finished
    // message further down holds it without that key.
    EXPECT_EQ(app.events[0].second["block"]["extra"], 1);
    EXPECT_EQ(app.events[1].first, "status-changed");
    EXPECT_EQ(app.events[1].second["status"], "done");
    EXPECT_FALSE(app.events[1].second["message"]["blocks"][0].contains("extra"));
    // Reading the session back from disk shows that the message was stored and not merely
    // announced.
    auto s = session_store::load_session(dir.path(), "s1");
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->messages.size(), 1u);
    EXPECT_EQ(s->messages[0].role, "assistant");
}

TEST_F(ReplyTool, EmptyInvalidAndUnknownSessions) {
    // A missing "blocks" key counts as an empty list: no block event, but still a status event and
    // a stored message.
    EXPECT_EQ(reply({{"session_id", "s1"}}), "Sent 0 blocks to session s1");
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "status-changed");
    app.events.clear();
    std::string bad = reply({{"session_id", "s1"}, {"blocks", {{{"type", "chart"}}}}});
    EXPECT_TRUE(bad.starts_with("Invalid reply blocks: ")) << bad;
    // Blocks that are no list are refused as well, not stored as a reply of none.
    for (const json& blocks : {json("x"), json(5), json::object()})
        EXPECT_EQ(reply({{"session_id", "s1"}, {"blocks", blocks}}),
                  std::string("Invalid reply blocks: blocks must be an array, found ") + blocks.type_name());
    EXPECT_TRUE(app.events.empty());
    // The one message comes from the first call in this test; the four refused ones added nothing.
    EXPECT_EQ(session_store::load_session(dir.path(), "s1")->messages.size(), 1u);
    // An unknown name, a path that climbs out of the directory and an empty id all get the same
    // answer and raise no event.
    for (std::string id : {"nobody", "../s1", ""}) {
        app.events.clear();
        EXPECT_EQ(reply({{"session_id", id}, {"blocks", {{{"type", "text"}, {"content", "x"}}}}}),
                  "Session " + id + " not found.");
        EXPECT_TRUE(app.events.empty()) << id;
    }
}

}  // namespace
