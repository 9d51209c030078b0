// The hook processor's records and the installer's edits of settings.json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "flight_test_support.hpp"
#include "sessionferry/src/hooks/installer.hpp"
#include "sessionferry/src/hooks/processor.hpp"

using namespace sessionferry;
using namespace sessionferry::hooks;
using nlohmann::json;
using sf_delivery_test::read_file;
using sf_delivery_test::TempDir;
using sf_delivery_test::write_file;

namespace {

std::vector<records::ParsedRecord> run(HookEvent e, HookContext c = {"ctx-s", ".", std::nullopt, {}, {}}) {
    return DefaultHookProcessor().process(std::move(e), c);
}

HookEvent named(std::string n) {
    HookEvent e;
    e.hook_event_name = std::move(n);
    return e;
}

}  // namespace

TEST(HookProcessor, SessionStopAndSubagentRecords) {
    auto start = named("SessionStart");
    start.session_id = "body-s";
    auto r = run(start, {"hdr-s", "/proj", "me@x", {}, {}});
    ASSERT_EQ(r.size(), 1u);
    auto* s = r[0].get_if<records::SessionRecord>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session_id, "body-s");
    EXPECT_EQ(s->event_type, "start");
    EXPECT_EQ(s->project_path, "/proj");
    EXPECT_EQ(s->user_id, "me@x");
    auto end = run(named("SessionEnd"));
    EXPECT_EQ(end[0].get_if<records::SessionRecord>()->user_id, "unknown");

    auto stop = named("Stop");
    stop.stop_reason = "end_turn";
    EXPECT_TRUE(run(stop).empty());
    stop.last_assistant_message = std::string(40000, 'a');
    auto stopped = run(stop);
    auto* c = stopped[0].get_if<records::ConversationRecord>();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->content_text->size(), 32768u);
    EXPECT_EQ(c->role, "assistant");
    EXPECT_EQ(c->stop_reason, "end_turn");
    EXPECT_EQ(c->message_uuid.size(), 36u);
    EXPECT_EQ(c->message_uuid[14], '4');
    stop.last_assistant_message = std::string(32767, 'a') + "é";  // the cut falls inside é
    auto cut = run(stop);
    EXPECT_EQ(cut[0].get_if<records::ConversationRecord>()->content_text->size(), 32767u);

    auto ra = run(named("SubagentStop")), rb = run(named("SubagentStop"));
    auto* a = ra[0].get_if<records::SubagentRecord>();
    auto* b = rb[0].get_if<records::SubagentRecord>();
    EXPECT_NE(a->agent_id, b->agent_id);
    EXPECT_EQ(a->agent_type, "unknown");
    EXPECT_EQ(a->parent_session_id, "ctx-s");
}

TEST(HookProcessor, ToolCallFieldsByToolName) {
    struct Case {
        std::string tool;
        json input;
        std::optional<std::string> command, path, pattern, description;
    };
    std::vector<Case> cases = {
        {"Bash", {{"command", "ls"}}, "ls", {}, {}, {}},
        {"BASH", {{"command", "ls"}}, {}, {}, {}, {}},
        {"Write", {{"file_path", 3}, {"path", "/p"}}, {}, {}, {}, {}},
        {"edit", {{"path", "/p"}}, {}, "/p", {}, {}},
        {"Glob", {{"pattern", "*.rs"}}, {}, {}, "*.rs", {}},
        {"skill", {{"skill", "pdf"}}, {}, {}, {}, "pdf"},
        {"Other", {{"command", "ls"}}, {}, {}, {}, {}},
    };
    for (const auto& k : cases) {
        auto e = named("PostToolUse");
        e.tool_name = k.tool;
        e.tool_input = k.input;
        auto out = run(e);
        auto* t = out[0].get_if<records::ToolCallRecord>();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->tool_input_command, k.command) << k.tool;
        EXPECT_EQ(t->tool_input_path, k.path) << k.tool;
        EXPECT_EQ(t->tool_input_pattern, k.pattern) << k.tool;
        EXPECT_EQ(t->tool_input_description, k.description) << k.tool;
        EXPECT_EQ(t->tool_result_status, "success");
    }
    auto e = named("PostToolUse");
    e.tool_input = json::parse(R"({"b":1,"a":"x y"})");
    e.tool_output = std::string(3000, 'o');
    auto out = run(e);
    auto* t = out[0].get_if<records::ToolCallRecord>();
    EXPECT_EQ(t->tool_name, "unknown");
    EXPECT_EQ(t->tool_input_json, R"({"a":"x y","b":1})");
    EXPECT_EQ(t->tool_result_content->size(), 2048u);
    EXPECT_EQ(t->tool_use_id.size(), 36u);

    qm::log::Capture cap("warn");
    EXPECT_TRUE(run(named("UserPromptSubmit")).empty());
    EXPECT_TRUE(run(named("stop")).empty());
    EXPECT_FALSE(cap.contains("UserPromptSubmit"));
    EXPECT_TRUE(cap.contains("Unknown hook event: stop"));
    // A name with a line break and a terminal escape cannot forge a log line.
    EXPECT_TRUE(run(named("x\n2026-01-01T00:00:00Z  INFO forged\x1b[2J")).empty());
    EXPECT_TRUE(cap.contains("Unknown hook event: x\\x0a2026-01-01T00:00:00Z  INFO forged\\x1b[2J"));
}

