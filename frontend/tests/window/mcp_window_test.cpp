// An outside AI client's copy of the program beside the running window: the views its tools
// make appear in the window and stay in its navigation, and it reads the filters the window
// shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "common/child_process.hpp"
#include "common/testing/scoped.hpp"
#include "src/shell/testing/page_session.hpp"

#include "src/shell/testing/close_window.hpp"  // last: Xlib's macros

// The display is the one the overview tests start for the whole program.
namespace mcp_window {

using nlohmann::json;
using namespace shell::testing;
namespace cp = qm::child_process;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";

// The SDK client runs `steps` against a copy of the program started with pipes, as a client
// starts it; {results, failures}.
json mcp_client(const std::vector<std::pair<std::string, std::string>>& env, const json& steps) {
    json server_env = json::object();
    for (const auto& [k, v] : env) server_env[k] = v;
    server_env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    cp::Options o;
    o.timeout = std::chrono::seconds(120);
    o.env = {{"QM_PEER_ENV", server_env.dump()}, {"QM_PEER_CALLS", steps.dump()}};
    auto r = cp::run({"node", std::string(QM_SOURCE_DIR) + "/src/tests/peers/mcp-client/calls.mjs", kDesktop}, o);
    if (!r || r->exit_code != 0) return {{"failures", {r ? r->stderr_text : "not run"}}};
    return json::parse(r->stdout_text, nullptr, false);
}

json kpi_page(const std::string& title) {
    return {{"title", title},
            {"layout",
             {{"type", "grid"},
              {"columns", 12},
              {"gap", "12px"},
              {"rows", {{{"height", "auto"}, {"cells", {{{"col_span", 4}, {"component", "k"}}}}}}}}},
            {"components",
             {{"k",
               {{"type", "KpiCard"},
                {"props", {{"title", "Answer"}}},
                {"data", {{"source", "pgwire"}, {"query", "SELECT 42 AS value"}}}}}}}};
}

// Resolves, within `limit` ms, with the page's views, its navigation's saved pages and the
// labels of the "Saved" buttons once every id in `ids` is among them.
const std::string kSaved = R"(const [ids, limit, done] = arguments; const t0 = performance.now();
    const step = () => {
      const s = window.__qmStore.getState();
      const saved = [...document.querySelectorAll('nav.tabs button')].map(b => b.textContent);
      const out = {views: Object.keys(s.config.views), pinned: s.config.nav.pinned ?? [], saved, ms: performance.now() - t0};
      if (ids.every(id => out.views.includes(id) && out.pinned.includes(id)) || out.ms > limit) return done(out);
      setTimeout(step, 50);
    };
    step();)";

