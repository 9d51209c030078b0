// The sidecar supervisor with scripts standing in for the sidecar's ways of behaving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"
#include "src/streaming/supervisor.hpp"

namespace cs = commands::streaming;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qm::testing::eventually;

namespace {

fs::path script(const char* name) {
    return fs::path(QM_SOURCE_DIR) / "src/streaming/tests/scripts" / name;
}

std::unique_ptr<cs::StreamingSupervisor> supervising(const char* name, std::chrono::milliseconds grace = 5s) {
    cs::SupervisorOptions o;
    auto path = script(name);
    o.find_binary = [path] { return std::optional<fs::path>(path); };
    o.term_grace = grace;
    o.kill_grace = grace;
    return std::make_unique<cs::StreamingSupervisor>(o);
}

// Polls the status until the child is seen to have ended.
nlohmann::ordered_json status_once_ended(cs::StreamingSupervisor& s) {
    nlohmann::ordered_json st;
    eventually([&] { return !(st = s.status())["running"].get<bool>(); }, 30s);
    return st;
}

// Whether a child of this process has ended and waits to be reaped; it is left waiting.
bool a_child_waits_to_be_reaped() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

TEST(Supervisor, AChildThatComplainsAndLeaves) {
    auto s = supervising("complain_exit1.sh");
    ASSERT_TRUE(s->start().has_value());
    ASSERT_TRUE(eventually(a_child_waits_to_be_reaped));
    // Nothing has looked at the ended child yet, so it still counts as running.
    EXPECT_EQ(s->start().error(), "sessionferry is already running");
    auto st = status_once_ended(*s);
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["last_exit_code"], 1);
    EXPECT_EQ(st["last_stderr_tail"].dump(), R"(["No ingestion tokens configured.","Run sessionferry setup first."])");
    EXPECT_EQ(st["binary_path"], script("complain_exit1.sh").string());
    ASSERT_TRUE(s->start().has_value());
    s->stop_sidecar();
}

TEST(Supervisor, KeepsTheLastTenLinesWithoutLineEnds) {
    auto s = supervising("crlf_lines.sh");
    ASSERT_TRUE(s->start().has_value());
    ASSERT_TRUE(eventually([&] {
        return s->status()["last_stderr_tail"].size() == 10 && s->status()["last_stderr_tail"][9] == "line 25";
    }));
    auto tail = s->status()["last_stderr_tail"];
    EXPECT_EQ(tail[0], "line 16");
    auto start = std::chrono::steady_clock::now();
    s->stop_sidecar();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(s->status()["last_exit_code"].is_null());    // ended by SIGTERM's default action
    EXPECT_EQ(s->status()["last_stderr_tail"].size(), 10u);  // kept after the end
}

TEST(Supervisor, HugeAndInvalidLinesAreDrainedAndKeptShort) {
    auto s = supervising("noisy_lines.sh");
    ASSERT_TRUE(s->start().has_value());
    ASSERT_TRUE(eventually([&] {
        auto t = s->status()["last_stderr_tail"];
        return !t.empty() && t.back() == "after";
    }));
    auto tail = s->status()["last_stderr_tail"];
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0].get<std::string>().size(), cs::StreamingSupervisor::kMaxLineBytes);
    EXPECT_EQ(tail[1], "\uFFFD\uFFFD ok");
    s->stop_sidecar();
}

TEST(Supervisor, AChildIgnoringSigtermIsKilled) {
    auto s = supervising("ignore_term.sh", 300ms);
    ASSERT_TRUE(s->start().has_value());
    ASSERT_TRUE(eventually([&] { return s->status()["last_stderr_tail"].size() == 1; }));
    auto start = std::chrono::steady_clock::now();
    s->stop_sidecar();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    auto st = s->status();
    EXPECT_EQ(st["running"], false);
    EXPECT_TRUE(st["last_exit_code"].is_null());
}

TEST(Supervisor, AParentBlockingSigtermDoesNotPassItOn) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    auto s = supervising("sleeper.sh");
    ASSERT_TRUE(s->start().has_value());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(eventually([&] { return s->status()["last_stderr_tail"].size() == 1; }));
    auto start = std::chrono::steady_clock::now();
    s->stop_sidecar();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // SIGTERM worked; no kill needed
}

