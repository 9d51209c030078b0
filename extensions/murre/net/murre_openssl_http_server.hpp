#pragma once
// The mutual-TLS acceptor of one Murre server: its TLS context, the listening socket, the accept
// loop with its bounded pre-authentication list, and one worker thread per connection that
// admits the peer by its client certificate and then serves HTTP/2.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extensions/murre/net/murre_ng_http2_connection.hpp"
#include "extensions/murre/net/murre_server.hpp"

namespace duckdb {

class HttpMurreServer;

// How long a peer may take to finish its TLS handshake, to send a request whole, and to read
// what it is sent.
struct MurreTransportDeadlines {
    std::chrono::milliseconds handshake{10000};
    MurreHttp2Deadlines http2;
};

// A peer that failed mutual-TLS admission.
class MurreMtlsRejection : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// The first non-empty URI subjectAltName without zero bytes; empty when there is none (DNS names never
// count).
std::string MurreExtractPeerNodeIdFromCertificate(X509* certificate);
// The same for the first certificate of a PEM file, which must carry clientAuth; empty otherwise.
std::string MurreExtractPeerNodeIdFromCertFile(const std::string& path);
bool MurreCertificateHasClientAuth(X509* certificate);
// Empty when the certificate in `cert_file` names `node_id` as its peers read it: the node id of
// its first URI subjectAltName (else its first DNS name), with clientAuth, and DNS:<node_id>,
// against which peers check the host they reach. Otherwise what it names instead.
std::string MurreNodeCertificateMismatch(const std::string& cert_file, const std::string& node_id);
// Subject and issuer of a certificate, for a log line.
std::string MurreDescribeCertificate(X509* certificate);

// The TLS settings every Murre endpoint shares (TLS 1.2 up, no compression, tickets or
// renegotiation); null on failure.
SSL_CTX* MurreNewTlsContext(const SSL_METHOD* method);

class MurreOpenSslHttpServer {
   public:
    // Each client process keeps several connections (one per scan thread): 64 clients of one host
    // pass 256.
    static constexpr size_t kMaxWorkers = 1024;
    // The caps count only handshakes past their deadline (which the handshake's own wait closes
    // too): a host's burst of connections on a busy machine never pushes out its own handshakes.
    static constexpr size_t kMaxPreAuth = 64;
    static constexpr size_t kMaxPreAuthPerAddress = 32;
    // With every worker taken, a new connection closes the one that has waited longest on a
    // request still arriving (or its handshake), else the one longest idle; one that runs a
    // handler or writes is never closed so. Closed ones may outlive their close by this many.
    static constexpr size_t kMaxClosing = 64;

    MurreOpenSslHttpServer(HttpMurreServer& owner, const MurreTlsOptions& options);
    ~MurreOpenSslHttpServer();
    MurreOpenSslHttpServer(const MurreOpenSslHttpServer&) = delete;
    MurreOpenSslHttpServer& operator=(const MurreOpenSslHttpServer&) = delete;

    bool Ready() const { return ready; }
    int LastTlsError() const { return last_tls_error; }
    bool Listen(const std::string& host, uint16_t port, uint16_t& bound_port);
    void AcceptLoop();
    bool WaitUntilStarted();
    bool AcceptLoopRunning() const { return accept_loop_running.load(); }
    void Stop();
    // Only the listening socket; open connections stay (a stop from one of the server's handlers).
    void CloseListeningSocket();
    bool AdmitPreAuth(int socket, const std::string& address);
    void ReleasePreAuth(int socket);
    void ReapFinishedWorkers();
    void JoinAllWorkers();
    void HandleConnection(int socket, std::shared_ptr<MurreConnectionWait> wait = nullptr);
    // Waits at most 5 s for every open connection to close.
    void WaitForConnections();

    static int AlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                                  unsigned int inlen, void* arg);

   private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<MurreConnectionWait> wait;
    };
    struct OpenConnection {
        int socket;
        std::shared_ptr<MurreConnectionWait> wait;
    };

    HttpMurreServer& owner;
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    bool require_client_cert;
    SSL_CTX* context = nullptr;
    std::atomic<int> listening_socket{-1};
    int last_tls_error = 0;
    bool ready = false;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> accept_loop_running{false};
    bool started = false;
    std::mutex start_mutex;
    std::condition_variable start_cv;
    std::mutex connection_mutex;
    std::condition_variable connection_cv;
    std::vector<Worker> workers;
    std::vector<OpenConnection> open_connections;
    // Connections closed to make room whose workers have not ended yet.
    size_t closing_for_room = 0;
    struct PendingHandshake {
        int socket;
        std::string address;
        std::chrono::steady_clock::time_point since;
    };
    std::list<PendingHandshake> pre_auth;
    // The server's deadline settings, read at each accepted connection.
    MurreTransportDeadlines deadlines;

    void BuildContext();
    void WarmCertificateCaches();
    void WakeStartWaiters();
    void CloseConnection(int socket);
    // Under the connection mutex: closes the connection that waits the longest on its peer, if any.
    bool CloseLongestWaiting();
    bool AcceptTlsWithDeadline(SSL* ssl, int socket, int& last_error, std::chrono::milliseconds limit);
    bool WaitSocketReady(int socket, int kind, std::chrono::steady_clock::time_point deadline);
    void ShutdownTls(SSL* ssl, int socket);
    // The peer node id, or a MurreMtlsRejection.
    std::string AdmitPeer(SSL* ssl);
    void ServeAdmitted(SSL* ssl, int socket, std::string peer, const MurreTransportDeadlines& limits,
                       MurreConnectionWait* wait);
};

}  // namespace duckdb
