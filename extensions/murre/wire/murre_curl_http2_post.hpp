#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace duckdb {

// A request body curl reads through a callback and sends at most once. curl sends a POST again by
// itself when a reused connection fails before any answer came, although the server may have run
// it; a second attempt, and any rewind of the body, is refused, so such a transfer fails instead.
struct MurreCurlSendOnceBody {
    const char* data = nullptr;
    size_t size = 0;
    size_t taken = 0;  // bytes curl has read; never goes back
    int attempts = 0;  // requests curl was about to send
    // Whether curl has read all of it: the server may have the request whole. Until then it cannot.
    bool Whole() const { return taken == size; }
};

// Everything one HTTP/2 mutual-TLS POST needs. The body, the lists, the share handle and the
// buffers are borrowed: they must outlive the transfer.
struct MurreCurlHttp2PostConfig {
    std::string url;
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    int64_t connect_timeout_ms = 5000;
    int64_t total_timeout_ms = 60000;
    const char* body = nullptr;
    size_t body_size = 0;
    MurreCurlSendOnceBody* send_once = nullptr;  // when set, the body, in place of body and body_size
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    CURLSH* share = nullptr;
    char* error_buffer = nullptr;  // CURL_ERROR_SIZE bytes, may be null
    curl_write_callback write_callback = nullptr;
    void* write_data = nullptr;
    curl_xferinfo_callback progress_callback = nullptr;
    void* progress_data = nullptr;
    uint8_t multiplex = 0;     // 1: wait to multiplex on a shared connection; else plain reuse
    // Plain reuse only: this transfer opens a new connection, and the one it replaces closes once
    // the transfer ends, so that a server never sees the client without an open connection.
    bool fresh_connection = false;
    // PEM bytes already read by the caller. When one is non-empty it goes to curl as a blob in
    // place of its file name, so curl itself never opens a path (the caller may be confined).
    std::string_view cert_pem;
    std::string_view key_pem;
    std::string_view ca_pem;
};

// Runs curl_global_init once per process; a failure is not remembered. Throws IOException.
void MurreEnsureCurlInitialized();
bool MurreLinkedCurlSupportsHttp2();
std::string MurreLinkedCurlVersion();

// Key exchange groups X25519, P-256, P-384, P-521, in this order, whatever the machine's TLS
// settings put first: a client sends a key share for its first group only, and this library's
// P-384 and P-521 cost about ten times as much per handshake. A server that takes only a later
// group asks for it with one more round trip.
void MurrePreferFastKeyExchange(SSL_CTX* ctx);

// Configures `handle` for one POST. Returns 0, or the first failing curl code with `error` set.
int MurreConfigureCurlHttp2Post(CURL* handle, const MurreCurlHttp2PostConfig& config, std::string& error);

}  // namespace duckdb
