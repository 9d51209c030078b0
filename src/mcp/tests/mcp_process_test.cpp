// The server as a process: the raw pipe driver for lines no SDK sends, and the npm MCP SDK's
// stdio client as an independent peer against qm-harness and the desktop program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/child_process.hpp"
#include "common/testing/scoped.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace cp = qm::child_process;

// Fixed at compile time; the server binaries started below are found by a path under it.
const std::string kBuild = QM_BUILD_DIR;

// A closing newline adds no empty entry, while a blank line in the middle is kept as one:
// "a\n\nb\n" gives "a", "" and "b". A stray blank line from the server therefore changes the
// counts the tests compare.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// GoogleTest builds a new fixture object for each test, so the data directory and the database
// start empty every time and no test sees files of another.
class McpProcess : public ::testing::Test {
   protected:
    qm::testing::TempDir dir;
    cp::Options options(std::string input, const char* log = "quillmarsh_desktop=warn") {
        cp::Options o;
        o.stdin_from = cp::Stdin::text(std::move(input));
        o.timeout = std::chrono::seconds(60);
        o.env = {{"QUILLMARSH_DATA_DIR", dir.path().string()},
                 {"DUCKDB_PATH", (dir.path() / "db.duckdb").string()},
                 {"QUILLMARSH_LOG", log}};
        return o;
    }
    // A failed start is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The empty Output then lets the caller go on to comparisons that fail,
    // instead of dereferencing an empty result.
    cp::Output harness(std::string input, const char* log = "quillmarsh_desktop=warn") {
        auto r = cp::run({kBuild + "/qm-harness", "mcp"}, options(std::move(input), log));
        EXPECT_TRUE(r.has_value());
        return r ? *r : cp::Output{};
    }
};

