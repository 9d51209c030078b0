// The per-peer HTTP/2 client against the Murre server and against peers that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"

using namespace duckdb;
using namespace duckdb::raft_test;
namespace http_client_test {}
using namespace http_client_test;

namespace http_client_test {

using Clock = std::chrono::steady_clock;

// Echoes every body, counting what reached it; a few bodies ask for something else.
struct EchoPeer {
    // Atomic because the handler raises it while the test thread reads it.
    std::atomic<int> calls{0};
    std::mutex mutex;
    // Guarded by the mutex, in the handler as well as in Saw.
    std::vector<std::string> seen;
    // Declared last so that it is destroyed first, while the mutex and the list its handler uses
    // still exist.
    std::unique_ptr<HttpMurreServer> server;

    // The handler keeps a pointer to this object, so the peer has to stay in place for as long as
    // its server runs.
    explicit EchoPeer(const std::string& cert = "r1") {
        server = StartServer(cert, [this](const std::string& body) -> std::string {
            calls++;
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(body);
            }
            // The body is counted and recorded before the throw, so a failed request still shows
            // as having arrived. The client sees it as status 500.
            if (body == "fail") {
                throw std::runtime_error("refused by the test peer");
            }
            if (body == "empty") {
                return "";
            }
            if (body == "limit") {
                // Exactly the largest body the client accepts; one that is too long is tried
                // against the scripted peer further down.
                return std::string(kMurreRaftHttpMaxResponseBytes, 'x');
            }
            return body;
        });
    }
    uint16_t Port() const { return server->ListenUri().port; }
    bool Saw(const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), body) != seen.end();
    }
};

// The expect argument is the node id the server must prove, while cert names the client's own
// certificate and key.
std::unique_ptr<MurreRaftHttpClient> ClientFor(uint16_t port, const std::string& expect = "r1",
                                               const std::string& cert = "r2") {
    return std::make_unique<MurreRaftHttpClient>(HttpsUrl(port), Cert(cert), Key(cert), Ca(), expect);
}

// Turns the asynchronous call into a blocking one. The callback refers to the promise on this
// stack, which works because the function doesn't return until the callback has run. That covers
// refused requests too, as they also get their callback, but a lost callback would hang the test.
MurreRaftHttpResponse Post(MurreRaftHttpClient& client, std::string body, uint64_t timeout_ms = 5000,
                           MurreRaftTrafficClass traffic_class = MurreRaftTrafficClass::data) {
    std::promise<MurreRaftHttpResponse> answer;
    auto future = answer.get_future();
    client.PostAsync(
        std::move(body), timeout_ms, [&](MurreRaftHttpResponse r) { answer.set_value(std::move(r)); }, traffic_class);
    return future.get();
}

}  // namespace http_client_test

TEST(RaftHttpClient, OnlyThePeerNamedInItsCertificateIsAnswered) {
    const struct {
        const char* server_cert;
        const char* failure;  // empty: answered
    } cases[] = {
        {"r1", ""},
        {"split", "Raft-over-Murre peer certificate node_id 'r2' does not match expected 'r1'"},
        {"cnonly", "Raft-over-Murre peer certificate node_id '' does not match expected 'r1'"},
        {"wild", ""},  // curl's own host check refuses it first; only the refusal matters
    };
    for (const auto& c : cases) {
        // Each certificate gets its own peer, so a call count of zero speaks for that case alone.
        EchoPeer peer(c.server_cert);
        auto client = ClientFor(peer.Port());
        // The URL names r1 whatever certificate the server holds, so it is the certificate that
        // decides the outcome.
        EXPECT_EQ(client->Url(), "https://r1:" + std::to_string(peer.Port()) + "/murre");
        auto response = Post(*client, "hello");
        // Tests the certificate name and not the failure text, because "wild" has an empty text
        // too and yet must be refused.
        if (std::string(c.server_cert) == "r1") {
            EXPECT_TRUE(response.ok) << response.error;
            EXPECT_EQ(response.http_status, 200);
            EXPECT_EQ(response.http_version, CURL_HTTP_VERSION_2_0);
            EXPECT_EQ(response.body, "hello");
            continue;
        }
        EXPECT_FALSE(response.ok) << c.server_cert;
        // The refusal comes before the request body reaches the handler.
        EXPECT_EQ(peer.calls.load(), 0) << c.server_cert;
        if (*c.failure) {
            EXPECT_EQ(response.error, c.failure) << c.server_cert;
        } else {
            EXPECT_FALSE(response.error.empty()) << c.server_cert;
        }
    }
}

