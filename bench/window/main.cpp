// window-bench: page switches in the real window over a realistic home folder of agent logs
// (16 Claude Code sessions, 6 Codex rollouts, the whole history shown): from the tab's click to
// the frame after every widget has its rows and every chart is drawn, and to the last answer,
// for every page, first and second visit, over 5 starts; medians, with the load beside them.
// With QM_WINDOW_BENCH_BASE naming another build's quillmarsh-desktop, the starts alternate
// between it and this build, and each figure comes with the other build's and their ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/testing/scoped.hpp"
#include "src/shell/testing/page_session.hpp"

namespace {

using namespace shell::testing;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";
constexpr int kStarts = 5;
// The tabs in their order; the Overview last, as it opens first.
const char* const kTabs[] = {"Sessions", "Costs", "Optimizations", "Performance", "Tools & Skills",
                             "Maturity", "Live",  "Data Health",   "Overview"};

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string load_text() {
    double l[3] = {-1, -1, -1};
    if (::getloadavg(l, 3) < 0) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

struct Figures {
    std::vector<double> drawn, answered;
};

// build, visit (1 or 2) and tab -> figures over the starts
using Results = std::map<std::tuple<std::string, int, std::string>, Figures>;

// One start of `desktop`: the Overview, then every tab twice.
bool run_start(const std::string& desktop, const std::string& build, Results& figures) {
    qm::testing::TempDir tmp("qm-window-bench");
    if (!write_transcript_home(tmp.path(), QM_SOURCE_DIR)) {
        std::fprintf(stderr, "could not write the agent logs (node missing?)\n");
        return false;
    }
    Driver driver(desktop, page_env(tmp.path()), tmp / "driver.log");
    const json ready = driver.ok() ? driver.script(kPageReady) : json("no WebDriver session");
    if (ready != "ready") {
        std::fprintf(stderr, "%s: window not ready: %s\n%s\n", desktop.c_str(), ready.dump().c_str(),
                     read(tmp / "driver.log").c_str());
        return false;
    }
    // The whole history, and the Overview drawn before the first switch.
    driver.script("window.__qmStore.getState().setFilter('time_range', 'all'); arguments[0](null);");
    driver.script(kSwitchPage, json::array({"Overview", 60000}));
    for (int visit = 1; visit <= 2; ++visit) {
        for (const char* tab : kTabs) {
            json r = driver.script(kSwitchPage, json::array({tab, 60000}));
            if (r.value("retry", false)) r = driver.script(kSwitchPage, json::array({tab, 60000}));
            if (!r.contains("ms")) {
                std::fprintf(stderr, "%s (visit %d): %s\n", tab, visit, r.dump().c_str());
                continue;
            }
            auto& f = figures[{build, visit, tab}];
            f.drawn.push_back(r["ms"].get<double>());
            f.answered.push_back(r["answered_ms"].get<double>());
        }
    }
    return true;
}

}  // namespace

int main() {
    std::printf("load average at start: %s (%ld cores)\n", load_text().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    const char* base = std::getenv("QM_WINDOW_BENCH_BASE");
    Xvfb xvfb;
    Results figures;
    std::vector<std::string> loads;
    for (int start = 0; start < kStarts; ++start) {
        if (!run_start(kDesktop, "this", figures)) return 1;
        if (base && !run_start(base, "base", figures)) return 1;
        loads.push_back(load_text());
    }
    std::printf(
        "page switch, tab click to every widget answered and every chart drawn (aim 300 ms), medians of %d "
        "starts%s:\n",
        kStarts, base ? ", alternating with the other build" : "");
    for (const char* tab : kTabs) {
        std::printf("  %-15s", tab);
        for (int visit = 1; visit <= 2; ++visit) {
            const auto& f = figures[{"this", visit, tab}];
            std::printf("  %s %5.0f ms (answered %4.0f)", visit == 1 ? "first" : "second", median(f.drawn),
                        median(f.answered));
            if (base) {
                const auto& b = figures[{"base", visit, tab}];
                std::printf(" other build %5.0f ms, ratio %.2f", median(b.drawn), median(f.drawn) / median(b.drawn));
            }
        }
        std::printf("\n");
    }
    std::printf("(the Overview opens first: its first figure is its second visit)\n");
    for (std::size_t i = 0; i < loads.size(); ++i)
        std::printf("load average after start %zu: %s\n", i + 1, loads[i].c_str());
    std::printf("load average at the end: %s\n", load_text().c_str());
    return 0;
}