TEST(McpBesideTheWindow, ViewsItsToolsMakeAppearInTheWindowAndStayInItsNavigation) {
    qm::testing::TempDir tmp("qm-mcp-window");
    for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp / d);
    fs::permissions(tmp / "run", fs::perms::owner_all);
    const auto env = page_env(tmp.path());
    {
        Driver driver(kDesktop, env, tmp / "driver.log");
        ASSERT_TRUE(driver.ok()) << read(tmp / "driver.log");
        ASSERT_EQ(driver.script(kPageReady), "ready");
        driver.script(R"(const s = window.__qmStore.getState(); s.setFilter('time_range', '7d');
            s.setFilter('project_name', 'alpha'); arguments[0](null);)");

        json session = mcp_client(
            env, json::array({{{"resource", "quillmarsh://filters"}, {"until", "alpha"}, {"within_ms", 10000}},
                              {{"tool", "create_view"},
                               {"arguments", {{"view_id", "mcp-live"}, {"config", kpi_page("Made by the agent")}}}},
                              {{"tool", "compile_page"},
                               {"arguments",
                                {{"view_id", "mcp-page"},
                                 {"title", "Compiled by the agent"},
                                 {"layout", kpi_page("")["layout"]},
                                 {"components", kpi_page("")["components"]}}}}}));
        ASSERT_EQ(session.value("failures", json::array()), json::array()) << session.dump(2);
        const json& results = session["results"];
        ASSERT_EQ(results.size(), 3u) << session.dump(2);
        json filters = json::parse(results[0]["text"].get<std::string>());
        EXPECT_EQ(filters["time_range"], "7d");
        EXPECT_EQ(filters["project_name"], "alpha");
        EXPECT_EQ(results[1]["text"], "View \"mcp-live\" created. SPA will hot-reload.");
        EXPECT_EQ(results[2]["text"], "Page \"Compiled by the agent\" compiled with 1 widgets");

        // Within five seconds of the answers the window holds both pages, saved in its navigation.
        json shown = driver.script(kSaved, json::array({json::array({"mcp-live", "mcp-page"}), 5000}));
        EXPECT_LT(shown.value("ms", 1e9), 5000) << shown.dump();
        for (const char* title : {"Made by the agent", "Compiled by the agent"})
            EXPECT_NE(std::find(shown["saved"].begin(), shown["saved"].end(), title), shown["saved"].end())
                << title << ": " << shown.dump();
        // The window saves its navigation a moment after a change.
        EXPECT_TRUE(wait_for(
            [&] {
                const std::string nav = read(tmp / "data/nav.json");
                return nav.find("\"mcp-live\"") != std::string::npos && nav.find("\"mcp-page\"") != std::string::npos;
            },
            5s))
            << read(tmp / "data/nav.json");
    }
    // After a restart both are still there.
    Driver again(kDesktop, env, tmp / "driver2.log");
    ASSERT_TRUE(again.ok()) << read(tmp / "driver2.log");
    ASSERT_EQ(again.script(kPageReady), "ready");
    json shown = again.script(kSaved, json::array({json::array({"mcp-live", "mcp-page"}), 10000}));
    for (const char* id : {"mcp-live", "mcp-page"})
        EXPECT_NE(std::find(shown["pinned"].begin(), shown["pinned"].end(), id), shown["pinned"].end())
            << id << ": " << shown.dump();
    // And open from there, with their widgets answered.
    json opened = again.script(R"(const done = arguments[0];
        const b = [...document.querySelectorAll('nav.tabs button')].find(x => x.textContent === 'Made by the agent');
        if (!b) return done('no button');
        b.click();
        const t0 = performance.now();
        const step = () => {
          const v = document.querySelector('.dashboard[data-view="mcp-live"] [data-component="k"] .kpi-value')?.textContent;
          if (v === '42' || performance.now() - t0 > 20000) return done(v ?? null);
          setTimeout(step, 50);
        };
        step();)");
    EXPECT_EQ(opened, "42");
}

