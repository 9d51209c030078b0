// The real window under Xvfb: its X properties, single instance, exit paths, and the pages'
// bridge and policy driven through WebKitWebDriver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/testing/scoped.hpp"
#include "src/platform/single_instance.hpp"
#include "src/shell/testing/page_session.hpp"

#include "src/shell/testing/close_window.hpp"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";
using qm::testing::kSlowdown;
// How long a program may take to end once asked; the wait ends when it does.
constexpr auto kExit = 30s * kSlowdown;

using namespace shell::testing;

// The process holding a write lock on `file`, 0 when none does or the file is not there yet.
pid_t lock_holder(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
    ::close(fd);
    return asked && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

// One X server for the whole suite.
class XvfbDisplay : public ::testing::Environment {
   public:
    void SetUp() override { xvfb_ = std::make_unique<Xvfb>(); }
    void TearDown() override { xvfb_.reset(); }

   private:
    std::unique_ptr<Xvfb> xvfb_;
};
const auto* const display_env = ::testing::AddGlobalTestEnvironment(new XvfbDisplay);

class ShellWindow : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char* d : {"home", "data", "run", "bin"}) fs::create_directories(tmp_ / d);
        fs::permissions(tmp_ / "run", fs::perms::owner_all);
        // The browser: records what it was asked to open.
        bus_ = std::make_unique<SessionBus>(tmp_ / "run");
        std::ofstream(tmp_ / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (tmp_ / "opened.txt").string() + "'\n";
        fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
    }
    std::vector<std::pair<std::string, std::string>> env(const std::string& log = "info") const {
        auto e = page_env(tmp_.path());
        e.emplace_back("QUILLMARSH_LOG", "quillmarsh_desktop=" + log);
        e.emplace_back("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
        return e;
    }
    std::unique_ptr<Proc> start_desktop(const std::string& tag, bool stdin_pipe = false) {
        Proc::Options o{{kDesktop}, env(), "/dev/null", stdin_pipe, tmp_ / (tag + ".out"), tmp_ / (tag + ".err")};
        return std::make_unique<Proc>(o);
    }
    std::string prop(const std::string& id, const std::string& name) {
        return run("xprop -id " + id + " " + name + " 2>/dev/null");
    }
    qm::testing::TempDir tmp_{"qm-window"};
    std::unique_ptr<SessionBus> bus_;
};

