// What an MCP client's copy tells the running window: ids travel, documents are the window's
// own files; a line of anything else shows nothing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/testing/scoped.hpp"
#include "src/shell/copy_events.hpp"
#include "src/views/view_commands.hpp"
#include "src/views/view_store.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ce = shell::copy_events;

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
    EXPECT_EQ(line->find("forged"), std::string::npos) << *line;
    auto e = ce::from_line(*line, dir.path());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "view-updated");
    EXPECT_EQ(e->payload["config"]["id"], "mcp-live");
    EXPECT_EQ(e->payload["view_id"], "mcp-live");
    EXPECT_EQ(e->payload["copied"], false);

    auto compiled = ce::from_line(*ce::line_for("page-compiled", {{"view_id", "mcp-live"}}), dir.path());
    ASSERT_TRUE(compiled);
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
    EXPECT_FALSE(ce::line_for("view-updated", {{"view_id", 5}}));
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

// Without a window the copy keeps the navigation as the window's page would have.
class CopyWithoutWindow : public ::testing::Test {
   protected:
    qm::testing::TempDir dir{"qm-copy-nav"};
    static ce::Forwarder::Tell no_window() {
        return [](std::string_view) { return false; };
    }
    void make(ce::Forwarder& copy, const std::string& id, const char* event = "view-updated") {
        ASSERT_TRUE(view_store::save_view(dir.path(), id, page(id)));
        copy.forward(event, {{"view_id", id}, {"config", page(id)}});
    }
    json pinned() {
        auto nav = view_store::load_nav(dir.path());
        return nav ? nav->value("pinned", json::array()) : json(nullptr);
    }
};

TEST_F(CopyWithoutWindow, PinsTheViewsItMakesAndDropsThoseItDeletes) {
    ASSERT_TRUE(view_store::save_view(dir.path(), "older", page("older")));
    ce::Forwarder copy(dir.path(), no_window());
    make(copy, "made");
    make(copy, "compiled", "page-compiled");
    EXPECT_EQ(pinned(), json({"made", "compiled"}));
    // A view there before the copy started was the user's to pin or not, as for the window.
    make(copy, "older");
    make(copy, "made");
    EXPECT_EQ(pinned(), json({"made", "compiled"}));
    ASSERT_TRUE(view_store::delete_view(dir.path(), "made"));
    copy.forward("view-deleted", {{"view_id", "made"}});
    EXPECT_EQ(pinned(), json({"compiled"}));
    // Made again, it is new again.
    make(copy, "made");
    EXPECT_EQ(pinned(), json({"compiled", "made"}));
}

TEST_F(CopyWithoutWindow, AWindowThatTakesTheNewsKeepsTheNavigationItself) {
    std::vector<std::string> told;
    ce::Forwarder copy(dir.path(), [&](std::string_view line) {
        told.emplace_back(line);
        return true;
    });
    make(copy, "made");
    copy.forward("nav-updated", {{"config", json::object()}});
    EXPECT_EQ(told.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "nav.json"));
}

TEST_F(CopyWithoutWindow, CopiesAtOnceLoseNoPin) {
    constexpr int kCopies = 8, kViews = 6;
    std::vector<std::thread> copies;
    for (int c = 0; c < kCopies; ++c)
        copies.emplace_back([&, c] {
            ce::Forwarder copy(dir.path(), no_window());
            for (int v = 0; v < kViews; ++v) make(copy, "c" + std::to_string(c) + "-" + std::to_string(v));
        });
    for (auto& t : copies) t.join();
    EXPECT_EQ(pinned().size(), static_cast<std::size_t>(kCopies * kViews)) << pinned().dump();
}

// A window starting while the copy asks reads the navigation only once the copy has written it.
TEST_F(CopyWithoutWindow, APageReadingMeanwhileSeesThePin) {
    std::future<json> page_read;
    ce::Forwarder copy(dir.path(), [&](std::string_view) {
        page_read = std::async(std::launch::async, [&] { return commands::views::get_nav(dir.path()); });
        // Held by the lock, the read cannot end while the copy asks; without it, it would end
        // here without the pin.
        (void)page_read.wait_for(std::chrono::milliseconds(500));
        return false;
    });
    make(copy, "made");
    json nav = page_read.get();
    EXPECT_EQ(nav.value("pinned", json::array()), json({"made"})) << nav.dump();
}

}  // namespace
