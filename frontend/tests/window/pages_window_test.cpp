// The built-in pages in the real window: a first start without agent folders, and realistic agent
// logs at a small window size, where the window's own fonts and layout decide what fits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "common/testing/scoped.hpp"
#include "src/shell/testing/page_session.hpp"

// The display is the one the overview tests start for the whole program.
namespace pages_window {

using nlohmann::json;
using namespace shell::testing;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";
const std::string kHarness = std::string(QM_BUILD_DIR) + "/qm-harness";

// Shows the view (and its page tab, for a tabs layout) and resolves, once every widget on screen
// has its rows or its error, with each widget's name, text and whether it shows an error.
const std::string kShowView = R"(const [id, tab, done] = arguments;
    const s0 = window.__qmStore.getState();
    s0.setActiveView(id);
    const t0 = performance.now();
    const step = () => {
      const s = window.__qmStore.getState();
      const root = document.querySelector(`.dashboard[data-view="${id}"]`);
      if (root && tab >= 0) {
        const b = root.querySelectorAll('.page-tabs button')[tab];
        if (b && !b.classList.contains('active')) b.click();
      }
      const comps = s.config.views[id]?.components ?? {};
      const names = root ? [...root.querySelectorAll('[data-component]')].map(w => w.dataset.component) : [];
      const ready = root && names.length && !root.querySelector('.widget-state.loading') &&
        names.every(n => comps[n]?.data?.source !== 'pgwire' || s.cache[id + ':' + n] || s.failed[id + ':' + n]);
      if (!ready) return performance.now() - t0 > 60000 ? done({error: 'not answered', names}) : setTimeout(step, 50);
      // Read in the frame after the one that drew the answers.
      requestAnimationFrame(() => requestAnimationFrame(() => done([...root.querySelectorAll('[data-component]')].map(w =>
        ({name: w.dataset.component, text: w.textContent, failed: !!w.querySelector('.widget-error')})))));
    };
    step();)";

struct View {
    const char* id;
    int tabs;  // page tabs of a tabs layout, else 0
};
const View kViews[] = {
    {"overview-dashboard", 0}, {"session-explorer", 0}, {"cost-analytics", 0},     {"optimization-dashboard", 0},
    {"performance-view", 0},   {"tools-and-skills", 3}, {"maturity-dashboard", 2}, {"live-dashboard", 0},
    {"data-health", 0},        {"search-view", 0}};

TEST(PagesWindow, AFirstStartWithoutAgentFoldersShowsEveryPageEmptyAndSaysWhatToRun) {
    qm::testing::TempDir tmp("qm-first-start");
    for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp / d);
    fs::permissions(tmp / "run", fs::perms::owner_all);
    {
        Driver driver(kDesktop, page_env(tmp.path()), tmp / "driver.log");
        ASSERT_TRUE(driver.ok()) << read(tmp / "driver.log");
        ASSERT_EQ(driver.script(kPageReady), "ready");
        json note = driver.script(R"(const done = arguments[0]; const t0 = Date.now(); const t = setInterval(() => {
              const n = document.querySelector('.empty-range.no-data');
              if (n || Date.now() - t0 > 20000) { clearInterval(t); done(n ? n.textContent : null); } }, 50);)");
        ASSERT_TRUE(note.is_string()) << note.dump();
        EXPECT_NE(note.get<std::string>().find("Run Claude Code or Codex"), std::string::npos) << note.dump();
        EXPECT_NE(note.get<std::string>().find((tmp / "home/.claude").string()), std::string::npos) << note.dump();
        std::size_t widgets = 0;
        for (const auto& v : kViews) {
            for (int tab = 0; tab < std::max(1, v.tabs); ++tab) {
                json shown = driver.script(kShowView, json::array({v.id, v.tabs ? tab : -1}));
                ASSERT_TRUE(shown.is_array()) << v.id << ": " << shown.dump();
                for (const auto& w : shown) {
                    ++widgets;
                    const std::string text = w["text"];
                    EXPECT_FALSE(w["failed"].get<bool>() || text.find("Error:") != std::string::npos)
                        << v.id << "/" << w["name"] << ": " << text;
                    EXPECT_EQ(text.find("No data in this range"), std::string::npos) << v.id << "/" << w["name"];
                }
            }
        }
        EXPECT_GT(widgets, 100u);
    }
    // The program's own query command, once the window has let go of the database.
    const std::string invoke = "HOME='" + (tmp / "home").string() + "' QUILLMARSH_DATA_DIR='" +
                               (tmp / "data").string() + "' '" + kHarness +
                               R"(' invoke query '{"sql":"SELECT count(*) FROM claude_conversations"}' 2>/dev/null)";
    std::string answer;
    ASSERT_TRUE(wait_for(
        [&] {
            answer = run(invoke);
            return answer.find("rows") != std::string::npos;
        },
        30s))
        << answer;
    EXPECT_EQ(answer, "{\"columns\":[\"count_star()\"],\"rows\":[[0]]}\n");
}

