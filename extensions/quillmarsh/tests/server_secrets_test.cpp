/*
 * Runs the secret storage against a peer that serves a fixture of secrets and logs its requests.
 * Tests with a server sign a Client in, act through SQL or the storage object, and then use the
 * results and the log to tell whether the server was asked or the cache answered. Time is steered
 * instead of waited for, by replacing the storage's steady clock or by writing expiries and check
 * times into the session state. The last two tests need no server: they cover the JSON form of a
 * secret and the limit on stored expiries.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "duckdb.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/tests/peer_connection.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

namespace {

using namespace duckdb;
using qm_test::QuillmarshPeer;

std::string Fixture() {
    return std::string(QM_SOURCE_DIR) + "/extensions/quillmarsh/tests/peers/quillmarsh_server/fixtures/secrets.json";
}

QuillmarshPeer SecretsPeer() {
    return QuillmarshPeer("tok1", "", false, {"--secrets", Fixture()});
}

// Formats in UTC to the second: 1893456000 gives 2030-01-01T00:00:00Z. Such a text has 20
// characters, so it fits the buffer with its terminator.
std::string Utc(int64_t seconds) {
    std::time_t t = seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

struct Client : qm_test::PeerConnection {
    using PeerConnection::PeerConnection;
    void SignIn(const QuillmarshPeer& peer) { Ok("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')"); }
    // Joins the first column of the rows with commas. No rows gives an empty string, which the
    // tests read as no secret found. Row order shows in the result, so queries that return several
    // rows use ORDER BY.
    std::string Column(const std::string& sql) {
        auto result = Ok(sql);
        std::string out;
        for (idx_t i = 0; i < result->RowCount(); ++i) out += (i ? "," : "") + result->GetValue(0, i).ToString();
        return out;
    }
    RestApiSecretStorage& Storage() { return *RestApiSecretStorage::Lookup(*conn.context); }
    // Dereferences the session, so call it after SignIn; a connection that has not signed in has
    // none.
    QuillmarshConnectionState& State() { return *Storage().GetSessionForConnection(conn.context->GetConnectionId()); }
};

TEST(ServerSecrets, BootstrapListsCachesAndThrottlesListings) {
    auto peer = SecretsPeer();
    DuckDB db(nullptr);
    Client client(db, peer);
    auto row = client.Ok("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    EXPECT_EQ(row->GetValue(2, 0).ToString(), "1");
    EXPECT_EQ(row->GetValue(3, 0).ToString(), "lake1");
    EXPECT_EQ(peer.Count("GET /api/v1/catalog-versions body"), 1u);  // the first listing asks for versions

    EXPECT_EQ(client.Column("SELECT name FROM quillmarsh_secrets() ORDER BY name"), "acme_s3,lake1,lake1_s3");
    EXPECT_EQ(client.Column("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), "acme_s3");
    EXPECT_EQ(client.Column("SELECT scope[1] FROM quillmarsh_secrets() WHERE name = 'acme_s3'"), "s3://bucket-a");
    EXPECT_EQ(peer.Count("GET /secrets body"), 1u) << "the listings right after the sign-in are throttled";

    // Static, so the lambda can use it without a capture, and later changes to it reach the clock
    // already installed.
    static int64_t steady_offset = 0;
    client.Storage().steady_clock = [] { return SteadyMicros() + steady_offset; };
    // Moves the clock 11 s ahead, in microseconds, past the throttle. The first listing then
    // fetches and restarts the wait, so the second, at the same offset, does not.
    steady_offset = 11'000'000;
    client.Column("SELECT name FROM quillmarsh_secrets()");
    EXPECT_EQ(peer.Count("GET /secrets body"), 2u);
    client.Column("SELECT name FROM quillmarsh_secrets()");
    EXPECT_EQ(peer.Count("GET /secrets body"), 2u);
    // A forced fetch is never throttled.
    client.conn.context->RunFunctionInTransaction([&] {
        auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*client.conn.context);
        client.Storage().FetchAllSecretsFromServer(&transaction, &client.State());
    });
    EXPECT_EQ(peer.Count("GET /secrets body"), 3u);
}

TEST(ServerSecrets, LookupsAskTheServerOnlyWhenTheCacheIsNotFresh) {
    auto peer = SecretsPeer();
    DuckDB db(nullptr);
    Client client(db, peer);
    client.SignIn(peer);
    struct Case {
        std::string expiry;
        bool asks;
    };
    auto now = SystemMicros() / 1'000'000;
    // The limit lies around 300 s of remaining validity: with 301 s the cache answers, with 299 s
    // the server is asked. An expiry that is not a time also leads to a request, since nothing
    // shows that the entry is still valid.
    for (auto& c : std::vector<Case>{{Utc(now + 301), false}, {Utc(now + 299), true}, {"tomorrow", true}}) {
        auto before = peer.Count("POST /secrets/match body");
        RestApiSecretStorage::StoreExpiration("acme_s3", c.expiry, client.State());
        EXPECT_EQ(client.Column("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), "acme_s3") << c.expiry;
        EXPECT_EQ(peer.Count("POST /secrets/match body") - before, c.asks ? 1u : 0u) << c.expiry;
        if (c.asks) {
            EXPECT_NE(peer.Log().rfind(R"("type":"s3","expired":true)"), std::string::npos);
        }
    }
    // A path the cache cannot answer asks, marked not expired; the server's "null" means none.
    EXPECT_EQ(client.Column("SELECT name FROM which_secret('s3://elsewhere/x', 's3')"), "");
    EXPECT_NE(peer.Log().find(R"({"path":"s3://elsewhere/x","type":"s3","expired":false})"), std::string::npos);
}

TEST(ServerSecrets, CreateAndDropGoToTheServer) {
    auto peer = SecretsPeer();
    DuckDB db(nullptr);
    Client client(db, peer);
    // Without a session a persistent secret would only live in memory: refused.
    EXPECT_NE(client.Error("CREATE PERSISTENT SECRET s9 (TYPE s3, KEY_ID 'k', SECRET 'v')")
                  .find("No active session for this connection"),
              std::string::npos);
    client.SignIn(peer);

    client.Ok("CREATE PERSISTENT SECRET s9 (TYPE s3, KEY_ID 'k', SECRET 'v')");
    EXPECT_NE(peer.Log().find(R"("on_conflict":"error")"), std::string::npos);
    EXPECT_EQ(peer.Count("POST /secrets body"), 1u);
    // IGNORE sends nothing; REPLACE sends "replace"; ERROR is the server's call (it refuses, 409).
    client.Ok("CREATE PERSISTENT SECRET IF NOT EXISTS s9 (TYPE s3, KEY_ID 'k', SECRET 'v')");
    EXPECT_EQ(peer.Count("POST /secrets body"), 1u);
    client.Ok("CREATE OR REPLACE PERSISTENT SECRET s9 (TYPE s3, KEY_ID 'k2', SECRET 'v')");
    EXPECT_NE(peer.Log().find(R"("on_conflict":"replace")"), std::string::npos);
    EXPECT_NE(client.Error("CREATE PERSISTENT SECRET acme_s3 (TYPE s3, KEY_ID 'k', SECRET 'v')").find("HTTP 409"),
              std::string::npos);

    client.Ok("DROP PERSISTENT SECRET s9");
    EXPECT_EQ(peer.Count("DELETE /secrets/s9 body"), 1u);
    // A name with a slash is sent encoded; a refusal other than not-found is reported and the
    // local entry stays.
    client.Ok("CREATE PERSISTENT SECRET \"refused/1\" (TYPE s3, KEY_ID 'k', SECRET 'v')");
    // IF EXISTS excuses a name that is not there, not a server that refuses: a 403 still fails the
    // statement.
    auto error = client.Error("DROP PERSISTENT SECRET IF EXISTS \"refused/1\"");
    EXPECT_NE(error.find("HTTP 403"), std::string::npos) << error;
    // %2F keeps the slash inside one path segment; sent as it is, the name would read as two.
    EXPECT_EQ(peer.Count("DELETE /secrets/refused%2F1 body"), 1u);
    EXPECT_EQ(client.Column("SELECT name FROM duckdb_secrets() WHERE name = 'refused/1' AND storage = 'quillmarsh'"),
              "refused/1");
    // Not found on the server is not an error.
    client.Ok("DROP PERSISTENT SECRET IF EXISTS acme_s3");
    client.Ok("DROP PERSISTENT SECRET IF EXISTS acme_s3");
}

TEST(ServerSecrets, RaisingACatalogVersionInvalidatesItsSecret) {
    auto peer = SecretsPeer();
    DuckDB db(nullptr);
    Client client(db, peer);
    client.SignIn(peer);
    auto& state = client.State();
    // Takes the lock that guards the map for each reading. at() throws when lake1 has no entry, so
    // the test relies on an invalidated secret keeping its entry, marked kNoExpiry, instead of
    // being erased.
    auto expiry = [&] {
        std::lock_guard<std::mutex> lock(state.expirations_mutex);
        return state.secret_expirations.at("lake1");
    };
    ASSERT_NE(expiry(), kNoExpiry);
    struct Case {
        uint64_t version;
        bool invalidates;
    };
    // The outcomes fit a version of 3 known since the sign-in: 3 is no change, 2 is lower and has
    // no effect, 4 is higher and invalidates the secret.
    for (auto c : std::vector<Case>{{3, false}, {2, false}, {4, true}}) {
        client.Storage().HttpPostWithState(
            "https://127.0.0.1:" + peer.port + "/test/catalog-version",
            R"({"id":"c1","catalog_name":"lake1","version":)" + std::to_string(c.version) + "}", state);
        // Gives the secret an hour of validity before each check, so a kNoExpiry found afterwards
        // comes from that check and not from an earlier one.
        RestApiSecretStorage::StoreExpiration("lake1", Utc(SystemMicros() / 1'000'000 + 3600), state);
        // Clears the time of the last check; otherwise the limit of one check a minute would skip
        // this one and the case would test nothing.
        state.last_catalog_version_check = kNoExpiry;
        client.Storage().CheckCatalogVersions(state);
        EXPECT_EQ(expiry() == kNoExpiry, c.invalidates) << c.version;
    }
    // Checked at most once a minute.
    auto asked = peer.Count("GET /api/v1/catalog-versions body");
    // The loop's last check has just taken place, so this call must return without a request.
    client.Storage().CheckCatalogVersions(state);
    EXPECT_EQ(peer.Count("GET /api/v1/catalog-versions body"), asked);
}

TEST(ServerSecrets, MurreCredentialsAreFetchedOnceWhileValid) {
    auto peer = SecretsPeer();
    DuckDB db(nullptr);
    Client client(db, peer);
    client.SignIn(peer);
    for (int i = 0; i < 2; ++i) {
        SecretMatch match;
        client.conn.context->RunFunctionInTransaction([&] {
            auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*client.conn.context);
            match = client.Storage().LookupSecret("murre:h:1", "MURRE", &transaction);
        });
        ASSERT_TRUE(match.HasMatch());
        // The reference form of dynamic_cast throws if the secret is of another kind, so the lines
        // below can rely on its map.
        auto& secret = dynamic_cast<const KeyValueSecret&>(match.GetSecret());
        // The name is a fixed prefix followed by the whole path that was looked up.
        EXPECT_EQ(secret.GetName(), "__murre__murre:h:1");
        EXPECT_EQ(secret.secret_map.at("token").ToString(), "murre-token-1");
        EXPECT_EQ(secret.secret_map.at("endpoint").ToString(), "murre://127.0.0.1:7000");
    }
    EXPECT_EQ(peer.Count("GET /auth/api/murre/credentials body"), 1u);
}

// Server secrets belong to the session that signed in: no other connection lists or resolves
// them, whether a tenant, the administrator or another connection of the same tenant.
TEST(ServerSecrets, OneTenantsServerSecretsReachNoOtherConnection) {
    auto peer = SecretsPeer();
    DuckDB db(nullptr);
    // All four share one database, so what must keep them apart is the session. acme2 has the same
    // tenant id as acme but has not signed in, and therefore gets nothing.
    Client admin(db, peer), acme(db, peer), beta(db, peer), acme2(db, peer);
    admin.Ok("SET quillmarsh_server_url = 'https://127.0.0.1:" + peer.port + "'");
    acme.Ok("SET quillmarsh.tenant_id = 'acme'");
    acme2.Ok("SET quillmarsh.tenant_id = 'acme'");
    beta.Ok("SET quillmarsh.tenant_id = 'beta'");
    acme.SignIn(peer);
    EXPECT_EQ(acme.Column("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), "acme_s3");
    EXPECT_EQ(acme.Column("SELECT name FROM quillmarsh_secrets() ORDER BY name"), "acme_s3,lake1,lake1_s3");
    EXPECT_EQ(beta.Column("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), "");
    EXPECT_EQ(beta.Column("SELECT count(*) FROM duckdb_secrets()"), "0");
    EXPECT_EQ(admin.Column("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), "");
    EXPECT_EQ(admin.Column("SELECT count(*) FROM duckdb_secrets() WHERE name LIKE '%acme_s3%'"), "0");
    EXPECT_EQ(admin.Column("SELECT count(*) FROM quillmarsh_secrets()"), "0");
    EXPECT_EQ(acme2.Column("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), "");
    EXPECT_EQ(acme2.Column("SELECT count(*) FROM duckdb_secrets()"), "0");
}

TEST(ServerSecrets, SecretJsonRoundTripsAndRefusesBadData) {
    DuckDB db(nullptr);
    auto& manager = SecretManager::Get(*db.instance);
    KeyValueSecret secret(vector<string>{"s3://a", "s3://b"}, "s3", "config", "rt");
    secret.secret_map["key_id"] = Value("k");
    secret.secret_map["session_token"] = Value("t");
    secret.redact_keys = {"session_token"};
    // The time is passed in so that the expected expiry can be computed exactly: the whole seconds
    // of now plus 3600.
    auto now = SystemMicros();
    auto text = RestApiSecretStorage::SerializeSecret(secret, now);
    // ordered_json keeps members in the order of the text; plain json would sort them and hide a
    // change of order.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "provider", "scope", "data", "expires_at"}));
    EXPECT_EQ(doc["expires_at"], Utc(now / 1'000'000 + 3600));  // carries a session token
    auto back = RestApiSecretStorage::DeserializeSecret(text, manager);
    ASSERT_TRUE(back);
    auto& kv = dynamic_cast<const KeyValueSecret&>(*back);
    EXPECT_EQ(kv.secret_map.size(), 2u);
    EXPECT_EQ(kv.secret_map.at("session_token").ToString(), "t");
    EXPECT_EQ(back->GetName(), "rt");
    EXPECT_EQ(back->GetType(), "s3");
    EXPECT_EQ(back->GetProvider(), "config");
    EXPECT_EQ(back->GetScope(), secret.GetScope());

    struct Case {
        std::string json;
        std::string error;  // empty: no secret and no error
    };
    // Input without usable data gives no secret, while data that is over a limit or cannot be
    // decoded throws. The size of the whole JSON is checked before it is parsed: the long run of
    // spaces would otherwise count as not JSON and give no error. "AAAA" is valid Base64 but no
    // secret, so an exception is required and its wording is left open.
    std::vector<Case> cases = {
        {R"({"data":5})", ""},
        {R"({"data":""})", ""},
        {R"({"name":"x"})", ""},
        {"null", ""},
        {"not json", ""},
        {R"({"data":")" + std::string(1048577, 'A') + "\"}", "Encoded data too large (1048577 bytes, max 1048576)"},
        {std::string(10485761, ' '), "JSON data too large (10485761 bytes, max 10485760)"},
        {R"({"data":"!!!"})", "base64"},
        {R"({"data":"AAAA"})", "?"},
    };
    for (auto& c : cases) {
        try {
            auto rebuilt = RestApiSecretStorage::DeserializeSecret(c.json, manager);
            EXPECT_TRUE(c.error.empty()) << c.json.substr(0, 40);
            EXPECT_FALSE(rebuilt);
        } catch (std::exception& e) {
            auto message = ErrorData(e).RawMessage();
            EXPECT_FALSE(c.error.empty()) << message;
            if (c.error != "?") {
                EXPECT_NE(StringUtil::Lower(message).find(StringUtil::Lower(c.error)), std::string::npos) << message;
            }
        }
    }
    // Exactly at the cap the data is decoded, not refused for its size.
    try {
        // 1048576 is a multiple of 4, so the Base64 is well formed and exactly at the cap. Either
        // outcome is accepted, as long as a failure is not about size.
        RestApiSecretStorage::DeserializeSecret(R"({"data":")" + std::string(1048576, 'A') + "\"}", manager);
    } catch (std::exception& e) {
        EXPECT_EQ(std::string(ErrorData(e).RawMessage()).find("too large"), std::string::npos);
    }
}

TEST(ServerSecrets, ExpirationMapIsBounded) {
    QuillmarshConnectionState state;
    // Unreadable expiries are stored as kNoExpiry and still take up room, so these names fill the
    // map to 10000 entries.
    for (int i = 0; i < 10000; ++i) RestApiSecretStorage::StoreExpiration("n" + std::to_string(i), "bad", state);
    EXPECT_EQ(state.secret_expirations.size(), 10000u);
    // A full map is cut to half before the new entry goes in: 10000 becomes 5000, and one more
    // makes 5001.
    RestApiSecretStorage::StoreExpiration("last", "2030-01-01T00:00:00Z", state);
    EXPECT_EQ(state.secret_expirations.size(), 5001u);
    EXPECT_EQ(state.secret_expirations.at("last"), int64_t(1893456000) * 1'000'000);
    size_t unreadable = 0;
    for (auto& [name, expiry] : state.secret_expirations) unreadable += expiry == kNoExpiry;
    // 5001 entries less the new one: the entry just stored is not among those dropped.
    EXPECT_EQ(unreadable, 5000u);
}

}  // namespace