TEST(RaftHttpClient, AnswersAreJudgedOnlyByTheTransfer) {
    EchoPeer peer;
    auto client = ClientFor(peer.Port());
    const struct {
        const char* body;
        // True even for status 500: ok says only that the transfer was completed, so a caller has
        // to look at the status as well.
        bool ok;
        int64_t status;
        size_t size;
        const char* error;
    } cases[] = {
        {"fail", true, 500, std::string::npos, ""},
        {"empty", true, 200, 0, ""},
        {"limit", true, 200, kMurreRaftHttpMaxResponseBytes, ""},
    };
    for (const auto& c : cases) {
        auto response = Post(*client, c.body);
        EXPECT_EQ(response.ok, c.ok) << c.body << ": " << response.error;
        EXPECT_EQ(response.http_status, c.status) << c.body;
        // npos marks a case whose body length is left open, here the error answer.
        if (c.size != std::string::npos) {
            EXPECT_EQ(response.body.size(), c.size) << c.body;
        }
        EXPECT_EQ(response.error, c.error) << c.body;
    }
    // One connection carried all of them.
    EXPECT_TRUE(Post(*client, "again").ok);
}

TEST(RaftHttpClient, AThrowingCallbackStopsNothing) {
    EchoPeer peer;
    auto client = ClientFor(peer.Port());
    std::promise<void> thrown;
    client->PostAsync(
        "first", 5000,
        [&](MurreRaftHttpResponse) {
            // Signalled before the throw, so the test knows that the callback was entered but not
            // yet that the exception was dealt with.
            thrown.set_value();
            throw std::runtime_error("boom");
        },
        MurreRaftTrafficClass::control);
    thrown.get_future().get();
    // Besides showing that the worker lives on, this round trip puts the handling of the first
    // exception behind us before the last failure is read.
    EXPECT_TRUE(Post(*client, "second").ok);
    EXPECT_FALSE(client->Stopped());
    EXPECT_EQ(MurreRaftTransportLastFailure(), "Raft-over-Murre HTTP callback failed: boom");
}

TEST(RaftHttpClient, WhatOurServerNeverSendsIsRefused) {
    // The code column holds both curl's own results and the client's constants, since a response
    // reports either in the same field. The oversized body is 16 MiB plus one byte: 16 * 1024 *
    // 1024 + 1 = 16777217.
    const struct {
        const char* script;
        int32_t code;
        const char* error;
    } cases[] = {
        {"http1", kMurreRaftHttpNotHttp2, "HTTP/2 was not negotiated"},
        {"oversized=16777217", CURLE_WRITE_ERROR, "HTTP/2 response body exceeded Murre Raft transport limit"},
    };
    for (const auto& c : cases) {
        NodePeer peer(c.script);
        ASSERT_NE(peer.port, 0) << c.script;
        // Read before the client exists, since the counter is shared with other clients and only
        // the increase counts.
        const uint64_t http11 = Counters().http11_negotiated.load();
        auto client = ClientFor(peer.port);
        auto response = Post(*client, "hello", 10000);
        EXPECT_FALSE(response.ok) << c.script;
        EXPECT_EQ(response.curl_code, c.code) << c.script << ": " << response.error;
        EXPECT_EQ(response.error, c.error) << c.script;
        if (c.code == kMurreRaftHttpNotHttp2) {
            EXPECT_EQ(Counters().http11_negotiated.load(), http11 + 1);
        }
    }
}

