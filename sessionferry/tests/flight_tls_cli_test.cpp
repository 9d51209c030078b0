// Delivery through the program: backfill to the Flight peer, its preflight refusal, and TLS
// with a CA and server certificates made by openssl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "flight_test_support.hpp"
#include "sessionferry/src/ingestion/flight_sender.hpp"

using namespace sf_delivery_test;

namespace {

int sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A CA, a server certificate for 127.0.0.1 and localhost, and one for another host.
struct Certs {
    fs::path dir;
    explicit Certs(const fs::path& d) : dir(d) {
        auto p = [&](const char* n) { return (dir / n).string(); };
        EXPECT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + p("ca.key") +
                     " -out " + p("ca.pem")),
                  0);
        issue("good", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        issue("other", "subjectAltName=DNS:other.example");
    }
    void issue(const std::string& name, const std::string& san) {
        auto p = [&](const std::string& n) { return (dir / n).string(); };
        write_file(dir / (name + ".ext"), san + "\n");
        EXPECT_EQ(sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + p(name + ".key") +
                     " -out " + p(name + ".csr")),
                  0);
        EXPECT_EQ(sh("openssl x509 -req -days 2 -in " + p(name + ".csr") + " -CA " + p("ca.pem") + " -CAkey " +
                     p("ca.key") + " -CAcreateserial -extfile " + p(name + ".ext") + " -out " + p(name + ".pem")),
                  0);
    }
};

sessionferry::columnar::RecordBatch one_cost() {
    sessionferry::records::CostRecord c;
    c.date_str = "2025-06-01";
    c.model = "m";
    c.user_id = "u";
    std::vector<sessionferry::records::ParsedRecord> r{c};
    return *sessionferry::ingestion::convert_buffer_to_batch("claude.costs", r);
}

// A loopback relay to `target` that holds each connection's first bytes from the client for
// `delay`, as a distant or busy server's handshake would take.
class SlowRelay {
   public:
    SlowRelay(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~SlowRelay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }

   private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            pumps_.emplace_back([this, client] { pump(client); });
        }
    }
    void pump(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            bool first = true;
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[16384];
            while (!stop_ && ::poll(fds, 2, 100) >= 0) {
                bool closed = false;
                for (int i = 0; i < 2; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    auto n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) closed = true;
                    if (closed) break;
                    if (i == 0 && first) std::this_thread::sleep_for(delay_);
                    if (i == 0) first = false;
                    if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
                }
                if (closed) break;
            }
        }
        ::close(server);
        ::close(client);
    }
    int target_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

}  // namespace

TEST(FlightCli, BackfillDeliversEveryTopicOfTheFixture) {
    TempDir t;
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(t / "home", peer.port());
    auto run = run_program(t / "home", {"backfill"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto expected = json::parse(read_file(source_dir() / "tests" / "fixtures" / "claude_expected_counts.json"));
    // Tool calls whose result is not in the fixture wait for it.
    expected["topics"]["claude.tool_calls"] =
        expected["topics"]["claude.tool_calls"].get<int>() - expected["tool_calls_without_result"].get<int>();
    std::set<std::string> tables;
    for (auto& s : peer.events("stream")) {
        EXPECT_EQ(s["token"], "shared-token");
        tables.insert(s["path"].back().get<std::string>());
    }
    for (auto& [topic, count] : expected["topics"].items()) {
        std::string table = topic;
        std::replace(table.begin(), table.end(), '.', '_');
        EXPECT_EQ(peer.rows(table).size(), count.get<std::size_t>()) << topic;
        EXPECT_TRUE(tables.contains(table)) << topic;
    }
    EXPECT_TRUE(peer.events("error").empty());
}

TEST(FlightCli, RefusedPreflightFailsBackfillWithExitOne) {
    TempDir t;
    Peer peer("flight-peer", {"--mode", "refuse"}, t / "peer.log");
    make_home(t / "home", peer.port());
    auto run = run_program(t / "home", {"backfill"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: Preflight check failed for 'claude.conversations': Preflight failed for "
                           "'claude.conversations': invalid ingestion token (The request does not have valid "
                           "authentication credentials). Run 'sessionferry setup' or check server connectivity."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("shared-token"), std::string::npos);
    EXPECT_EQ(run.out.find("shared-token"), std::string::npos);
}

TEST(FlightTls, VerifiesTheUrlsHostAgainstTheConfiguredCa) {
    TempDir t;
    Certs certs(t.path());
    Peer good("flight-peer", {"--tls-cert", (t / "good.pem").string(), "--tls-key", (t / "good.key").string()},
              t / "good.log");
    for (std::string host : {"127.0.0.1", "localhost"}) {
        for (std::string scheme : {"grpc://", "grpc+tls://"}) {
            sessionferry::ingestion::FlightBatchSender s(scheme + host + ":" + std::to_string(good.port()), "tok",
                                                         (t / "ca.pem").string(), std::nullopt);
            auto r = s.send_batch("claude.costs", one_cost());
            EXPECT_TRUE(r) << scheme << host << ": " << r.error().message;
            s.close();
        }
    }
    EXPECT_EQ(good.rows("claude_costs").size(), 4u);

    // Without a CA file the system's trust store applies, which does not know this CA.
    sessionferry::ingestion::FlightBatchSender system("grpc://127.0.0.1:" + std::to_string(good.port()), "tok",
                                                      std::nullopt, std::nullopt);
    auto untrusted = system.send_batch("claude.costs", one_cost());
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message.find("FlightRPC connect to"), std::string::npos);

    // A certificate for another host is refused even though the CA is trusted.
    Peer other("flight-peer", {"--tls-cert", (t / "other.pem").string(), "--tls-key", (t / "other.key").string()},
               t / "other.log");
    sessionferry::ingestion::FlightBatchSender wrong("grpc://127.0.0.1:" + std::to_string(other.port()), "tok",
                                                     (t / "ca.pem").string(), std::nullopt);
    auto refused = wrong.send_batch("claude.costs", one_cost());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("FlightRPC connect to"), std::string::npos);
    EXPECT_TRUE(other.events("stream").empty());
}

TEST(FlightTls, AServerSlowToShakeHandsIsStillReached) {
    TempDir t;
    Certs certs(t.path());
    Peer peer("flight-peer", {"--tls-cert", (t / "good.pem").string(), "--tls-key", (t / "good.key").string()},
              t / "peer.log");
    SlowRelay relay(peer.port(), std::chrono::milliseconds(1500));
    sessionferry::ingestion::FlightBatchSender s("grpc://127.0.0.1:" + std::to_string(relay.port()), "tok",
                                                 (t / "ca.pem").string(), std::nullopt);
    auto r = s.send_batch("claude.costs", one_cost());
    EXPECT_TRUE(r) << r.error().message;
    s.close();
    EXPECT_EQ(peer.rows("claude_costs").size(), 1u);
}