// The range box shows a choice as soon as it is made, while it still has the focus, as it
// shows the same choice painted afresh.
TEST(PagesWindow, TheRangeBoxShowsAChoiceAtOnce) {
    qm::testing::TempDir tmp("qm-range-box");
    for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp / d);
    fs::permissions(tmp / "run", fs::perms::owner_all);
    Driver driver(kDesktop, page_env(tmp.path()), tmp / "driver.log");
    ASSERT_TRUE(driver.ok()) << read(tmp / "driver.log");
    ASSERT_EQ(driver.script(kPageReady), "ready");
    const std::string info = run("xwininfo -id " + windows().at(0));
    std::smatch m;
    int x = 0, y = 0;
    if (std::regex_search(info, m, std::regex("Absolute upper-left X: +(\\d+)"))) x = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Absolute upper-left Y: +(\\d+)"))) y = std::stoi(m[1]);
    const std::string box = "select.filter-time_range";
    json r = driver.script("const b = document.querySelector('" + box +
                           "').getBoundingClientRect(); arguments[0]([b.x, b.y, b.width, b.height].map(Math.round));");
    ASSERT_TRUE(r.is_array() && r.size() == 4) << r.dump();
    const std::string crop = std::to_string(r[2].get<int>() + 4) + "x" + std::to_string(r[3].get<int>() + 4) + "+" +
                             std::to_string(x + r[0].get<int>() - 2) + "+" + std::to_string(y + r[1].get<int>() - 2);
    const fs::path shots = tmp / "shots";
    fs::create_directories(shots);
    auto shot = [&](const std::string& name) {
        const std::string file = (shots / (name + ".png")).string();
        run("import -window root -crop " + crop + " +repage " + file + " 2>/dev/null");
        return file;
    };
    auto same = [&](const std::string& a, const std::string& b) {
        return run("compare -metric AE " + a + " " + b + " null: 2>&1") == "0";
    };
    // Painted afresh: the box takes the focus while it holds the value. Two frames later it is drawn.
    auto focus_and_shoot = [&](const std::string& name) {
        driver.script("document.activeElement?.blur(); document.querySelector('" + box +
                      "').focus(); requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](null)));");
        std::string file, again;
        // The same picture twice in a row: the screen has settled.
        EXPECT_TRUE(wait_for(
            [&] {
                file = shot(name);
                again = shot(name + "-again");
                return same(file, again);
            },
            10s));
        return file;
    };
    const std::string day = focus_and_shoot("24h");
    ASSERT_TRUE(driver.click(box + " option[value='7d']").is_null());
    const std::string week = focus_and_shoot("7d");
    ASSERT_FALSE(same(day, week));
    // Chosen with the focus on the box: it shows 24h again, not the 7d it had when it took the focus.
    ASSERT_TRUE(driver.click(box + " option[value='24h']").is_null());
    EXPECT_EQ(driver.script("arguments[0](document.activeElement?.matches('" + box + "') ?? false)"), true);
    EXPECT_TRUE(wait_for([&] { return same(shot("chosen"), day); }, 10s)) << "the box still shows 7d";
}

