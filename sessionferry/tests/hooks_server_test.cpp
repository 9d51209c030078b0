// The hook collector: routes, refusals with their exact status and text, the record channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/logging.hpp"
#include "common/testing/peer.hpp"
#include "sessionferry/src/hooks/processor.hpp"
#include "sessionferry/src/hooks/server.hpp"
#include "sessionferry/src/record_bounds.hpp"

#include <nlohmann/json.hpp>

using namespace sessionferry;
using namespace sessionferry::hooks;

namespace {

// Records what the collector hands over, and answers with one session record per call.
struct Spy final : HookProcessor {
    std::mutex mu;
    std::vector<std::pair<HookEvent, HookContext>> calls;
    std::vector<records::ParsedRecord> process(HookEvent e, const HookContext& c) override {
        std::lock_guard lk(mu);
        calls.emplace_back(e, c);
        records::SessionRecord r;
        r.session_id = c.session_id;
        r.event_type = e.hook_event_name;
        return {records::ParsedRecord(r)};
    }
    // Read under the lock: the replies order the handlers' writes only through the socket.
    std::vector<std::pair<HookEvent, HookContext>> seen() {
        std::lock_guard lk(mu);
        return calls;
    }
};

struct Collector {
    std::shared_ptr<Spy> spy = std::make_shared<Spy>();
    StartedHookServer server;
    std::unique_ptr<httplib::Client> client;
    Collector() {
        auto s = start_hook_server_with_processor(0, spy);
        if (!s) throw std::runtime_error(s.error().message);
        server = std::move(*s);
        client = std::make_unique<httplib::Client>("127.0.0.1", server.task->port());
        // A two-mebibyte body takes the sanitizer builds seconds to parse.
        client->set_read_timeout(std::chrono::seconds(5) * qm::testing::kSlowdown);
    }
    httplib::Result post(const std::string& path, const std::string& body, const std::string& type = "application/json",
                         httplib::Headers h = {}) {
        return client->Post(path.c_str(), h, body, type.c_str());
    }
};

// A request written by hand, for headers the client library would not send.
void raw_post(int port, const std::string& path, const std::string& body, const std::string& headers) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                      headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[1024];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

}  // namespace

