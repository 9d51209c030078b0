// murre_serve, murre_stop and murre_server_list over real listeners, the in-process path with
// its identity check, and the close of a served database.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/peer.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace murre_server_test {
namespace {

namespace fs = std::filesystem;

// Gives the whole file as text, because the in-process calls take PEM contents and not paths. A
// file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes one set of certificates for the whole suite and a new in-memory database for each test.
// Path() names a file of that set, and Serve() and Scalar() return errors as text, so a test can
// compare either outcome as a string.
class Registry : public ::testing::Test {
   public:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory, which TearDownTestSuite removes.
        dir = fs::temp_directory_path() / ("murre-server-certs-" + std::to_string(getpid()));
        const std::string command = std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string Path(const std::string& name) { return (dir / name).string(); }

   protected:
    void SetUp() override {
        db = make_uniq<DuckDB>(nullptr);
        // The call names no database, so it is made again after a test opens a second one. It has
        // to come before any serve of the test.
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        con = make_uniq<Connection>(*db);
    }

    std::string TlsArguments() {
        // Starts with a comma because it is appended to arguments that already hold the listen
        // string.
        return ", cert_file := '" + Path("n0.pem") + "', key_file := '" + Path("n0.key") + "', client_ca_file := '" +
               Path("ca.pem") + "', require_client_cert := true";
    }
    // The error of a serve call, or its listen_uri.
    std::string Serve(const std::string& arguments, Connection* on = nullptr) {
        // Errors carry the prefix "ERROR ", which callers look for before they use the result as a
        // URI. Without `on`, the fixture's own connection serves.
        auto result = (on ? on : con.get())->Query("FROM murre_serve(" + arguments + ")");
        if (result->HasError()) return "ERROR " + result->GetError();
        return result->GetValue(0, 0).ToString();
    }
    std::string Scalar(const std::string& sql) {
        auto result = con->Query(sql);
        if (result->HasError()) return "ERROR " + result->GetError();
        return result->RowCount() ? result->GetValue(0, 0).ToString() : "<none>";
    }

