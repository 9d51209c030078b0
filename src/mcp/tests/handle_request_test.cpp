// Lines in, answer lines out, byte for byte, without processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testing/scoped.hpp"
#include "common/thread_group.hpp"
#include "src/mcp/resources.hpp"
#include "src/mcp/server.hpp"
#include "src/tests/recording_app.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/view_commands.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Recorder = qm_test::RecordingApp;

// Feeds lines straight to answer_line, with no reader, pipe or output lock in between. GoogleTest
// builds a new fixture for each test, so the directory and the recorded events are new each time,
// while state kept elsewhere in the process, such as the current filters, carries over.
class McpLines : public ::testing::Test {
   protected:
    qm::testing::TempDir dir;
    Recorder app;
    // Every real answer is a JSON object, so the marker for no answer cannot be mistaken for one.
    std::string answer(const std::string& line) {
        auto r = mcp::answer_line(line, &app, dir.path());
        return r ? mcp::serialize(*r) : std::string("<none>");
    }
    // An error answer has no result, and indexing it then gives null instead of throwing. A line
    // without an answer throws in parse, which fails the test.
    json result(const std::string& line) { return json::parse(answer(line))["result"]; }
    // Returns the first content text whether the tool succeeded or failed, since isError is not
    // looked at. A JSON-RPC error has no such text, so get throws and the test fails.
    std::string tool_text(const std::string& name, const json& args) {
        json req = {
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
        auto r = json::parse(answer(req.dump()));
        return r["result"]["content"][0]["text"].get<std::string>();
    }
};

// Compares whole answers, so key order and spelling count too. The case with 1e300 inside params
// and 1.50 at the top shows that the written id is taken from the message itself and not from a
// nested object. The case with version 1.0 and no method shows that the version is reported first.
TEST_F(McpLines, FramingAndDispatchAnswerByteForByte) {
    struct Case {
        std::string line, want;
    } cases[] = {
        {"", "<none>"},
        {" \t ", "<none>"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        // A null id is no notification (that has none) and no id to answer by.
        {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must not be null: a notification has none"}})"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"foo\"}", "<none>"},
        {R"({"jsonrpc":"2.0","id":"a","method":"foo"})",
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: foo"}})"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string, a number or null"}})"},
        // Ids come back as written, also beyond 64 bits and in answers to invalid requests.
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":-18446744073709551617,"method":"nope"})",
         R"({"jsonrpc":"2.0","id":-18446744073709551617,"error":{"code":-32601,"message":"Method not found: nope"}})"},
        {R"({"jsonrpc":"1.0","id":36893488147419103232})",
         R"({"jsonrpc":"2.0","id":36893488147419103232,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
        {R"({"jsonrpc":"2.0","params":{"id":1e300},"id":1.50,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/read"})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown resource: "}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"QUILLMARSH://SCHEMAS"}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown resource: QUILLMARSH://SCHEMAS"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: "}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":5})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: tools/call takes an object, found number"}})"},
    };
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.want) << c.line;
}

TEST_F(McpLines, UnreadableLinesNameTheFaultAndWhere) {
    // Two hundred arrays inside the object make 201 levels, well over the bound of 128. The
    // brackets are balanced, so depth is the only fault in the line.
    std::string deep =
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // The fault is a part of the message, not all of it, because the wording around it comes from
    // the parser. The same stray byte is a syntax error outside a string and a UTF-8 fault inside
    // one.
    struct Case {
        std::string line, fault;
    } cases[] = {
        {"hi", "syntax error"},
        {"\xff", "syntax error"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}", "UTF-8"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})", "syntax error"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", "duplicate key \"id\" at byte"},
        {deep, "nesting deeper than 128 levels at byte"},
    };
    for (const auto& c : cases) {
        json r = json::parse(answer(c.line));
        // The id stays null even where a readable id of 1 stands before the fault: a line that
        // does not parse as a whole gives no id.
        EXPECT_TRUE(r["id"].is_null()) << c.line;
        EXPECT_EQ(r["error"]["code"], -32700) << c.line;
        std::string msg = r["error"]["message"];
        EXPECT_TRUE(msg.starts_with("Parse error: ")) << msg;
        EXPECT_NE(msg.find(c.fault), std::string::npos) << msg;
        // Whoever reads the error must be able to find the fault, so a message without a byte
        // position fails here.
        EXPECT_NE(msg.find("byte"), std::string::npos) << "no position in: " << msg;
    }
}