TEST_F(ShellWindow, OpensDarkAtItsSizeAndStaysSingle) {
    ASSERT_TRUE(windows().empty());
    auto first = start_desktop("first");
    ASSERT_TRUE(wait_for([] { return !windows().empty(); }, 30s * kSlowdown)) << read(tmp_ / "first.err");
    const std::string id = windows().front();
    const std::string info = run("xwininfo -id " + id);
    EXPECT_NE(info.find("Width: 1400"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
    // The title can be up before the other properties: wait for each.
    auto shows = [&](const std::string& name, const std::string& text) {
        return wait_for([&] { return prop(id, name).find(text) != std::string::npos; }, 10s * kSlowdown);
    };
    EXPECT_TRUE(shows("WM_NORMAL_HINTS", "program specified minimum size: 800 by 600")) << prop(id, "WM_NORMAL_HINTS");
    EXPECT_TRUE(shows("_GTK_THEME_VARIANT", "\"dark\"")) << prop(id, "_GTK_THEME_VARIANT");
    EXPECT_TRUE(shows("_NET_WM_ICON", "Icon (32 x 32)"));

    // A second copy from a terminal-like stdin focuses the first and ends.
    auto second = start_desktop("second");
    EXPECT_EQ(second->wait(kExit), std::optional<int>(0)) << read(tmp_ / "second.err");
    EXPECT_EQ(windows().size(), 1u);
    // An MCP client's copy (stdin a pipe) runs beside it, without a window of its own.
    // It prints this on its way to serving, which ends the process without opening the display.
    auto mcp = start_desktop("mcp", true);
    EXPECT_TRUE(wait_for([&] { return read(tmp_ / "mcp.err").find("starting MCP stdio server") != std::string::npos; },
                         30s * kSlowdown));
    EXPECT_EQ(windows().size(), 1u);
    mcp->signal(SIGTERM);
    EXPECT_EQ(mcp->wait(kExit), std::optional<int>(0));

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(kExit), std::optional<int>(0));
    EXPECT_EQ(fs::file_size(tmp_ / "first.out"), 0u);
    EXPECT_NE(read(tmp_ / "first.err").find("stdin is a pipe — starting MCP stdio server"), std::string::npos);
}

// The MCP copy holds no lock on the data: started before the window or after it, both serve.
TEST_F(ShellWindow, AnMcpCopyRunsBesideTheWindowInEitherOrder) {
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    for (bool mcp_first : {true, false}) {
        const std::string tag = mcp_first ? "mcp-first" : "mcp-second";
        std::unique_ptr<Proc> mcp;
        auto start_mcp = [&] {
            mcp = start_desktop(tag, true);
            ASSERT_TRUE(mcp->write_stdin(initialize));
            EXPECT_TRUE(
                wait_for([&] { return read(tmp_ / (tag + ".out")).find("protocolVersion") != std::string::npos; },
                         30s * kSlowdown))
                << tag << ": " << read(tmp_ / (tag + ".err"));
        };
        if (mcp_first) start_mcp();
        {
            Driver driver(kDesktop, env(), tmp_ / (tag + "-driver.log"));
            ASSERT_TRUE(driver.ok()) << read(tmp_ / (tag + "-driver.log"));
            ASSERT_TRUE(wait_for([&] { return driver.invoke("bootstrap_progress")["ok"].value("done", false); }, 30s))
                << tag;
            if (!mcp_first) start_mcp();
            EXPECT_EQ(driver.invoke("query", "{sql: 'SELECT 42 AS n'}").dump(),
                      R"({"ok":{"columns":["n"],"rows":[[42]]}})")
                << tag;
            EXPECT_EQ(driver.invoke("get_status")["ok"].value("duckdb", ""), "ready") << tag;
        }
        mcp->signal(SIGTERM);
        EXPECT_EQ(mcp->wait(kExit), std::optional<int>(0)) << tag;
    }
}

// Another program holds the database as the window starts: the page names it and waits, and
// shows the data once that program has ended, without a restart. The file stays where it is.
TEST_F(ShellWindow, ADatabaseHeldByAnotherProgramOpensOnceItIsFree) {
    ASSERT_TRUE(write_transcript_home(tmp_.path(), QM_SOURCE_DIR));
    const fs::path db = tmp_ / "data" / "quillmarsh.duckdb";
    // A query that runs for minutes, in a process of its own that holds the engine's lock.
    Proc holder(Proc::Options{{std::string(QM_BUILD_DIR) + "/qm-harness", "engine", db.string(),
                               "SELECT count(*) FROM range(20000000000000) t(i) WHERE i % 7 = 3"},
                              {},
                              "/dev/null",
                              false,
                              tmp_ / "holder.out",
                              tmp_ / "holder.err"});
    // Asked without opening the database: an open of our own could take the lock first and
    // leave the holder without it.
    ASSERT_TRUE(wait_for([&] { return lock_holder(db) == holder.pid(); }, 30s * kSlowdown))
        << read(tmp_ / "holder.err");

    Driver driver(kDesktop, env(), tmp_ / "driver.log");
    ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver.log");
    const std::string held = R"(const done = arguments[0]; const t0 = performance.now(); const step = () => {
        const box = document.querySelector('.bootstrap.held');
        if (box || performance.now() - t0 > 30000) return done({
          text: box?.querySelector('.bootstrap-status')?.textContent ?? null,
          button: box?.querySelector('button')?.textContent ?? null,
          status: window.__qmStore?.getState().duckdbStatus ?? null});
        setTimeout(step, 50); }; step();)";
    json shown = driver.script(held);
    const std::string holder_names = "qm-harness (PID " + std::to_string(holder.pid()) + ")";
    ASSERT_TRUE(shown["text"].is_string()) << shown.dump();
    EXPECT_NE(shown["text"].get<std::string>().find(holder_names), std::string::npos) << shown.dump();
    EXPECT_NE(shown["text"].get<std::string>().find("is locked"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown["status"], "locked");
    EXPECT_EQ(shown["button"], "Try again now");
    EXPECT_EQ(driver.invoke("get_status")["ok"].value("duckdb", ""), "locked");
    // A query meanwhile says why it cannot run.
    json q = driver.invoke("query", "{sql: 'SELECT 1'}");
    EXPECT_NE(q.value("err", "").find(holder_names), std::string::npos) << q.dump();
    // Trying again while it is held changes nothing.
    EXPECT_EQ(driver.invoke("retry_database_open").dump(), R"({"ok":null})");
    EXPECT_EQ(driver.script(held)["status"], "locked");

    holder.signal(SIGKILL);
    ASSERT_TRUE(holder.wait(kExit));
    // The next try comes within the longest pause between tries; then the usual start follows.
    EXPECT_EQ(driver.script(kPageReady), "ready");
    EXPECT_EQ(driver.invoke("get_status")["ok"].value("duckdb", ""), "ready");
    json rows = driver.invoke("query", "{sql: 'SELECT count(*) > 0 AS loaded FROM claude_conversations'}");
    EXPECT_EQ(rows.dump(), R"({"ok":{"columns":["loaded"],"rows":[[true]]}})");
    for (const auto& e : fs::directory_iterator(tmp_ / "data"))
        EXPECT_EQ(e.path().filename().string().find("quarantine"), std::string::npos) << e.path();
}