// Whether words of the card titles wrap inside themselves, the band's card widths, time cells
// that stand past their table's visible edge, and badges drawn taller than their text.
const std::string kShapes = R"(const done = arguments[0];
    const broken = [...document.querySelectorAll('.dashboard .widget-title')].flatMap(t =>
      [...t.childNodes].filter(n => n.nodeType === Node.TEXT_NODE).flatMap(n =>
        [...n.textContent.matchAll(/[^\s/]+/g)].filter(m => {
          const r = document.createRange(); r.setStart(n, m.index); r.setEnd(n, m.index + m[0].length);
          return new Set([...r.getClientRects()].map(x => Math.round(x.top))).size > 1;
        }).map(m => m[0])));
    const widths = [...document.querySelectorAll('.dashboard .summary-band > *')].map(c => Math.round(c.getBoundingClientRect().width));
    const cut = [...document.querySelectorAll('.dashboard td.time')].filter(c =>
      c.getBoundingClientRect().right > c.closest('.table-wrap').getBoundingClientRect().right + 1).map(c => c.textContent);
    // A badge is one line of its text high, whatever the height of the title beside it.
    const tall = [...document.querySelectorAll('.dashboard .prov')].filter(b =>
      b.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(b).fontSize)).map(b => b.textContent);
    done({broken, widths, cut, tall, times: document.querySelectorAll('.dashboard td.time').length});)";

