// The overview in the real window: it paints from a fresh data directory, and its numbers are
// those the engine gives for the same queries.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/testing/scoped.hpp"
#include "src/shell/testing/page_session.hpp"
#include "src/shell/testing/close_window.hpp"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace shell::testing;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";
const std::string kHarness = std::string(QM_BUILD_DIR) + "/qm-harness";
const char* const kKpis[] = {"kpi_conversations", "kpi_tool_calls", "kpi_sessions", "kpi_total_cost"};

class XvfbDisplay : public ::testing::Environment {
   public:
    void SetUp() override { xvfb_ = std::make_unique<Xvfb>(); }
    void TearDown() override { xvfb_.reset(); }

   private:
    std::unique_ptr<Xvfb> xvfb_;
};
const auto* const display_env = ::testing::AddGlobalTestEnvironment(new XvfbDisplay);

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The page shows numbers grouped and, for money, with a dollar sign.
double shown_number(std::string text) {
    std::erase_if(text, [](char c) { return c == ',' || c == '$'; });
    return std::stod(text);
}

// What the window's query command runs: the catalog prefix goes.
std::string as_run(const std::string& sql) {
    return std::regex_replace(sql, std::regex(R"(\b[A-Za-z_][A-Za-z0-9_]*\.main\.)"), "");
}

// Whether no running copy holds a single-instance lock under `run`.
bool instance_released(const fs::path& run) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(run, ec)) {
        if (entry.path().extension() != ".lock") continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!free) return false;
    }
    return true;
}

class OverviewWindow : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp_ / d);
        fs::permissions(tmp_ / "run", fs::perms::owner_all);
        fs::copy(fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures/claude", tmp_ / "home/.claude",
                 fs::copy_options::recursive);
    }
    std::vector<std::pair<std::string, std::string>> env() const { return page_env(tmp_.path()); }
    // The engine's answer for `sql`, once the window has let go of the database.
    // {"columns": [...], "rows": [[...]]}
    json engine_value(const std::string& sql) {
        const std::string cmd = shell_quote(kHarness) + " rows " +
                                shell_quote((tmp_ / "data/quillmarsh.duckdb").string()) + " " +
                                shell_quote(as_run(sql)) + " 2>&1";
        json result;
        wait_for(
            [&] {
                result = json::parse(run(cmd), nullptr, false);
                return !result.is_discarded();
            },
            15s);
        return result;
    }
    qm::testing::TempDir tmp_{"qm-overview"};
};