// JSON-RPC 2.0 as written: a response the client sends is not answered, a request that is
// not one is an Invalid Request, and a failed tool says so.
TEST_F(McpLines, InvalidRequestsAndToolFailures) {
    // Ends inside the open message string; each case adds its own text, the closing quote and the
    // braces.
    const std::string invalid = R"("error":{"code":-32600,"message":"Invalid Request: )";
    // A message with an id and a result or error is a client's response and gets no answer, but
    // one with the id alone is a request that lacks its method. The id 9007199254740993 is 2^53 +
    // 1, which a double would round to 9007199254740992, so it shows that integers do not pass
    // through one.
    struct Case {
        std::string line, want;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{}})", "<none>"},
        {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})", "<none>"},
        {R"({"jsonrpc":"2.0","id":7})", R"({"jsonrpc":"2.0","id":7,)" + invalid + R"(missing field `method`"}})"},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
         R"({"jsonrpc":"2.0","id":"a",)" + invalid + R"(jsonrpc must be \"2.0\""}})"},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(id must be a string, a number or null"}})"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(id must be a string, a number or null"}})"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
        // Valid JSON that is no request object, answered with the id when one can be read.
        {"42", R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(expected an object, found number"}})"},
        {"null", R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(expected an object, found null"}})"},
        {R"("ping")", R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(expected an object, found string"}})"},
        {R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,)" + invalid + R"(missing field `jsonrpc`"}})"},
        {R"({"jsonrpc":2,"id":"q","method":"ping"})",
         R"({"jsonrpc":"2.0","id":"q",)" + invalid +
             R"(invalid type for `jsonrpc`: expected a string, found number"}})"},
        {R"({"jsonrpc":"2.0","id":1.50,"method":5})",
         R"({"jsonrpc":"2.0","id":1.50,)" + invalid +
             R"(invalid type for `method`: expected a string, found number"}})"},
        // Without an id, an invalid message is still answered: it is no notification.
        {R"({"jsonrpc":"2.0","method":5})", R"({"jsonrpc":"2.0","id":null,)" + invalid +
                                                R"(invalid type for `method`: expected a string, found number"}})"},
        // MCP 2024-11-05 has no batches; no array is read as a request.
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(batches are not supported"}})"},
        {R"(["2.0",7,"ping",null])", R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(batches are not supported"}})"},
        {"[]", R"({"jsonrpc":"2.0","id":null,)" + invalid + R"(batches are not supported"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.want) << c.line;
    // Pastes args into the line as raw JSON, so it must be valid JSON by itself. It returns the
    // whole result, because isError stands beside the content.
    auto tool = [&](const std::string& name, const std::string& args) {
        return json::parse(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                                  R"(","arguments":)" + args + "}}"))["result"];
    };
    // A tool that fails is still a result with isError set, not a JSON-RPC error; a success leaves
    // the key out altogether.
    EXPECT_EQ(tool("get_view", R"({"view_id":"nope"})")["isError"], true);
    EXPECT_EQ(tool("validate_query", R"({"query":"DELETE FROM t"})")["isError"], true);
    // The literal alone is 2 << 20, or 2097152, bytes: valid SQL that is refused all the same.
    EXPECT_EQ(tool("validate_query", "{\"query\":\"SELECT '" + std::string(2 << 20, 'x') + "'\"}")["isError"], true);
    EXPECT_FALSE(tool("validate_query", R"({"query":"SELECT 1"})").contains("isError"));
    // A constant that folds while the plan is made: deep JSON leaves it unfolded, and the copy lives.
    auto deep = tool("validate_query",
                     R"({"query":"SELECT json_structure(repeat('[',100000) || repeat(']',100000)) IS NOT NULL"})");
    EXPECT_EQ(deep["content"][0]["text"], "Query is valid.") << deep.dump();
    // Asked once more after the deep query, to show that validation still works afterwards.
    EXPECT_FALSE(tool("validate_query", R"({"query":"SELECT 1"})").contains("isError"));
    EXPECT_FALSE(tool("list_views", "{}").contains("isError"));

    // What a client stores stays listable, and a wrong-typed navigation keeps the old one.
    const std::string layout = R"("layout":{"rows":[]},"components":{})";
    // An id that begins with a dot is refused; the list further down checks that nothing was
    // stored under it.
    EXPECT_EQ(tool("create_view", R"({"view_id":".hidden","config":{)" + layout + "}}")["isError"], true);
    EXPECT_EQ(tool("create_view", R"({"view_id":"big","config":{"title":")" + std::string(20000, 't') + "\"," + layout +
                                      "}}")["isError"],
              true);
    EXPECT_EQ(tool("create_view", R"({"view_id":"ok","config":{"title":"T",)" + layout + "}}").contains("isError"),
              false);
    // The tool's text is itself a JSON document, hence the second parse.
    auto views = json::parse(tool("list_views", "{}")["content"][0]["text"].get<std::string>());
    std::string ids;
    // The space after each id lets the search for "ok " match the end of an id rather than any id
    // that has those letters inside.
    for (const auto& v : views) ids += v["id"].get<std::string>() + " ";
    EXPECT_NE(ids.find("ok "), std::string::npos) << ids;
    EXPECT_EQ(ids.find("hidden"), std::string::npos) << ids;
    EXPECT_EQ(ids.find("big"), std::string::npos) << ids;
    EXPECT_EQ(tool("update_nav", R"({"config":{"items":[]}})").contains("isError"), false);
    // Kept as the reference for the two refused updates that follow; the last check of the test
    // compares the file with it.
    const json stored = json::parse(std::ifstream(dir.path() / "nav.json"));
    EXPECT_EQ(stored["items"], json::array());
    EXPECT_EQ(tool("update_nav", R"({"config":"wipe"})")["isError"], true);
    // A label longer than a view's title may be is refused, the navigation left as it was.
    auto long_label = tool(
        "update_nav", R"({"config":{"spaces":[{"id":"s","label":")" + std::string(1025, 'l') + R"(","tabs":[]}]}})");
    EXPECT_EQ(long_label["isError"], true);
    EXPECT_EQ(long_label["content"][0]["text"], "Navigation save failed: navigation label longer than 1024 bytes");
    EXPECT_EQ(json::parse(std::ifstream(dir.path() / "nav.json")), stored);
}