TEST(HookServer, RoutesAndRefusalsAnswerWithExactStatusAndText) {
    Collector c;
    struct Case {
        std::string method, path, type, body;
        int status;
        std::string text;  // prefix of the answer's body
    };
    std::vector<Case> cases = {
        {"POST", "/hook/tool", "application/json", "{}", 200, ""},
        {"POST", "/hook/stop", "application/json; charset=utf-8", "{}", 200, ""},
        {"POST", "/hook/prompt", "application/vnd.claude+json", "{}", 200, ""},
        {"POST", "/hook/session-start", "application/json", "{}", 200, ""},
        {"POST", "/hook/session-end", "application/json", "{}", 200, ""},
        {"POST", "/hook/subagent-start", "application/json", "{}", 200, ""},
        {"POST", "/hook/subagent-stop", "application/json", "{}", 200, ""},
        {"GET", "/health", "", "", 200, ""},
        {"POST", "/health", "application/json", "{}", 405, ""},
        {"GET", "/hook/tool", "", "", 405, ""},
        {"POST", "/hook/unknown", "application/json", "{}", 404, ""},
        {"GET", "/", "", "", 404, ""},
        {"POST", "/hook/tool", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/hook/tool", "application/json", "{not json", 400, "Failed to parse the request body as JSON: "},
        {"POST", "/hook/tool", "application/json", R"({"session_id": 5})", 422,
         "Failed to deserialize the JSON body into the target type: session_id: "},
        {"POST", "/hook/tool", "application/json", R"({"tool_output": {}})", 422,
         "Failed to deserialize the JSON body into the target type: tool_output: "},
        {"POST", "/hook/tool", "application/json", R"({"tool_name": "a", "tool_name": "b"})", 422,
         "Failed to deserialize the JSON body into the target type: tool_name: duplicate field"},
        {"POST", "/hook/tool", "application/json", "[1]", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/hook/tool", "application/json", R"({"unknown": 1, "unknown": 2, "tool_input": 42})", 200, ""},
    };
    for (const auto& k : cases) {
        auto res =
            k.method == "GET" ? c.client->Get(k.path.c_str()) : c.client->Post(k.path.c_str(), k.body, k.type.c_str());
        ASSERT_TRUE(res) << k.method << " " << k.path;
        EXPECT_EQ(res->status, k.status) << k.method << " " << k.path << " " << k.body;
        EXPECT_EQ(res->body.rfind(k.text, 0), 0u) << k.method << " " << k.path << ": " << res->body;
        if (k.status == 200) {
            EXPECT_EQ(res->body, "");
        }
    }
}

TEST(HookServer, BodyLimitIsTwoMebibytes) {
    Collector c;
    auto body_of = [](std::size_t n) {
        std::string b = R"({"tool_output":")";
        b.append(n - b.size() - 2, 'x');
        return b + "\"}";
    };
    auto exact = c.post("/hook/tool", body_of(2097152));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 200);
    auto over = c.post("/hook/tool", body_of(2097153));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
}

TEST(HookServer, AChunkedBodyMeetsTheSameLimit) {
    Collector c;
    auto chunked = [&](std::size_t total) {
        auto sent = std::make_shared<std::size_t>(0);
        return c.client->Post(
            "/hook/tool",
            [sent, total](std::size_t, httplib::DataSink& sink) {
                if (*sent == 0) {
                    std::string head = R"({"tool_output":")";
                    sink.write(head.data(), head.size());
                    *sent += head.size();
                }
                std::string part(std::min<std::size_t>(65536, total - 2 - *sent), 'x');
                sink.write(part.data(), part.size());
                *sent += part.size();
                if (*sent + 2 >= total) {
                    sink.write("\"}", 2);
                    sink.done();
                }
                return true;
            },
            "application/json");
    };
    auto small = chunked(100000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    auto big = chunked(3 * 1000 * 1000);
    ASSERT_TRUE(big) << httplib::to_string(big.error());
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "Failed to buffer the request body: length limit exceeded");
}

