// shell-bench: the window's start, its bridge, events from a worker thread and its exit
// under Xvfb; medians of 5 runs.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>

#include "common/testing/scoped.hpp"
#include "src/shell/testing/x_session.hpp"
#include "src/shell/web_window.hpp"

namespace {

using namespace shell::testing;
using Clock = std::chrono::steady_clock;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";

// Takes its vector by value, so sorting leaves the caller's runs in their order. An even count
// gives the upper of the two middle values, e.g. {4, 1, 3, 2} gives 3. An empty vector gives 0
// instead of an index past the end.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<std::pair<std::string, std::string>> env_for(const fs::path& root) {
    for (const char* d : {"home", "data", "run"}) fs::create_directories(root / d);
    // The XDG base directory specification asks for mode 0700 on XDG_RUNTIME_DIR, and
    // create_directories leaves the mode to the umask.
    fs::permissions(root / "run", fs::perms::owner_all);
    return {{"HOME", (root / "home").string()},
            {"QUILLMARSH_DATA_DIR", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"GDK_BACKEND", "x11"},
            {"QUILLMARSH_LOG", "quillmarsh_desktop=info"},
            {"NO_AT_BRIDGE", "1"}};
}

// Turns this same binary into the event host: main starts itself again with this flag through the
// Driver.
constexpr const char* kEventHost = "--event-host";

// The main window alone, started by WebKitWebDriver: "emit_ticks" {count} sends that many
// "tick" events {i} from a worker thread, the way the program's tasks report.
int event_host(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    // Declared empty first so that the handler can capture the variable by reference. The handler
    // reads it when a call arrives, by which time the assignment below must have been made.
    std::unique_ptr<shell::WebWindow> window;
    window = std::make_unique<shell::WebWindow>(
        shell::build_shell_context(),
        [&window](shell::Call call) {
            if (call.name != "emit_ticks") return call.reply(std::unexpected(std::string("unknown command")));
            const int count = call.args.value("count", 0);
            // The thread gets its own copies of the pointer and the count, because the handler's
            // locals are gone once it returns. The thread is detached, so the window has to
            // outlive the loop.
            std::thread([w = window.get(), count] {
                for (int i = 0; i < count; ++i) w->emit("tick", json{{"i", i}});
            }).detach();
            // Replies without waiting for the ticks, so the page must judge the end of a run by
            // counting events and not by this reply.
            call.reply(json());
        },
        [] { gtk_main_quit(); });
    window->show();
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else, so an event host starts no Xvfb of its own and runs no
    // benchmark.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == kEventHost) return event_host(argc, argv);
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 0) load[0] = -1;
    Xvfb xvfb;
    std::vector<double> mapped, loaded, closed, inline_rt, task_rt;
    for (int run_no = 0; run_no < 5; ++run_no) {
        qm::testing::TempDir tmp("qm-shell-bench");
        // The clock starts before the process is created, so process start-up is part of both the
        // mapped and the loaded figure. Loaded counts from this same point, so the two overlap and
        // must not be added.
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
        // Declared before the driver and therefore destroyed after it, so the directory outlasts
        // the session that uses it.
        qm::testing::TempDir tmp("qm-shell-bench");
        Driver driver(kDesktop, env_for(tmp.path()), tmp / "driver.log");
        if (!driver.ok()) {
            std::fprintf(stderr, "no WebDriver session\n");
            return 1;
        }
        // Waits until the bridge has answered a call, so that page loading doesn't leak into the
        // first round trips.
        wait_for([&] { return driver.invoke("get_data_dir").contains("ok"); }, 20s);
        for (int run_no = 0; run_no < 5; ++run_no) {
            // Both commands are measured in turn within a run, so a slow spell of the machine
            // weighs on both.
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
    // 10,000 events from a worker thread: the rate at which the page's listener sees them,
    // and whether it saw each once, in order.
    std::vector<double> event_rate;
    long lost_or_misordered = 0;
    {
        qm::testing::TempDir tmp("qm-shell-bench");
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        Driver driver(self, env_for(tmp.path()), tmp / "driver.log", {kEventHost});
        if (!driver.ok()) {
            std::fprintf(stderr, "no WebDriver session for the event host\n");
            return 1;
        }
        // The event host answers commands other than emit_ticks with an error, so readiness is
        // judged by the bridge object being in the page.
        wait_for([&] { return driver.script("arguments[0](!!window.__QM__)") == true; }, 20s);
        for (int run_no = 0; run_no < 5; ++run_no) {
            // The listener is in place before emit_ticks is invoked, so the first tick can't be
            // missed. `next` is both the arrival count and the index expected, so one loss shifts
            // the rest: without tick 3, the 9,996 later ones count as bad, and the timeout adds
            // the one still awaited, giving 9,997.
            json r = driver.script(R"(const done = arguments[0]; const n = 10000; let next = 0, bad = 0;
                const t0 = performance.now();
                const stop = window.__QM__.listen('tick', e => { if (e.payload.i !== next) bad++; next++;
                  if (next === n) { stop(); done({ms: performance.now() - t0, bad}); } });
                setTimeout(() => { stop(); done({ms: -1, bad: bad + n - next}); }, 20000);
                window.__QM__.invoke('emit_ticks', {count: n}).catch(e => done({ms: -1, bad: n, e: String(e)}));)");
            const double ms = r.value("ms", -1.0);
            lost_or_misordered += r.value("bad", 10000L);
            // A failed run reports -1 ms and adds no rate, though its bad count is still summed. A
            // run of 2,000 ms gives 10000 / 2 = 5,000 events/s.
            if (ms > 0) event_rate.push_back(10000.0 / (ms / 1000.0));
        }
    }
    std::printf("load average at start       %8.2f %.2f %.2f (%ld cores)\n", load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("start to window mapped      %8.1f ms (aim 500)\n", median(mapped));
    std::printf("start to index.html loaded  %8.1f ms (aim 1500)\n", median(loaded));
    // The page's clock is coarse (1 ms), so a round trip is the mean over 1,000 in a row.
    std::printf("get_data_dir round trip     %8.3f ms mean of 1000 (aim 1)\n", median(inline_rt));
    std::printf("get_status round trip       %8.3f ms mean of 1000 (aim 2)\n", median(task_rt));
    std::printf("worker events to the page   %8.0f /s over 10000 (aim 5000), %ld lost or out of order in 5 runs\n",
                median(event_rate), lost_or_misordered);
    std::printf("SIGTERM to exit             %8.1f ms (aim 500)\n", median(closed));
    return 0;
}
