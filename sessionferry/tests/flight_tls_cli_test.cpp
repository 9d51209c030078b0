// Delivery through the program: backfill to the Flight peer, its preflight refusal, and TLS
// with a CA and server certificates made by openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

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

}  // namespace

TEST(FlightCli, BackfillDeliversEveryTopicOfTheFixture) {
    TempDir t;
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(t / "home", peer.port());
    auto run = run_program(t / "home", {"backfill"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto expected = json::parse(read_file(source_dir() / "tests" / "fixtures" / "claude_expected_counts.json"));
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