TEST_F(OverviewWindow, PaintsAndItsNumbersAreTheEnginesOwn) {
    const auto started = std::chrono::steady_clock::now();
    json shown, sql, costs;
    {
        Driver driver(kDesktop, env(), tmp_ / "driver.log");
        ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver.log");
        // Start to the overview's first numbers on screen.
        json first = driver.script(R"(const done = arguments[0];
            const t = setInterval(() => {
              const v = [...document.querySelectorAll('.kpi-value')].map(e => e.textContent);
              if (v.length >= 4 && v.every(x => x && x !== '—')) { clearInterval(t); done({v, page_ms: performance.now()}); }
            }, 20);)");
        const auto painted = std::chrono::steady_clock::now();
        ASSERT_TRUE(first.contains("v")) << first.dump() << read(tmp_ / "driver.log");
        std::printf(
            "start to overview painted: %lld ms (of which page load to painted %.0f ms)\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(painted - started).count()),
            first.value("page_ms", 0.0));

        // The fixture lies in the past: the whole history is in range. Numbers are read once they
        // held for longer than the page merges the refreshes that ingestion asks for (5 s).
        driver.script("window.__qmStore.getState().setFilter('time_range', 'all'); arguments[0](null);");
        const std::string read_kpis = R"(const names = arguments[0]; const done = arguments[1];
            const s = window.__qmStore.getState();
            done({shown: names.map(n => document.querySelector(`[data-component="${n}"] .kpi-value`)?.textContent ?? null),
                  ready: names.every(n => (s.cache['overview-dashboard:' + n]?.query ?? '').includes('100 years')),
                  sql: names.map(n => s.registered['overview-dashboard:' + n] ?? null)});)";
        auto held_since = std::chrono::steady_clock::now();
        const auto give_up = held_since + 60s;
        for (json last; std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(250ms)) {
            json now = driver.script(read_kpis, json::array({json(kKpis)}));
            if (now != last || !now.value("ready", false)) held_since = std::chrono::steady_clock::now();
            last = now;
            shown = now["shown"];
            sql = now["sql"];
            if (std::chrono::steady_clock::now() - held_since > 6500ms) break;
        }
        run("import -window root " + std::string(QM_BUILD_DIR) + "/frontend-overview.png 2>/dev/null");

        // Costs: the breakdown by model adds up to the headline, and the cost line has its legend.
        driver.script("window.__qmStore.getState().setActiveView('cost-analytics'); arguments[0](null);");
        const std::string read_costs = R"(const done = arguments[0]; const t = setInterval(() => {
              const s = window.__qmStore.getState(); const c = s.cache;
              const byModel = c['cost-analytics:cost_by_model_bar'], line = c['cost-analytics:token_usage_line'];
              const head = document.querySelector('[data-component="kpi_total_cost"] .kpi-value')?.textContent ?? '';
              const chart = document.querySelector('[data-component="token_usage_line"] .echart');
              const whole = [byModel, line, c['cost-analytics:kpi_total_cost']].every(e => (e?.query ?? '').includes('100 years'));
              if (!whole || !/\d/.test(head) || !chart?.querySelector('canvas') || !chart.getAttribute('aria-label')) return;
              clearInterval(t);
              // Read in the frame after the one that drew the answers.
              requestAnimationFrame(() => requestAnimationFrame(() => done({
                head: document.querySelector('[data-component="kpi_total_cost"] .kpi-value').textContent,
                sum: byModel.rows.reduce((a, r) => a + Number(r.cost_usd), 0), series: chart.getAttribute('aria-label')})));
            }, 100);)";
        costs = driver.script(read_costs);
        run("import -window root " + std::string(QM_BUILD_DIR) + "/frontend-costs.png 2>/dev/null");
    }
    ASSERT_TRUE(costs.contains("head")) << costs.dump();
    EXPECT_NEAR(costs["sum"].get<double>(), shown_number(costs["head"]), 0.011) << costs.dump();
    EXPECT_EQ(costs["series"], "Chart with legend: cost_usd, output_tokens") << costs.dump();
    ASSERT_EQ(shown.size(), std::size(kKpis)) << shown.dump();
    std::printf("overview figures over the whole history: %s\n", shown.dump().c_str());
    EXPECT_GT(shown_number(shown[0]), 0) << "the corpus was not ingested: " << shown.dump();
    for (std::size_t i = 0; i < std::size(kKpis); ++i) {
        SCOPED_TRACE(kKpis[i]);
        ASSERT_TRUE(sql[i].is_string()) << sql.dump();
        json result = engine_value(sql[i]);
        ASSERT_TRUE(result.contains("rows") && result["rows"].size() == 1) << result.dump() << " for " << sql[i];
        const json value = result["rows"][0][0];
        const double engine = value.is_number() ? value.get<double>() : std::stod(value.get<std::string>());
        EXPECT_DOUBLE_EQ(shown_number(shown[i]), engine) << shown[i] << " vs " << value.dump();
    }
}

// The page script's `when(test, then)`: calls `then` with what `test` answers once it is truthy,
// or with nothing after 20 s.
const std::string kWhen = R"(const when = (test, then) => { const t0 = performance.now();
      const step = () => { const v = test(); if (v || performance.now() - t0 > 20000) return then(v);
        requestAnimationFrame(step); };
      step(); };
    )";

// The first button of `selector` whose text starts with `text`, as a script expression.
std::string button(const std::string& selector, const std::string& text) {
    return "[...document.querySelectorAll('" + selector + "')].find(b => b.textContent.startsWith(" +
           json(text).dump() + "))";
}

// A file's identity: its inode and change time, since a new file may reuse a deleted one's inode.
std::pair<ino_t, std::int64_t> identity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Bootstrap to ready: the status once the bootstrap screen is gone.
const std::string kReady = R"(const done = arguments[0]; const t = setInterval(() => {
            const s = window.__qmStore?.getState();
            if (s?.backfillComplete && !document.querySelector('.bootstrap')) { clearInterval(t); done(s.duckdbStatus); } }, 50);)";

