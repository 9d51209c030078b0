// Peer node ids from certificates, the listener's start failures, the handler limit's reading,
// and the probes' SQL faces, over certificates made by make-certs.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "duckdb.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// The certificate directory is static and made once for the suite, so the tests read the same
// files and build their own servers or options from them. Nothing writes to it after the setup,
// which keeps the tests independent of their order.
class Certs : public ::testing::Test {
   public:
    static void SetUpTestSuite() {
        // The process id in the name keeps two test processes that run at once from writing into,
        // or removing, each other's directory.
        dir = fs::temp_directory_path() / ("murre-transport-certs-" + std::to_string(getpid()));
        const std::string command = std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string Path(const std::string& name) { return (dir / name).string(); }
    // Builds mutual TLS options for one node: Tls() pairs n0.pem with n0.key, while Tls("n0",
    // "mismatch.key") keeps the certificate and swaps only the key. The closing true is
    // require_client_cert, without which the server refuses to start.
    static MurreTlsOptions Tls(const std::string& node = "n0", const std::string& key = "") {
        return {Path(node + ".pem"), Path(key.empty() ? node + ".key" : key), Path("ca.pem"), true};
    }
    static inline fs::path dir;
};

// Five of the eight cases expect an empty id and no exception, so a caller sees a file that does
// not exist, an empty path and a certificate without a usable id in the same way.
TEST_F(Certs, NodeIdIsTheFirstCleanUriAndNeverADnsName) {
    struct Case {
        const char* file;
        const char* id;
    };
    for (const Case& c :
         {Case{"n0.pem", "n0"}, Case{"n1.pem", "n1"}, Case{"zerouri.pem", "clean"}, Case{"dnsonly.pem", ""},
          Case{"nosan.pem", ""}, Case{"noeku.pem", ""}, Case{"missing.pem", ""}, Case{"", ""}}) {
        // The empty name is passed on as an empty path; Path("") would name the certificate
        // directory itself and test something else.
        EXPECT_EQ(MurreExtractPeerNodeIdFromCertFile(c.file[0] ? Path(c.file) : ""), c.id) << c.file;
    }
}

// Returns the message that the server's constructor throws, or an empty string if it starts, in
// which case the server is destroyed again at the end of the try block. RawMessage leaves out the
// exception type, so tests can compare whole messages. Port 0 lets the system pick a free port, so
// a busy port cannot hide the failure under test.
std::string StartError(MurreTlsOptions tls, const std::string& uri = "murre:127.0.0.1:0") {
    try {
        HttpMurreServer server({}, MurreUri(uri, true), std::move(tls), [](const std::string& b) { return b; });
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

TEST_F(Certs, ServerStartRefusesIncompleteOrBrokenTlsAndBusyPorts) {
    auto missing_ca = Tls();
    missing_ca.client_ca_file.clear();
    auto optional_client = Tls();
    optional_client.require_client_cert = false;
    // Each option set lacks just one requirement, yet both must give the same full text: the
    // message names all the requirements and not the one that was missed.
    for (const auto& tls : {missing_ca, optional_client}) {
        EXPECT_EQ(StartError(tls),
                  "Murre RPC server requires mutual TLS: cert_file, key_file, client_ca_file, and "
                  "require_client_cert=true are mandatory");
    }
    const auto mismatch = StartError(Tls("n0", "mismatch.key"));
    EXPECT_NE(mismatch.find("Failed to load TLS certificate/key/client CA"), std::string::npos) << mismatch;
    // A zero code would leave the message without the reason that OpenSSL gave for the refusal.
    EXPECT_EQ(mismatch.find("openssl_error=0)"), std::string::npos) << mismatch;

    // This server has to stay in scope until the last check, as it is what keeps the port busy for
    // the second start.
    HttpMurreServer first({}, MurreUri("murre:127.0.0.1:0", true), Tls(), [](const std::string& b) { return b; });
    const auto port = first.ListenUri().port;
    // ListenUri must report the port that was bound, not the 0 that was asked for.
    EXPECT_NE(port, 0);
    EXPECT_EQ(first.ListenUri().CanonicalUri(), "murre:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(StartError(Tls(), "murre:127.0.0.1:" + std::to_string(port)),
              "Failed to bind DuckDB Murre RPC server to https://127.0.0.1:" + std::to_string(port) +
                  " (address in use, permission denied, or invalid host/port)");
}

// The status rows are read by position, so a row that is added, removed or moved in
// AppendServerStatusInfo needs a matching change here.
TEST_F(Certs, FreshStatusAndTheLimitSetting) {
    DuckDB db(nullptr);
    Connection con(db);
    // The start tests pass no database, but here the server needs one, because its handler limit
    // follows a global setting of that database.
    HttpMurreServer server(db.instance, MurreUri("murre:127.0.0.1:0", true), Tls(),
                           [](const std::string& b) { return b; });
    MurreStatusRows rows;
    server.AppendServerStatusInfo(rows);
    ASSERT_EQ(rows.size(), 40u);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"murre_http_active_handlers", "0"}));
    EXPECT_EQ(rows[1].second, "256");
    EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"murre_http_accepting_handlers", "true"}));
    EXPECT_EQ(rows[39].first, "murre_mtls_handshake_timeouts");
    struct Case {
        const char* value;
        uint64_t limit;
    };
    // The limit that comes out lies between 1 and 256: 0 becomes 1, 3 stays 3, 1000 and 5000 both
    // become 256, and NULL gives 256 too. The server is already running, so each change has to
    // show without a restart.
    for (const Case& c : {Case{"0", 1}, Case{"3", 3}, Case{"1000", 256}, Case{"5000", 256}, Case{"NULL", 256}}) {
        ASSERT_FALSE(con.Query(std::string("SET GLOBAL murre_http_max_active_handlers = ") + c.value)->HasError());
        EXPECT_EQ(server.MaxActiveHandlers(), c.limit) << c.value;
    }
    server.StopAccepting();
    // Stopping a second time must be accepted and change nothing.
    server.StopAccepting();
    int status = 0;
    std::string text;
    EXPECT_FALSE(server.EnterHandler(status, text));
    EXPECT_EQ(text, "Murre RPC server is stopping\n");
    // The rows of the first call have to go, or rows[4] could still be the old "true".
    rows.clear();
    server.AppendServerStatusInfo(rows);
    EXPECT_EQ(rows[4].second, "false");
}