// The database file decides, whatever data directory names it: a second copy on the same file
// brings the running window to the front and ends, as one on the same folder does.
TEST_F(ShellWindow, ASecondCopyOnTheSameDatabaseFileEndsWhateverItsDataDirectory) {
    auto first = start_desktop("first");
    ASSERT_TRUE(wait_for([] { return !windows().empty(); }, 30s * kSlowdown)) << read(tmp_ / "first.err");
    const fs::path db = tmp_ / "data" / "quillmarsh.duckdb";
    ASSERT_TRUE(wait_for([&] { return fs::exists(db); }, 30s * kSlowdown));
    fs::create_directories(tmp_ / "linked");
    fs::create_symlink(db, tmp_ / "linked" / "quillmarsh.duckdb");
    fs::create_directories(tmp_ / "elsewhere");
    const std::pair<std::string, std::string> cases[] = {
        {"QUILLMARSH_DATA_DIR", (tmp_ / "linked").string()},  // its own database is a link to the file
        {"DUCKDB_PATH", (tmp_ / "data" / ".." / "data" / "quillmarsh.duckdb").string()},
    };
    for (const auto& [name, value] : cases) {
        auto e = env();
        if (name == "DUCKDB_PATH") e.emplace_back("QUILLMARSH_DATA_DIR", (tmp_ / "elsewhere").string());
        e.emplace_back(name, value);
        Proc second(Proc::Options{{kDesktop}, e, "/dev/null", false, tmp_ / "second.out", tmp_ / "second.err"});
        EXPECT_EQ(second.wait(kExit), std::optional<int>(0)) << name << ": " << read(tmp_ / "second.err");
        EXPECT_NE(read(tmp_ / "second.err").find("another copy runs"), std::string::npos) << name;
        EXPECT_EQ(windows().size(), 1u) << name;
    }
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(kExit), std::optional<int>(0));
}

// A program that connects to the window's socket and says nothing holds up neither the window
// nor the next copy that asks it something.
TEST_F(ShellWindow, AClientThatConnectsAndSaysNothingHoldsUpNoOne) {
    auto app = start_desktop("silent");
    ASSERT_TRUE(wait_for([] { return !windows().empty(); }, 30s * kSlowdown)) << read(tmp_ / "silent.err");
    const fs::path dir = fs::canonical(tmp_ / "data");
    qm::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    const std::string socket_path = platform::instance_socket_path(dir).string();
    auto connect_silently = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    int silent = -1;
    ASSERT_TRUE(wait_for([&] { return (silent = connect_silently()) >= 0; }, 10s * kSlowdown));
    // Answered while the silent one is still connected: the window did not sit waiting on it.
    auto filters = platform::ask_instance_filters(dir, 10s);
    pollfd p{silent, POLLIN, 0};
    const int closed = ::poll(&p, 1, 0);
    EXPECT_EQ(filters, std::optional<std::string>("{}"));
    EXPECT_EQ(closed, 0) << "the silent client was dropped before the other one was answered";
    // And it is dropped in time, not kept.
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 30000 * kSlowdown), 1);
    char c;
    EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
    ::close(silent);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(kExit), std::optional<int>(0));
}