// The peak resident size of a child that answers one line built in it, and the answer.
std::pair<long, std::string> answered_in_child(const std::function<std::string()>& make_line, const fs::path& dir) {
    // Carries the child's answer to the parent, as the two share no memory after the fork. A
    // failed pipe gives a peak of 0 and an empty answer, which the caller's parse rejects.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {0, ""};
    // A process's peak never goes down, so each line is measured in a process of its own. The
    // child starts as a copy of the parent, which is why the caller subtracts what the parent
    // held. It leaves by _exit, so it runs no further tests and none of the parent's cleanup.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Built here and not in the parent, where the text would raise the memory of every later
        // child.
        const std::string line = make_line();
        auto r = mcp::answer_line(line, nullptr, dir);
        // Only the first 4096 bytes are sent. A longer answer would arrive as broken JSON, so the
        // lines measured here need short answers.
        const std::string text = r ? mcp::serialize(*r).substr(0, 4096) : "<none>";
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    // Ends when read returns 0, which needs the parent's own copy of the write end closed first.
    // Reading comes before waiting, so the child cannot hang on a full pipe while the parent waits
    // for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    // wait4 gives the resource use of this one child, where getrusage would mix in the children
    // waited for earlier.
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    // Linux counts ru_maxrss in KiB, so 1024 turns it into bytes, the unit of resident_bytes.
    return {ru.ru_maxrss * 1024, text};
}