TEST(HookInstaller, InstallCreatesSevenGroupsWith127001AndIsIdempotent) {
    TempDir t;
    auto path = t / "claude" / "settings.json";
    ASSERT_TRUE(install_hooks_to_path(9876, path));
    ASSERT_TRUE(install_hooks_to_path(9876, path));
    auto doc = json::parse(read_file(path));
    ASSERT_EQ(doc["hooks"].size(), 7u);
    for (auto& [event, groups] : doc["hooks"].items()) {
        ASSERT_EQ(groups.size(), 1u) << event;
        EXPECT_EQ(groups[0]["matcher"], "");
        EXPECT_EQ(groups[0]["hooks"][0]["type"], "http");
        EXPECT_EQ(groups[0]["hooks"][0]["timeout"], 1000);
        EXPECT_EQ(groups[0]["hooks"][0]["url"].get<std::string>().rfind("http://127.0.0.1:9876/hook/", 0), 0u);
    }
    EXPECT_EQ(doc["hooks"]["PostToolUse"][0]["hooks"][0]["url"], "http://127.0.0.1:9876/hook/tool");
    auto text = read_file(path);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"hooks\": {"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(t / "claude" / "settings.json.tmp"));
}

TEST(HookInstaller, UsersOwnGroupsSurviveAndUninstallRemovesOnlyThisPort) {
    TempDir t;
    auto path = t / "settings.json";
    json mine = {{"matcher", "Bash"}, {"hooks", json::array({{{"type", "command"}, {"command", "echo hi"}}})}};
    write_file(path, json{{"model", "x"}, {"hooks", {{"Stop", json::array({mine})}}}}.dump());
    ASSERT_TRUE(install_hooks_to_path(9876, path));
    ASSERT_TRUE(install_hooks_to_path(9999, path));
    auto doc = json::parse(read_file(path));
    EXPECT_EQ(doc["hooks"]["Stop"].size(), 3u);
    EXPECT_EQ(doc["hooks"]["Stop"][0], mine);
    ASSERT_TRUE(uninstall_hooks_from_path(9999, path));
    ASSERT_TRUE(uninstall_hooks_from_path(9999, path));
    doc = json::parse(read_file(path));
    EXPECT_EQ(doc["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(doc["hooks"]["Stop"][0], mine);
    ASSERT_TRUE(uninstall_hooks_from_path(9876, path));
    doc = json::parse(read_file(path));
    EXPECT_EQ(doc["hooks"]["Stop"], json::array({mine}));
    EXPECT_EQ(doc["hooks"]["SessionEnd"], json::array());
    EXPECT_EQ(doc["model"], "x");
}

TEST(HookInstaller, LocalhostEntriesOfThePortAreTakenForItsOwn) {
    TempDir t;
    auto path = t / "settings.json";
    auto group = [](const std::string& url) {
        return json{{"matcher", ""}, {"hooks", json::array({{{"type", "http"}, {"url", url}, {"timeout", 1000}}})}};
    };
    // Stop holds both forms, SessionEnd only the localhost one, Stop also another port's.
    json stop = json::array({group("http://localhost:9876/hook/stop"), group("http://127.0.0.1:9876/hook/stop"),
                             group("http://localhost:9999/hook/stop")});
    write_file(path,
               json{{"hooks",
                     {{"Stop", stop}, {"SessionEnd", json::array({group("http://localhost:9876/hook/session-end")})}}}}
                   .dump());
    ASSERT_TRUE(install_hooks_to_path(9876, path));
    auto doc = json::parse(read_file(path));
    EXPECT_EQ(doc["hooks"]["Stop"], stop);
    EXPECT_EQ(doc["hooks"]["SessionEnd"].size(), 1u);
    EXPECT_EQ(doc["hooks"]["PostToolUse"].size(), 1u);

    ASSERT_TRUE(uninstall_hooks_from_path(9876, path));
    doc = json::parse(read_file(path));
    EXPECT_EQ(doc["hooks"]["Stop"], json::array({group("http://localhost:9999/hook/stop")}));
    for (const auto& [event, groups] : doc["hooks"].items()) {
        if (event != "Stop") {
            EXPECT_EQ(groups, json::array()) << event;
        }
    }
}

TEST(HookInstaller, ALinkedPrivateSettingsFileStaysALinkAndPrivate) {
    namespace fs = std::filesystem;
    TempDir t;
    auto target = t / "dotfiles" / "claude-settings.json";
    write_file(target, R"({"model":"x"})");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(t / "claude");
    auto link = t / "claude" / "settings.json";
    fs::create_symlink(target, link);
    ASSERT_TRUE(install_hooks_to_path(9876, link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(json::parse(read_file(target))["hooks"].size(), 7u);
    ASSERT_TRUE(uninstall_hooks_from_path(9876, link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(json::parse(read_file(target))["model"], "x");
}

TEST(HookInstaller, MalformedFilesFailAndStayUntouched) {
    TempDir t;
    struct Case {
        std::string text, error;
    };
    std::vector<Case> cases = {
        {"[1]", "settings.json root is not a JSON object"},
        {R"({"hooks":"x"})", "settings.json 'hooks' is not a JSON object"},
        {R"({"hooks":{"Stop":{}}})", "hooks.Stop is not an array"},
    };
    auto path = t / "settings.json";
    for (const auto& k : cases) {
        write_file(path, k.text);
        auto r = install_hooks_to_path(9876, path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, k.error);
        EXPECT_EQ(read_file(path), k.text);
    }
    write_file(path, "");
    EXPECT_FALSE(install_hooks_to_path(9876, path));
    write_file(path, "[1]");
    EXPECT_TRUE(uninstall_hooks_from_path(9876, path));
    EXPECT_EQ(read_file(path), "[1]");
    EXPECT_TRUE(uninstall_hooks_from_path(9876, t / "none.json"));
    EXPECT_FALSE(std::filesystem::exists(t / "none.json"));
}