TEST_F(OverviewWindow, KeepsItsThemeShowsItsDataDirectoryAndResetsTheDatabase) {
    const fs::path db = tmp_ / "data/quillmarsh.duckdb";
    {
        Driver driver(kDesktop, env(), tmp_ / "driver.log");
        ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver.log");
        EXPECT_EQ(driver.script(kReady), "ready");
        json theme = driver.script(kWhen + R"(const done = arguments[0];
            const before = document.documentElement.dataset.theme;
            document.querySelector('.theme-toggle').click();
            when(() => document.documentElement.dataset.theme !== before,
                 () => done([document.documentElement.dataset.theme, localStorage.getItem('theme')]));)");
        EXPECT_EQ(theme, json({"light", "light"}));
        // The engine writes local storage on its own time: the next start reads what is on disk.
        const fs::path storage = tmp_ / "home/share/com.quillmarsh.intelligence/localstorage/qm_app_0.localstorage";
        const std::string read_theme =
            R"py(python3 -c "import sqlite3, sys
c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
print(*[bytes(v).decode('utf-16-le') for (v,) in c.execute('SELECT value FROM ItemTable WHERE key = ?', ('theme',))])" )py" +
            shell_quote(storage.string()) + " 2>&1";
        EXPECT_TRUE(wait_for([&] { return run(read_theme) == "light\n"; }, 30s * qm::testing::kSlowdown)) << run(read_theme);
        json about = driver.script(kWhen + "const done = arguments[0];"
                                           "document.querySelector('.settings-button').click();"
                                           "when(() => " +
                                   button(".menu button", "About") +
                                   ", (b) => { b?.click();"
                                   " when(() => document.querySelector('.about'), (a) => done(a?.textContent ?? null)); });");
        EXPECT_EQ(about, "Data directory: " + (tmp_ / "data").string());
        // Closed as its close button does, at once: the theme is kept all the same.
        const auto shown = windows();
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_TRUE(close_window(shown.front()));
        ASSERT_TRUE(wait_for([] { return windows().empty(); }, 30s * qm::testing::kSlowdown));
    }
    // The first copy may still be shutting down under load; a second start would only focus it.
    ASSERT_TRUE(wait_for([&] { return instance_released(tmp_ / "run"); }, 30s));
    Driver driver(kDesktop, env(), tmp_ / "driver2.log");
    ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver2.log");
    // Set before the page's own scripts ran, so the first paint is already light.
    EXPECT_EQ(driver.script("arguments[0](window.__themeAtLoad ?? document.documentElement.dataset.theme)"), "light");
    ASSERT_EQ(driver.script(kReady), "ready");
    ASSERT_TRUE(wait_for([&] { return identity(db).first != 0; }, 30s));
    const auto before = identity(db);
    // The restart may end the script before it answers; the files tell what happened.
    json asked = driver.script(kWhen + "const done = arguments[0];"
                                       "document.querySelector('.settings-button').click();"
                                       "when(() => " +
                               button(".menu button", "Delete local database") +
                               ", (b) => { b?.click(); when(() => " +
                               button(".reset-dialog button", "Delete and restart") +
                               ", (r) => { const text = document.querySelector('.reset-dialog')?.textContent ?? null;"
                               " r?.click(); done(text); }); });");
    // The marker is left for the next start, which the restart is: it takes the old database away.
    bool marked = false;
    EXPECT_TRUE(wait_for(
        [&] {
            marked = marked || fs::exists(tmp_ / "data/.pending-db-reset");
            return identity(db) != before && !fs::exists(tmp_ / "data/.pending-db-reset") &&
                   read(tmp_ / "driver2.log").find("Pending DB reset marker found") != std::string::npos;
        },
        60s))
        << "marker seen: " << marked << "; dialog: " << asked.dump() << "\n"
        << read(tmp_ / "driver2.log");
}

