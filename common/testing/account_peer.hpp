/*
 * Runs the Node account server as a child process for tests and talks to it over HTTP. The
 * constructor writes the scenario into a temporary folder, starts the server and blocks until it
 * prints its ports as one JSON line. After that the URL methods give clients their address, and
 * control() carries the test's own calls. Destroying the object kills the server.
 */
#pragma once
// The loopback account server both programs' tests talk to: the Node peer of
// common/tests/peers/account-server, started on free ports from a scenario and stopped at
// the end, with its control calls (request log, accounts, queued replies).
#include <curl/curl.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/testing/files.hpp"
#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"

namespace qm::testing {

inline std::filesystem::path account_peer_dir() {
    return std::filesystem::path(QM_SOURCE_DIR) / "common" / "tests" / "peers" / "account-server";
}

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl program.
inline void make_certificate(const std::filesystem::path& dir) {
    // The -nodes option leaves the key without a passphrase, so the server can load it unattended.
    Child c({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
             (dir / "peer.key").string(), "-out", (dir / "peer.crt").string()},
            {}, dir / "openssl.err");
    if (c.wait(60s) != 0) throw std::runtime_error("openssl failed: " + read_file(dir / "openssl.err"));
}

class AccountPeer {
   public:
    explicit AccountPeer(const nlohmann::json& scenario, bool tls = false) {
        // One package stands for the whole install, so a missing install fails with a hint instead
        // of a Node stack trace.
        if (!std::filesystem::exists(account_peer_dir() / "node_modules" / "otplib"))
            throw std::runtime_error("account peer packages missing: run `make deps`");
        write_file(dir_.path() / "scenario.json", scenario.dump());
        std::vector<std::string> argv = {"/usr/bin/node", (account_peer_dir() / "server.js").string(), "--scenario",
                                         (dir_.path() / "scenario.json").string()};
        if (tls) {
            make_certificate(dir_.path());
            // Entries starting with a dash are passed as flags; the others become full paths in
            // the temporary folder.
            for (const char* a : {"--tls-cert", "peer.crt", "--tls-key", "peer.key"})
                argv.push_back(a[0] == '-' ? std::string(a) : (dir_.path() / a).string());
        }
        child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, dir_.path() / "peer.err");
        auto line = child_->read_line(15s);
        // No line means a time-out or that the server closed its output, for instance by exiting;
        // its error output then goes into the exception.
        if (!line) throw std::runtime_error("account peer did not start: " + read_file(dir_.path() / "peer.err"));
        auto ports = nlohmann::json::parse(*line);
        http_port_ = ports["http"].get<int>();
        // Without a numeric https entry the port stays 0, so https_url() is of use only when the
        // peer reported one.
        if (ports["https"].is_number()) https_port_ = ports["https"].get<int>();
    }
    AccountPeer(const AccountPeer&) = delete;
    AccountPeer& operator=(const AccountPeer&) = delete;

    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
    std::string https_url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(https_port_);
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Blocks until the answer is complete. An answer that is not JSON, an empty one included,
    // throws from the parse.
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") const {
        std::string url = http_url() + path, out;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl keeps only the pointer to the body, so `body` must live until the transfer ends.
        if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        // The plus turns the lambda into a plain function pointer, which a variadic C function
        // needs.
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
                // An answer may arrive in several pieces, hence the append; returning any other
                // count would make curl abort the transfer.
                static_cast<std::string*>(u)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
        return nlohmann::json::parse(out);
    }
    // Every account call the peer received, in order.
    nlohmann::json requests() const { return control("GET", "/_peer/log"); }
    nlohmann::json state() const { return control("GET", "/_peer/state"); }
    void queue(const nlohmann::json& responses) const { control("POST", "/_peer/responses", responses.dump()); }

   private:
    // Declared before `child_` and so destroyed after it: the server is dead before its folder
    // goes.
    TempDir dir_{"qm-account-peer"};
    std::unique_ptr<Child> child_;
    int http_port_ = 0;
    int https_port_ = 0;
};

}  // namespace qm::testing