TEST(RaftHttpClient, ControlTrafficPassesTheDataCapAndTheQueuesAreBounded) {
    // Requests to this port get no answer, so each one keeps its transfer slot until its time-out
    // and the limits can be filled exactly.
    Blackhole hole;
    auto client = ClientFor(hole.port);
    std::atomic<int> stopped{0};
    std::atomic<int> other{0};
    // Sorts each ending into one of two totals. Both the code and the text must match to count as
    // stopped, so a stop reported with another text lands in the other total and fails the final
    // check.
    auto count = [&](MurreRaftHttpResponse r) {
        (r.curl_code == kMurreRaftHttpStopping && r.error == "curl client is stopping" ? stopped : other)++;
    };
    const uint64_t pending_before = Counters().http_multi_pending_current.load();
    // Filling the slots and the queue has to be done within these 3 seconds, or the first
    // transfers time out and free slots that the counts below take as used.
    const uint64_t timeout = 3000;
    for (size_t i = 0; i < kMurreRaftHttpMaxActiveNonControl; i++) {
        ASSERT_TRUE(client->PostAsync("d", timeout, count, MurreRaftTrafficClass::data));
    }
    // Waits until the worker has moved the first batch from the queue into transfers. Otherwise
    // those requests could still take up queue places and the next loop would hit the bound too
    // early. The wait gives up after about 2 seconds.
    for (int i = 0; i < 200 && Counters().http_multi_pending_current.load() != pending_before; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < kMurreRaftHttpMaxQueuedNonControl; i++) {
        ASSERT_TRUE(client->PostAsync("d", timeout, count, MurreRaftTrafficClass::data)) << i;
    }
    // The worker holds 192 data transfers; the rest wait.
    for (int i = 0;
         i < 200 && Counters().http_multi_pending_current.load() - pending_before != kMurreRaftHttpMaxQueuedNonControl;
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Had the worker taken more than its share of data transfers, fewer requests would be waiting
    // here.
    EXPECT_EQ(Counters().http_multi_pending_current.load() - pending_before, kMurreRaftHttpMaxQueuedNonControl);

    MurreRaftHttpResponse refused;
    bool called = false;
    // Bulk traffic falls under the same bound as data, so a queue filled with data refuses it.
    EXPECT_FALSE(client->PostAsync(
        "d", timeout,
        [&](MurreRaftHttpResponse r) {
            refused = std::move(r);
            called = true;
        },
        MurreRaftTrafficClass::bulk));
    // A refused request gets its callback before PostAsync returns, on the calling thread, so
    // plain variables are enough here.
    EXPECT_TRUE(called);
    EXPECT_EQ(refused.curl_code, kMurreRaftHttpQueueFull);
    EXPECT_EQ(refused.error, "curl client non-control request queue is full");

    // Control requests go straight past the waiting data: 64 fill the transfer slots, 64 more
    // fill the control reserve of the queue.
    const size_t control_reserve = kMurreRaftHttpMaxQueued - kMurreRaftHttpMaxQueuedNonControl;
    for (size_t i = 0; i < control_reserve; i++) {
        ASSERT_TRUE(client->PostAsync("c", timeout, count, MurreRaftTrafficClass::control)) << i;
    }
    // The pending count falls back to the waiting data alone once the worker has taken all the
    // control requests. Without this wait the second batch could find the reserve still occupied.
    for (int i = 0;
         i < 200 && Counters().http_multi_pending_current.load() - pending_before != kMurreRaftHttpMaxQueuedNonControl;
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < control_reserve; i++) {
        ASSERT_TRUE(client->PostAsync("c", timeout, count, MurreRaftTrafficClass::control)) << i;
    }
    // Cleared so that the earlier refusal can't pass for this one.
    called = false;
    EXPECT_FALSE(client->PostAsync(
        "c", timeout,
        [&](MurreRaftHttpResponse r) {
            refused = std::move(r);
            called = true;
        },
        MurreRaftTrafficClass::control));
    EXPECT_TRUE(called);
    EXPECT_EQ(refused.error, "curl client request queue is full");
    // The highest value is kept across clients and may have been set by another test, so only a
    // lower bound can be checked.
    EXPECT_GE(Counters().http_multi_max_active.load(), kMurreRaftHttpMaxActive);

    // Stopping fails every queued request before the client is gone; those on the wire end by
    // their own time-out.
    client.reset();
    // The two totals account for each accepted request: the waiting data plus the control reserve
    // make up the full queue, and 192 data plus 64 control transfers make 256 active ones. The two
    // refused requests used their own callbacks and appear in neither.
    EXPECT_EQ(stopped.load(), static_cast<int>(kMurreRaftHttpMaxQueued));
    EXPECT_EQ(other.load(), static_cast<int>(kMurreRaftHttpMaxActive));
    EXPECT_EQ(Counters().http_multi_pending_current.load(), pending_before);
}

TEST(RaftHttpClient, ABodyPastTheByteBudgetIsRefusedAtOnce) {
    Blackhole hole;
    auto client = ClientFor(hole.port);
    MurreRaftHttpResponse refused;
    bool called = false;
    // One byte over the budget is too much even with nothing else pending. The code is the same as
    // for a full queue, so only the text tells which bound was hit.
    EXPECT_FALSE(client->PostAsync(
        std::string(kMurreRaftNonControlByteBudget + 1, 'x'), 1000,
        [&](MurreRaftHttpResponse r) {
            refused = std::move(r);
            called = true;
        },
        MurreRaftTrafficClass::data));
    EXPECT_TRUE(called);
    EXPECT_EQ(refused.curl_code, kMurreRaftHttpQueueFull);
    EXPECT_EQ(refused.error, "curl client normal request byte budget is full");
}

TEST(RaftHttpClient, AWaitThatTimesOutLeavesNothingBehind) {
    EchoPeer peer;
    auto client = ClientFor(peer.Port());
    // Looked up with the same peer, certificate, key and CA as the client uses, which yields the
    // budget the client charges.
    auto budget = MurreSharedRaftByteBudgetForPeer("r1", Cert("r2"), Key("r2"), Ca());
    // Hold the worker inside a callback so the next request stays queued.
    WorkerGate gate;
    client->PostAsync(
        "hold", 5000, [&](MurreRaftHttpResponse) { gate.Wait(); }, MurreRaftTrafficClass::data);
    // Makes sure that the worker is already held before "late" is queued; otherwise it could still
    // be sent.
    gate.WaitForWaiter();
    const uint64_t timeouts = Counters().sync_post_timeouts.load();
    const uint64_t abandoned = Counters().abandoned_completions.load();
    // The caller's deadline passes on its own thread, although the worker is blocked and can't
    // report anything.
    auto response = client->PostAndWait("late", 100, MurreRaftTrafficClass::data);
    EXPECT_EQ(response.curl_code, kMurreRaftHttpTimedOut);
    EXPECT_EQ(response.error, "Raft-over-Murre HTTP request timed out after 100 ms");
    EXPECT_EQ(Counters().sync_post_timeouts.load(), timeouts + 1);
    EXPECT_EQ(budget->total.load(), 0u);  // given back at the deadline, not when the worker gets to it
    gate.Open();
    // Queued behind "late", so once it is answered the worker has come past the abandoned request
    // and the two checks below are settled.
    EXPECT_TRUE(Post(*client, "after").ok);
    EXPECT_FALSE(peer.Saw("late"));
    EXPECT_EQ(Counters().abandoned_completions.load(), abandoned + 1);
}

TEST(RaftHttpClient, TimeOutsAreTheDefaultWhenZeroAndSaturateWhenHuge) {
    EchoPeer peer;
    auto client = ClientFor(peer.Port());
    {
        // Keeps the worker busy so that the request can't be answered and the wait runs its full
        // default length.
        WorkerGate gate;
        client->PostAsync(
            "hold", 5000, [&](MurreRaftHttpResponse) { gate.Wait(); }, MurreRaftTrafficClass::data);
        gate.WaitForWaiter();
        auto started = Clock::now();
        auto response = client->PostAsyncAndWait("x", 0, MurreRaftTrafficClass::control);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        EXPECT_EQ(response.curl_code, kMurreRaftHttpTimedOut);
        EXPECT_EQ(response.error, "Raft-over-Murre async HTTP request did not complete within 1500 ms");
        EXPECT_GE(waited, 1500);
        // The upper bound shows that zero means neither an endless wait nor the 5000 ms used
        // elsewhere; the slack allows for a slow machine.
        EXPECT_LT(waited, 4000);
        // Frees the worker, which the next request needs in order to be answered.
        gate.Open();
    }
    // Added to the current time without a cap, this value would wrap around to a deadline already
    // past, and the request would time out at once instead of being answered.
    auto response = client->PostAsyncAndWait("y", UINT64_MAX, MurreRaftTrafficClass::control);
    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.body, "y");
}