// The second number in statm is the resident size in pages: 5000 pages of 4096 bytes give
// 20480000. It is the current size, not the peak.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A line under the line bound whose tree would take gigabytes is refused before it is built;
// one of long texts, as views hold, is read.
TEST_F(McpLines, ALineCostsAFewTimesItsTextAtMost) {
    const long base = resident_bytes();
    // At three bytes each, less the first comma, the elements take 65999999 bytes. That stays
    // below the line bound of 64 << 20, or 67108864, so the limit under test is the cost of the
    // tree and not the length of the line.
    constexpr std::size_t kEmpties = 22'000'000;
    auto [peak, text] = answered_in_child(
        [] {
            std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)";
            // Reserved in one go, because a string that grows by reallocation holds the old and
            // the new block at once and would raise the peak being measured.
            line.reserve(line.size() + 3 * kEmpties + 2);
            for (std::size_t i = 0; i < kEmpties; ++i) line += i ? ",{}" : "{}";
            return line + "]}";
        },
        dir.path());
    json r = json::parse(text);
    // The id is found although the message is refused, so the client can tell which request
    // failed.
    EXPECT_EQ(r["id"], 1) << text;
    EXPECT_EQ(r["error"]["code"], -32600) << text;
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("Invalid Request: message too costly to read: "))
        << text;
    // Three bytes for each of 22000000 elements is one text, and three texts are 198000000 bytes.
    // Building the line already takes about two of them, since appending the last brackets copies
    // it. A tree with a node for each element would go far beyond that.
    EXPECT_LT(peak - base, 3 * 3 * static_cast<long>(kEmpties)) << "peak " << (peak >> 20) << " MiB";

    // One string of 3145728 bytes costs about its own length in a tree, unlike the same number of
    // bytes in tiny objects.
    const std::string sql(3u << 20, 'x');
    auto [view_peak, view_text] = answered_in_child(
        [&] {
            json page = {{"title", sql}, {"layout", json::object()}, {"components", json::object()}};
            return json({{"jsonrpc", "2.0"},
                         {"id", 2},
                         {"method", "tools/call"},
                         {"params", {{"name", "create_view"}, {"arguments", {{"view_id", "v"}, {"config", page}}}}}})
                .dump();
        },
        dir.path());
    EXPECT_EQ(json::parse(view_text)["id"], 2) << view_text;
    // Only shows that the line was read and reached the tool. The tool may still refuse so long a
    // title, which would be a result with isError and not an error member.
    EXPECT_FALSE(json::parse(view_text).contains("error")) << view_text;
}

// A message refused as too costly to read is answered by its id when that can be read; one that
// is no JSON at all is a Parse error.
TEST_F(McpLines, ACostlyMessageIsAnsweredByItsId) {
    // The elements without their brackets, 1199999 bytes in all, so that the head and tail of a
    // case decide what surrounds them.
    std::string empties;
    for (int i = 0; i < 400'000; ++i) empties += i ? ",{}" : "{}";
    const std::string invalid = R"("error":{"code":-32600,"message":"Invalid Request: message too costly to read: )";
    // The id is found before or after the costly part and keeps its written form. An id nested in
    // params does not count, and one that is an object gives null. Text after the message, a
    // repeated id or nesting of over 128 levels makes the line unreadable, so the code is then
    // -32700 and the id null.
    struct Case {
        std::string head, tail, want;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[)", "]}", R"({"jsonrpc":"2.0","id":7,)" + invalid},
        {R"({"params":[)", R"(],"id":"late","method":"ping","jsonrpc":"2.0"})",
         R"({"jsonrpc":"2.0","id":"late",)" + invalid},
        {R"({"jsonrpc":"2.0","id":1.50,"method":"ping","params":[)", "]}", R"({"jsonrpc":"2.0","id":1.50,)" + invalid},
        {R"({"jsonrpc":"2.0","params":[{"id":3},)", "]}", R"({"jsonrpc":"2.0","id":null,)" + invalid},
        {R"({"jsonrpc":"2.0","id":{"no":1},"params":[)", "]}", R"({"jsonrpc":"2.0","id":null,)" + invalid},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[)", "]} x",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too costly to read: )"},
        {R"({"jsonrpc":"2.0","id":7,"id":8,"params":[)", "]}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too costly to read: )"},
        {R"({"jsonrpc":"2.0","id":7,"params":[)" + std::string(200, '['), std::string(200, ']') + "]}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too costly to read: )"},
    };
    for (const auto& c : cases) {
        const std::string got = answer(c.head + empties + c.tail);
        // Only the start is compared; what the message says after the prefix is left open.
        EXPECT_TRUE(got.starts_with(c.want)) << c.head << " … " << c.tail << "\n" << got;
    }
}