TEST_F(ShellWindow, ClosingTheWindowEndsTheProgramAndTheScreenShowsThePage) {
    auto app = start_desktop("close");
    ASSERT_TRUE(wait_for([] { return !windows().empty(); }, 30s * kSlowdown)) << read(tmp_ / "close.err");
    const std::string id = windows().front();
    // The page has painted once its background covers the window's centre.
    const std::string info = run("xwininfo -id " + id);
    std::smatch m;
    int x = 0, y = 0;
    if (std::regex_search(info, m, std::regex("Absolute upper-left X: +(\\d+)"))) x = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Absolute upper-left Y: +(\\d+)"))) y = std::stoi(m[1]);
    const std::string shot = std::string(QM_BUILD_DIR) + "/shell-window.png";
    const std::string probe = "convert " + shot + " -crop 1x1+" + std::to_string(x + 700) + "+" +
                              std::to_string(y + 100) + " txt:- 2>/dev/null";
    EXPECT_TRUE(wait_for(
        [&] {
            run("import -window root " + shot + " 2>/dev/null");
            return run(probe).find("#111418") != std::string::npos;  // the page's dark background
        },
        20s))
        << run(probe);
    ASSERT_TRUE(close_window(id));
    EXPECT_EQ(app->wait(kExit), std::optional<int>(0));
    EXPECT_TRUE(windows().empty());
}