    static inline fs::path dir;
    unique_ptr<DuckDB> db;
    unique_ptr<Connection> con;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Registry, ServeBindChecks) {
    const std::string tls = TlsArguments();
    struct Case {
        std::string arguments;
        const char* error;
    };
    for (auto& c : std::vector<Case>{
             {"''" + tls, "Invalid listen string specified"},
             {"NULL" + tls, "Invalid listen string specified"},
             {"'murre:localhost:0', cert_file := '" + Path("n0.pem") + "'",
              "murre_serve: cert_file and key_file must both be set, or both unset"},
             {"'murre:localhost:0', require_client_cert := true",
              "murre_serve: require_client_cert=true requires cert_file and key_file"},
             {"'murre:localhost:0', cert_file := '" + Path("n0.pem") + "', key_file := '" + Path("n0.key") +
                  "', disable_ssl := true",
              "murre_serve requires mutual TLS"},
             {"'murre:0.0.0.0'" + tls, "Only localhost is allowed as a Murre RPC hostname by default"},
             {"'murre:localhost:0', token := 'abc'" + tls, "Murre server token must be at least 4 characters long"},
             {"'murre:'" + tls, "Invalid Input Error"},
         }) {
        auto got = Serve(c.arguments);
        // The texts are looked for inside the message, since DuckDB puts the exception type in
        // front of them.
        EXPECT_TRUE(Contains(got, c.error)) << c.arguments << " -> " << got;
        // A wrong argument is the user's error and must not surface as an internal error of the
        // engine.
        EXPECT_FALSE(Contains(got, "INTERNAL")) << got;
    }
    EXPECT_TRUE(Contains(Scalar("FROM murre_stop('')"), "Invalid listen string specified"));
    EXPECT_TRUE(Contains(Scalar("FROM murre_stop(NULL)"), "Invalid listen string specified"));
    // None of the failed serves may leave a listener behind.
    EXPECT_EQ(Scalar("SELECT count(*) FROM murre_server_list()"), "0");
}

TEST_F(Registry, ServeListAndStopByAnyFormOfTheUri) {
    auto result = con->Query("FROM murre_serve('murre:localhost:0', token := 'abcd'" + TlsArguments() + ")");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    auto uri = result->GetValue(0, 0).ToString();
    // The port follows the last colon, whatever colons come before it. Port 0 asks the system for
    // a free one, and the URI must name the port that was really given.
    auto port = uri.substr(uri.rfind(':') + 1);
    EXPECT_NE(port, "0");
    EXPECT_EQ(result->GetValue(1, 0).ToString(), "https://localhost:" + port);
    EXPECT_EQ(result->GetValue(2, 0).ToString(), "abcd");

    // The second serve may fail at the socket or at the registry's own check, so either message
    // will do.
    auto twice = Serve("'" + uri + "'" + TlsArguments());
    EXPECT_TRUE(Contains(twice, "Failed to bind") || Contains(twice, "Server already exists for " + uri)) << twice;
    EXPECT_EQ(Scalar("SELECT info::VARCHAR FROM murre_server_list()"), "{ipv6=false}");
    EXPECT_EQ(Scalar("SELECT listen_uri || ' ' || port || ' ' || active_connections FROM murre_server_list()"),
              uri + " " + port + " 0");
    // Port 0 was the request, not the address: the server is known by the port it got, so this
    // form finds nothing.
    EXPECT_EQ(Scalar("FROM murre_stop('murre:localhost:0')"), "No server found listening on murre:localhost:0");
    // Blanks around the URI and the form with slashes still name the same server, and the reply
    // repeats the URI without the blanks.
    EXPECT_EQ(Scalar("FROM murre_stop(' murre://localhost:" + port + " ')"),
              "Stopped listening on murre://localhost:" + port);
    // The form the server was listed under now finds nothing, which proves that the call above
    // stopped this very server.
    EXPECT_EQ(Scalar("FROM murre_stop('murre:localhost:" + port + "')"),
              "No server found listening on murre:localhost:" + port);
    EXPECT_EQ(Scalar("SELECT count(*) FROM murre_server_list()"), "0");
}

TEST_F(Registry, GeneratedTokensAndIpv6Listeners) {
    auto result = con->Query("FROM murre_serve('murre://[::1]:0'" + TlsArguments() + ")");
    // A host without an IPv6 loopback cannot run this test, so it is skipped there rather than
    // failed.
    if (result->HasError()) GTEST_SKIP() << "no IPv6 loopback here: " << result->GetError();
    EXPECT_EQ(result->GetValue(2, 0).ToString().size(), 32u);
    EXPECT_EQ(Scalar("SELECT info::VARCHAR FROM murre_server_list()"), "{ipv6=true}");
}

TEST_F(Registry, InProcessRequestsProveTheCallersIdentity) {
    auto uri = Serve("'murre:localhost:0', token := 'tok-1234'" + TlsArguments());
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    auto port = static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    const std::string body = Encode(ConnectionRequestMessage("tok-1234"));
    // `answered` tells whether the registry took the request as one for its own server. The status
    // means something only then; otherwise the caller is left to reach the address itself.
    struct Case {
        std::string host;
        uint16_t port;
        const char* cert;
        const char* key;
        bool answered;
        int status;
    };
    // The first three rows name this server by different loopback hosts and succeed. A foreign
    // host or the next port is not answered at all. The remaining rows reach the server, but their
    // certificate or key is not accepted, so they are answered with 403.
    for (auto& c : std::vector<Case>{
             {"127.0.0.1", port, "n1.pem", "n1.key", true, 200},
             {"LOCALHOST", port, "n1.pem", "n1.key", true, 200},
             {"::1", port, "n1.pem", "n1.key", true, 200},
             {"example.com", port, "n1.pem", "n1.key", false, 0},
             {"localhost", static_cast<uint16_t>(port + 1), "n1.pem", "n1.key", false, 0},
             {"localhost", port, "n0.pem", "n1.key", true, 403},
             {"localhost", port, "other.pem", "other.key", true, 403},
             {"localhost", port, "noeku.pem", "noeku.key", true, 403},
             {"localhost", port, "nosan.pem", "nosan.key", true, 403},
             {"localhost", port, "n1.pem", "mismatch.key", true, 403},
         }) {
        // An IPv6 address needs brackets in the URI, or its colons could not be told from the one
        // before the port.
        MurreUri target("murre:" + (c.host == "::1" ? "[::1]" : c.host) + ":" + std::to_string(c.port), true);
        int status = 0;
        std::string type, response;
        bool answered = registry.TryHandleLoopbackRequest(target, ReadFile(Path(c.cert)), ReadFile(Path(c.key)), body,
                                                          status, type, response);
        EXPECT_EQ(answered, c.answered) << c.host << " " << c.cert;
        if (!answered) continue;
        EXPECT_EQ(status, c.status) << c.host << " " << c.cert << " " << response;
        if (c.status == 403) {
            EXPECT_EQ(response, "Murre mTLS client certificate required or invalid\n");
        }
    }
    // A client whose key is not its certificate's presents no material at all.
    MurreUri served(uri, true);
    int status;
    std::string type, response;
    // Missing material is still answered, with a refusal: the request must not fall through as if
    // it were for some other server.
    ASSERT_TRUE(registry.TryHandleLoopbackRequest(served, "", "", body, status, type, response));
    EXPECT_EQ(status, 403) << response;
    MurreUri port_zero("murre:localhost:0", true);
    EXPECT_FALSE(registry.TryHandleLoopbackRequest(port_zero, "", "", body, status, type, response));
    // One session for each row with status 200. The refused requests never got as far as opening
    // one.
    EXPECT_EQ(Scalar("SELECT active_connections FROM murre_server_list()"), "3");
}

TEST_F(Registry, InProcessIdentityFollowsTheCaFile) {
    // A proven identity may be remembered, but never past a change of the CA it was proven by.
    const auto ca = Path("replaceable-ca.pem");
    // The test overwrites its CA file, so it serves with a copy; the suite's ca.pem has to stay
    // intact for the other tests.
    fs::copy_file(Path("ca.pem"), ca, fs::copy_options::overwrite_existing);
    auto uri = Serve("'murre:localhost:0', token := 'tok-1234', cert_file := '" + Path("n0.pem") + "', key_file := '" +
                     Path("n0.key") + "', client_ca_file := '" + ca + "', require_client_cert := true");
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    const std::string body = Encode(ConnectionRequestMessage("tok-1234"));
    auto status_with = [&](const char* ca_source) {
        // The file is replaced under the same path the server was given, with no new serve, so a
        // changed answer can come only from reading the CA again.
        fs::copy_file(Path(ca_source), ca, fs::copy_options::overwrite_existing);
        int status = 0;
        std::string type, response;
        EXPECT_TRUE(registry.TryHandleLoopbackRequest(MurreUri(uri, true), ReadFile(Path("n1.pem")),
                                                      ReadFile(Path("n1.key")), body, status, type, response));
        return status;
    };
    EXPECT_EQ(status_with("ca.pem"), 200);
    // The repeat with an unchanged CA is the call that may use a remembered identity. The next
    // one, under another CA, must not, and putting the first CA back must admit the same
    // certificate again.
    EXPECT_EQ(status_with("ca.pem"), 200);
    EXPECT_EQ(status_with("other-ca.pem"), 403);
    EXPECT_EQ(status_with("ca.pem"), 200);
}

TEST_F(Registry, ClientsOfTheServedDatabaseAreAnsweredInProcess) {
    auto uri = Serve("'murre:localhost:0', token := 'tok-1234'" + TlsArguments());
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    // The key stays n1's whatever certificate is named, so n0.pem makes a pair that does not
    // match.
    auto query = [&](const std::string& cert) {
        return "FROM murre_query('" + uri + "', 'SELECT 42', token := 'tok-1234', cert_file := '" + Path(cert) +
               "', key_file := '" + Path("n1.key") + "', client_ca_file := '" + Path("ca.pem") + "')";
    };
    EXPECT_EQ(Scalar(query("n1.pem")), "42");
    // Over TLS this pair would fail in curl's key check; in process the server refuses it itself.
    auto refused = Scalar(query("n0.pem"));
    // A curl code of 0 beside a 403 shows that the refusal is the server's answer and no failed
    // transfer.
    EXPECT_TRUE(Contains(refused, "HTTP status 403, curl_code=0, error=in-process loopback")) << refused;
    EXPECT_TRUE(Contains(refused, "Murre mTLS client certificate required or invalid")) << refused;
}

TEST_F(Registry, SessionListingContinuesPastOneChunk) {
    // All sessions below come from one certificate, so the limit for a peer has to be raised along
    // with the overall one.
    Scalar("SET GLOBAL murre_max_sessions = 4096");
    Scalar("SET GLOBAL murre_max_sessions_per_peer = 4096");
    auto uri = MurreUri(Serve("'murre:localhost:0', token := 'tok-1234'" + TlsArguments()), true);
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    const auto cert = ReadFile(Path("n1.pem")), key = ReadFile(Path("n1.key"));
    const auto body = Encode(ConnectionRequestMessage("tok-1234"));
    // DuckDB's standard vector holds 2,048 rows, so 2,049 sessions force the listing to go on into
    // a second chunk with a single row.
    for (int i = 0; i < 2049; ++i) {
        int status = 0;
        std::string type, response;
        ASSERT_TRUE(registry.TryHandleLoopbackRequest(uri, cert, key, body, status, type, response));
        ASSERT_EQ(status, 200) << response;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM murre_active_connections()"), "2049");
    // The plain count would not notice one session listed twice and another missing; the distinct
    // ids do.
    EXPECT_EQ(Scalar("SELECT count(DISTINCT connection_id) FROM murre_active_connections()"), "2049");
}

TEST_F(Registry, AttachSpeaksTlsAndTenantsBringTheirOwnFiles) {
    qm::testing::ReservedPort reserved;
    // The port is given up just before openssl takes it, since the two cannot hold it at once.
    const auto port = std::to_string(reserved.release());
    // An openssl server stands in for the remote side. With -msg it prints the handshake messages
    // it sees, so the test can read from its output whether a client spoke TLS.
    qm::testing::Child listener({"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", Path("n0.pem"), "-key",
                                 Path("n0.key"), "-msg", "-www"});
    bool ready = false;
    while (auto line = listener.read_line(std::chrono::seconds(30))) {
        // s_server prints ACCEPT once it listens; attaching earlier could find the port closed.
        // The loop ends without it when no further line comes.
        if ((ready = Contains(*line, "ACCEPT"))) break;
    }
    ASSERT_TRUE(ready);
    auto attach = [&](Connection& on, const std::string& files) {
        auto result = on.Query("ATTACH 'murre:localhost:" + port +
                               "' AS r (TYPE murre, catalog_id '6a2f41a3-c54c-4c3e-8d3b-5d6d7b3c8a10', tenant_id '7'" +
                               files + ")");
        return result->HasError() ? result->GetError() : std::string();
    };
    const auto outside = ", cert_file '" + Path("n1.pem") + "', key_file '" + Path("n1.key") + "', client_ca_file '" +
                         Path("ca.pem") + "'";
    // A tenant names files outside its base, or none while this database serves: refused before
    // any connection, and the server's own certificate is not taken in their place.
    ASSERT_FALSE(Contains(Serve("'murre:localhost:0', token := 'tok-1234'" + TlsArguments()), "ERROR"));
    auto base = fs::temp_directory_path() / ("murre-tenant-" + std::to_string(getpid()));
    fs::create_directories(base);
    auto tenant = tenant_test::TenantConnection(*db, "acme", base.string());
    // First the files outside the tenant's base, then none at all. The second case matters because
    // this database now serves and has a certificate of its own that could be borrowed.
    for (const auto* files : {outside.c_str(), ""}) {
        auto refused = attach(*tenant, files);
        EXPECT_NE(refused, "") << files;
        // "Failed to send" would mean that a connection was tried before the files were refused.
        EXPECT_FALSE(Contains(refused, "Failed to send")) << refused;
    }
    fs::remove_all(base);
    // Without disable_ssl the server's address gets a TLS handshake.
    auto plain = attach(*con, outside + ", token 'tok-1234'");
    // The attach has to fail, as openssl answers no murre request. What counts is the ClientHello
    // in the listener's output.
    EXPECT_NE(plain, "");
    bool hello = false;
    while (auto line = listener.read_line(std::chrono::seconds(30))) {
        if ((hello = Contains(*line, "ClientHello"))) break;
    }
    EXPECT_TRUE(hello) << plain;
    // Client certificates together with disable_ssl are refused, rather than dropped in favour of
    // a plain connection.
    EXPECT_TRUE(Contains(attach(*con, outside + ", disable_ssl true"), "client TLS material requires TLS"));
    // A tenant's own files below its base: the address stays an address, which the tenant reaches
    // once the host lists it, and gets a handshake.
    fs::create_directories(base);
    // The copies keep their names, so the relative paths in own_files resolve below the tenant's
    // base.
    for (const auto* name : {"n1.pem", "n1.key", "ca.pem"}) fs::copy_file(Path(name), base / name);
    const auto own_files = ", cert_file 'n1.pem', key_file 'n1.key', client_ca_file 'ca.pem', token 'tok-1234'";
    // Good files are not enough: until the host lists the endpoint, the attach fails with an error
    // that names the setting. The setting is then made on the host's connection, not the tenant's.
    EXPECT_TRUE(Contains(attach(*tenant, own_files), "quillmarsh.tenant_endpoints"));
    ASSERT_FALSE(con->Query("SET GLOBAL quillmarsh.tenant_endpoints = ['localhost:" + port + "']")->HasError());
    auto own = attach(*tenant, own_files);
    // Cleared so that the earlier handshake does not count for this attach; the loop goes on
    // reading where the last one stopped.
    hello = false;
    while (auto line = listener.read_line(std::chrono::seconds(30))) {
        if ((hello = Contains(*line, "ClientHello"))) break;
    }
    EXPECT_TRUE(hello) << own;
    fs::remove_all(base);
}

TEST_F(Registry, ClosingADatabaseStopsOnlyItsOwnServers) {
    DuckDB other(nullptr);
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    Connection other_con(other);
    ASSERT_FALSE(Contains(Serve("'murre:localhost:0', token := 'tok-1234'" + TlsArguments()), "ERROR"));
    // Both servers ask for port 0 and get ports of their own, so they can run side by side in one
    // process.
    auto other_uri = Serve("'murre:localhost:0'" + TlsArguments(), &other_con);
    ASSERT_FALSE(Contains(other_uri, "ERROR")) << other_uri;
    // A session keeps a connection on the database; the close still stops its server.
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    auto uri = MurreUri(Scalar("SELECT listen_uri FROM murre_server_list()"), true);
    int status;
    std::string type, response;
    // An in-process connect opens a session in db, so the close below happens while the server
    // still has one.
    ASSERT_TRUE(registry.TryHandleLoopbackRequest(uri, ReadFile(Path("n1.pem")), ReadFile(Path("n1.key")),
                                                  Encode(ConnectionRequestMessage("tok-1234")), status, type,
                                                  response));
    ASSERT_EQ(status, 200) << response;
    // A connection keeps its database alive, so con has to go before db.reset() can close it.
    con.reset();
    db.reset();
    auto list = other_con.Query("SELECT listen_uri FROM murre_server_list()");
    // Still listed after the close: db took its own server along and left this one listening.
    ASSERT_EQ(list->RowCount(), 1u);
    EXPECT_EQ(list->GetValue(0, 0).ToString(), other_uri);
}

}  // namespace
}  // namespace murre_server_test