TEST_F(McpProcess, PingIsOneExactLine) {
    // The request ends in CR LF, but the answer has to end in a bare LF. The whole of standard
    // output is compared, so a single extra byte fails the test.
    auto out = harness("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
    EXPECT_EQ(out.stdout_text, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    EXPECT_EQ(out.exit_code, 0);
}

TEST_F(McpProcess, BadLinesAreAnsweredAndTheServerGoesOn) {
    // Two kinds of broken line: "hi" is no JSON, and the byte 0xff cannot occur in UTF-8. The
    // valid request after them shows that the server still reads on.
    auto out = harness("hi\n\xff\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
    auto lines = lines_of(out.stdout_text);
    ASSERT_EQ(lines.size(), 3u) << out.stdout_text;
    for (int i = 0; i < 2; ++i) {
        json e = json::parse(lines[i]);
        // JSON-RPC asks for a null id when the request's own id could not be read; -32700 is its
        // code for a parse error.
        EXPECT_TRUE(e["id"].is_null());
        EXPECT_EQ(e["error"]["code"], -32700);
    }
    json tools = json::parse(lines[2])["result"]["tools"];
    ASSERT_EQ(tools.size(), 10u);
    // The first and last names pin the order of the list as well as its size.
    EXPECT_EQ(tools[0]["name"], "reply");
    EXPECT_EQ(tools[9]["name"], "compile_page");
}

TEST_F(McpProcess, StandardOutputCarriesOnlyAnswersEvenWhenTracing) {
    std::string input;
    int with_id = 0;
    // Five shapes of line take turns, ten of each. Ping, update_view and validate_query carry an
    // id, which makes 30 expected answers; the notification and the blank line must get none.
    for (int i = 0; i < 50; ++i) {
        switch (i % 5) {
            case 0:
                input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
                ++with_id;
                break;
            case 1:
                input += "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
                break;
            case 2:
                input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
                         ",\"method\":\"tools/call\",\"params\":{\"name\":\"update_view\",\"arguments\":{\"view_id\":"
                         "\"v\",\"config\":{\"layout\":{},\"components\":{}}}}}\n";
                ++with_id;
                break;
            case 3:
                input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
                         ",\"method\":\"tools/call\",\"params\":{\"name\":\"validate_query\",\"arguments\":{\"query\":"
                         "\"SELECT count(*) FROM claude_sessions\"}}}\n";
                ++with_id;
                break;
            default:
                input += "\n";
        }
    }
    auto out = harness(input, "trace");
    auto lines = lines_of(out.stdout_text);
    // A log line that strayed into standard output would raise this count above the number of
    // requests with an id.
    ASSERT_EQ(static_cast<int>(lines.size()), with_id) << out.stdout_text;
    for (const auto& l : lines) EXPECT_FALSE(json::parse(l)["id"].is_null()) << l;
    // The view event has to turn up on standard error, which shows that the run did produce output
    // besides its answers.
    EXPECT_NE(out.stderr_text.find("EVENT view-updated"), std::string::npos);
}

TEST_F(McpProcess, DesktopRemovesStaleBuiltinCopiesAtStart) {
    fs::create_directories(dir.path() / "views");
    // The file name x.json says nothing about the id inside, so the removal expected below has to
    // go by the content. The temporary stream closes at the end of the statement, so the file is
    // complete before the program starts.
    std::ofstream(dir.path() / "views" / "x.json") << R"({"id":"cost-analytics","title":"old"})";
    std::ofstream(dir.path() / "views" / "mine.json") << R"({"id":"mine"})";
    auto o = options("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    // Replaces the 60 seconds set by options(). The exit code is not compared in this test, just
    // the files left behind and the answer.
    o.timeout = std::chrono::seconds(5);
    auto r = cp::run({kBuild + "/quillmarsh-desktop"}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "views" / "x.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "views" / "mine.json"));
    EXPECT_EQ(r->stdout_text, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// Runs the Node client with the server's command line as its arguments and returns the client's
// report. If the client cannot be started or prints nothing, the result is a null JSON value.
json run_sdk_peer(const std::vector<std::string>& server, const fs::path& data_dir) {
    // A braced list of pairs that each begin with a string becomes a JSON object. It travels as
    // text in the single variable QM_PEER_ENV, apart from the client's own environment. PATH needs
    // the fallback because getenv returns null for an unset variable.
    json env = {{"QUILLMARSH_DATA_DIR", data_dir.string()},
                {"DUCKDB_PATH", (data_dir / "db.duckdb").string()},
                {"QUILLMARSH_LOG", "trace"},
                {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                {"HOME", data_dir.string()}};
    std::vector<std::string> argv = {"node", std::string(QM_SOURCE_DIR) + "/src/tests/peers/mcp-client/client.mjs"};
    argv.insert(argv.end(), server.begin(), server.end());
    cp::Options o;
    o.timeout = std::chrono::seconds(120);
    o.env = {{"QM_PEER_ENV", env.dump()}};
    auto r = cp::run(argv, o);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stdout_text << r->stderr_text;
    auto lines = lines_of(r->stdout_text);
    if (lines.empty()) return {};
    // The report is the last line of output; anything the client printed earlier is ignored here.
    return json::parse(lines.back());
}

// Both server programs are held to the same report, so a text changed in one of them fails its own
// test. A failure in the first check prints the whole report.
void expect_full_session(const json& s) {
    EXPECT_EQ(s["failures"], json::array()) << s.dump(2);
    // Plain strings in braces make a JSON array, so the order of the four resources counts too.
    EXPECT_EQ(s["resources"],
              json({"quillmarsh://schemas", "quillmarsh://components", "quillmarsh://filters", "quillmarsh://views"}));
    EXPECT_EQ(s["tools"].size(), 10u);
    EXPECT_EQ(s["texts"]["validate_query"], "Query is valid.");
    EXPECT_EQ(s["texts"]["update_view"], "View \"sdk-view\" updated. SPA will hot-reload.");
    EXPECT_EQ(s["texts"]["delete_view"], "View \"sdk-view-2\" deleted.");
    EXPECT_EQ(s["texts"]["compile_page"], "Page \"Page\" compiled with 0 widgets");
    EXPECT_EQ(s["long_label"],
              json({{"isError", true}, {"text", "Navigation save failed: navigation label longer than 1024 bytes"}}));
    // -32600 is JSON-RPC's code for an invalid request: the line parses as JSON, but its method is
    // a number.
    EXPECT_EQ(s["invalid_request"],
              json({{"code", -32600},
                    {"message", "Invalid Request: invalid type for `method`: expected a string, found number"}}));
}

TEST(mcp_sdk, HarnessServer) {
    qm::testing::TempDir dir;
    expect_full_session(run_sdk_peer({kBuild + "/qm-harness", "mcp"}, dir.path()));
}

TEST(mcp_sdk, DesktopProgram) {
    qm::testing::TempDir dir;
    // Unlike the harness, the desktop program is started without an "mcp" argument.
    expect_full_session(run_sdk_peer({kBuild + "/quillmarsh-desktop"}, dir.path()));
}

}  // namespace