TEST_F(ShellWindow, BridgeAnswersOnlyOurPagesAndThePolicyHolds) {
    Driver driver(kDesktop, env("debug"), tmp_ / "driver.log");
    ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver.log");
    ASSERT_TRUE(wait_for([&] { return driver.invoke("get_data_dir").contains("ok"); }, 20s));

    struct Case {
        std::string cmd, args, field, expect;
    };
    const Case cases[] = {
        {"get_data_dir", "{}", "ok", (tmp_ / "data").string()},
        {"get_status", "{}", "ok",
         R"({"agent_folders":{"claude":")" + (tmp_ / "home/.claude").string() + R"(","codex":")" +
             (tmp_ / "home/.codex").string() +
             R"("},"duckdb":"ready","mode":"local","team_analysis_available":false})"},
        {"query ", "{}", "err", "Command query  not found"},
        {"Query", "{}", "err", "Command Query not found"},
        {"set_window_theme", "{dark: 'true'}", "err",
         "invalid args `dark` for command `set_window_theme`: invalid type: string \"true\", expected a boolean"},
        {"set_window_theme", "new Uint8Array([1]).buffer", "err",
         "invalid args `dark` for command `set_window_theme`: expected a JSON value, found a raw bytes payload"},
        {"plugin:process|exit", "{}", "err", "Command plugin:process|exit not allowed"},
        {"plugin:window|title", "{}", "ok", kTitle},
        {"plugin:updater|check", "{}", "err", "Updates are not configured in this build."},
    };
    for (const auto& c : cases) {
        json r = driver.invoke(c.cmd, c.args);
        ASSERT_TRUE(r.contains(c.field)) << c.cmd << ": " << r.dump();
        const json& v = r[c.field];
        EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), c.expect) << c.cmd;
    }

    // Light, then dark again, on the X window itself.
    const std::string id = windows().at(0);
    EXPECT_EQ(driver.invoke("set_window_theme", "{dark: false}").dump(), R"({"ok":null})");
    EXPECT_NE(prop(id, "_GTK_THEME_VARIANT").find("\"light\""), std::string::npos);
    EXPECT_EQ(driver.invoke("set_window_theme", "{dark: true}").dump(), R"({"ok":null})");
    EXPECT_NE(prop(id, "_GTK_THEME_VARIANT").find("\"dark\""), std::string::npos);

    // The policy arrives as a header; what it forbids does not run or load.
    json policy = driver.script(R"(const done = arguments[0];
        const seen = [];
        document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
        const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s);
        const f = document.createElement('iframe'); f.src = location.origin + '/index.html'; document.body.append(f);
        const form = document.createElement('form'); form.method = 'post'; form.action = location.origin + '/x';
        document.body.append(form); form.submit();
        const opened = window.open(location.href) !== null;
        // Each refusal is reported on its own; the answer comes once all three are in.
        Promise.all([fetch('/index.html'), fetch('/missing.js')]).then(([a, b]) => {
          const t0 = performance.now();
          const step = () => ['script-src-elem', 'frame-src', 'form-action'].every(d => seen.includes(d)) ||
              performance.now() - t0 > 20000 ? done({
            csp: a.headers.get('content-security-policy'), type: a.headers.get('content-type'),
            missing: b.status, inline: window.__inline === 1, seen, opened}) : setTimeout(step, 50);
          step();
        });)");
    EXPECT_EQ(policy["missing"], 404);
    EXPECT_EQ(policy["type"], "text/html");
    ASSERT_TRUE(policy["csp"].is_string()) << policy.dump();
    EXPECT_TRUE(
        policy["csp"].get<std::string>().starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval';"))
        << policy.dump();
    EXPECT_FALSE(policy["inline"].get<bool>());
    EXPECT_FALSE(policy["opened"].get<bool>());
    for (const char* d : {"script-src-elem", "frame-src", "form-action"})
        EXPECT_NE(policy["seen"].dump().find(d), std::string::npos) << d << " " << policy["seen"].dump();

    // Events from a worker thread reach listeners in order.
    json events = driver.script(R"(const done = arguments[0]; const got = [];
        window.__QM__.listen('sync-progress', e => { got.push(e.payload.stage);
          if (e.payload.stage !== 'starting') done(got); });
        window.__QM__.invoke('sync_data', {}).catch(e => done(['error', String(e)]));)");
    EXPECT_EQ(events.at(0), "starting") << events.dump();

    // Other origins do not load: the page stays ours. A file: page the engine refuses itself, as
    // the script asks for it, before any load or decision of the window's.
    json where = driver.script("location.href = 'file:///etc/hostname'; arguments[0](location.href);");
    ASSERT_TRUE(where.is_string()) << where.dump();
    EXPECT_TRUE(where.get<std::string>().starts_with("qm://app/")) << where.dump();
    EXPECT_TRUE(driver.invoke("get_data_dir").contains("ok"));

    // A script's own way to the web, or a new window, goes nowhere: no browser, same page. The
    // port is an ordinary one: WebKit drops navigations to blocked ports (9 among them) before
    // the policy signal, which would hide what the window itself decides.
    ReservedPort nobody_listens;
    const std::string web = "127.0.0.1:" + std::to_string(nobody_listens.port());
    // A new window the engine refuses as it is asked for; the window logs the navigations it
    // refuses as it decides, and the page is asked where it is once that is done.
    json opened = driver.script(R"(const [web, done] = arguments;
        const w = window.open('https://' + web + '/opened');
        location.href = 'https://' + web + '/scripted';
        done(w === null);)",
                                json::array({web}));
    EXPECT_EQ(opened, true);
    EXPECT_TRUE(wait_for(
        [&] {
            return read(tmp_ / "driver.log").find("navigation refused uri=https://" + web + "/scripted") !=
                   std::string::npos;
        },
        20s * kSlowdown))
        << read(tmp_ / "driver.log");
    where = driver.script("arguments[0](location.href)");
    EXPECT_TRUE(where.get<std::string>().starts_with("qm://app/")) << where.dump();
    EXPECT_FALSE(fs::exists(tmp_ / "opened.txt"));
    // A clicked web link goes to the browser and never loads in the window.
    driver.script(R"(const [web, done] = arguments; const a = document.createElement('a'); a.id = 'web-link';
        a.textContent = 'web'; a.href = 'http://' + web + '/clicked';
        a.style = 'position:fixed;top:10px;left:10px;z-index:99999'; document.body.append(a); done(true);)",
                  json::array({web}));
    EXPECT_TRUE(driver.click("#web-link").is_null());
    EXPECT_TRUE(wait_for([&] { return fs::exists(tmp_ / "opened.txt"); }, 5s));
    EXPECT_EQ(read(tmp_ / "opened.txt"), "http://" + web + "/clicked\n");
    // The browser is asked from the decision that refuses the navigation: that is over by now.
    where = driver.script("arguments[0](location.href)");
    EXPECT_TRUE(where.get<std::string>().starts_with("qm://app/")) << where.dump();
    EXPECT_TRUE(driver.invoke("get_data_dir").contains("ok"));
}

}  // namespace