// The client asks for protocol version "x" and still gets the fixed one. Two equal requests must
// give equal bytes, and the keys of the result come in alphabetical order.
TEST_F(McpLines, InitializeIsFixedAndOrdered) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})";
    std::string a = answer(line);
    EXPECT_EQ(a, answer(line));
    EXPECT_LT(a.find("\"capabilities\""), a.find("\"instructions\""));
    EXPECT_LT(a.find("\"instructions\""), a.find("\"protocolVersion\":\"2024-11-05\""));
    EXPECT_LT(a.find("\"protocolVersion\""), a.find("\"serverInfo\":{\"name\":\"quillmarsh\",\"version\":\"0.1.0\"}"));
    // Counted after JSON decoding, so escapes do not matter. Any edit of the instructions that
    // changes their length has to change this number.
    EXPECT_EQ(json::parse(a)["result"]["instructions"].get<std::string>().size(), 740u);
}

// Checks the tools by position, so a tool added, removed or moved shows up here.
TEST_F(McpLines, ToolCatalogue) {
    json tools = result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["tools"];
    ASSERT_EQ(tools.size(), 10u);
    EXPECT_EQ(tools[0]["name"], "reply");
    EXPECT_EQ(tools[9]["name"], "compile_page");
    // A tool without arguments still lists empty properties and an empty required array instead of
    // leaving them out.
    EXPECT_EQ(tools[2]["inputSchema"].dump(), R"({"properties":{},"required":[],"type":"object"})");
    // A braced list of plain strings becomes a JSON array, so the order of the required names is
    // compared as well.
    EXPECT_EQ(tools[9]["inputSchema"]["required"], json({"view_id", "title", "layout", "components"}));
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["blocks"]["items"]["properties"]["type"]["enum"],
              json({"text", "widget"}));
    EXPECT_EQ(tools[0]["inputSchema"]["required"], json({"session_id", "blocks"}));
}

TEST_F(McpLines, Resources) {
    json list = result(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})")["resources"];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["uri"], "quillmarsh://schemas");
    EXPECT_EQ(list[3]["uri"], "quillmarsh://views");

    // Pastes the URI into the line unescaped, so it must hold no quotes or backslashes.
    auto read = [&](const std::string& uri) {
        return result(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":")" + uri +
                      "\"}}")["contents"][0];
    };
    // With nothing set, the text is exactly the nine defaults, sorted by key and indented by two
    // spaces.
    commands::views::set_filters(json::object());
    EXPECT_EQ(read("quillmarsh://filters")["text"],
              "{\n  \"agent_source\": null,\n  \"fts_query\": null,\n  \"granularity\": \"1h\",\n  \"model\": null,\n"
              "  \"project\": null,\n  \"selected_review\": null,\n  \"selected_session\": null,\n"
              "  \"time_range\": \"24h\",\n  \"user\": null\n}");
    // time_range replaces its default of 24h and zzz is new, so nine defaults and one more make
    // ten.
    commands::views::set_filters({{"time_range", "7d"}, {"zzz", 1}});
    json f = json::parse(read("quillmarsh://filters")["text"].get<std::string>());
    EXPECT_EQ(f["time_range"], "7d");
    EXPECT_EQ(f["zzz"], 1);
    EXPECT_EQ(f.size(), 10u);
    // An array has no keys to merge. The count of nine also shows that zzz from the step before is
    // gone.
    commands::views::set_filters(json::array());
    EXPECT_EQ(json::parse(read("quillmarsh://filters")["text"].get<std::string>()).size(), 9u);
    // The filters outlive the fixture, so they are emptied again for tests that run later in the
    // same process.
    commands::views::set_filters(json::object());

    // Nothing has been stored in this directory yet, so the list holds just the built-in views.
    json views = json::parse(read("quillmarsh://views")["text"].get<std::string>());
    EXPECT_EQ(views.size(), 10u);
    for (const auto& v : views) EXPECT_TRUE(v["is_builtin"].get<bool>());
    json item = read("quillmarsh://components");
    EXPECT_EQ(item["mimeType"], "text/markdown");
    EXPECT_EQ(item["text"], std::string(mcp::docs::kComponents));
}