TEST(Supervisor, StopWithoutAChildKeepsTheLastCode) {
    auto s = supervising("complain_exit1.sh");
    s->stop_sidecar();
    EXPECT_TRUE(s->status()["last_exit_code"].is_null());
    ASSERT_TRUE(s->start().has_value());
    status_once_ended(*s);
    s->stop_sidecar();
    EXPECT_EQ(s->status()["last_exit_code"], 1);
}

TEST(Supervisor, AStartDuringAStopWaitsForIt) {
    auto s = supervising("ignore_term.sh", 400ms);
    ASSERT_TRUE(s->start().has_value());
    ASSERT_TRUE(eventually([&] { return s->status()["last_stderr_tail"].size() == 1; }));
    auto began = std::chrono::steady_clock::now();
    std::thread stopper([&] { s->stop_sidecar(); });
    // Status answers during the stop, which has taken the child.
    ASSERT_TRUE(eventually([&] { return !s->status()["running"].get<bool>(); }));
    ASSERT_TRUE(s->start().has_value());
    // The old child ignores SIGTERM, so its stop cannot end before the whole grace.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
    stopper.join();
    s->stop_sidecar();
}

TEST(Supervisor, StatusWhileCommandsRunConcurrently) {
    auto s = supervising("sleeper.sh");
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                if (i % 3 == 0) (void)s->start();
                if (i % 3 == 1) (void)s->status();
                if (i % 3 == 2) s->stop_sidecar();
            }
        });
    for (auto& t : threads) t.join();
    s->stop_sidecar();
    EXPECT_FALSE(s->status()["running"].get<bool>());
}

TEST(SidecarBinary, OwnFolderFirstThenPath) {
    qm::testing::TempDir dir("qm-finder");
    auto own = dir.path() / "own", a = dir.path() / "a", b = dir.path() / "b";
    for (auto& d : {own, a, b}) fs::create_directories(d);
    fs::create_directories(a / "sessionferry");  // a folder of that name does not count
    std::ofstream(b / "sessionferry") << "#!/bin/sh\n";
    std::string path = ":" + a.string() + "::" + b.string();
    EXPECT_EQ(cs::find_sidecar_binary(own, path), b / "sessionferry");
    std::ofstream(own / "sessionferry") << "#!/bin/sh\n";
    EXPECT_EQ(cs::find_sidecar_binary(own, path), own / "sessionferry");
    EXPECT_EQ(cs::find_sidecar_binary(dir.path() / "none", a.string()), std::nullopt);

    cs::SupervisorOptions o;
    o.find_binary = [] { return std::optional<fs::path>(); };
    cs::StreamingSupervisor s(o);
    EXPECT_EQ(s.start().error(), cs::kBinaryNotFound);
    EXPECT_TRUE(s.status()["binary_path"].is_null());
}

TEST(SidecarBinary, ConfigPresentOnlyForALoadableFile) {
    qm::testing::TempDir home("qm-home");
    qm::testing::ScopedEnv env("HOME", home.path().string());
    auto dir = home.path() / ".sessionferry";
    fs::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[server]\n";
    const std::string good =
        R"({"server_url":"s","pgwire_host":"h","pgwire_port":5432,"flight_url":"f","auth_token":"t","topic_tokens":{"claude_a":"x"}})";
    struct Case {
        std::optional<std::string> creds;
        bool present;
    } cases[] = {
        {std::nullopt, false},
        {"{", false},
        {"[]", false},
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":5432,"flight_url":"f","auth_token":"t"})", false},
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":5432,"flight_url":"f","auth_token":"t","topic_tokens":[]})",
         false},
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":5432,"flight_url":"f","auth_token":"t","topic_tokens":{}})",
         false},
        {R"({"topic_tokens":{"claude_a":"x"}})", false},  // the sidecar would refuse it
        {good, true},
    };
    for (auto& c : cases) {
        fs::remove(dir / "credentials.json");
        if (c.creds) std::ofstream(dir / "credentials.json") << *c.creds;
        EXPECT_EQ(cs::sidecar_config_present(), c.present) << c.creds.value_or("<none>");
    }
    fs::remove(dir / "config.toml");
    EXPECT_FALSE(cs::sidecar_config_present());
}

}  // namespace