TEST(RaftHttpClient, BrokenTlsMaterialFailsEachRequestOnce) {
    EchoPeer peer;
    // One path that doesn't exist and one that exists but is a directory, so neither can be loaded
    // as a certificate.
    for (const std::string& cert : {CertDir() + "/missing.pem", CertDir()}) {
        MurreRaftHttpClient client(HttpsUrl(peer.Port()), cert, Key("r2"), Ca(), "r1");
        std::atomic<int> calls{0};
        std::promise<MurreRaftHttpResponse> answer;
        client.PostAsync(
            "x", 2000,
            [&](MurreRaftHttpResponse r) {
                // Setting the promise twice would throw, and the client catches what a callback
                // throws, so a repeated call could go unnoticed. Counting the calls brings it to
                // light.
                if (calls++ == 0) {
                    answer.set_value(std::move(r));
                }
            },
            MurreRaftTrafficClass::data);
        auto response = answer.get_future().get();
        EXPECT_FALSE(response.ok) << cert;
        EXPECT_NE(response.curl_code, 0) << cert;
        EXPECT_FALSE(response.error.empty()) << cert;
        // Leaves time for a wrong second callback before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls.load(), 1) << cert;
    }
    // An empty path is refused by the constructor, while an unusable one shows only when a request
    // is made.
    EXPECT_THROW(MurreRaftHttpClient(HttpsUrl(peer.Port()), "", Key("r2"), Ca(), "r1"), InvalidInputException);
    EXPECT_EQ(peer.calls.load(), 0);
}
