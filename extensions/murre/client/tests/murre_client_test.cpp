// murre_query and its transport against the Node peer: TLS, sessions, FETCH, secrets, time-outs
// and the peer's scripted failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/catalog/murre_scan.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/client/murre_secret_lookup.hpp"
#include "extensions/murre/client/murre_tls_material.hpp"
#include "extensions/murre/client/tests/murre_peer.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace {

using namespace tenant_test;
using murre_test::MurrePeer;

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own in-memory database and so its own sessions in the process-wide cache. The
// connection is declared last and therefore goes before the database.
class MurreQuery : public ::testing::Test {
   protected:
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

// Runs four queries over two spellings of one host. Those for 42, 45 and 44 share a session and
// the one for 43 through localhost opens the second, which gives the two connection requests at
// the end.
TEST_F(MurreQuery, RunsAQueryOverMutualTlsOnOneSharedSession) {
    MurrePeer peer;
    ASSERT_FALSE(peer.port.empty()) << peer.Log();
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 42 AS x")), "42");
    // localhost without disable_ssl speaks TLS as well.
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 43 AS x", ", token := 'tok1'", "localhost")), "43");
    auto log = peer.Log();
    EXPECT_TRUE(Contains(log, "\"http\":\"2.0\"")) << log;
    EXPECT_TRUE(Contains(log, "\"subject\":\"client\"")) << log;
    auto connect = log.find("CONNECTION_REQUEST");
    auto prepare = log.find("PREPARE_REQUEST");
    ASSERT_NE(connect, std::string::npos);
    ASSERT_NE(prepare, std::string::npos);
    // The session has to exist before a statement can be prepared on it.
    EXPECT_LT(connect, prepare);
    EXPECT_FALSE(Contains(log, "tok1")) << "the peer's log redacts the token";
    // Each request leaves one Murre record when the log type is on.
    ASSERT_EQ(Error(con, "CALL enable_logging('Murre', level := 'debug')"), "");
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 45 AS x")), "45");
    // The pattern asks for request kind, SQL text and response kind in this order within one
    // message, so a request and its answer must share a record. The count is itself a local query
    // and sends nothing to the peer.
    EXPECT_EQ(One(con,
                  "SELECT count(*) FROM duckdb_logs WHERE type = 'Murre' AND message LIKE "
                  "'%PREPARE_REQUEST%SELECT 45 AS x%PREPARE_RESPONSE%'"),
              "1");
    // A second query with the same key reuses the session; another token or host opens one.
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 44 AS x")), "44");
    EXPECT_EQ(peer.Count("\"kind\":\"CONNECTION_REQUEST\""), 2u) << "one per URI text";
}

// The key holds the endpoint's text and the database's address. Changing the host's spelling and
// then the database, with everything else equal, therefore gives three sessions on one peer.
TEST_F(MurreQuery, SeparateSessionsPerHostSpellingAndDatabase) {
    MurrePeer peer;
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 1")), "1");
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 2", ", token := 'tok1'", "localhost")), "2");
    duckdb::DuckDB other(nullptr);
    duckdb::Connection other_con(other);
    EXPECT_EQ(One(other_con, "SELECT * " + peer.Query("SELECT 3")), "3");
    EXPECT_EQ(peer.Count("\"kind\":\"CONNECTION_REQUEST\""), 3u);
}

// Goes through the ways a connection is turned down: by protocol, by certificate on either side,
// and by the check of the arguments. Each case has to fail with its own text.
TEST_F(MurreQuery, TransportRefusals) {
    {
        MurrePeer peer({"--script", "http1"});
        EXPECT_TRUE(Contains(Error(con, "SELECT * " + peer.Query("SELECT 1")), "HTTP/2 was not negotiated"));
    }
    MurrePeer peer;
    struct Case {
        const char* what;
        std::string tls;
        const char* error;
    };
    // The cases with a curl code or a send error fail while the TLS connection is set up. The
    // others are refused on their arguments or files before that.
    const Case cases[] = {
        {"server of another CA", peer.Tls("client", "ca2"), "curl_code=60"},
        {"client cert without clientAuth", peer.Tls("client_noauth"), "Failed to send HTTP/2 mTLS message"},
        {"client cert of another CA", peer.Tls("client_ca2"), "Failed to send HTTP/2 mTLS message"},
        {"another cert's key",
         "cert_file := '" + peer.dir + "/client.pem', key_file := '" + peer.dir +
             "/client_ca2.key', client_ca_file := '" + peer.dir + "/ca.pem'",
         "curl_code=58"},
        {"only a certificate", "cert_file := '" + peer.dir + "/client.pem'",
         "murre_query: cert_file and key_file must both be set, or both unset"},
        {"no TLS files", "token := 'tok1'",
         "Murre client requires mutual TLS over HTTP/2: cert_file, key_file, and client_ca_file are mandatory"},
        {"certs with disable_ssl", peer.Tls() + ", disable_ssl := true",
         "murre_query: client certs require TLS; remove disable_ssl=true"},
        {"a directory as the CA",
         "cert_file := '" + peer.dir + "/client.pem', key_file := '" + peer.dir + "/client.key', client_ca_file := '" +
             peer.dir + "'",
         "is a directory"},
    };
    for (auto& c : cases) {
        // The token is valid throughout, so the TLS arguments alone decide the outcome.
        auto sql = "FROM murre_query('" + peer.Uri() + "', 'SELECT 1', token := 'tok1', " + c.tls + ")";
        EXPECT_TRUE(Contains(Error(con, sql), c.error)) << c.what << ": " << Error(con, sql);
    }
    // No refused case got as far as asking for a session.
    EXPECT_EQ(peer.Count("\"kind\":\"CONNECTION_REQUEST\""), 0u) << peer.Log();
    // A server without 127.0.0.1 in its certificate, or with an expired one, is refused.
    for (const char* server_cert : {"server_other_name", "server_expired"}) {
        MurrePeer refused({"--server-cert", server_cert}, peer.dir);
        EXPECT_TRUE(Contains(Error(con, "SELECT * " + refused.Query("SELECT 1")), "curl_code=60")) << server_cert;
    }
    EXPECT_EQ(One(con, "SELECT 42"), "42") << "no refusal invalidated the database";
}

// Checks that chunks fetched in parallel come back complete, in order and with their columns in
// place.
TEST_F(MurreQuery, FetchedRowsKeepTheirColumnsAndOrder) {
    MurrePeer peer({"--rows-per-chunk", "2048", "--prepare-chunks", "1"});
    const std::string sql = "SELECT range AS i, range::VARCHAR AS s FROM range(100000)";
    // The sum of 0 to 99999 is 99999 * 100000 / 2 = 4999950000, so a lost or repeated chunk shows
    // in the count or the sum.
    EXPECT_EQ(One(con, "SELECT count(*), sum(i) " + peer.Query(sql)), "100000|4999950000");
    // 100000 rows in chunks of 2048 make 49 chunks. One arrives with the PREPARE, which leaves 48
    // to fetch.
    EXPECT_GE(peer.Count("\"kind\":\"FETCH_REQUEST\""), 48u);
    // There is no ORDER BY, so the scan itself has to restore the order when eight threads fetch
    // at once. A single thread is the plain case to compare with.
    for (const char* threads : {"1", "8"}) {
        ASSERT_EQ(Error(con, std::string("SET threads = ") + threads), "");
        auto result = con.Query("SELECT s " + peer.Query(sql));
        ASSERT_FALSE(result->HasError()) << result->GetError();
        ASSERT_EQ(result->RowCount(), 100000u);
        bool in_order = true;
        // Stops at the first row out of place, so a failure is one message and not thousands.
        for (duckdb::idx_t row = 0; row < result->RowCount() && in_order; ++row) {
            in_order = result->GetValue(0, row).ToString() == std::to_string(row);
        }
        EXPECT_TRUE(in_order) << threads << " threads";
    }
    // Explicit result columns: the PREPARE runs at scan time and its chunks are projected too.
    EXPECT_EQ(One(con, "SELECT max(s::BIGINT) FROM murre_query('" + peer.Uri() + "', '" + sql +
                           "', token := 'tok1', return_types := ['BIGINT', 'VARCHAR'], return_names := ['i', 's'], " +
                           peer.Tls() + ")"),
              "99999");
    // A remote row has no rowid of its own; asking for one gives NULL for each of the two rows and
    // no error.
    EXPECT_EQ(One(con, "SELECT count(*) FROM (SELECT rowid " + peer.Query("SELECT 1 AS a UNION ALL SELECT 2") +
                           ") WHERE rowid IS NULL"),
              "2");
}

// libcurl resets every stream it has read the answer of, and a server on the HTTP/2 library's
// defaults closes a connection after about a thousand resets, failing the request in flight.
TEST_F(MurreQuery, ThousandsOfRequestsOnOneClientAllGetAnswers) {
    // 80000 rows in chunks of 32 make 2500 chunks, far beyond a thousand requests. The sum is
    // 79999 * 80000 / 2 = 3199960000.
    MurrePeer peer({"--rows-per-chunk", "32", "--prepare-chunks", "1"});
    // One thread, so that the requests are not spread over several clients, each staying below the
    // limit.
    ASSERT_EQ(Error(con, "SET threads = 1"), "");
    EXPECT_EQ(One(con, "SELECT count(*), sum(range) " + peer.Query("SELECT range FROM range(80000)")),
              "80000|3199960000");
    // A little under the 2499 chunks that remain after the PREPARE, so the exact split between the
    // two requests may vary.
    EXPECT_GE(peer.Count("\"kind\":\"FETCH_REQUEST\""), 2400u);
}

// The columns are picked for compression: s repeats two values and k is constant. Ten rows in
// chunks of three end with a chunk of a single row, so a short last chunk is decoded as well.
TEST_F(MurreQuery, CompressedVectorsAndEmptyChunks) {
    MurrePeer peer({"--vectors", "compressed", "--rows-per-chunk", "3", "--prepare-chunks", "2"});
    EXPECT_EQ(
        One(con, "SELECT string_agg(s, '' ORDER BY n), sum(k), sum(n) " +
                     peer.Query("SELECT (range % 2)::VARCHAR AS s, 7 AS k, range AS n FROM range(10) ORDER BY n")),
        "0101010101|70|45");
    // A result without rows still has its column and must end the scan with a count of zero.
    EXPECT_EQ(One(con, "SELECT count(*) " + peer.Query("SELECT 1 AS a WHERE false")), "0");
}

// The peer announces two columns but sends chunks of one. This has to be an ordinary error: the
// query after it shows that the database still works.
TEST_F(MurreQuery, RemoteResultWithTheWrongColumnCountIsRefused) {
    MurrePeer peer({"--script", "chunk-columns=1"});
    auto error = Error(con, "SELECT * " + peer.Query("SELECT 1 AS a, 2 AS b"));
    EXPECT_TRUE(Contains(error, "murre_query: remote result has 1 columns, expected 2")) << error;
    EXPECT_EQ(One(con, "SELECT 42"), "42");
}

// Each script breaks the reply at a different layer: body size, decoding, HTTP status, an error
// message from the server, and the wrong kind of message. The client has to name the layer that
// failed.
TEST_F(MurreQuery, RepliesThePeerGetsWrong) {
    struct Case {
        std::vector<std::string> script;
        const char* error;
    };
    // The first two cases mark the size limit of 16 MiB, 16777216 bytes. One byte more is refused
    // while it is received; exactly the limit is accepted and fails later, in decoding.
    const Case cases[] = {
        {{"--script", "oversized=16777217"}, "curl_code=23, error=HTTP/2 response body exceeded Murre client"},
        {{"--script", "oversized=16777216"}, "Failed to deserialize"},
        {{"--script", "empty-body"}, "Failed to deserialize"},
        {{"--script", "status=503"}, "HTTP status 503, curl_code=0"},
        {{"--script", "error=Catalog planner is not registered"}, "Catalog planner is not registered"},
        {{"--script", "kind=SUCCESS"}, "Expected PREPARE_RESPONSE message, got SUCCESS_RESPONSE instead"},
    };
    for (auto& c : cases) {
        MurrePeer peer(c.script);
        auto error = Error(con, "SELECT * " + peer.Query("SELECT 1"));
        EXPECT_TRUE(Contains(error, c.error)) << c.script[1] << ": " << error.substr(0, 300);
    }
    // The body is 1 MiB of binary data, sixteen times what an error message may quote.
    MurrePeer binary({"--script", "binary-500=1048576"});
    auto error = Error(con, "SELECT * " + binary.Query("SELECT 1"));
    EXPECT_TRUE(Contains(error, "HTTP status 500")) << error.substr(0, 200);
    // An escaped byte takes four characters, as in \xff, so 65536 bytes grow to at most 4 * 65536.
    // The fifth share leaves room for the text around them.
    EXPECT_LT(error.size(), 5u * 65536u) << "the body is cut to 64 KiB before escaping";
    EXPECT_TRUE(Contains(error, "\\x"));
    EXPECT_EQ(One(con, "SELECT 42"), "42");
}

// The peer rejects the first session's id once. The bind has to drop that session from the cache
// and connect again, which makes two connection requests; reusing the cached one would fail the
// same way again.
TEST_F(MurreQuery, StaleSessionIsDroppedAndTheBindTriesAgain) {
    MurrePeer peer({"--script", "invalid-connection-once"});
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 5")), "5");
    EXPECT_EQ(peer.Count("\"kind\":\"CONNECTION_REQUEST\""), 2u);
}

// Covers both ends of the retry loop in MurreOpenPrivateSession: success after two refusals, and
// giving up.
TEST_F(MurreQuery, RefusedHandshakesAreRetriedWithGrowingWaits) {
    MurrePeer peer({"--script", "refuse=2"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 6")), "6");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A lower bound alone, since a busy machine may take longer but cannot make the waits of 25 +
    // 50 ms shorter.
    EXPECT_GE(ms, 75) << "waits of 25 and 50 ms";
    EXPECT_EQ(peer.Count("refused-handshake"), 2u);
    MurrePeer reset({"--script", "reset"});
    EXPECT_TRUE(Contains(Error(con, "SELECT * " + reset.Query("SELECT 1")), "Failed to send HTTP/2 mTLS message"));
    // Every handshake is refused here, so the loop runs until its delay reaches 250 ms, which is
    // the tenth attempt.
    EXPECT_EQ(reset.Count("refused-handshake"), 10u);
}

TEST_F(MurreQuery, RequestTimeOutIsNotRetried) {
    ::setenv("MURRE_CLIENT_REQUEST_TIMEOUT_MS", "1000", 1);
    // The reset makes the client take up the variable just set. The second reset, after the
    // variable is removed, gives the later tests the default again.
    duckdb::MurreResetRequestTimeoutForTesting();
    // The answer is held back for three times the allowed second.
    MurrePeer peer({"--script", "delay=3000"});
    auto start = std::chrono::steady_clock::now();
    auto error = Error(con, "SELECT * " + peer.Query("SELECT 1"));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ::unsetenv("MURRE_CLIENT_REQUEST_TIMEOUT_MS");
    duckdb::MurreResetRequestTimeoutForTesting();
    EXPECT_TRUE(Contains(error, "Murre client request exceeded 1000 ms")) << error;
    // Either code may accompany the time-out, depending on how the transfer was ended; the text
    // before it is what callers go by.
    EXPECT_TRUE(Contains(error, "curl_code=28") || Contains(error, "curl_code=42")) << error;
    // Also below the peer's delay of 3000 ms, so the query ended by its time-out and not by the
    // late answer.
    EXPECT_LT(ms, 2500) << "a time-out is not retried";
}

// The accepted range is 1000 to 300000 with both ends included, and an empty text means the
// default of 60000. Signs, blanks, units and numbers too large for 64 bits are refused, not
// trimmed or clamped.
TEST(MurreClientTimeout, VariableValues) {
    struct Case {
        const char* text;
        int64_t ms;  // 0: refused
    };
    const Case cases[] = {{"", 60000}, {"1000", 1000}, {"300000", 300000}, {"999", 0},   {"300001", 0},
                          {"12ms", 0}, {" 5000", 0},   {"+5000", 0},       {"-1000", 0}, {"99999999999999999999", 0}};
    for (auto& c : cases) {
        if (c.ms) {
            EXPECT_EQ(duckdb::MurreParseRequestTimeoutMs(c.text), c.ms) << c.text;
            continue;
        }
        try {
            duckdb::MurreParseRequestTimeoutMs(c.text);
            // Reached when a value that should be refused is parsed without an exception.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (duckdb::InvalidInputException& e) {
            EXPECT_TRUE(Contains(e.what(),
                                 "MURRE_CLIENT_REQUEST_TIMEOUT_MS must be an integer between 1000 and "
                                 "300000 milliseconds"));
        }
    }
}

// Creates secrets one after the other and watches which of them answers for 127.0.0.1.
TEST_F(MurreQuery, TokensFromSecretsMatchWholeHostsAndPorts) {
    MurrePeer peer;
    // An empty token sends the client to the secrets; a token given in the query would bypass
    // them.
    auto no_token = ", token := ''";
    // The scope is a prefix of the address as text but a different host, so it must not match.
    ASSERT_EQ(Error(con, "CREATE SECRET near (TYPE murre, TOKEN 'tok1', SCOPE 'murre:127.0.0')"), "");
    EXPECT_TRUE(Contains(Error(con, "SELECT * " + peer.Query("SELECT 1", no_token)),
                         "Could not find a Murre authentication token"));
    // This secret matches the host and holds no token, which has to end in the same error as no
    // match.
    ASSERT_EQ(Error(con, "CREATE SECRET empty (TYPE murre, SCOPE 'murre:127.0.0.1')"), "");
    EXPECT_TRUE(Contains(Error(con, "SELECT * " + peer.Query("SELECT 1", no_token)),
                         "Could not find a Murre authentication token"));
    // Dropped first because it would win otherwise: both scopes score 2, the tie goes to the lower
    // name, and "empty" sorts before "exact".
    ASSERT_EQ(Error(con, "DROP SECRET empty"), "");
    ASSERT_EQ(Error(con, "CREATE SECRET exact (TYPE murre, TOKEN 'tok1', SCOPE 'murre:127.0.0.1')"), "");
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 7", no_token)), "7");
}

// Scheme and host ignore case, and the slashes after the scheme are optional. A longer host,
// another port, a path or another scheme scores 0.
TEST(MurreSecretScope, Scores) {
    // The endpoint is host h with port 1; the scores below are measured against it.
    duckdb::MurreUri endpoint("murre:h:1", true);
    struct Case {
        const char* scope;
        int score;
    };
    const Case cases[] = {{"murre:", 1},   {"murre:h", 2},     {"murre:h:1", 3}, {"murre://h:1", 3},
                          {"MURRE:h", 2},  {"murre:H:1", 3},   {"murre:h:2", 0}, {"murre:h.evil", 0},
                          {"murre:hh", 0}, {"murre:h:1/x", 0}, {"s3://h", 0},    {"", 0}};
    for (auto& c : cases) EXPECT_EQ(duckdb::MurreScopeMatchScore(c.scope, endpoint), c.score) << c.scope;
}

// Starts with the pair that belongs together, then takes away one condition at a time: the right
// key, any key, and the permission for client authentication.
TEST_F(MurreQuery, OwnNodeIdNeedsTheMatchingKey) {
    MurrePeer peer;  // writes the certificates
    auto cert = ReadFile(peer.dir + "/client.pem");
    EXPECT_EQ(duckdb::MurreExtractOwnNodeId(cert, ReadFile(peer.dir + "/client.key")), "murre-node://node-a");
    EXPECT_EQ(duckdb::MurreExtractOwnNodeId(cert, ReadFile(peer.dir + "/client_ca2.key")), "");
    EXPECT_EQ(duckdb::MurreExtractOwnNodeId(cert, ""), "");
    // Here certificate and key do match, so the missing client authentication alone makes the
    // result empty.
    EXPECT_EQ(duckdb::MurreExtractOwnNodeId(ReadFile(peer.dir + "/client_noauth.pem"),
                                            ReadFile(peer.dir + "/client_noauth.key")),
              "");
}

// First the size limit for an ordinary connection, then the confinement of a tenant's connection
// to its base directory.
TEST_F(MurreQuery, TlsFilesAreBoundedAndConfinedForTenants) {
    MurrePeer peer;
    auto big = peer.dir + "/big.pem";
    {
        std::ofstream out(big, std::ios::binary);
        // One byte over MURRE_TLS_FILE_MAX_BYTES. The content is no certificate, so the error also
        // shows that the size is judged before anything is parsed.
        out << std::string(1048577, 'x');
    }
    auto sql = "FROM murre_query('" + peer.Uri() + "', 'SELECT 1', token := 'tok1', cert_file := '" + big +
               "', key_file := '" + peer.dir + "/client.key', client_ca_file := '" + peer.dir + "/ca.pem')";
    EXPECT_TRUE(Contains(Error(con, sql), "exceeds 1048576 bytes")) << Error(con, sql);

    auto base = std::filesystem::temp_directory_path() / ("murre_tenant_base_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    // A link left by an earlier run with the same process id would make create_symlink fail.
    std::filesystem::remove(base / "outside.pem");
    // The link lies inside the tenant's directory but points out of it, so a check of the path's
    // text alone would let it through.
    std::filesystem::create_symlink(peer.dir + "/client.pem", base / "outside.pem");
    auto tenant = TenantConnection(db, "acme", base.string());
    // The same certificate, once by its outside path and once through the link.
    for (const auto& path : {peer.dir + "/client.pem", (base / "outside.pem").string()}) {
        auto tenant_sql = "FROM murre_query('" + peer.Uri() + "', 'SELECT 1', token := 'tok1', cert_file := '" + path +
                          "', key_file := '" + peer.dir + "/client.key', client_ca_file := '" + peer.dir + "/ca.pem')";
        auto error = Error(*tenant, tenant_sql);
        EXPECT_FALSE(error.empty()) << path;
        // A send error would mean that the files had been read and the peer contacted; the refusal
        // has to come earlier.
        EXPECT_FALSE(Contains(error, "Failed to send")) << error;
    }
    EXPECT_TRUE(Contains(Error(*tenant, "FROM murre_active_connections()"),
                         "murre_active_connections is not allowed for tenant connections"));
    // Neither the oversized file nor the tenant's attempts reached the peer.
    EXPECT_EQ(peer.Count("\"kind\":\"CONNECTION_REQUEST\""), 0u);
    // Removes the link itself and not the certificate it points to, which belongs to the peer.
    std::filesystem::remove_all(base);
}

// Errors in the arguments have to surface at bind time. The address in these cases has no peer
// started for it, so each expected text must come from the check and not from a failed connection.
TEST_F(MurreQuery, BindRefusals) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // The consistency value 'Stale ' has a trailing blank, which is not trimmed away. An empty
    // expected text marks a statement that has to succeed, as the last one does.
    const Case cases[] = {
        {"FROM murre_query(NULL, 'SELECT 1')", "murre_query URI and query parameters cannot be NULL"},
        {"FROM murre_query('murre:h:1', NULL)", "murre_query URI and query parameters cannot be NULL"},
        {"FROM murre_query('murre:h:1', 'x', consistency := 'Stale ')",
         "murre_query consistency must be 'linearizable' or 'stale'"},
        {"FROM murre_query('murre:h:1', 'x', return_types := ['INTEGER'], return_names := ['a', 'b'])",
         "murre_query: return_types and return_names must have the same length"},
        {"FROM murre_query('murre:h:1', 'x', return_types := [], return_names := [])",
         "murre_query: return_types must not be empty when given"},
        {"FROM murre_active_connections()", ""},
    };
    for (auto& c : cases) {
        auto error = Error(con, c.sql);
        if (*c.error) {
            EXPECT_TRUE(Contains(error, c.error)) << c.sql << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.sql;
        }
    }
    // After all the refusals the connection still runs ordinary queries.
    EXPECT_EQ(One(con, "SELECT 42"), "42");
}

// Builds a session by hand, outside the cache, so that the test controls each reference to it.
TEST_F(MurreQuery, OnlyTheLastReferenceToAnOpenSessionDisconnects) {
    MurrePeer peer;
    auto& context = *con.context;
    duckdb::MurreUri endpoint(peer.Uri(), true);
    auto tls =
        duckdb::MurreReadTlsOptions(context, peer.dir + "/client.pem", peer.dir + "/client.key", peer.dir + "/ca.pem");
    // Repeats the steps MurreOpenPrivateSession takes, without its retries: get a client, send the
    // connection request, hand both to the session.
    auto client = duckdb::MurreClient::GetClient(context, endpoint, tls);
    auto reply = client->RequestExpecting<duckdb::ConnectionResponseMessage>(
        nullptr, duckdb::make_uniq<duckdb::ConnectionRequestMessage>("tok1"));
    // With room for one idle client, the session keeps the client it is given and can use it for
    // the goodbye.
    auto connection = std::make_shared<duckdb::MurreClientConnection>(std::move(client), endpoint,
                                                                      reply->header.connection_id, tls, 1);
    auto second = connection;
    connection.reset();
    EXPECT_EQ(peer.Count("\"kind\":\"DISCONNECT_MESSAGE\""), 0u) << "another reference still holds it";
    // The destructor runs in this call and waits for the reply, so the count can be read right
    // away.
    second.reset();
    EXPECT_EQ(peer.Count("\"kind\":\"DISCONNECT_MESSAGE\""), 1u) << peer.Log();
    // A session the cache clear closed is dropped without a goodbye.
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 7")), "7");
    // The query above left its session in the cache; the clear closes it, so the disconnect count
    // has to stay at 1.
    duckdb::ClearMurreConnectionCache(*db.instance);
    EXPECT_EQ(One(con, "SELECT * " + peer.Query("SELECT 8")), "8");
    EXPECT_EQ(peer.Count("\"kind\":\"DISCONNECT_MESSAGE\""), 1u) << peer.Log();
    // One request was made by hand, one by the query for 7 and one by the query for 8.
    EXPECT_EQ(peer.Count("\"kind\":\"CONNECTION_REQUEST\""), 3u) << "the clear makes the next query connect";
}

// A new database may land at the address of one already gone, and the address is part of the
// session key. Every round asks for a different number, so a wrong or late answer shows at once.
TEST_F(MurreQuery, RepeatedOpenQueryCloseCycles) {
    MurrePeer peer;
    for (int i = 0; i < 50; ++i) {
        duckdb::DuckDB cycle(nullptr);
        duckdb::Connection c(cycle);
        ASSERT_EQ(One(c, "SELECT * " + peer.Query("SELECT " + std::to_string(i))), std::to_string(i));
    }
}

// Separates errors worth another PREPARE from final ones. The code pair 7 and 70 checks that the
// number is matched to its end, and the time-out carries a retryable code but must not be
// repeated. The read barrier text contains the retryable Raft message and is still final.
TEST(MurreRetry, PrepareErrorClasses) {
    struct Case {
        const char* text;
        bool retry;
    };
    const Case cases[] = {
        {"Invalid connection id", true},
        {"Failed to send HTTP/2 mTLS message: HTTP status 0, curl_code=7, error=x, body=", true},
        {"Failed to send HTTP/2 mTLS message: HTTP status 0, curl_code=70, error=x, body=", false},
        {"Failed to send HTTP/2 mTLS message: curl_code=28, error=Murre client request exceeded 1000 ms", false},
        {"Raft is not initialized", true},
        {"linearizable replicated read barrier failed; Raft is not initialized", false},
        {"syntax error", false},
    };
    for (auto& c : cases) EXPECT_EQ(duckdb::MurreIsRetryablePrepareError(c.text), c.retry) << c.text;
}

}  // namespace

namespace {

// The peer answers each PREPARE with a retryable error, so the statement stays in its retry loop
// until it is interrupted.
TEST_F(MurreQuery, InterruptEndsTheBackoffWait) {
    MurrePeer peer({"--script", "error=Raft is not initialized"});
    // The result columns are given, so the PREPARE runs during the scan and its retries happen
    // there.
    auto sql = "FROM murre_query('" + peer.Uri() +
               "', 'SELECT 1', token := 'tok1', return_types := ['INTEGER'], return_names := ['a'], " + peer.Tls() +
               ")";
    std::chrono::steady_clock::time_point interrupted_at;
    // Interrupted once a few attempts have failed, so that it lands in one of the waits between them.
    std::thread interrupter([&] {
        // The main thread is blocked in the query, so this one watches the peer's log and waits
        // for the third attempt.
        qm::testing::eventually([&] { return peer.Count("\"kind\":\"PREPARE_REQUEST\"") >= 3; },
                                std::chrono::seconds(10) * qm::testing::kSlowdown);
        // Taken just before the interrupt, so the measured time includes all of the reaction to
        // it.
        interrupted_at = std::chrono::steady_clock::now();
        con.Interrupt();
    });
    auto error = Error(con, sql);
    auto ended = std::chrono::steady_clock::now();
    // Joined before interrupted_at is read: the other thread writes it without a lock.
    interrupter.join();
    EXPECT_TRUE(Contains(error, "Interrupted")) << error;
    // An uninterruptible wait would overrun this. Two of the 25 ms slices of
    // MurreSleepInterruptibly still fit in the 60 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - interrupted_at).count(),
              60 * qm::testing::kSlowdown);
    EXPECT_GE(peer.Count("\"kind\":\"PREPARE_REQUEST\""), 3u);
}

}  // namespace

namespace {

// Decides which error texts of a peer are passed on unchanged and which are replaced by a
// rejection that names the reason.
TEST(MurreDescribeErrorResponse, PeerTextsAndProtocolRejections) {
    struct Case {
        std::string message;
        const char* expected;  // nullptr: the message itself
    };
    // 65536 characters are still accepted and one more is oversized. A text that starts like an
    // exception, such as "Binder Error: ", is rejected, but 65 letters before " Error:" are too
    // long to count as an exception's name.
    const Case cases[] = {
        {"Invalid connection id", nullptr},
        {"", "empty_error_response"},
        {std::string(65536, 'e'), nullptr},
        {std::string(65537, 'e'), "oversized_error_response"},
        {"Binder Error: no such column", "presentation_error_response"},
        {std::string(65, 'a') + " Error: late", nullptr},
        {"murre_rejection_v1 broken", "malformed_error_response"},
    };
    for (auto& c : cases) {
        duckdb::ErrorResponse reply(c.message);
        auto text = duckdb::MurreDescribeErrorResponse(reply, "connection_cache");
        if (!c.expected) {
            EXPECT_EQ(text, c.message) << c.message.substr(0, 40);
        } else {
            EXPECT_TRUE(Contains(text, c.expected)) << c.message.substr(0, 40) << " -> " << text;
            // Every replaced text carries this marker as well as its own reason.
            EXPECT_TRUE(Contains(text, "forward_protocol_failed")) << text;
        }
    }
    duckdb::SuccessResponse success;
    // A reply that is no error at all is described by its message kind.
    EXPECT_TRUE(Contains(duckdb::MurreDescribeErrorResponse(success, "x"), "SUCCESS_RESPONSE"));
}

// A tab is left as it is. The zero byte and the lone 0xff are escaped, while the two bytes c3 a9
// form a valid UTF-8 character and stay. The length 6 is passed because the literal has a zero
// byte inside.
TEST(MurreErrorBody, CutAndEscaped) {
    EXPECT_EQ(duckdb::MurreErrorBodyText("plain\ttext"), "plain\ttext");
    EXPECT_EQ(duckdb::MurreErrorBodyText(std::string("a\0b\xff\xc3\xa9", 6)), "a\\x00b\\xff\xc3\xa9");
    // The cut comes at 65536 bytes; none of these needs escaping, so the result has exactly that
    // size.
    EXPECT_EQ(duckdb::MurreErrorBodyText(std::string(70000, 'z')).size(), 65536u);
}

}  // namespace

// Two questions are asked of one error text: did the server fail to answer, and could the request
// have run all the same. A failed connect has no answer and cannot have run, whereas a reset while
// receiving leaves it open. An HTTP status with curl_code=0 is an answer, even when it is an
// error.
TEST(MurreLostAnswer, WhetherAFailedRequestMayHaveRun) {
    const std::string send = "Failed to send HTTP/2 mTLS message: HTTP status ";
    struct Case {
        std::string message;
        bool no_answer;
        bool may_have_run;
    };
    // The client's own note in the error field outranks the curl code. In the case with
    // curl_code=18 a contrary note appears inside the body, which the server controls, and must be
    // ignored. Likewise a curl code counts only in a text that starts as a send failure.
    for (auto& c : std::vector<Case>{
             {send + "0, curl_code=7, error=Failed to connect, body=", true, false},
             {send + "0, curl_code=35, error=handshake, body=", true, false},
             {send + "0, curl_code=56, error=Recv failure: Connection reset by peer, body=", true, true},
             {send + "0, curl_code=28, error=Murre client request exceeded 3000 ms, body=", true, true},
             // What the client knew of its own request decides, whatever the code.
             {send + "0, curl_code=28, error=Murre client request exceeded 3000 ms; the request was not sent whole, "
                     "body=",
              true, false},
             {send + "0, curl_code=7, error=Recv failure: Connection reset by peer; the request was sent, body=", true,
              true},
             {send + "0, curl_code=18, error=cut; the request was sent, body=; the request was not sent whole", true,
              true},
             // Headers came, the body was cut.
             {send + "200, curl_code=18, error=HTTP/2 stream 7 was not closed cleanly, body=", true, true},
             // Answers.
             {send + "503, curl_code=0, error=, body=Murre RPC server is overloaded; retry later", false, false},
             {send + "500, curl_code=0, error=, body=Murre RPC handler exception: x", false, false},
             {"Constraint Error: Duplicate key \"i: 10\" violates primary key constraint", false, false},
             {"curl_code=56 named by a server's own error text", false, false},
         }) {
        EXPECT_EQ(duckdb::MurreRequestGotNoAnswer(c.message), c.no_answer) << c.message;
        EXPECT_EQ(duckdb::MurreRequestMayHaveRun(c.message), c.may_have_run) << c.message;
    }
    // The notice is appended, so the original error stays at the front.
    EXPECT_EQ(duckdb::MurreWriteOutcomeText("lost", true),
              "lost; the connection to the Murre server was lost after the statement was sent: it may have applied");
    // A write that may have applied is never told to retry, whatever its last answer said.
    const std::string refusal = "murre_rejection_v1,not_leader,retry_later,leader_id=2";
    // The refusal is tried bare and wrapped in a sentence. In both forms the version tag and
    // "retry_later" are stripped, which leaves "not_leader,leader_id=2".
    for (auto& answer : {refusal, "The cluster leader changed; retry the request. [murre_rejection=" + refusal + "]"}) {
        EXPECT_EQ(duckdb::MurreUnconfirmedWriteText(answer, 60000, 3, true),
                  "Murre write was not confirmed within 60000 ms (3 attempts with one request id): it may have "
                  "applied; last answer: not_leader,leader_id=2");
    }
    // With the last argument false the write is known not to have applied, so a repeat does no
    // harm and the refusal is quoted whole, its advice to retry included.
    EXPECT_EQ(duckdb::MurreUnconfirmedWriteText(refusal, 60000, 3, false),
              "Murre write was not confirmed within 60000 ms (3 attempts with one request id): it did not apply; "
              "last answer: " +
                  refusal);
}