// The window closed a moment after an agent's view appeared, and after the user folded a
// section: the next start shows both, although the window saves its navigation only a moment
// after a change.
TEST(McpBesideTheWindow, ChangesOfTheLastMomentBeforeACloseAreKept) {
    qm::testing::TempDir tmp("qm-mcp-close");
    for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp / d);
    fs::permissions(tmp / "run", fs::perms::owner_all);
    const auto env = page_env(tmp.path());
    json seen_section;
    {
        Driver driver(kDesktop, env, tmp / "driver.log");
        ASSERT_TRUE(driver.ok()) << read(tmp / "driver.log");
        ASSERT_EQ(driver.script(kPageReady), "ready");
        json session;
        std::thread agent([&] {
            session = mcp_client(
                env,
                json::array({{{"tool", "create_view"},
                              {"arguments",
                               {{"view_id", "mcp-last-moment"}, {"config", kpi_page("Made at the last moment")}}}}}));
        });
        // As soon as its button is there, the user folds the first section of the page shown.
        json seen = driver.script(R"(const done = arguments[0]; const t0 = performance.now();
            const step = () => {
              const saved = [...document.querySelectorAll('nav.tabs button')].some(b => b.textContent === 'Made at the last moment');
              if (!saved) return performance.now() - t0 > 60000 ? done({error: 'not shown'}) : setTimeout(step, 2);
              const fold = document.querySelector('.details-toggle');
              fold?.click();
              done({folded: fold?.closest('[data-section]')?.dataset.section ?? null, view: window.__qmStore.getState().ui.active_view});
            };
            step();)");
        std::this_thread::sleep_for(10ms);
        const auto ids = windows();
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(close_window(ids.front()));
        agent.join();
        ASSERT_EQ(session.value("failures", json::array()), json::array()) << session.dump(2);
        ASSERT_TRUE(seen["folded"].is_string()) << seen.dump();
        ASSERT_TRUE(wait_for([] { return windows().empty(); }, 30s));
        const std::string nav = read(tmp / "data/nav.json");
        EXPECT_NE(nav.find("\"mcp-last-moment\""), std::string::npos) << nav;
        EXPECT_NE(nav.find(seen["folded"].get<std::string>()), std::string::npos) << nav;
        seen_section = std::move(seen);
    }
    Driver again(kDesktop, env, tmp / "driver2.log");
    ASSERT_TRUE(again.ok()) << read(tmp / "driver2.log");
    ASSERT_EQ(again.script(kPageReady), "ready");
    json shown = again.script(kSaved, json::array({json::array({"mcp-last-moment"}), 10000}));
    EXPECT_NE(std::find(shown["saved"].begin(), shown["saved"].end(), "Made at the last moment"), shown["saved"].end())
        << shown.dump();
    json folded = again.script(R"(const [view, done] = arguments;
        done(window.__qmStore.getState().config.nav.collapsed_sections?.[view] ?? null);)",
                               json::array({seen_section["view"]}));
    EXPECT_EQ(folded, json::array({seen_section["folded"]})) << folded.dump();
}

// With no window running the copy keeps the navigation itself: the next window start shows what
// the agent made under "Saved", and not what it deleted again.
TEST(McpWithoutTheWindow, ViewsItsToolsMakeAreSavedForTheNextStart) {
    qm::testing::TempDir tmp("qm-mcp-alone");
    for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp / d);
    fs::permissions(tmp / "run", fs::perms::owner_all);
    const auto env = page_env(tmp.path());
    json session = mcp_client(
        env, json::array({{{"tool", "create_view"},
                           {"arguments", {{"view_id", "mcp-alone"}, {"config", kpi_page("Made while away")}}}},
                          {{"tool", "compile_page"},
                           {"arguments",
                            {{"view_id", "mcp-alone-page"},
                             {"title", "Compiled while away"},
                             {"layout", kpi_page("")["layout"]},
                             {"components", kpi_page("")["components"]}}}},
                          {{"tool", "create_view"},
                           {"arguments", {{"view_id", "mcp-gone"}, {"config", kpi_page("Deleted again")}}}},
                          {{"tool", "delete_view"}, {"arguments", {{"view_id", "mcp-gone"}}}}}));
    ASSERT_EQ(session.value("failures", json::array()), json::array()) << session.dump(2);
    ASSERT_EQ(session["results"].size(), 4u) << session.dump(2);
    EXPECT_EQ(session["results"][3]["text"], "View \"mcp-gone\" deleted.");

    Driver driver(kDesktop, env, tmp / "driver.log");
    ASSERT_TRUE(driver.ok()) << read(tmp / "driver.log");
    ASSERT_EQ(driver.script(kPageReady), "ready");
    json shown = driver.script(kSaved, json::array({json::array({"mcp-alone", "mcp-alone-page"}), 10000}));
    EXPECT_EQ(shown["pinned"], json({"mcp-alone", "mcp-alone-page"})) << shown.dump();
    for (const char* title : {"Made while away", "Compiled while away"})
        EXPECT_NE(std::find(shown["saved"].begin(), shown["saved"].end(), title), shown["saved"].end())
            << title << ": " << shown.dump();
    EXPECT_EQ(std::find(shown["saved"].begin(), shown["saved"].end(), "Deleted again"), shown["saved"].end())
        << shown.dump();
}

}  // namespace mcp_window