TEST(PagesWindow, OverRealLogsCardsTablesSessionsAndSpacesReadRightInASmallWindow) {
    qm::testing::TempDir tmp("qm-pages");
    ASSERT_TRUE(write_transcript_home(tmp.path(), QM_SOURCE_DIR));
    {
        Driver driver(kDesktop, page_env(tmp.path()), tmp / "driver.log");
        ASSERT_TRUE(driver.ok()) << read(tmp / "driver.log");
        ASSERT_EQ(driver.script(kPageReady), "ready");
        driver.resize(1024, 700);
        driver.script("window.__qmStore.getState().setFilter('time_range', 'all'); arguments[0](null);");

        ASSERT_TRUE(driver.script(kShowView, json::array({"session-explorer", -1})).is_array());
        json shapes = driver.script(kShapes);
        EXPECT_EQ(shapes["broken"], json::array()) << shapes.dump();
        EXPECT_EQ(shapes["tall"], json::array()) << shapes.dump();
        ASSERT_EQ(shapes["widths"].size(), 8u) << shapes.dump();
        const auto [lo, hi] = std::minmax_element(shapes["widths"].begin(), shapes["widths"].end());
        EXPECT_LE(hi->get<int>() - lo->get<int>(), 1) << shapes.dump();

        // A Recent Sessions row opens its session under a real pointer's click.
        json row = driver.script(R"(const done = arguments[0];
            const tr = document.querySelector('[data-component="sessions_table"] tbody tr');
            tr.scrollIntoView({block: 'center'}); requestAnimationFrame(() => done(tr.querySelector('td').textContent));)");
        json clicked = driver.click("[data-component=\"sessions_table\"] tbody tr td");
        EXPECT_TRUE(clicked.is_null()) << clicked.dump();
        json opened = driver.script(R"(const done = arguments[0]; const t0 = Date.now(); const t = setInterval(() => {
              const s = window.__qmStore.getState();
              const rows = s.cache['session-explorer:session_requests']?.rows;
              if (rows || Date.now() - t0 > 20000) { clearInterval(t);
                done({session: s.ui.filters.selected_session, requests: rows ? rows.length : -1,
                      panel: !!document.querySelector('.peek[data-peek="session_peek"]')}); } }, 50);)");
        EXPECT_EQ(opened["session"], row) << opened.dump();
        EXPECT_GT(opened.value("requests", -1), 0) << opened.dump();
        EXPECT_TRUE(opened.value("panel", false)) << opened.dump();

        ASSERT_TRUE(driver.script(kShowView, json::array({"data-health", -1})).is_array());
        // Its figures are of all the data, whatever the range, and their titles say so.
        json titles = driver.script(R"(arguments[0]([...document.querySelectorAll('.dashboard .widget-title')]
            .map(t => t.textContent).filter(t => !t.endsWith(' · all time')));)");
        EXPECT_EQ(titles, json::array()) << titles.dump();
        shapes = driver.script(kShapes);
        EXPECT_GT(shapes.value("times", 0), 10) << shapes.dump();
        EXPECT_EQ(shapes["cut"], json::array()) << shapes.dump();

        // At the smallest size the window takes, the Sessions widgets stay inside it: a wide table
        // scrolls within its own frame.
        driver.resize(800, 600);
        ASSERT_TRUE(driver.script(kShowView, json::array({"session-explorer", -1})).is_array());
        json outside = driver.script(R"(const done = arguments[0]; requestAnimationFrame(() => done({
            width: window.innerWidth,
            past: [...document.querySelectorAll('.dashboard [data-component]')].filter(w =>
              w.getBoundingClientRect().right > window.innerWidth).map(w => w.dataset.component),
            tables: document.querySelectorAll('.dashboard .table-wrap').length}));)");
        EXPECT_EQ(outside["width"], 800) << outside.dump();
        EXPECT_GE(outside.value("tables", 0), 2) << outside.dump();
        EXPECT_EQ(outside["past"], json::array()) << outside.dump();
        shapes = driver.script(kShapes);
        EXPECT_EQ(shapes["tall"], json::array()) << shapes.dump();
        driver.resize(1024, 700);

        // Data Health stays the space shown when the window closes, once its navigation is saved.
        driver.script(
            R"([...document.querySelectorAll('nav.tabs button.space')].find(b => b.textContent === 'Data Health').click();
            arguments[0](null);)");
        EXPECT_TRUE(wait_for(
            [&] {
                auto nav = json::parse(read(tmp / "data/nav.json"), nullptr, false);
                return nav.is_object() && nav.value("active_space", "") == "data-health";
            },
            20s))
            << read(tmp / "data/nav.json");
    }
    ASSERT_TRUE(wait_for(
        [&] {
            for (const auto& e : fs::directory_iterator(tmp / "run"))
                if (e.path().extension() == ".lock" &&
                    run("flock -n '" + e.path().string() + "' true; echo $?") != "0\n")
                    return false;
            return true;
        },
        30s));
    Driver driver(kDesktop, page_env(tmp.path()), tmp / "driver2.log");
    ASSERT_TRUE(driver.ok()) << read(tmp / "driver2.log");
    ASSERT_EQ(driver.script(kPageReady), "ready");
    // Read once the navigation and the page it opened are drawn.
    json tabs = driver.script(R"(const done = arguments[0]; const t0 = performance.now();
        const step = () => {
          const page = window.__qmStore.getState().ui.active_view;
          const space = document.querySelector('nav.tabs button.space.active');
          if ((!space || !document.querySelector(`.dashboard[data-view="${page}"]`)) && performance.now() - t0 < 20000)
            return requestAnimationFrame(step);
          done({space: space?.textContent ?? null, page,
                tabs: [...document.querySelectorAll('nav.tabs button:not(.space)')].map(b => b.textContent)});
        };
        step();)");
    EXPECT_EQ(tabs["space"], "My Work") << tabs.dump();
    EXPECT_EQ(tabs["page"], "overview-dashboard") << tabs.dump();
    EXPECT_NE(std::find(tabs["tabs"].begin(), tabs["tabs"].end(), json("Costs")), tabs["tabs"].end()) << tabs.dump();
}

}  // namespace pages_window