// The steps build on one another, since each tool call sees what the earlier ones stored; moving
// one changes the answers after it.
TEST_F(McpLines, ViewTools) {
    json layout = {{"type", "grid"}, {"columns", 12}, {"rows", json::array()}};
    json config = {{"title", "T"}, {"layout", layout}, {"components", json::object()}};
    // Here layout is an array. The config is refused before anything is saved, so the create below
    // still finds the name unused.
    EXPECT_EQ(tool_text("update_view",
                        {{"view_id", "mine"}, {"config", {{"layout", json::array()}, {"components", json::object()}}}}),
              "View save rejected: config must include object layout and components.");
    EXPECT_EQ(tool_text("create_view", {{"view_id", "mine"}, {"config", config}}),
              "View \"mine\" created. SPA will hot-reload.");
    // ASSERT, because back() on an empty list of events is undefined.
    ASSERT_FALSE(app.events.empty());
    EXPECT_EQ(app.events.back().first, "view-updated");
    // The config was sent without an id; the one in the event was filled in from view_id.
    EXPECT_EQ(app.events.back().second["config"]["id"], "mine");
    // A built-in view is not overwritten: the change is saved under a new id, and both the answer
    // and the event say so.
    EXPECT_EQ(tool_text("update_view", {{"view_id", "overview-dashboard"}, {"config", config}}),
              "View \"overview-dashboard\" was a built-in; saved as \"overview-dashboard-copy\". SPA will hot-reload.");
    EXPECT_TRUE(app.events.back().second["copied"].get<bool>());
    EXPECT_EQ(tool_text("get_view", {{"view_id", "nope"}}), "View \"nope\" not found");
    EXPECT_EQ(json::parse(tool_text("get_view", {{"view_id", "mine"}}))["title"], "T");
    EXPECT_EQ(tool_text("delete_view", {{"view_id", "overview-dashboard"}}),
              "Cannot delete \"overview-dashboard\" because it is a built-in view.");
    EXPECT_EQ(tool_text("delete_view", {{"view_id", "nope"}}), "View \"nope\" not found.");
    EXPECT_EQ(tool_text("delete_view", {{"view_id", "mine"}}), "View \"mine\" deleted.");
    // The view was deleted one step earlier, yet the answer names its not being built-in as the
    // reason and not its absence.
    EXPECT_EQ(tool_text("reset_view", {{"view_id", "mine"}}),
              "Cannot reset \"mine\" because it is not a built-in view.");
    // Resetting a built-in view that was never changed also succeeds.
    EXPECT_EQ(tool_text("reset_view", {{"view_id", "cost-analytics"}}), "View \"cost-analytics\" reset to default.");
    // A missing title becomes Untitled, and an empty components array counts as no widgets.
    EXPECT_EQ(tool_text("compile_page", {{"view_id", "p"}, {"components", json::array()}}),
              "Page \"Untitled\" compiled with 0 widgets");
    EXPECT_EQ(app.events.back().first, "page-compiled");
    // A title that is no string is treated like a missing one. Components given as an object count
    // by member, here a and b.
    EXPECT_EQ(tool_text("compile_page", {{"view_id", "p"}, {"title", 5}, {"components", {{"a", 1}, {"b", 2}}}}),
              "Page \"Untitled\" compiled with 2 widgets");
    // The deleted view is gone, and the page compiled twice under the same id counts once.
    json listed = json::parse(tool_text("list_views", json::object()));
    EXPECT_EQ(listed.size(), 12u);  // ten built-in, the copy and the page
}