TEST(HookServer, IdleConnectionsDoNotHoldAHookCallBack) {
    Collector c;
    std::vector<int> idle;
    auto open = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(c.server.task->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
        return fd;
    };
    // 200 that never say anything, 200 that made one call and keep the connection.
    for (int i = 0; i < 200; ++i) open();
    for (int i = 0; i < 200; ++i) {
        int fd = open();
        std::string req =
            "POST /hook/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
            "2\r\n\r\n{}";
        ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        char buf[512];
        ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.post("/hook/tool", "{}");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // A call held back by an idle connection would wait for the server's two-second timeouts.
    EXPECT_LT(took, std::chrono::seconds(1));
    // And they are let go of within seconds.
    char b;
    for (int fd : idle) {
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(::read(fd, &b, 1), 0) << "connection still open";
        ::close(fd);
    }
}

TEST(HookServer, EventNameAndContextFromBodyRouteAndHeaders) {
    Collector c;
    c.post("/hook/session-end", R"({"session_id":"body-s"})");
    c.post(
        "/hook/stop", R"({"hook_event_name":"SessionStart"})", "application/json",
        {{"X-Claude-Session-Id", "hdr-s"}, {"X-Claude-Project-Dir", "/caf\xc3\xa9"}, {"x-claude-user-email", "a@b"}});
    raw_post(c.server.task->port(), "/hook/tool", R"({"hook_event_name":"","tool_input":null})",
             "X-Claude-Session-Id:\r\nX-Claude-Project-Dir: \r\n");
    c.post("/hook/tool", "{}");
    const auto calls = c.spy->seen();
    ASSERT_EQ(calls.size(), 4u);
    auto& [e0, c0] = calls[0];
    EXPECT_EQ(e0.hook_event_name, "SessionEnd");
    EXPECT_EQ(c0.session_id, "body-s");
    EXPECT_EQ(c0.project_dir, ".");
    auto& [e1, c1] = calls[1];
    EXPECT_EQ(e1.hook_event_name, "SessionStart");  // the body's name wins over the route
    EXPECT_EQ(c1.session_id, "hdr-s");
    EXPECT_EQ(c1.project_dir, ".");  // a non-ASCII header counts as absent
    EXPECT_EQ(c1.user_email, "a@b");
    auto& [e2, c2] = calls[2];
    EXPECT_EQ(e2.hook_event_name, "PostToolUse");
    EXPECT_FALSE(e2.tool_input.has_value());
    // cpp-httplib drops header lines with empty values, so these count as absent.
    EXPECT_EQ(c2.session_id, "unknown");
    EXPECT_EQ(c2.project_dir, ".");
    EXPECT_EQ(calls[3].second.session_id, "unknown");
}

TEST(HookServer, AFullChannelAnswers503WithRetryAfterUntilItDrains) {
    Collector c;
    qm::log::Capture cap("warn");
    int ok = 0, busy = 0;
    for (int i = 0; i < 5000; ++i) {
        auto r = c.post("/hook/session-start", "{}");
        ASSERT_TRUE(r);
        if (r->status == 200) ++ok;
        if (r->status == 503 && r->get_header_value("Retry-After") == std::to_string(kRetryAfterSecs)) ++busy;
    }
    EXPECT_EQ(ok, 4096);
    EXPECT_EQ(busy, 904);
    std::size_t queued = 0;
    while (c.server.records.try_recv()) ++queued;
    EXPECT_EQ(queued, 4096u);
    EXPECT_EQ(c.server.records.bytes(), 0u);
    std::size_t warnings = 0;
    for (auto& l : cap.lines())
        if (l.find("Hook record channel full") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u);  // once for the whole stretch
    // Drained: calls are taken again.
    auto after = c.post("/hook/session-start", "{}");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(HookServer, LargeCallsAreCutAndTheChannelIsBoundedByBytes) {
    auto processor = std::make_shared<DefaultHookProcessor>();
    auto s = start_hook_server_with_processor(0, processor);
    ASSERT_TRUE(s);
    httplib::Client client("127.0.0.1", s->task->port());
    client.set_read_timeout(std::chrono::seconds(10) * qm::testing::kSlowdown);
    // 1.9 MB calls of a Bash command and its output: the record keeps 32 KiB of the command.
    std::string big(950000, 'x');
    nlohmann::json body = {{"tool_name", "Bash"}, {"tool_input", {{"command", big}}}, {"tool_output", big}};
    std::string text = body.dump();
    int ok = 0, busy = 0;
    for (int i = 0; i < 2600 && busy == 0; ++i) {
        auto r = client.Post("/hook/tool", text, "application/json");
        ASSERT_TRUE(r);
        if (r->status == 200) ++ok;
        if (r->status == 503) ++busy;
    }
    EXPECT_GT(ok, 100);
    EXPECT_EQ(busy, 1);  // the bytes ran out before the count did
    EXPECT_LE(s->records.bytes(), kHookQueueBytes);
    auto first = s->records.try_recv();
    ASSERT_TRUE(first);
    auto* call = first->get_if<records::ToolCallRecord>();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->tool_input_command->size(), records::kMaxFieldBytes);
    // What was cut off is given back, not held while the record waits.
    EXPECT_LT(call->tool_input_command->capacity(), 2 * records::kMaxFieldBytes);
    EXPECT_EQ(call->tool_result_content->size(), 2048u);
}

TEST(HookServer, OnlyLoopbackHostsAreAnswered) {
    for (auto host : {"127.0.0.1", "127.0.0.1:9876", "localhost", "LOCALHOST:1", "[::1]:9876", "127.1.2.3"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (auto host : {"", "evil.example", "127.0.0.1.evil.example", "localhost:x", "[::2]", "10.0.0.1", "[::1]x"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
    Collector c;
    auto r = c.post("/hook/stop", "{}", "application/json", {{"Host", "attacker.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(c.spy->seen().empty());
}

TEST(HookServer, PortInUseIsABindError) {
    Collector c;
    auto second = start_hook_server_with_processor(c.server.task->port(), std::make_shared<DefaultHookProcessor>());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("Failed to bind 127.0.0.1:" + std::to_string(c.server.task->port())),
              std::string::npos);
}
