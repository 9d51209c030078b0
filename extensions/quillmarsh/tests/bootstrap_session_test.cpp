/*
 * Runs DuckDB connections against a local account-server peer and checks sign-in, signed posts,
 * resumption from a saved refresh token, log redaction and the separation of sessions. Each test
 * starts a peer, points a connection at certificates it can verify, and then looks at both ends:
 * the query result or exception on the client, and the request log that the peer wrote.
 * Connections of one database share a storage object and its current endpoint, while a session is
 * found by connection id and keeps its own endpoint and token. The later tests depend on that
 * difference.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "duckdb.hpp"
#include "duckdb/logging/log_manager.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

namespace {

using namespace duckdb;
using qm_test::QuillmarshPeer;

struct SignedIn {
    explicit SignedIn(const QuillmarshPeer& peer, const std::string& home = "") : db(nullptr), conn(db) {
        // Has to come before the first request: without it the peer's certificate does not verify
        // and the login fails.
        Run("SET ca_cert_file='" + peer.Ca() + "'");
        // The resumption tests pass a scratch directory here, so the refresh-token file is written
        // and looked up there and not in the home of whoever runs the tests.
        if (!home.empty()) Run("SET home_directory='" + home + "'");
    }
    unique_ptr<MaterializedQueryResult> Run(const std::string& sql) { return conn.Query(sql); }
    // Usable before a login too: the resumption tests call it on connections that have run nothing
    // but SET.
    RestApiSecretStorage& Storage() { return *RestApiSecretStorage::Lookup(*conn.context); }
    QuillmarshConnectionState& State() { return *Storage().GetSessionForConnection(conn.context->GetConnectionId()); }
    // Signs with this connection's session. A failed request throws, unlike Run, which hands the
    // error back in the result.
    std::string Post(const QuillmarshPeer& peer, const std::string& path, const std::string& body) {
        return Storage().HttpPostWithState("https://127.0.0.1:" + peer.port + path, body, State());
    }
    // Declared before conn because members are built in this order and destroyed in reverse: conn
    // opens on db and has to go first.
    DuckDB db;
    Connection conn;
};

TEST(QuillmarshBootstrap, SignsInOnceAndReportsTheActiveSession) {
    QuillmarshPeer peer("tok1");
    ASSERT_FALSE(peer.port.empty()) << peer.Log();
    SignedIn client(peer);
    auto first = client.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    ASSERT_FALSE(first->HasError()) << first->GetError() << "\n" << peer.Log();
    EXPECT_EQ(first->GetValue(0, 0).ToString(), "Session established");
    EXPECT_EQ(first->GetValue(2, 0).GetValue<int32_t>(), 0);
    EXPECT_EQ(first->GetValue(3, 0).ToString(), "");
    std::smatch expiry;
    // Kept in a variable because the match holds iterators into the string, so the string has to
    // outlive it.
    auto log = peer.Log();
    ASSERT_TRUE(std::regex_search(log, expiry, std::regex("expires_at=(\\d+)")));
    // The peer logs the expiry as epoch seconds, so the timestamp is reduced to whole seconds
    // before the two are compared.
    EXPECT_EQ(Timestamp::GetEpochSeconds(first->GetValue(1, 0).GetValue<timestamp_t>()), std::stoll(expiry[1]));

    auto second = client.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    ASSERT_FALSE(second->HasError()) << second->GetError();
    EXPECT_EQ(second->GetValue(0, 0).ToString(), "Session already active");
    EXPECT_EQ(second->ColumnCount(), 2u);
}

// Three failures at three stages: a server that cannot be verified, a token the server does not
// know, and a server that cannot be reached.
TEST(QuillmarshBootstrap, RefusesUnverifiedServersAndUnknownTokens) {
    QuillmarshPeer peer("tok1");
    {
        // A plain connection without ca_cert_file. The peer's log must show no POST, which proves
        // that the failure came before any request was sent.
        DuckDB db(nullptr);
        Connection conn(db);
        auto result = conn.Query("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
        ASSERT_TRUE(result->HasError());
        EXPECT_NE(result->GetError().find("OPAQUE login failed"), std::string::npos) << result->GetError();
        EXPECT_EQ(peer.Log().find("POST"), std::string::npos) << "a request reached the peer without trust";
    }
    SignedIn client(peer);
    auto wrong = client.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("other") + "')");
    ASSERT_TRUE(wrong->HasError());
    EXPECT_NE(wrong->GetError().find("OPAQUE login failed: "), std::string::npos) << wrong->GetError();
    // A failed login must not leave its server behind as the storage's endpoint.
    EXPECT_EQ(client.Storage().GetEndpointUrl(), "");

    // Nothing is expected to listen on port 1, so no exchange can begin. This failure has a text
    // of its own, distinct from the refused login above.
    auto refused = client.Run("PRAGMA quillmarsh_bootstrap_session('https://127.0.0.1:1/secrets/:tok1')");
    ASSERT_TRUE(refused->HasError());
    EXPECT_NE(refused->GetError().find("Token exchange failed"), std::string::npos) << refused->GetError();
}

// One signed POST against each scripted behaviour of the server.
TEST(QuillmarshSignedRequests, ScriptedRepliesTable) {
    // The script is handed to the peer, and failure is a piece of text that the error must
    // contain. The pause is a lower bound on the call's time, and zero adds an upper bound of 300
    // ms. So 503x2 must succeed after at least 300 ms and 503x4 must fail after at least 700 ms,
    // while 502x4 must fail in under 300 ms.
    struct Case {
        const char* script;
        const char* failure;  // empty: the call succeeds
        int min_pause_ms;
    } cases[] = {
        {"", "", 0},
        {"envelope", "", 0},
        {"unsigned", "missing x-quillmarsh-response-signature header", 0},
        {"replay", "sequence mismatch", 0},
        {"bad-signature", "Response signature verification failed: HMAC mismatch", 0},
        {"odd-date", "is not in the form YYYYMMDDTHHMMSSZ", 0},
        {"503x4", "HTTP POST failed: HTTP 503 - ", 700},
        {"503x2", "", 300},
        {"502x4", "HTTP POST failed: HTTP 502 - ", 0},
        {"429", "HTTP POST failed: HTTP 429 - Too Many Requests.", 700},
        {"404", "HTTP POST failed: HTTP 404 - Client error: ", 0},
    };
    for (auto& c : cases) {
        // A new peer and a new database for each row, so neither the script's progress nor the
        // session carries over to the next.
        QuillmarshPeer peer("tok1", c.script);
        SignedIn client(peer);
        auto login = client.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
        // The login has to pass under every script, so the scripted behaviour shows only in the
        // POST below. The assertion ends the whole table, not just this row.
        ASSERT_FALSE(login->HasError()) << c.script << ": " << login->GetError();
        // Started after the login, so the bounds apply to the POST alone.
        auto start = std::chrono::steady_clock::now();
        std::string error, reply;
        try {
            reply = client.Post(peer, "/api/echo", "{\"x\":1}");
        } catch (std::exception& e) {
            // The what() text of a DuckDB exception can be a serialized form; ErrorData unpacks it
            // to the bare message.
            error = ErrorData(e).RawMessage();
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (std::string(c.failure).empty()) {
            EXPECT_EQ(error, "") << c.script;
            EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << c.script << ": " << reply;
        } else {
            // When the call did not throw, error is still empty and the search finds nothing, so
            // an unexpected success fails here too.
            EXPECT_NE(error.find(c.failure), std::string::npos) << c.script << ": " << error;
        }
        EXPECT_GE(ms.count(), c.min_pause_ms) << c.script;
        if (c.min_pause_ms == 0) {
            EXPECT_LT(ms.count(), 300) << c.script;
        }
        // Checked for the failing rows as well: whatever the peer replied, it must not have found
        // fault with the client's own signature.
        EXPECT_EQ(peer.Log().find("signature BAD"), std::string::npos) << c.script;
    }
}

// Path and body are the same in both posts, so a key computed from the content alone would repeat
// and fail the test.
TEST(QuillmarshSignedRequests, EachCallHasItsOwnIdempotencyKeyAndSequence) {
    QuillmarshPeer peer("tok1");
    SignedIn client(peer);
    ASSERT_FALSE(client.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')")->HasError());
    client.Post(peer, "/api/lakes", "{\"name\":\"same\"}");
    client.Post(peer, "/api/lakes", "{\"name\":\"same\"}");
    auto log = peer.Log();
    // The first group is the sequence and the second the key. Only lines marked "signature ok"
    // match, so a request the peer rejected would leave fewer than two.
    std::regex line("sequence=(\\d+) idempotency-key=(\\d+) signature ok");
    std::vector<std::pair<std::string, std::string>> seen;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        seen.push_back({(*it)[1], (*it)[2]});
    // Stops the test here on a wrong count, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u) << log;
    // The sign-in's secrets fetch (catalog versions, then the listing) took 0 and 1.
    EXPECT_EQ(seen[0].first, "2");
    EXPECT_EQ(seen[1].first, "3");
    EXPECT_NE(seen[0].second, seen[1].second);
    // The names are looked for as one unbroken run, so another header logged between two of them
    // would fail the test.
    EXPECT_NE(log.find("x-quillmarsh-cipher-version,x-quillmarsh-ciphers,x-quillmarsh-credential,x-quillmarsh-date,"
                       "x-quillmarsh-sequence,x-quillmarsh-signature"),
              std::string::npos)
        << log;
}

// The stages share one home directory: a login saves the file, a new client resumes from it, a
// forged token is refused and its file removed, and a last client finds no file at all.
TEST(QuillmarshResumption, SavesOwnerOnlyFileResumesAndForgetsARefusedToken) {
    // The process id keeps parallel test processes apart. Clearing the directory first covers
    // leftovers of an earlier process that had the same id.
    auto home = std::filesystem::temp_directory_path() / ("qm_home_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // The test creates only the home directory, so .duckdb has to be made on the client's side
    // when the token is saved.
    auto file = home / ".duckdb" / ".quillmarsh_refresh_token";
    {
        QuillmarshPeer peer("tok1", "", true);
        {
            // The scope closes the connection and its database before the file is read, so the
            // file has to outlive both.
            SignedIn client(peer, home.string());
            ASSERT_FALSE(client.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')")->HasError());
        }
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file-type bits. 0600 means that the owner may read and write and
        // nobody else may do either.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // regex_match has to cover the whole text, so an extra field, a space or a trailing
        // newline fails. The token is 43 base64 characters and one "=", 44 in all, which is the
        // length of 32 encoded bytes.
        EXPECT_TRUE(std::regex_match(
            text,
            std::regex(
                R"(\{"version":1,"refresh_token":"[A-Za-z0-9+/]{43}=","endpoint_url":"https://127\.0\.0\.1:\d+/secrets","region":"eu-test","expires_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
            << text;

        {
            SignedIn resumed(peer, home.string());
            resumed.Storage().PerformOpaqueResume(*resumed.conn.context);
            EXPECT_NE(resumed.Post(peer, "/api/echo", "{}").find("\"ok\":true"), std::string::npos);
        }
        // A token the server does not know is refused: the file goes.
        auto forged = std::regex_replace(text, std::regex(R"("refresh_token":"[^"]+")"),
                                         "\"refresh_token\":\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\"");
        {
            // The block closes the stream, so the forged text is on disk before the next client
            // reads it. Truncating an existing file also keeps its mode.
            std::ofstream out(file, std::ios::trunc);
            out << forged;
        }
        SignedIn client(peer, home.string());
        // Only the token was replaced. The endpoint in the file still names this running peer, so
        // the refusal is about the token and not the connection.
        EXPECT_THROW(client.Storage().PerformOpaqueResume(*client.conn.context), IOException);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(client.Storage().GetEndpointUrl(), "");
    }
    // Nothing to resume from.
    QuillmarshPeer other("tok1");
    // The home directory is still there but the file went with the refused token, so the resume
    // has to throw for want of one.
    SignedIn client(other, home.string());
    EXPECT_THROW(client.Storage().PerformOpaqueResume(*client.conn.context), IOException);
    std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// DuckDB's HTTP log shows every header: credentials and cookies appear only as "<redacted>".
TEST(QuillmarshHttpLog, CredentialsAreRedacted) {
    // The request goes straight through DuckDB's HTTP layer without a sign-in, so the test can
    // choose the header values it then looks for.
    qm_test::QuillmarshPeer peer("tok1");
    duckdb::DuckDB db(nullptr);
    duckdb::Connection conn(db);
    conn.Query("SET ca_cert_file='" + peer.Ca() + "'");
    ASSERT_FALSE(conn.Query("CALL enable_logging('HTTP')")->HasError());
    ASSERT_FALSE(conn.Query("SET enable_http_logging = true")->HasError());
    auto& util = duckdb::HTTPUtil::Get(*db.instance);
    auto url = "https://127.0.0.1:" + peer.port + "/api/echo";
    auto params = util.InitializeParameters(*conn.context, url);
    // One attempt is enough: the peer is expected to answer 401.
    params->retries = 0;
    // Outside a query the connection has no logger of its own: log to the database's.
    params->logger = db.instance->GetLogManager().GlobalLoggerReference();
    duckdb::HTTPHeaders headers;
    // Each header gets its own value, so a failure below tells which one leaked.
    headers.Insert("Authorization", "Bearer secret-bearer-value");
    headers.Insert("Cookie", "session=secret-cookie");
    headers.Insert("X-Quillmarsh-Signature", "secret-signature");
    // Both callbacks return true to let the transfer go on; the content itself is dropped.
    duckdb::GetRequestInfo info(
        url, headers, *params, [](const duckdb::HTTPResponse&) { return true; },
        [](duckdb::const_data_ptr_t, duckdb::idx_t) { return true; });
    // Asks for a failed request to be returned as a response instead of thrown, so the status can
    // be checked below.
    info.try_request = true;
    // This build's log storage writes to standard output.
    testing::internal::CaptureStdout();
    auto response = util.Request(info);
    // Entries may still be buffered, so they are written out before the capture ends.
    db.instance->GetLogManager().Flush();
    auto text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<int>(response->status), 401);
    // Without this check an empty log would pass the loop below.
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    for (auto secret : {"secret-bearer-value", "secret-cookie", "secret-signature"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // Shows that the request did reach the peer, so the log text describes a real exchange.
    EXPECT_NE(peer.Log().find("bearer=unknown"), std::string::npos);
}

}  // namespace

namespace {

// A tenant's login neither writes the process owner's refresh-token file nor resumes from it.
TEST(QuillmarshResumption, TenantConnectionsKeepOutOfTheFile) {
    auto home = std::filesystem::temp_directory_path() / ("qm_tenant_home_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "base");
    // Started with resumption on, like the peer whose login does save a file, so a missing file
    // here is due to the tenant settings and not to the server.
    qm_test::QuillmarshPeer peer("tok1", "", true);
    SignedIn tenant(peer, home.string());
    ASSERT_FALSE(tenant.Run("SET quillmarsh_server_url = 'https://127.0.0.1:" + peer.port + "'")->HasError());
    ASSERT_FALSE(tenant.Run("SET quillmarsh.base_path = '" + (home / "base").string() + "'")->HasError());
    // Set before the login, because it is the login that would write the file.
    ASSERT_FALSE(tenant.Run("SET quillmarsh.tenant_id = 't1'")->HasError());
    auto login = tenant.Run("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    ASSERT_FALSE(login->HasError()) << login->GetError();
    EXPECT_FALSE(std::filesystem::exists(home / ".duckdb" / ".quillmarsh_refresh_token"));
    // The tenant has just signed in, and still a resume has to throw.
    EXPECT_THROW(tenant.Storage().PerformOpaqueResume(*tenant.conn.context), duckdb::IOException);
    std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// Two connections of one database signed in to different servers: each session's requests and
// its refresh-token save stay with the server it signed in to, whichever signed in last.
TEST(QuillmarshBootstrap, EachSessionKeepsTheServerItSignedInTo) {
    auto home = std::filesystem::temp_directory_path() / ("qm_two_peers_home_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // Two peers in one process, each with its own port, directory, certificate file and token.
    qm_test::QuillmarshPeer first("tok-a", "", true), second("tok-b", "", true);
    ASSERT_FALSE(first.port.empty() || second.port.empty()) << first.Log() << second.Log();
    auto bundle = home / "cas.pem";
    {
        std::ofstream out(bundle);
        // The setting takes one path, so the PEM files are joined into one bundle that lets either
        // connection verify either server.
        for (auto* peer : {&first, &second}) out << std::ifstream(peer->Ca()).rdbuf();
    }
    duckdb::DuckDB db(nullptr);
    // Both connections open on the same database and so share one storage object, which is what
    // could mix up their servers.
    duckdb::Connection a(db), b(db);
    for (auto* conn : {&a, &b}) {
        ASSERT_FALSE(conn->Query("SET ca_cert_file='" + bundle.string() + "'")->HasError());
        ASSERT_FALSE(conn->Query("SET home_directory='" + home.string() + "'")->HasError());
    }
    auto signed_in_a = a.Query("PRAGMA quillmarsh_bootstrap_session('" + first.Url("tok-a") + "')");
    ASSERT_FALSE(signed_in_a->HasError()) << signed_in_a->GetError() << first.Log();
    auto signed_in_b = b.Query("PRAGMA quillmarsh_bootstrap_session('" + second.Url("tok-b") + "')");
    ASSERT_FALSE(signed_in_b->HasError()) << signed_in_b->GetError() << second.Log();

    auto& storage = *duckdb::RestApiSecretStorage::Lookup(*a.context);
    auto first_endpoint = "https://127.0.0.1:" + first.port + "/secrets";
    auto second_endpoint = "https://127.0.0.1:" + second.port + "/secrets";
    EXPECT_EQ(storage.GetEndpointUrl(), second_endpoint);  // the latest login's server
    auto& state_a = *storage.GetSessionForConnection(a.context->GetConnectionId());
    auto& state_b = *storage.GetSessionForConnection(b.context->GetConnectionId());
    // Were both names to refer to one object, the comparisons that follow would prove nothing.
    ASSERT_NE(&state_a, &state_b);
    std::string endpoint_a, bearer_a;
    {
        // The fields are copied out under the session's mutex. The block ends before the state is
        // passed on, because one thread must not lock a std::mutex twice.
        std::lock_guard<std::mutex> lock(state_a.mutex);
        endpoint_a = state_a.endpoint_url;
        bearer_a = state_a.access_token;
    }
    EXPECT_EQ(endpoint_a, first_endpoint);
    {
        std::lock_guard<std::mutex> lock(state_b.mutex);
        EXPECT_EQ(state_b.endpoint_url, second_endpoint);
    }

    // A's next signed request, sent where its session says.
    auto url = endpoint_a.substr(0, endpoint_a.find("/secrets")) + "/api/echo";
    // The URL is the session's endpoint with "/secrets" and what follows replaced, so a base
    // ending in :4000/secrets gives :4000/api/echo.
    EXPECT_NE(storage.HttpPostWithState(url, "{}", state_a).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(first.Log().find("POST /api/echo bearer=" + bearer_a.substr(0, 8)), std::string::npos) << first.Log();
    auto second_log = second.Log();
    EXPECT_EQ(second_log.find("/api/echo"), std::string::npos) << second_log;
    // The path and the first eight characters of A's token must both be missing here, so neither
    // the request nor the credential went to the wrong server.
    EXPECT_EQ(second_log.find(bearer_a.substr(0, 8)), std::string::npos) << second_log;

    // B's login saved the file for the second server; A's save names the first again.
    auto file = home / ".duckdb" / ".quillmarsh_refresh_token";
    // Reads the file again on each call, since it is rewritten in between. Without an endpoint_url
    // it returns the whole text, so a failed comparison prints what the file held.
    auto saved_endpoint = [&] {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        // The raw string needs the "re" delimiter because the pattern itself contains a
        // parenthesis followed by a quote, which would end a plain one.
        return std::regex_search(text, m, std::regex(R"re("endpoint_url":"([^"]+)")re")) ? m[1].str() : text;
    };
    EXPECT_EQ(saved_endpoint(), second_endpoint);
    // B's login wrote the file last and the storage's endpoint was the second server's, so the
    // first can come only from A's own state.
    storage.SaveRefreshToken(*a.context, state_a, true);
    EXPECT_EQ(saved_endpoint(), first_endpoint);

    // The saved session resumes at the first server.
    duckdb::Connection c(db);
    ASSERT_FALSE(c.Query("SET ca_cert_file='" + bundle.string() + "'")->HasError());
    ASSERT_FALSE(c.Query("SET home_directory='" + home.string() + "'")->HasError());
    // C has no session yet, so the server to resume at has to come from the file that A's save has
    // just rewritten.
    storage.PerformOpaqueResume(*c.context);
    auto& state_c = *storage.GetSessionForConnection(c.context->GetConnectionId());
    {
        std::lock_guard<std::mutex> lock(state_c.mutex);
        EXPECT_EQ(state_c.endpoint_url, first_endpoint);
    }

    // A login goes to the server its caller names, even when another connection's bootstrap
    // has just moved the storage's endpoint elsewhere.
    duckdb::Connection d(db);
    ASSERT_FALSE(d.Query("SET ca_cert_file='" + bundle.string() + "'")->HasError());
    ASSERT_FALSE(d.Query("SET home_directory='" + home.string() + "'")->HasError());
    // Points the shared endpoint at the wrong server on purpose; the login below names the first
    // server in its last argument.
    storage.SetEndpoint(second_endpoint);
    auto second_before = second.Log();
    storage.PerformOpaqueLogin(*d.context, "tok-a", duckdb::Sha256HexOf("tok-a"), first_endpoint);
    {
        auto& state_d = *storage.GetSessionForConnection(d.context->GetConnectionId());
        std::lock_guard<std::mutex> lock(state_d.mutex);
        EXPECT_EQ(state_d.endpoint_url, first_endpoint);
    }
    // Equal logs mean that the second peer recorded nothing during D's login, not even a failed
    // attempt.
    EXPECT_EQ(second.Log(), second_before);
    std::filesystem::remove_all(home);
}

}  // namespace
