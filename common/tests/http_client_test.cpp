// The shared HTTP client keeps at most a bounded body unless its caller says otherwise.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/http_client.hpp"

namespace {

// Answers /big?n=N with N bytes of 'x' from a thread of its own. That thread uses members through
// this, so the object must stay where it was built until the thread is joined.
struct BigReplies {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    BigReplies() {
        server.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoull(req.get_param_value("n")), 'x'), "text/plain");
        });
        // Binding comes before the thread starts, so the port is already known when the
        // constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~BigReplies() {
        // stop() makes the listening call return. Without it join() would wait forever.
        server.stop();
        thread.join();
    }
    qm::http::Request get(std::size_t n) const {
        qm::http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + "/big?n=" + std::to_string(n);
        return r;
    }
};

TEST(HttpClient, BodiesAreBoundedByDefaultAndPerRequest) {
    BigReplies peer;
    auto client = qm::http::Client::create({});
    ASSERT_TRUE(client);
    auto at_limit = (*client)->send(peer.get(qm::http::kDefaultMaxBody));
    ASSERT_TRUE(at_limit);
    EXPECT_FALSE(at_limit->body_error);
    EXPECT_EQ(at_limit->body.size(), qm::http::kDefaultMaxBody);

    // One byte too many, 16777217, still counts as a successful send with status 200; the excess
    // shows only in body_error, so callers have to check it.
    auto over = (*client)->send(peer.get(qm::http::kDefaultMaxBody + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 200);
    EXPECT_EQ(over->body_error, "reply too large (more than 16777216 bytes)");

    // The request's own max_body applies here, not the client's default: 1001 bytes is one over
    // 1000.
    auto request = peer.get(1001);
    request.max_body = 1000;
    EXPECT_EQ((*client)->send(request)->body_error, "reply too large (more than 1000 bytes)");
    // 0 lifts the bound, for callers that read files of any size.
    qm::http::ClientOptions unbounded;
    unbounded.max_body = 0;
    auto files = qm::http::Client::create(unbounded);
    auto whole = (*files)->send(peer.get(qm::http::kDefaultMaxBody + 1));
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->body_error);
    EXPECT_EQ(whole->body.size(), qm::http::kDefaultMaxBody + 1);
}

}  // namespace
