// shell-bench: the window's start, its bridge and its exit under Xvfb; medians of 5 runs.
#include <algorithm>
#include <cstdio>

#include "common/testing/scoped.hpp"
#include "src/shell/testing/x_session.hpp"

namespace {

using namespace shell::testing;
using Clock = std::chrono::steady_clock;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<std::pair<std::string, std::string>> env_for(const fs::path& root) {
    for (const char* d : {"home", "data", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    return {{"HOME", (root / "home").string()},
            {"QUILLMARSH_DATA_DIR", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"GDK_BACKEND", "x11"},
            {"QUILLMARSH_LOG", "quillmarsh_desktop=info"},
            {"NO_AT_BRIDGE", "1"}};
}

}  // namespace

int main() {
    Xvfb xvfb;
    std::vector<double> mapped, loaded, closed, inline_rt, task_rt;
    for (int run_no = 0; run_no < 5; ++run_no) {
        qm::testing::TempDir tmp("qm-shell-bench");
        auto start = Clock::now();
        Proc app(Proc::Options{{kDesktop}, env_for(tmp.path()), "/dev/null", false, {}, tmp / "err.txt"});
        if (!wait_for([] { return !windows().empty(); }, 30s)) {
            std::fprintf(stderr, "no window: %s\n", read(tmp / "err.txt").c_str());
            return 1;
        }
        mapped.push_back(ms_since(start));
        wait_for([&] { return read(tmp / "err.txt").find("page loaded") != std::string::npos; }, 30s);
        loaded.push_back(ms_since(start));
        auto stop = Clock::now();
        app.signal(SIGTERM);
        app.wait(10s);
        closed.push_back(ms_since(stop));
    }
    {
        qm::testing::TempDir tmp("qm-shell-bench");
        Driver driver(kDesktop, env_for(tmp.path()), tmp / "driver.log");
        if (!driver.ok()) {
            std::fprintf(stderr, "no WebDriver session\n");
            return 1;
        }
        wait_for([&] { return driver.invoke("get_data_dir").contains("ok"); }, 20s);
        for (int run_no = 0; run_no < 5; ++run_no) {
            for (auto [cmd, out] : {std::pair{"get_data_dir", &inline_rt}, {"get_status", &task_rt}}) {
                json r = driver.script(
                    "const done = arguments[0]; const t = []; const t0 = performance.now(); (async () => {"
                    "for (let i = 0; i < 1000; i++) {"
                    "const s = performance.now(); await window.__QM__.invoke('" +
                    std::string(cmd) +
                    "', {}); t.push(performance.now() - s); }"
                    "done((performance.now() - t0) / 1000); })();");
                out->push_back(r.is_number() ? r.get<double>() : -1);
            }
        }
    }
    std::printf("start to window mapped      %8.1f ms (aim 500)\n", median(mapped));
    std::printf("start to index.html loaded  %8.1f ms (aim 1500)\n", median(loaded));
    // The page's clock is coarse (1 ms), so a round trip is the mean over 1,000 in a row.
    std::printf("get_data_dir round trip     %8.3f ms mean of 1000 (aim 1)\n", median(inline_rt));
    std::printf("get_status round trip       %8.3f ms mean of 1000 (aim 2)\n", median(task_rt));
    std::printf("SIGTERM to exit             %8.1f ms (aim 500)\n", median(closed));
    return 0;
}
