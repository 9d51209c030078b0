// How the server client meets a hostile caller or a misbehaving server: tenants reach only the
// administrator's server, sessions stay with their connection, and every failed exchange is
// reported with its cause within one deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "duckdb.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/tests/peer_connection.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

namespace {

using namespace duckdb;
using qm_test::QuillmarshPeer;

// One connection among several on the same database, so tests can compare what is shared with what
// belongs to a connection. State() returns null while this connection has no session, so callers
// dereference it after a sign-in.
struct Conn : qm_test::PeerConnection {
    Conn(DuckDB& db, const QuillmarshPeer& peer, const std::string& home = "") : PeerConnection(db, peer) {
        if (!home.empty()) Ok("SET home_directory='" + home + "'");
    }
    RestApiSecretStorage& Storage() { return *RestApiSecretStorage::Lookup(*conn.context); }
    QuillmarshConnectionState* State() { return Storage().GetSessionForConnection(conn.context->GetConnectionId()); }
};

std::string Base(const QuillmarshPeer& peer) {
    return "https://127.0.0.1:" + peer.port;
}

long long MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Clears leftovers before creating the directory and removes it again on destruction. Declare it
// before the peers and connections that use it, so that it is destroyed after them.
struct TempHome {
    TempHome(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempHome() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// A tenant names only the administrator's server; anything else is refused before a request.
TEST(QuillmarshTenantServer, TenantsReachOnlyTheConfiguredServer) {
    // Both servers accept the same token, so a refusal below comes from the address and not from a
    // bad token.
    QuillmarshPeer admin_server("tok1"), internal("tok1");
    DuckDB db(nullptr);
    Conn admin(db, admin_server), tenant(db, admin_server);
    tenant.Ok("SET quillmarsh.tenant_id = 'acme'");
    // Nothing configured yet: even the right server is refused.
    EXPECT_NE(tenant.Error("PRAGMA quillmarsh_bootstrap_session('" + admin_server.Url("tok1") + "')")
                  .find("tenant connections sign in only to the server set in quillmarsh_server_url, and none is set"),
              std::string::npos);
    admin.Ok("SET quillmarsh_server_url = '" + Base(admin_server) + "'");
    const std::string other = Base(internal);
    // The third address is the configured server's own with a query string added, and it is
    // refused like the others. Login and registration are covered too, because they take their
    // server from the address in front of the user name.
    for (auto sql : {
             "PRAGMA quillmarsh_bootstrap_session('" + other + "/admin/users/delete?id=1&x=/secrets/:x')",
             "PRAGMA quillmarsh_bootstrap_session('" + internal.Url("tok1") + "')",
             "PRAGMA quillmarsh_bootstrap_session('" + Base(admin_server) + "/secrets?x=1/:tok1')",
             "PRAGMA quillmarsh_bootstrap_session('http://localhost:" + internal.port + "/secrets/:tok1')",
             "PRAGMA quillmarsh_login('" + other + "/user@example.com', 'glimmerz9071234', '')",
             "PRAGMA quillmarsh_register_user('" + other + "/user@example.com', 'glimmerz9071234')",
         }) {
        EXPECT_NE(
            tenant.Error(sql).find("tenant connections sign in only to the server set in quillmarsh_server_url (" +
                                   Base(admin_server) + "/)"),
            std::string::npos)
            << sql;
    }
    for (auto sql : {"SET quillmarsh_server_url = '" + other + "'", std::string("SET quillmarsh_request_timeout = 1"),
                     std::string("SET quillmarsh_refresh_token_file = '/tmp/x'")}) {
        EXPECT_NE(tenant.Error(sql).find("cannot be modified by tenant connections"), std::string::npos) << sql;
    }
    // Checked before the administrator signs in to this server further down, since that login
    // would put requests in the same log.
    EXPECT_EQ(internal.Log().find("GET "), std::string::npos) << internal.Log();
    EXPECT_EQ(internal.Log().find("POST "), std::string::npos) << internal.Log();
    // The configured server still signs the tenant in; the administrator names any server.
    auto login = tenant.Ok("PRAGMA quillmarsh_bootstrap_session('" + admin_server.Url("tok1") + "')");
    EXPECT_EQ(login->GetValue(0, 0).ToString(), "Session established");
    admin.Ok("SET ca_cert_file='" + internal.Ca() + "'");
    admin.Ok("PRAGMA quillmarsh_bootstrap_session('" + internal.Url("tok1") + "')");
}

// A connection that did not sign in neither resumes another's saved session nor writes into it;
// a refused resumption removes only the file that connection named.
// The server and the deadline are the database's: no session sets its own, so none changes them
// for the next one; a plain RESET resets them for every connection.
TEST(QuillmarshTenantServer, ServerAndDeadlineAreSettingsOfTheDatabaseOnly) {
    QuillmarshPeer admin_server("tok1");
    DuckDB db(nullptr);
    Conn admin(db, admin_server), other(db, admin_server);
    const std::string url = Base(admin_server);
    admin.Ok("SET quillmarsh_server_url = '" + url + "'");
    admin.Ok("SET quillmarsh_request_timeout = 5");
    for (auto* sql :
         {"SET SESSION quillmarsh_server_url = 'http://127.0.0.1:9/'", "SET SESSION quillmarsh_request_timeout = 1",
          "RESET SESSION quillmarsh_server_url", "RESET SESSION quillmarsh_request_timeout"}) {
        EXPECT_NE(other.Error(sql).find("is a setting of the database: set it without SESSION"), std::string::npos)
            << sql;
    }
    // Opens a new connection for each reading, so the answer is the database's value and cannot be
    // one held by a connection already in use.
    auto setting = [&](const char* name) {
        Connection fresh(db);
        return fresh.Query(std::string("SELECT current_setting('") + name + "')")->GetValue(0, 0).ToString();
    };
    EXPECT_EQ(setting("quillmarsh_server_url"), url);
    EXPECT_EQ(setting("quillmarsh_request_timeout"), "5");
    // This sign-in also proves that the configured address is still in force: had the port 9
    // address been stored, the one from admin_server.Url would be refused.
    Conn tenant(db, admin_server);
    tenant.Ok("SET quillmarsh.tenant_id = 'acme'");
    EXPECT_EQ(
        tenant.Ok("PRAGMA quillmarsh_bootstrap_session('" + admin_server.Url("tok1") + "')")->GetValue(0, 0).ToString(),
        "Session established");
    // A connection's refresh-token file is its own.
    other.Ok("SET quillmarsh_refresh_token_file = '/tmp/elsewhere'");
    EXPECT_EQ(setting("quillmarsh_refresh_token_file"), "");
    admin.Ok("RESET quillmarsh_server_url");
    EXPECT_EQ(setting("quillmarsh_server_url"), "");
}

TEST(QuillmarshResumption, OnlyAConnectionThatAskedResumes) {
    TempHome home("qm_resume_home_");
    QuillmarshPeer peer("tok1", "", true);
    DuckDB db(nullptr);
    // Sharing a home directory gives both the same default token file, so Bob could find Alice's
    // saved session; what he lacks is a request of his own to resume it.
    Conn alice(db, peer, home.path.string()), bob(db, peer, home.path.string());
    alice.Ok("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    auto shared_file = home.path / ".duckdb" / ".quillmarsh_refresh_token";
    ASSERT_TRUE(std::filesystem::exists(shared_file));
    // Both baselines are taken after Alice's sign-in, so her own login is not counted. The second
    // is the length of the log text, not a number of calls: any further request the peer logs
    // makes it grow.
    auto resumes = peer.Count("POST /auth/api/opaque-login-start");
    auto signed_calls = peer.Log().size();
    bob.Ok("SELECT * FROM duckdb_secrets()");
    EXPECT_EQ(peer.Count("POST /auth/api/opaque-login-start"), resumes) << peer.Log();
    EXPECT_EQ(bob.State(), nullptr);
    EXPECT_NE(bob.Error("CREATE PERSISTENT SECRET b IN quillmarsh (TYPE s3, KEY_ID 'k', SECRET 's')")
                  .find("No active session for this connection"),
              std::string::npos);
    EXPECT_EQ(peer.Log().size(), signed_calls) << peer.Log();

    // Carol names a file of her own; the server refuses its token: only that file goes.
    auto own = home.path / "carol_token";
    std::filesystem::copy_file(shared_file, own);
    {
        std::ifstream in(own);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // 17 is the length of the searched text, so the position lands on the token's first
        // character; 44 is the Base64 length of 32 bytes. The replacement has the same length and
        // also decodes to 32 bytes, so the file still passes the local checks and it is up to the
        // server to refuse it.
        auto at = text.find("\"refresh_token\":\"") + 17;
        text.replace(at, 44, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
        // The stream closes at the end of this block, which puts the new text on disk before
        // Carol's listing reads it.
        std::ofstream out(own, std::ios::trunc);
        out << text;
    }
    // Owner-only access is needed for the test to reach the server: the reader deletes a file that
    // others can read, and the login count below would then not rise.
    std::filesystem::permissions(own, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Conn carol(db, peer, home.path.string());
    carol.Ok("SET quillmarsh_refresh_token_file = '" + own.string() + "'");
    carol.Ok("SELECT * FROM duckdb_secrets()");
    EXPECT_GT(peer.Count("POST /auth/api/opaque-login-start"), resumes);
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_TRUE(std::filesystem::exists(shared_file));
    // Alice's session is untouched by both.
    EXPECT_NE(alice.Storage().HttpPostWithState(Base(peer) + "/api/echo", "{}", *alice.State()).find("\"ok\":true"),
              std::string::npos);
}

// Each misbehaviour of the server ends the call within the deadline, naming its cause.
TEST(QuillmarshSignedRequests, MisbehavingServerFailsWithItsCause) {
    struct Case {
        const char* script;
        const char* failure;
    } cases[] = {
        {"stall", "timed out after 2 s (quillmarsh_request_timeout)"},
        {"trickle", "timed out after 2 s (quillmarsh_request_timeout)"},
        {"huge", "reply too large"},
        {"redirect", "HTTP 302 - redirect to 'https://127.0.0.1:1/elsewhere' refused"},
        {"no-echo", "missing x-quillmarsh-sequence echo"},
    };
    for (auto& c : cases) {
        // Each case gets a new server, because a script stays in force for later requests: the
        // POST and the GET below both meet it.
        QuillmarshPeer peer("tok1");
        DuckDB db(nullptr);
        Conn client(db, peer);
        client.Ok("SET quillmarsh_request_timeout = 2");
        client.Ok("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
        auto& state = *client.State();
        // The script is sent over the session, so the sign-in has to finish first; the fault then
        // hits the signed requests that follow.
        client.Storage().HttpPostWithState(Base(peer) + "/test/script", c.script, state);
        // The GET runs on the same session after the POST has failed, so it also shows that one
        // failure does not change the cause reported for the next.
        for (bool get : {false, true}) {
            auto start = std::chrono::steady_clock::now();
            // Stays empty when nothing is thrown, and the search for the cause then fails the
            // test, so no separate check for an exception is needed.
            std::string error;
            try {
                if (get) {
                    client.Storage().HttpGetWithState(Base(peer) + "/api/echo", state);
                } else {
                    client.Storage().HttpPostWithState(Base(peer) + "/api/echo", "{}", state);
                }
            } catch (std::exception& e) {
                error = ErrorData(e).RawMessage();
            }
            EXPECT_NE(error.find(c.failure), std::string::npos) << c.script << ": " << error;
            // The bound holds for one exchange, not for the pair: 2 s of deadline plus 2 s of
            // slack.
            EXPECT_LT(MillisSince(start), 4000) << c.script;
        }
    }
}

// The secrets listing says when it fell back to its cache; a server listing fails with the cause.
TEST(QuillmarshSignedRequests, StalledListingSaysItFellBackToTheCache) {
    QuillmarshPeer peer("tok1");
    DuckDB db(nullptr);
    Conn client(db, peer);
    client.Ok("SET quillmarsh_request_timeout = 7");
    // Both forms write the one database value, so the later 1 wins. Had the plain SET kept a value
    // of its own for this connection, the messages below would name 7 s.
    client.Ok("SET GLOBAL quillmarsh_request_timeout = 1");
    client.Ok("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    client.Storage().HttpPostWithState(Base(peer) + "/test/script", "stall", *client.State());
    // Lifts the throttle that follows a sign-in. Without this the listing would be answered from
    // the cache, with no request that could stall.
    client.State()->last_secrets_fetch = kNoExpiry;
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    client.Ok("SELECT * FROM duckdb_secrets()");
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_LT(MillisSince(start), 2500);
    EXPECT_NE(said.find("timed out after 1 s"), std::string::npos) << said;
    EXPECT_NE(said.find("listing the cached secrets instead"), std::string::npos) << said;
    // This listing does not fall back to a cache, so the same stall becomes the query's error.
    auto error = client.Error("SELECT * FROM quillmarsh_ducklakes()");
    EXPECT_NE(error.find("timed out after 1 s (quillmarsh_request_timeout)"), std::string::npos) << error;
}

// A login whose server stalls, nests its reply without end or names an impossible expiry fails
// with that cause, quickly.
TEST(QuillmarshBootstrap, LoginRefusesStallsDeepRepliesAndBadExpiry) {
    struct Case {
        const char* script;
        const char* expires_at;  // null: the server's own
        const char* failure;
    } cases[] = {
        {"login-stall", nullptr, "timed out after 2 s (quillmarsh_request_timeout)"},
        {"login-deep", nullptr, "OPAQUE login failed: Invalid JSON response from server"},
        {"", "10000000000000", "Invalid expires_at in finalization response"},
        {"", "-5", "Invalid expires_at in finalization response"},
        {"", "0", "Invalid expires_at in finalization response"},
        {"", "1.5e9", "Invalid expires_at in finalization response"},
        {"", "\"soon\"", "Invalid expires_at in finalization response"},
        {"", "\"99999-01-01T00:00:00Z\"", "Invalid expires_at in finalization response"},
        {"", "\"2030-13-01T00:00:00Z\"", "Invalid expires_at in finalization response"},
        {"", "true", "Invalid expires_at in finalization response"},
        {"", "\"2030-01-02T03:04:05Z\"", ""},
        {"", "1893456000", ""},
    };
    for (auto& c : cases) {
        std::vector<std::string> extra;
        // The value is passed on as JSON text, so -5 is a number while "soon" keeps its quotes and
        // is a string. As an example of an impossible size, 10000000000000 seconds would be 10^19
        // microseconds, above the int64 limit of about 9.22 * 10^18.
        if (c.expires_at) extra = {"--expires-at", c.expires_at};
        // The script is given at the start here, unlike in the signed-request tests, because the
        // login itself must meet it and no session exists yet to send one.
        QuillmarshPeer peer("tok1", c.script, false, extra);
        DuckDB db(nullptr);
        Conn client(db, peer);
        client.Ok("SET quillmarsh_request_timeout = 2");
        auto start = std::chrono::steady_clock::now();
        auto error = client.Error("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
        // An empty cause marks a sign-in that must succeed. It needs its own branch, since a
        // search for an empty text succeeds in any error.
        if (std::string(c.failure).empty()) {
            EXPECT_EQ(error, "") << c.expires_at;
        } else {
            EXPECT_NE(error.find(c.failure), std::string::npos) << c.script << " " << c.expires_at << ": " << error;
            EXPECT_EQ(client.State(), nullptr);
        }
        EXPECT_LT(MillisSince(start), 4000) << c.script;
    }
}

}  // namespace
