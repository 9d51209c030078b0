// The real window under Xvfb: its X properties, single instance, exit paths, and the pages'
// bridge and policy driven through WebKitWebDriver.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTitle = "Quillmarsh Zazerariroza";
const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process with its own environment and files for its streams.
class Proc {
   public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;
        std::string stdin_path = "/dev/null";
        bool stdin_pipe = false;
        fs::path out, err;
        int keep_fd = -1;  // passed on as itself
    };
    explicit Proc(const Options& o) {
        int pipe_fds[2] = {-1, -1};
        if (o.stdin_pipe && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
            int in = o.stdin_pipe ? pipe_fds[0] : ::open(o.stdin_path.c_str(), O_RDONLY);
            ::dup2(in, 0);
            int out = ::open(o.out.empty() ? "/dev/null" : o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(o.err.empty() ? "/dev/null" : o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != o.keep_fd) ::close(fd);
            std::vector<char*> argv;
            for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (o.stdin_pipe) {
            ::close(pipe_fds[0]);
            stdin_write_ = pipe_fds[1];
        }
    }
    ~Proc() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_write_ >= 0) ::close(stdin_write_);
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status once it ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

   private:
    pid_t pid_ = -1;
    int stdin_write_ = -1;
    std::optional<int> status_;
};

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

int free_port() {
    httplib::Server probe;
    int port = probe.bind_to_any_port("127.0.0.1");
    probe.stop();
    return port;
}

// One Xvfb for the whole suite.
class XvfbDisplay : public ::testing::Environment {
   public:
    static inline std::string name;
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        proc_ = std::make_unique<Proc>(Proc::Options{
            {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
            {},
            "/dev/null",
            false,
            {},
            {},
            fds[1]});
        ::close(fds[1]);
        char buf[32] = {};
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        ASSERT_GT(n, 0) << "Xvfb did not start";
        name = ":" + std::string(buf, static_cast<std::size_t>(n - 1));
        ::setenv("DISPLAY", name.c_str(), 1);
    }
    void TearDown() override { proc_.reset(); }

   private:
    std::unique_ptr<Proc> proc_;
};
const auto* const display_env = ::testing::AddGlobalTestEnvironment(new XvfbDisplay);

// The window ids of our title.
std::vector<std::string> windows() {
    std::vector<std::string> ids;
    std::istringstream in(run("xwininfo -root -tree 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        if (line.find("\"" + kTitle + "\"") != std::string::npos) {
            std::istringstream w(line);
            std::string id;
            w >> id;
            ids.push_back(id);
        }
    return ids;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

// Asks the window manager's way: WM_DELETE_WINDOW, as a close button does.
void close_window(const std::string& id) {
    ::Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Window w = std::stoul(id, nullptr, 16);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

class ShellWindow : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char* d : {"home", "data", "run", "bin"}) fs::create_directories(tmp_ / d);
        fs::permissions(tmp_ / "run", fs::perms::owner_all);
        std::ofstream(tmp_ / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (tmp_ / "opened.txt").string() << "\"\n";
        fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
    }
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", (tmp_ / "home").string()},
                {"QUILLMARSH_DATA_DIR", (tmp_ / "data").string()},
                {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                {"XDG_DATA_HOME", (tmp_ / "home" / "share").string()},
                {"XDG_CACHE_HOME", (tmp_ / "home" / "cache").string()},
                {"GDK_BACKEND", "x11"},
                {"QUILLMARSH_LOG", "quillmarsh_desktop=info"},
                {"PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH")},
                {"NO_AT_BRIDGE", "1"}};
    }
    std::unique_ptr<Proc> start_desktop(const std::string& tag, bool stdin_pipe = false) {
        Proc::Options o{{kDesktop}, env(), "/dev/null", stdin_pipe, tmp_ / (tag + ".out"), tmp_ / (tag + ".err")};
        return std::make_unique<Proc>(o);
    }
    std::string prop(const std::string& id, const std::string& name) {
        return run("xprop -id " + id + " " + name + " 2>/dev/null");
    }
    qm::testing::TempDir tmp_{"qm-window"};
};

TEST_F(ShellWindow, OpensDarkAtItsSizeAndStaysSingle) {
    ASSERT_TRUE(windows().empty());
    auto first = start_desktop("first");
    ASSERT_TRUE(wait_for([] { return !windows().empty(); }, 30s)) << read(tmp_ / "first.err");
    const std::string id = windows().front();
    const std::string info = run("xwininfo -id " + id);
    EXPECT_NE(info.find("Width: 1400"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
    EXPECT_NE(prop(id, "WM_NORMAL_HINTS").find("program specified minimum size: 800 by 600"), std::string::npos);
    EXPECT_NE(prop(id, "_GTK_THEME_VARIANT").find("\"dark\""), std::string::npos) << prop(id, "_GTK_THEME_VARIANT");
    EXPECT_NE(prop(id, "_NET_WM_ICON").find("Icon (32 x 32)"), std::string::npos);

    // A second copy from a terminal-like stdin focuses the first and ends.
    auto second = start_desktop("second");
    EXPECT_EQ(second->wait(2s), std::optional<int>(0)) << read(tmp_ / "second.err");
    EXPECT_EQ(windows().size(), 1u);
    // An MCP client's copy (stdin a pipe) runs beside it with its own window.
    auto mcp = start_desktop("mcp", true);
    EXPECT_TRUE(wait_for([] { return windows().size() == 2; }, 30s)) << read(tmp_ / "mcp.err");
    mcp->signal(SIGTERM);
    EXPECT_EQ(mcp->wait(5s), std::optional<int>(0));
    EXPECT_NE(read(tmp_ / "mcp.err").find("stdin is a pipe — starting MCP stdio server"), std::string::npos);

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(5s), std::optional<int>(0));
    EXPECT_EQ(fs::file_size(tmp_ / "first.out"), 0u);
    EXPECT_NE(read(tmp_ / "first.err").find("stdin is a pipe — starting MCP stdio server"), std::string::npos);
}

TEST_F(ShellWindow, ClosingTheWindowEndsTheProgramAndTheScreenShowsThePage) {
    auto app = start_desktop("close");
    ASSERT_TRUE(wait_for([] { return !windows().empty(); }, 30s)) << read(tmp_ / "close.err");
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
            return run(probe).find("#14161C") != std::string::npos;
        },
        20s))
        << run(probe);
    close_window(id);
    EXPECT_EQ(app->wait(5s), std::optional<int>(0));
    EXPECT_TRUE(windows().empty());
}