TEST_F(OverviewWindow, SqlExplorerRunsTypedSqlAndCancelsALongQueryInTheEngineWhileTheOverviewLoads) {
    Driver driver(kDesktop, env(), tmp_ / "driver.log");
    ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver.log");
    ASSERT_EQ(driver.script(kReady), "ready");
    // Typed into the editor as the keyboard would, then Ctrl+Enter. The run takes the text the
    // page holds, which the Run button follows: off once the editor is emptied, on again with
    // the new text.
    const std::string type_and_run = kWhen + R"(const [text, done] = arguments;
        if (!document.querySelector('.sql-editor')) document.querySelector('.open-sql').click();
        const runButton = () => document.querySelector('.sql-toolbar .run');
        // The editor's code loads on first use.
        when(() => document.querySelector('.sql-editor .cm-content'), (ed) => {
          if (!ed) return done(null);
          ed.focus();
          document.execCommand('selectAll');
          document.execCommand('delete');
          when(() => runButton()?.disabled, () => {
            document.execCommand('insertText', false, text);
            when(() => runButton() && !runButton().disabled, () => {
              ed.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, ctrlKey: true, bubbles: true, cancelable: true}));
              done(ed.textContent);
            });
          });
        });)";
    EXPECT_EQ(driver.script(type_and_run, json::array({"SELECT 42"})), "SELECT 42");
    json answer = driver.script(R"(const done = arguments[0]; const t0 = Date.now(); const t = setInterval(() => {
          const cell = document.querySelector('.sql-results tbody')?.textContent;
          if (cell || Date.now() - t0 > 10000) { clearInterval(t); done(cell ?? null); } }, 50);)");
    EXPECT_EQ(answer, "42");

    const std::string endless = "SELECT count(*) FROM range(100000000) a, range(100000000) b";
    EXPECT_EQ(driver.script(type_and_run, json::array({endless})), endless);
    // While it runs, its time shows and the overview loads the whole history.
    json meanwhile = driver.script(kWhen + R"(const done = arguments[0];
        when(() => document.querySelector('.sql-elapsed'), () => {
          window.__qmStore.getState().setFilter('time_range', 'all');
          const t0 = Date.now(); const t = setInterval(() => {
            const s = window.__qmStore.getState();
            const kpi = s.cache['overview-dashboard:kpi_total_cost'];
            const head = document.querySelector('[data-component="kpi_total_cost"] .kpi-value')?.textContent ?? '';
            if ((kpi && (kpi.query ?? '').includes('100 years') && /\d/.test(head)) || Date.now() - t0 > 20000) {
              clearInterval(t);
              done({head, loaded_ms: Date.now() - t0, elapsed: document.querySelector('.sql-elapsed')?.textContent ?? null});
            } }, 50);
        });)");
    ASSERT_TRUE(meanwhile.is_object()) << meanwhile.dump();
    EXPECT_LT(meanwhile.value("loaded_ms", 99999), 15000) << meanwhile.dump();
    EXPECT_TRUE(std::regex_match(meanwhile.value("elapsed", std::string()), std::regex(R"(Running… \d+\.\d s)")))
        << meanwhile.dump();
    std::printf("overview loaded beside a running explorer query in %d ms\n", meanwhile.value("loaded_ms", -1));
    json cancelled = driver.script(kWhen + R"(const done = arguments[0];
        document.querySelector('.sql-toolbar .cancel').click();
        when(() => document.querySelector('.sql-error')?.textContent, (text) => done(text ?? null));)");
    EXPECT_NE(cancelled.get<std::string>().find("Query cancelled"), std::string::npos) << cancelled.dump();

    // The same through the window's own commands: the engine stops the run it is asked to. The
    // dashboard's query is answered meanwhile; the cancel follows it, when the run is in the
    // engine or, should it not be yet, refuses it as it comes: either way the run ends at once.
    json engine = driver.script(R"(const [sql, done] = arguments; const q = window.__QM__.invoke;
        const t0 = Date.now();
        const slow = q('query', {sql, runId: 'window-run'}).then(() => 'finished', (e) => String(e?.message ?? e));
        (async () => {
          const quick = await q('query', {sql: 'SELECT 7 AS n'});
          const stopped = await q('cancel_query', {runId: 'window-run'});
          done({quick: quick.rows, stopped, slow: await slow, ms: Date.now() - t0});
        })();)",
                                json::array({endless}));
    EXPECT_EQ(engine["quick"], json::parse("[[7]]")) << engine.dump();
    EXPECT_TRUE(engine["stopped"].is_boolean()) << engine.dump();
    EXPECT_EQ(engine["slow"], "Query cancelled") << engine.dump();
    EXPECT_LT(engine.value("ms", 99999), 10000) << engine.dump();
}

}  // namespace
