// What an MCP client's copy tells the running window: ids travel, documents are the window's
// own files; a line of anything else shows nothing.
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"
#include "src/shell/copy_events.hpp"
#include "src/views/view_store.hpp"

namespace {

using nlohmann::json;
namespace ce = shell::copy_events;

// Checks both ends of the line one copy of the program sends another: line_for turns an event into
// text, or into nothing, and from_line rebuilds the event from that text and a data directory.
// Each test has its own temporary directory, where view_store puts the documents from_line is to
// find. The first test depends on its order: the view is saved, announced, then deleted, and the
// same deletion line goes from refused to accepted.
json page(const std::string& id) {
    return {{"id", id}, {"title", "From the agent"}, {"layout", json::object()}, {"components", json::object()}};
}

TEST(CopyEvents, TheWindowShowsWhatItsOwnFilesHold) {
    qm::testing::TempDir dir("qm-copy-events");
    ASSERT_TRUE(view_store::save_view(dir.path(), "mcp-live", page("mcp-live")));
    // The copy's payload claims another document: the window shows the file's.
    auto line = ce::line_for(
        "view-updated",
        {{"view_id", "mcp-live"}, {"original_id", "mcp-live"}, {"copied", false}, {"config", page("forged")}});
    ASSERT_TRUE(line);
    // The forged document is already gone from the line itself, so the reader cannot pick it up by
    // mistake.
    EXPECT_EQ(line->find("forged"), std::string::npos) << *line;
    auto e = ce::from_line(*line, dir.path());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "view-updated");
    EXPECT_EQ(e->payload["config"]["id"], "mcp-live");
    EXPECT_EQ(e->payload["view_id"], "mcp-live");
    EXPECT_EQ(e->payload["copied"], false);

    auto compiled = ce::from_line(*ce::line_for("page-compiled", {{"view_id", "mcp-live"}}), dir.path());
    ASSERT_TRUE(compiled);
    // Whole payloads are compared, so a key added beside config and view_id fails here too.
    EXPECT_EQ(compiled->payload,
              json({{"config", *view_store::load_view(dir.path(), "mcp-live")}, {"view_id", "mcp-live"}}));

    ASSERT_TRUE(view_store::save_nav(dir.path(), {{"tabs", json::array()}, {"pinned", {"mcp-live"}}}));
    auto nav = ce::from_line(*ce::line_for("nav-updated", {{"config", "forged"}}), dir.path());
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->payload["config"], *view_store::load_nav(dir.path()));

    // A deletion the files do not show is none.
    EXPECT_FALSE(ce::from_line(*ce::line_for("view-deleted", {{"view_id", "mcp-live"}}), dir.path()));
    ASSERT_TRUE(view_store::delete_view(dir.path(), "mcp-live"));
    auto deleted = ce::from_line(*ce::line_for("view-deleted", {{"view_id", "mcp-live"}}), dir.path());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->payload, json({{"view_id", "mcp-live"}}));
}

TEST(CopyEvents, OtherEventsAndLinesShowNothing) {
    qm::testing::TempDir dir("qm-copy-events");
    EXPECT_FALSE(ce::line_for("reply-block", {{"session_id", "s"}}));
    // An id that is not a string makes no line at all.
    EXPECT_FALSE(ce::line_for("view-updated", {{"view_id", 5}}));
    // Nothing is saved in this directory, so nowhere has no document to show. overview-dashboard
    // has no file either, yet its deletion is refused: a missing file alone does not prove one.
    for (const char* line : {"", "x", "[]", R"({"event":"view-updated","view_id":"nowhere"})",
                             R"({"event":"view-updated","view_id":"../nav"})", R"({"event":"sync_complete"})",
                             R"({"event":"view-deleted","view_id":"overview-dashboard"})",
                             R"({"event":"view-updated","view_id":"a","x":[[[[1]]]]})"})
        EXPECT_FALSE(ce::from_line(line, dir.path())) << line;
    // A built-in view is the program's own document.
    auto builtin = ce::from_line(R"({"event":"view-updated","view_id":"cost-analytics"})", dir.path());
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->payload["config"]["id"], "cost-analytics");
}

}  // namespace