// A WebDriver session on our own window.
class Driver {
   public:
    Driver(const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log) : port_(free_port()) {
        auto e = env;
        e.emplace_back("QUILLMARSH_WEBDRIVER", "1");
        proc_ = std::make_unique<Proc>(
            Proc::Options{{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
                          e,
                          "/dev/null",
                          false,
                          log,
                          log});
        http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        http_->set_read_timeout(60, 0);
        wait_for([&] { return static_cast<bool>(http_->Get("/status")); }, 10s);
        json caps = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", kDesktop}, {"args", json::array()}}}}}}}};
        auto r = post("/session", caps);
        session_ = r["value"].value("sessionId", "");
    }
    ~Driver() {
        if (!session_.empty()) http_->Delete("/session/" + session_);
        proc_.reset();
    }
    bool ok() const { return !session_.empty(); }
    json post(const std::string& path, const json& body) {
        auto r = http_->Post(path, body.dump(), "application/json");
        if (!r) return json{{"value", {{"error", "no answer"}}}};
        return json::parse(r->body, nullptr, false);
    }
    // Runs an async script in the page; its first argument calls back with the result.
    json script(const std::string& body, const json& args = json::array()) {
        return post("/session/" + session_ + "/execute/async", {{"script", body}, {"args", args}})["value"];
    }
    // Calls the bridge: {"ok": value} or {"err": text}.
    json invoke(const std::string& cmd, const std::string& args_js = "{}") {
        return script(
            "const done = arguments[arguments.length - 1];"
            "window.__QM__.invoke(" +
            json(cmd).dump() + ", " + args_js +
            ").then(v => done({ok: v === undefined ? null : v}), e => done({err: String(e)}));");
    }
    json find(const std::string& css) {
        auto r = post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
        return r["value"];
    }
    void click(const json& element) {
        post("/session/" + session_ + "/element/" + element.begin().value().get<std::string>() + "/click",
             json::object());
    }

   private:
    int port_;
    std::unique_ptr<Proc> proc_;
    std::unique_ptr<httplib::Client> http_;
    std::string session_;
};

TEST_F(ShellWindow, BridgeAnswersOnlyOurPagesAndThePolicyHolds) {
    Driver driver(env(), tmp_ / "driver.log");
    ASSERT_TRUE(driver.ok()) << read(tmp_ / "driver.log");
    ASSERT_TRUE(wait_for([&] { return driver.invoke("get_data_dir").contains("ok"); }, 20s));

    struct Case {
        std::string cmd, args, field, expect;
    };
    const Case cases[] = {
        {"get_data_dir", "{}", "ok", (tmp_ / "data").string()},
        {"get_status", "{}", "ok", R"({"duckdb":"ready","mode":"local","team_analysis_available":false})"},
        {"query ", "{}", "err", "Command query  not found"},
        {"Query", "{}", "err", "Command Query not found"},
        {"set_window_theme", "{dark: 'true'}", "err",
         "invalid args `dark` for command `set_window_theme`: invalid type: string \"true\", expected a boolean"},
        {"set_window_theme", "new Uint8Array([1]).buffer", "err",
         "invalid args `dark` for command `set_window_theme`: expected a JSON value, found a raw bytes payload"},
        {"account_logout", "{}", "err", "account_logout is not available in this build"},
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
        Promise.all([fetch('/index.html'), fetch('/missing.js')]).then(([a, b]) => setTimeout(() => done({
            csp: a.headers.get('content-security-policy'), type: a.headers.get('content-type'),
            missing: b.status, inline: window.__inline === 1, seen, opened: window.open(location.href) !== null}), 500));)");
    EXPECT_EQ(policy["missing"], 404);
    EXPECT_EQ(policy["type"], "text/html");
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

    // An http link goes to the browser and the page stays; file:// does not load.
    driver.script(R"(const done = arguments[0]; const a = document.createElement('a');
        a.id = 'ext'; a.href = 'http://127.0.0.1:9/away'; a.textContent = 'away'; a.style.fontSize = '40px';
        document.body.prepend(a); done(null);)");
    driver.click(driver.find("#ext"));
    EXPECT_TRUE(wait_for([&] { return read(tmp_ / "opened.txt") == "http://127.0.0.1:9/away\n"; }, 5s))
        << read(tmp_ / "opened.txt");
    json where = driver.script(R"(const done = arguments[0]; location.href = 'file:///etc/hostname';
        setTimeout(() => done(location.href), 500);)");
    EXPECT_TRUE(where.get<std::string>().starts_with("qm://app/")) << where.dump();
    EXPECT_TRUE(driver.invoke("get_data_dir").contains("ok"));
}

}  // namespace