// The peer id given to HandleEnteredLoopbackRequest covers the thread's admin identity while the
// callback runs, and the admin identity comes back afterwards. The three requests take the paths
// of success, a throwing callback and an empty peer id, answered with 200, 500 and 403.
TEST_F(Certs, HandlerIdentityIsBoundForTheRequestAndRestoredAfter) {
    std::string seen_inside;
    // The callback needs the server that it is itself passed to, so it reaches it through this
    // pointer, which must be set before the first request.
    HttpMurreServer* self = nullptr;
    HttpMurreServer server({}, MurreUri("murre:127.0.0.1:0", true), Tls(), [&](const std::string& body) {
        seen_inside = self->CurrentVerifiedPeerNodeId() + (self->CurrentThreadIsHandler() ? "/handler" : "");
        if (body == "fail") throw std::runtime_error("dispatch failed");
        return body;
    });
    self = &server;
    MurreSetThreadAdminVerifiedPeer("admin");
    int status;
    std::string type, response;
    // Entering and handling go in pairs: every successful entry is followed by one
    // HandleEnteredLoopbackRequest, which gives the slot back. A missing partner would leave
    // WaitForHandlers at the end waiting.
    ASSERT_EQ(server.TryEnterLoopbackHandler(status, response), 2);
    server.HandleEnteredLoopbackRequest("n1", "ping", status, type, response);
    EXPECT_EQ(seen_inside, "n1/handler");
    EXPECT_EQ(std::tie(status, type, response),
              std::make_tuple(200, std::string("application/vnd.duckdb"), std::string("ping")));
    // The outer identity must return; simply clearing the thread's peer after the request would
    // fail here.
    EXPECT_EQ(server.CurrentVerifiedPeerNodeId(), "admin");
    EXPECT_FALSE(server.CurrentThreadIsHandler());
    ASSERT_EQ(server.TryEnterLoopbackHandler(status, response), 2);
    server.HandleEnteredLoopbackRequest("n1", "fail", status, type, response);
    EXPECT_EQ(std::tie(status, response),
              std::make_tuple(500, std::string("Murre RPC handler exception: dispatch failed\n")));
    // The request without a peer id enters a slot like the others, so the 403 path has to give one
    // back as well.
    ASSERT_EQ(server.TryEnterLoopbackHandler(status, response), 2);
    server.HandleEnteredLoopbackRequest("", "ping", status, type, response);
    EXPECT_EQ(std::tie(status, response),
              std::make_tuple(403, std::string("Murre mTLS client certificate required or invalid\n")));
    MurreClearThreadAdminVerifiedPeer();
    EXPECT_EQ(server.CurrentVerifiedPeerNodeId(), "");
    // An exit without an enter must leave the flag off and must not upset the enter that follows,
    // as a counter driven below zero would.
    MurreExitThreadServerCatalogScan();
    EXPECT_FALSE(MurreThreadInServerCatalogScan());
    MurreEnterThreadServerCatalogScan();
    EXPECT_TRUE(MurreThreadInServerCatalogScan());
    MurreExitThreadServerCatalogScan();
    // Every slot came back: WaitForHandlers returns at once.
    server.WaitForHandlers();
}

TEST_F(Certs, ProbesFromSql) {
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    // Returns the error text in place of the value, so a probe that throws fails the comparison
    // and shows its message.
    auto one = [&](const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    };
    EXPECT_EQ(one("SELECT murre_http2_priority_scheduler_probe()"), "true");
    const std::string args = "'" + Path("n0.pem") + "','" + Path("n0.key") + "','" + Path("ca.pem") + "'";
    EXPECT_EQ(one("SELECT murre_http2_ssl_error_handling_probe(" + args + ")"), "true");
    EXPECT_EQ(one("SELECT murre_http2_live_priority_scheduler_probe(" + args + ")"), "true");
    // A key that does not fit its certificate has to come back as false and not as an SQL error.
    EXPECT_EQ(one("SELECT murre_http2_live_priority_scheduler_probe('" + Path("n0.pem") + "','" + Path("mismatch.key") +
                  "','" + Path("ca.pem") + "')"),
              "false");
    // n1 is no server certificate for the name n0: the handshake fails and the server thread reports it.
    EXPECT_EQ(one("SELECT murre_http2_live_priority_scheduler_probe('" + Path("n1.pem") + "','" + Path("n1.key") +
                  "','" + Path("ca.pem") + "')"),
              "false");
    EXPECT_EQ(one("SELECT murre_http2_ssl_error_handling_probe('','" + Path("n0.key") + "','" + Path("ca.pem") + "')"),
              "false");
    EXPECT_EQ(one("SELECT murre_http2_ssl_error_handling_probe('" + Path("n0.pem") + "','" + Path("mismatch.key") +
                  "','" + Path("ca.pem") + "')"),
              "false");
}

}  // namespace
}  // namespace duckdb
