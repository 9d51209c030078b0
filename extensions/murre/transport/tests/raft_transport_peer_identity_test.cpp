#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "extensions/murre/transport/raft_peer_identity.hpp"

using namespace duckdb;

namespace {

class RaftPeerIdentity : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/raft-peer-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::string command = "sh " MURRE_TESTS_DIR "/certs/make-certs.sh " + dir;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

    static std::string mismatch(const std::string& cert, const std::string& expected) {
        FILE* file = std::fopen((dir + "/" + cert + ".pem").c_str(), "rb");
        EXPECT_NE(file, nullptr) << cert;
        if (!file) {
            return "no file";
        }
        X509* leaf = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        std::string text = MurreRaftPeerCertificateMismatch(leaf, expected);
        X509_free(leaf);
        return text;
    }

    static std::string dir;
};

std::string RaftPeerIdentity::dir;

}  // namespace

TEST_F(RaftPeerIdentity, OnlyTheNodeIdTheServerReadsCounts) {
    const struct {
        const char* cert;
        const char* expected;
        const char* text;
    } cases[] = {
        {"r1", "r1", ""},
        {"r2", "r2", ""},
        {"r2", "r1", "Raft-over-Murre peer certificate node_id 'r2' does not match expected 'r1'"},
        // curl's host-name check passes these as r1.
        {"split", "r1", "Raft-over-Murre peer certificate node_id 'r2' does not match expected 'r1'"},
        {"cnonly", "r1", "Raft-over-Murre peer certificate node_id '' does not match expected 'r1'"},
        // A DNS name is no node id, even one that names the node expected.
        {"wild", "r1", "Raft-over-Murre peer certificate node_id '' does not match expected 'r1'"},
        {"wild", "*.nodes", "Raft-over-Murre peer certificate node_id '' does not match expected '*.nodes'"},
        {"r1", "", "Raft-over-Murre peer certificate node_id 'r1' does not match expected ''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mismatch(c.cert, c.expected), c.text) << c.cert << " as " << c.expected;
    }
    EXPECT_EQ(MurreRaftPeerCertificateMismatch(nullptr, "r1"),
              "Raft-over-Murre peer certificate node_id '' does not match expected 'r1'");
}

namespace {

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// A TLS server on loopback that requires a client certificate and answers any request.
struct TlsPeer {
    pid_t pid = -1;
    int port = 0;

    TlsPeer(const std::string& dir, const std::string& cert) {
        port = free_loopback_port();
        std::string accept = "127.0.0.1:" + std::to_string(port);
        std::string cert_file = dir + "/" + cert + ".pem", key_file = dir + "/" + cert + ".key";
        std::string ca_file = dir + "/ca.pem";
        pid = fork();
        if (pid == 0) {
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
                   cert_file.c_str(), "-key", key_file.c_str(), "-CAfile", ca_file.c_str(), "-Verify", "1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !accepts(port); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TlsPeer() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST_F(RaftPeerIdentity, AHandshakeWithTheWrongNodeIsRefused) {
    const struct {
        const char* server_cert;
        bool connects;
        const char* failure;
    } cases[] = {
        {"r1", true, ""},
        {"split", false, "Raft-over-Murre peer certificate node_id 'r2' does not match expected 'r1'"},
        {"cnonly", false, "Raft-over-Murre peer certificate node_id '' does not match expected 'r1'"},
        {"wild", false, "Raft-over-Murre peer certificate node_id '' does not match expected 'r1'"},
    };
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const auto& c : cases) {
        TlsPeer peer(dir, c.server_cert);
        ASSERT_TRUE(accepts(peer.port)) << c.server_cert;
        std::string port = std::to_string(peer.port);
        std::string url = "https://r1:" + port + "/";
        std::string connect_to = "r1:" + port + ":127.0.0.1:" + port;
        curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
        CURL* handle = curl_easy_init();
        MurreRaftPeerIdentityCheck check{"r1", ""};
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(handle, CURLOPT_CAINFO, (dir + "/ca.pem").c_str());
        curl_easy_setopt(handle, CURLOPT_SSLCERT, (dir + "/r2.pem").c_str());
        curl_easy_setopt(handle, CURLOPT_SSLKEY, (dir + "/r2.key").c_str());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        ASSERT_EQ(MurreInstallRaftPeerIdentityCheck(handle, &check), CURLE_OK);
        CURLcode code = curl_easy_perform(handle);
        EXPECT_EQ(code == CURLE_OK, c.connects) << c.server_cert << ": " << curl_easy_strerror(code);
        EXPECT_EQ(check.failure, c.failure) << c.server_cert;
        curl_easy_cleanup(handle);
        curl_slist_free_all(connect);
    }
}