// Updating a built-in view again changes its copy: one Saved page, not one more per update. A
// create still makes a new copy.
TEST_F(McpLines, UpdatesOfABuiltInViewChangeItsOneCopy) {
    json layout = {{"type", "grid"}, {"columns", 12}, {"rows", json::array()}};
    // The title is the only thing that differs between the pages, so it tells which update a
    // stored view holds.
    auto page = [&](const std::string& title) {
        return json{{"title", title}, {"layout", layout}, {"components", json::object()}};
    };
    const std::string saved_as = "View \"cost-analytics\" was a built-in; saved as ";
    EXPECT_EQ(tool_text("update_view", {{"view_id", "cost-analytics"}, {"config", page("First")}}),
              saved_as + "\"cost-analytics-copy\". SPA will hot-reload.");
    // The same name comes back as for the first update: the existing copy is overwritten, and no
    // second one is made.
    EXPECT_EQ(tool_text("update_view", {{"view_id", "cost-analytics"}, {"config", page("Second")}}),
              saved_as + "\"cost-analytics-copy\". SPA will hot-reload.");
    EXPECT_EQ(app.events.back().second["view_id"], "cost-analytics-copy");
    EXPECT_EQ(app.events.back().second["config"]["title"], "Second");
    // A create does not reuse the first copy, so the next free name gets the suffix -2.
    EXPECT_EQ(tool_text("create_view", {{"view_id", "cost-analytics"}, {"config", page("Third")}}),
              "View \"cost-analytics\" was a built-in; saved as \"cost-analytics-copy-2\". SPA will hot-reload.");
    // The newest copy is the one an update changes.
    EXPECT_EQ(tool_text("update_view", {{"view_id", "cost-analytics"}, {"config", page("Fourth")}}),
              saved_as + "\"cost-analytics-copy-2\". SPA will hot-reload.");
    std::vector<std::string> titles;
    for (const auto& v : json::parse(tool_text("list_views", json::object())))
        if (!v["is_builtin"].get<bool>()) titles.push_back(v["title"]);
    // Sorted because the order of the list is not what is tested here.
    std::sort(titles.begin(), titles.end());
    // Two copies remain for four calls: Second replaced First in the first copy, and Fourth
    // replaced Third in the other.
    EXPECT_EQ(titles, (std::vector<std::string>{"Fourth", "Second"}));
}

// A navigation that leaves out built-in tabs gets them back, and the answer says so; the window
// is shown the navigation as stored.
TEST_F(McpLines, UpdateNavSaysWhichBuiltInTabsItKeeps) {
    // Starts from the default navigation and takes the one tab out of every space, so the answer
    // should name that tab and no other.
    json nav = json::parse(std::string(builtin_views::default_nav_text()));
    for (auto& space : nav["spaces"]) {
        auto& tabs = space["tabs"];
        tabs.erase(
            std::remove_if(tabs.begin(), tabs.end(), [](const json& t) { return t["view_id"] == "cost-analytics"; }),
            tabs.end());
    }
    nav["tabs"] = json::array();
    EXPECT_EQ(tool_text("update_nav", {{"config", nav}}),
              "Navigation config updated. SPA will hot-reload. Built-in tabs cannot be removed; kept: "
              "\"cost-analytics\" (a tab with \"visible\": false is hidden).");
    ASSERT_EQ(app.events.back().first, "nav-updated");
    // The event holds the merged navigation and not the one sent, so the tab that was left out is
    // in it again; the stored file must match it.
    const json shown = app.events.back().second["config"];
    EXPECT_NE(shown.dump().find("\"cost-analytics\""), std::string::npos) << shown.dump();
    std::ifstream stored(dir.path() / "nav.json");
    EXPECT_EQ(json::parse(stored), shown);
    // Hiding one is how it leaves the tabs; the navigation is stored as given.
    nav = json::parse(std::string(builtin_views::default_nav_text()));
    // A hidden tab is still present, so nothing is put back: the answer has no kept part and the
    // event's config equals what was sent.
    nav["spaces"][0]["tabs"][2]["visible"] = false;
    EXPECT_EQ(tool_text("update_nav", {{"config", nav}}), "Navigation config updated. SPA will hot-reload.");
    EXPECT_EQ(app.events.back().second["config"], nav);
}

