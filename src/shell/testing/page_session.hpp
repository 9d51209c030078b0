#pragma once
// The desktop window over a home folder of realistic agent logs, for the window tests and the
// window benchmark: the folder, the program's environment, and scripts that drive the page.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "src/shell/testing/x_session.hpp"

namespace shell::testing {

// HOME, data and runtime folders under `root`; the agents' logs are written by the front end's
// transcript generator (newest line `age_days` old).
inline bool write_transcript_home(const fs::path& root, const fs::path& source_dir, int age_days = 309) {
    for (const char* d : {"home", "data", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path script = source_dir / "frontend/tests/fixtures/transcripts.mjs";
    const std::time_t end_s = std::time(nullptr) - std::time_t(age_days) * 86400;
    std::tm tm{};
    ::gmtime_r(&end_s, &tm);
    char end[32];
    std::strftime(end, sizeof end, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string out =
        run("node '" + script.string() + "' '" + (root / "home").string() + "' '" + std::string(end) + "'");
    return out.find("\"sessions\"") != std::string::npos;
}

inline std::vector<std::pair<std::string, std::string>> page_env(const fs::path& root) {
    return {{"HOME", (root / "home").string()},
            {"QUILLMARSH_DATA_DIR", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_DATA_HOME", (root / "home" / "share").string()},
            {"XDG_CACHE_HOME", (root / "home" / "cache").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"}};
}

// Resolves with the database status once the bootstrap screen is gone.
inline const std::string kPageReady = R"(const done = arguments[0]; const t = setInterval(() => {
    const s = window.__qmStore?.getState();
    if (s?.backfillComplete && !document.querySelector('.bootstrap') && s.config.nav.tabs.length) {
      clearInterval(t); done(s.duckdbStatus); } }, 50);)";

// Clicks the tab (or the space) of that label and resolves, once every widget on screen has its
// rows or its error and every chart is drawn, with {view, ms, answered_ms}: from the click to
// the frame after the last drawing, and to the last answer. A tab of another space is clicked
// after its space, as a user does, once the space's own first page is drawn; that one is not
// timed.
inline const std::string kSwitchPage = R"(const [label, limit, done] = arguments;
    const st = () => window.__qmStore.getState();
    const t0 = performance.now();
    // The page shown: 'drawn' once every widget has its rows or its error and every chart its
    // canvas, 'answered' once only the charts are missing, else null.
    const shown = () => {
      const s = st(), id = s.ui.active_view;
      const root = document.querySelector(`.dashboard[data-view="${id}"]`);
      if (!root) return null;
      const comps = s.config.views[id]?.components ?? {};
      const names = [...root.querySelectorAll('[data-component]')].map(w => w.dataset.component)
        .filter(n => comps[n]?.data?.source === 'pgwire');
      if (!names.length || !names.every(n => s.cache[id + ':' + n] || s.failed[id + ':' + n]) ||
          root.querySelector('.widget-state.loading')) return null;
      return [...root.querySelectorAll('.echart')].every(e => e.querySelector('canvas')) ? 'drawn' : 'answered';
    };
    const measure = (button) => {
      let answered = null;
      const start = performance.now();
      button.click();
      const step = () => {
        if (performance.now() - start > limit) return done({view: st().ui.active_view, error: 'not drawn'});
        const now = shown();
        if (now) answered ??= performance.now();
        if (now !== 'drawn') return requestAnimationFrame(step);
        requestAnimationFrame(() => requestAnimationFrame(() =>
          done({view: st().ui.active_view, ms: performance.now() - start, answered_ms: answered - start})));
      };
      requestAnimationFrame(step);
    };
    const tabOf = () => [...document.querySelectorAll('nav.tabs button:not(.space)')].find(b => b.textContent === label);
    const buttons = [...document.querySelectorAll('nav.tabs button')].filter(b => b.textContent === label);
    const button = buttons.find(b => !b.classList.contains('space')) ?? buttons[0];
    if (button) return measure(button);
    const space = (st().config.nav.spaces ?? []).find(sp => sp.tabs.some(t => t.label === label));
    const spaceButton = [...document.querySelectorAll('nav.tabs button.space')].find(b => b.textContent === space?.label);
    if (!spaceButton) return done({error: 'no tab ' + label});
    if (space.tabs[0].label === label) return measure(spaceButton);
    spaceButton.click();
    const settle = () => {
      if (performance.now() - t0 > limit) return done({error: 'space not drawn: ' + space.label});
      const inSpace = space.tabs.some(t => t.view_id === st().ui.active_view);
      if (!inSpace || shown() !== 'drawn' || !tabOf()) return requestAnimationFrame(settle);
      measure(tabOf());
    };
    requestAnimationFrame(settle);)";

}  // namespace shell::testing
