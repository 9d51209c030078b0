/*
 * Checks the curl setup of the HTTP/2 transport on three levels: configurations accepted or
 * refused without a connection, a TLS handshake between two endpoints in memory, and real requests
 * to an openssl s_server child process. FilledConfig gives the tests a complete configuration, of
 * which they change the part they are about. The handshake and request tests create their keys and
 * certificates in a temporary directory with the openssl command line tool, so that tool must be
 * on the path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/ssl.h>

#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"
#include "extensions/murre/wire/murre_curl_http2_post.hpp"

using namespace duckdb;

namespace {

// The file names are placeholders that no test creates; a test that really connects replaces them
// and the URL.
MurreCurlHttp2PostConfig FilledConfig() {
    MurreCurlHttp2PostConfig config;
    config.url = "https://127.0.0.1:1/murre";
    config.cert_file = "c.pem";
    config.key_file = "c.key";
    config.client_ca_file = "ca.pem";
    return config;
}

}  // namespace

TEST(MurreCurlHttp2Post, RefusesIncompleteConfigurations) {
    // The change is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* what;
        void (*change)(MurreCurlHttp2PostConfig&);
        int code;
        const char* error;
    };
    const Case cases[] = {
        {"plain http", [](MurreCurlHttp2PostConfig& c) { c.url = "http://127.0.0.1:1/murre"; }, 1,
         "Murre HTTP/2 transport requires https:// URLs"},
        {"upper-case scheme", [](MurreCurlHttp2PostConfig& c) { c.url = "HTTPS://127.0.0.1:1/murre"; }, 1,
         "Murre HTTP/2 transport requires https:// URLs"},
        {"no key", [](MurreCurlHttp2PostConfig& c) { c.key_file.clear(); }, 58,
         "Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file"},
        {"no CA", [](MurreCurlHttp2PostConfig& c) { c.client_ca_file.clear(); }, 58,
         "Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file"},
    };
    CURL* handle = curl_easy_init();
    // The handle is shared by the cases, but the configuration and the error text start anew, so
    // one case's change cannot hide another's failure.
    for (const auto& c : cases) {
        auto config = FilledConfig();
        c.change(config);
        std::string error;
        EXPECT_EQ(MurreConfigureCurlHttp2Post(handle, config, error), c.code) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    std::string error;
    // curl_easy_init returns null on failure; passing null with a complete configuration shows
    // that this is reported as an error of its own.
    EXPECT_EQ(MurreConfigureCurlHttp2Post(nullptr, FilledConfig(), error), 2);
    EXPECT_EQ(error, "curl_easy_init failed");
    curl_easy_cleanup(handle);
}

TEST(MurreCurlHttp2Post, BlobsStandInForFileNames) {
    auto config = FilledConfig();
    // With the file names cleared, only the bytes can satisfy the check for certificate, key and
    // CA. The bytes are not valid PEM and the result is still 0, so this step does not report
    // unparsable material.
    config.cert_file.clear();
    config.key_file.clear();
    config.client_ca_file.clear();
    config.cert_pem = "-----BEGIN CERTIFICATE-----";
    config.key_pem = "k";
    config.ca_pem = "ca";
    CURL* handle = curl_easy_init();
    std::string error;
    EXPECT_EQ(MurreConfigureCurlHttp2Post(handle, config, error), 0) << error;
    curl_easy_cleanup(handle);
    EXPECT_TRUE(MurreLinkedCurlSupportsHttp2());
    EXPECT_FALSE(MurreLinkedCurlVersion().empty());
}

// A server that, like this machine's TLS settings, lists P-384 first still settles on X25519
// with a client whose groups were set: the client's key share decides.
TEST(MurreCurlHttp2Post, PrefersFastKeyExchangeGroups) {
    qm::testing::TempDir dir("murre-groups");
    auto at = [&](const std::string& name) { return (dir / name).string(); };
    // -nodes leaves the key without a passphrase and -subj supplies the name, so openssl does not
    // stop to ask for input.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                           at("s.key") + " -out " + at("s.pem") + " -subj /CN=s -days 2 > /dev/null 2>&1")
                              .c_str()),
              0);
    // Runs one complete handshake and returns the NID of the group both sides settled on. The
    // client context keeps OpenSSL's default of not verifying the peer, so the self-signed
    // certificate is no obstacle.
    auto negotiated = [&](bool set) {
        SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(server_ctx, at("s.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, at("s.key").c_str(), SSL_FILETYPE_PEM), 1);
        for (auto* ctx : {server_ctx, client_ctx}) SSL_CTX_set1_groups_list(ctx, "P-384:P-521:P-256:X25519");
        // Must follow the line above, which would otherwise overwrite the client's preferred
        // groups with the common list.
        if (set) MurrePreferFastKeyExchange(client_ctx);
        SSL* server = SSL_new(server_ctx);
        SSL* client = SSL_new(client_ctx);
        BIO *client_end = nullptr, *server_end = nullptr;
        BIO_new_bio_pair(&client_end, 0, &server_end, 0);
        // Passing one BIO for both reading and writing hands over a single reference, which
        // SSL_free releases later; the BIOs are therefore not freed here.
        SSL_set_bio(client, client_end, client_end);
        SSL_set_bio(server, server_end, server_end);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        bool client_done = false, server_done = false;
        // Neither side blocks: a call goes as far as the bytes in the pair allow and returns
        // something other than 1 until it is finished. The client goes first because it opens the
        // handshake. The limit of 20 rounds turns a stuck handshake into a failed expectation
        // instead of a hang.
        for (int i = 0; i < 20 && !(client_done && server_done); ++i) {
            client_done = client_done || SSL_do_handshake(client) == 1;
            server_done = server_done || SSL_do_handshake(server) == 1;
        }
        EXPECT_TRUE(client_done && server_done);
        const int group = SSL_get_negotiated_group(client);
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
        return group;
    };
    // Without the preference the first entry of the common list, P-384, is chosen. This run proves
    // that the second result comes from MurrePreferFastKeyExchange and not from a default.
    EXPECT_EQ(negotiated(false), NID_secp384r1);
    EXPECT_EQ(negotiated(true), NID_X25519);
}

// A server whose certificate only a CA of the system directory vouches for is refused: the
// client trusts the CA it was given and nothing else, whether it was given files or their bytes
// (which the client parses once and hands to each new connection).
TEST(MurreCurlHttp2Post, TrustsOnlyTheGivenCa) {
    qm::testing::TempDir dir("murre-capath");
    auto at = [&](const std::string& name) { return (dir / name).string(); };
    auto sh = [](const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); };
    auto ca = [&](const std::string& name) {
        return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + at(name + ".key") +
                  " -out " + at(name + ".pem") + " -subj /CN=" + name +
                  " -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    };
    ASSERT_EQ(ca("system-ca"), 0);
    ASSERT_EQ(ca("given-ca"), 0);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it. The IP entry matches the host in the URL, and both usages are listed
    // because the same leaf serves as server and client certificate.
    std::ofstream(at("leaf.ext")) << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n";
    ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + at("leaf.key") + " -out " +
                 at("leaf.csr") + " -subj /CN=leaf"),
              0);
    ASSERT_EQ(
        sh("openssl x509 -req -in " + at("leaf.csr") + " -CA " + at("system-ca.pem") + " -CAkey " +
           at("system-ca.key") + " -CAcreateserial -days 2 -extfile " + at("leaf.ext") + " -out " + at("leaf.pem")),
        0);
    // A hashed CA directory standing in for the system's.
    std::filesystem::create_directories(at("capath"));
    std::filesystem::copy_file(at("system-ca.pem"), at("capath/system-ca.pem"));
    // OpenSSL finds a CA in a directory by a file name made from the subject's hash; rehash
    // creates those names.
    ASSERT_EQ(sh("openssl rehash " + at("capath")), 0);
    qm::testing::ReservedPort reserved;
    // The port is released just before the child is started so that the child can bind it.
    auto port = std::to_string(reserved.release());
    // The server insists on a client certificate that the system CA signed.
    qm::testing::Child server({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + port, "-cert",
                               at("leaf.pem"), "-key", at("leaf.key"), "-Verify", "1", "-verify_return_error",
                               "-CAfile", at("system-ca.pem")});
    auto text = [&](const std::string& name) {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Makes one request on a fresh handle and returns curl's result code.
    auto request = [&](const std::string& given_ca, bool as_bytes) {
        CURL* handle = curl_easy_init();
        // Set before the configuration step, which has to displace it. If this directory stayed in
        // force, the request with given-ca.pem would succeed through the system CA.
        curl_easy_setopt(handle, CURLOPT_CAPATH, at("capath").c_str());
        auto config = FilledConfig();
        config.url = "https://127.0.0.1:" + port + "/murre";
        config.cert_file = at("leaf.pem");
        config.key_file = at("leaf.key");
        config.client_ca_file = at(given_ca);
        const std::string cert = text("leaf.pem"), key = text("leaf.key"), trusted = text(given_ca);
        // The file names stay set as well, so this case covers a configuration that holds both
        // forms.
        if (as_bytes) config.cert_pem = cert, config.key_pem = key, config.ca_pem = trusted;
        config.total_timeout_ms = 3000;  // the peer speaks HTTP/1 and leaves the reply open
        std::string error;
        EXPECT_EQ(MurreConfigureCurlHttp2Post(handle, config, error), 0) << error;
        // The plus sign turns the lambda into a function pointer, which the variadic
        // curl_easy_setopt needs. Returning size * n reports the data as consumed; any other count
        // would make curl abort the transfer.
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        CURLcode code = CURLE_COULDNT_CONNECT;
        // The child may not be listening yet, so a refused connection is retried up to 100 times,
        // 50 ms apart. Any other result ends the loop, so a verification failure is returned at
        // once.
        for (int i = 0; i < 100 && code == CURLE_COULDNT_CONNECT; ++i) {
            code = curl_easy_perform(handle);
            if (code == CURLE_COULDNT_CONNECT) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        curl_easy_cleanup(handle);
        return code;
    };
    for (bool as_bytes : {false, true}) {
        EXPECT_EQ(request("given-ca.pem", as_bytes), CURLE_PEER_FAILED_VERIFICATION) << as_bytes;
        // The same server is reached, with the client's certificate, when the given CA is the one
        // that signed it: twice, so a second connection of the same identity is reached too.
        for (int i = 0; i < 2; ++i) {
            auto code = request("system-ca.pem", as_bytes);
            // A timeout counts as reached, because the open reply can use up the 3000 ms after the
            // connection was accepted.
            EXPECT_TRUE(code == CURLE_OK || code == CURLE_OPERATION_TIMEDOUT) << as_bytes << " " << code;
        }
    }
}