TEST_F(McpLines, FailedSavesAreReportedAndEmitNothing) {
    json config = {{"layout", json::object()}, {"components", json::object()}};
    // None of these ids can name a file directly inside the views directory: they are empty, the
    // directory itself, its parent, or a path into another one.
    for (std::string bad : {"", ".", "..", "a/b"}) {
        // Cleared in each round, so an event left from one id cannot be taken for one of the next.
        app.events.clear();
        std::string t = tool_text("create_view", {{"view_id", bad}, {"config", config}});
        EXPECT_TRUE(t.starts_with("View save failed: ")) << bad << ": " << t;
        EXPECT_TRUE(app.events.empty());
    }
    // Puts a plain file where the views directory belongs, so no view can be written below it.
    // Unlike removed write permission, this also stops a test that runs as root.
    std::ofstream(dir.path() / "views.tmp") << "x";
    std::filesystem::remove_all(dir.path() / "views");
    std::filesystem::rename(dir.path() / "views.tmp", dir.path() / "views");
    app.events.clear();
    EXPECT_TRUE(tool_text("update_view", {{"view_id", "v"}, {"config", config}}).starts_with("View save failed: "));
    EXPECT_TRUE(tool_text("compile_page", {{"view_id", "v"}}).starts_with("View save failed: "));
    // A directory that is not empty stands in place of nav.json, so the file can be neither opened
    // for writing nor replaced by a rename.
    std::filesystem::create_directories(dir.path() / "nav.json" / "x");
    EXPECT_TRUE(tool_text("update_nav", {{"config", json::object()}}).starts_with("Navigation save failed: "));
    // The events were last cleared before the three failing saves, so this covers all of them.
    EXPECT_TRUE(app.events.empty());
}

TEST_F(McpLines, ValidateQuery) {
    // Queries are written as widgets hold them, with placeholders such as {catalog} and
    // {range_start} still in place. For the two file reads only the common prefix is compared,
    // since the reason that follows is not fixed here.
    struct Case {
        std::string query, want_prefix;
    } cases[] = {
        {"", "Query validation failed: empty query"},
        {"SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND "
         "{range_end}",
         "Query is valid."},
        {"SELECT time_bucket(INTERVAL '{bucket}', ts::TIMESTAMP) AS b, count(*) FROM {catalog}.main.v_goal_streaks "
         "WHERE ts >= now() - INTERVAL '{time_range}' AND streak_id = '{selected_streak}' AND goal_text = '{value}' "
         "GROUP BY 1",
         "Query validation failed: Binder Error"},
        {"SELECT tool_secs FROM {catalog}.main.v_goal_streaks WHERE agent_source = '{agent_source}'",
         "Query is valid."},
        {"SELECT no_such_column FROM claude_conversations", "Query validation failed: Binder Error"},
        {"SELECT * FROM read_text('/etc/hostname')", "Query validation failed: "},
        {"SELECT * FROM read_csv('/etc/passwd')", "Query validation failed: "},
        {"DELETE FROM claude_conversations",
         "Query validation failed: Only read-only SELECT/WITH queries are allowed."},
        {"SELECT 1; SELECT 2", "Query validation failed: Only one SQL statement is allowed."},
    };
    for (const auto& c : cases) {
        std::string t = tool_text("validate_query", {{"query", c.query}});
        EXPECT_TRUE(t.starts_with(c.want_prefix)) << c.query << " => " << t;
        // Internal wording must not reach the client in the error text.
        EXPECT_EQ(t.find("Original Line"), std::string::npos) << t;
        // Lines of /etc/passwd begin like this, so finding it would mean that the file was read
        // and its content repeated in the error.
        EXPECT_EQ(t.find("root:"), std::string::npos) << t;
    }
}

}  // namespace

// Runs the real loop over two pipes that stand in for standard input and output, with the stop
// descriptor of the thread group as the third way in.
TEST_F(McpLines, StdioServerAnswersThenEndsWhenAskedToStop) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    qm::ThreadGroup group;
    qm::Completion<void> ended;
    ASSERT_TRUE(group.spawn([&](const qm::StopSignal& stop) {
        mcp::run_stdio_server(&app, in[0], out[1], dir.path(), stop.fd);
        ended.complete();
    }));
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    ASSERT_EQ(::write(in[1], (ping + "\n").data(), ping.size() + 1), static_cast<ssize_t>(ping.size() + 1));
    char buf[256];
    // Blocks until the server has answered. So short a line is written to a pipe in one piece, so
    // one read gets all of it.
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(json::parse(std::string(buf, static_cast<std::size_t>(n)))["id"], 7);
    // Standard input stays open: only the stop can end the server.
    EXPECT_FALSE(ended.wait_for(std::chrono::milliseconds(50)));
    // The limit of five seconds turns a server that ignores the stop into a failed check instead
    // of a test that hangs.
    EXPECT_TRUE(group.stop_and_join(std::chrono::seconds(5)));
    EXPECT_TRUE(ended.is_complete());
    // Closed only after the join, because the server thread reads in[0] and writes out[1] until it
    // returns.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}
