/*
 * Serves Murre requests over mutually authenticated TLS and HTTP/2, with one thread for each
 * accepted connection. Listen opens the socket, and AcceptLoop then registers each accepted socket
 * as a pending handshake, finds room for it and starts a worker in HandleConnection. The worker
 * shakes hands, checks ALPN, takes the peer's node id from its certificate in AdmitPeer and hands
 * the session to ServeAdmitted, which passes requests on to the owner. The lists of pending
 * handshakes, open connections and workers are shared under connection_mutex. Other threads only
 * shut a listed connection socket down; the worker that runs it closes it. Stop sets
 * stop_requested before it closes the listener, and the workers are joined before the TLS context
 * is freed.
 */
#include "extensions/murre/net/murre_openssl_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/net/murre_ng_http2_connection.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;

// Counted from the end of the handshake until a handler first runs, so a request still arriving
// after five seconds does not save the connection.
constexpr auto kFirstRequestWait = std::chrono::seconds(5);

// Without this flag a program started by the process would inherit the socket and keep the port or
// the connection open after it is closed here. It is best effort: a failing fcntl is ignored.
void SetCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The port is left out on purpose of counting: AdmitPreAuth compares these texts to group
// connections of one host. Peers whose address cannot be written all share the text "unknown", and
// so one count.
std::string PeerAddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text)) {
            return text;
        }
    } else if (address.ss_family == AF_INET) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text)) {
            return text;
        }
    }
    return "unknown";
}

// Peeks at the oldest error queued on this thread, and leaves it there; the caller clears the
// queue after logging.
std::string FirstOpenSslError() {
    const unsigned long code = ERR_peek_error();
    if (code == 0) return "(none)";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void RaisePeak(std::atomic<uint64_t>& peak, uint64_t value) {
    MurreRaisePeak(peak, value);
}

// ASN.1 strings carry a length and may hold zero bytes. A name such as "node1", a zero byte, "x"
// would read as "node1" wherever it is handled as a C string, so such names are never matched as
// an id.
bool HasZeroByte(const ASN1_STRING* value) {
    const auto* data = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    return std::memchr(data, 0, length) != nullptr;
}

std::string Text(const ASN1_STRING* value) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
}

}  // namespace

// The extension must be present and must list client use. The presence test cannot be dropped: for
// a certificate without the extension, OpenSSL reports a key usage with every bit set, which would
// pass the second test. The certificate must not be null; the callers here test that first.
bool MurreCertificateHasClientAuth(X509* certificate) {
    // Fills the extension caches; the flags below are meaningful only after it.
    X509_check_purpose(certificate, -1, 0);
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) &&
           (X509_get_extended_key_usage(certificate) & XKU_SSL_CLIENT);
}

// A node id comes from a URI name only: a host's or a user's machine certificate whose DNS name
// happens to read like a node id is not that node.
std::string MurreExtractPeerNodeIdFromCertificate(X509* certificate) {
    if (!certificate) return {};
    // Null when the certificate has no such extension, when it does not parse, or when it occurs
    // more than once. Otherwise the list is a decoded copy that belongs to us, so the chosen name
    // is copied out before the list is freed.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return {};
    std::string uri;
    const int count = sk_GENERAL_NAME_num(names);
    // The first usable URI wins and later ones are ignored. An empty one or one with a zero byte
    // is passed over, so the search goes on to the next name.
    for (int i = 0; i < count && uri.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI) continue;
        const ASN1_STRING* value = name->d.uniformResourceIdentifier;
        if (ASN1_STRING_length(value) > 0 && !HasZeroByte(value)) uri = Text(value);
    }
    GENERAL_NAMES_free(names);
    return uri;
}

// Applies the clientAuth and URI rules of AdmitPeer to the first certificate in a PEM file, so a
// node can learn the id its peers would see. An empty path, an unreadable file, a file without a
// certificate and a certificate without a usable id all give an empty string.
std::string MurreExtractPeerNodeIdFromCertFile(const std::string& path) {
    if (path.empty()) return {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) {
        // A failed PEM read leaves errors on this thread's queue, where a later TLS failure would
        // be reported under them.
        ERR_clear_error();
        return {};
    }
    std::string id =
        MurreCertificateHasClientAuth(certificate) ? MurreExtractPeerNodeIdFromCertificate(certificate) : std::string();
    X509_free(certificate);
    return id;
}

namespace {

// A refused client may still be sending what it wrote before it read our alert. Reading that, up
// to the client's close or a short while, keeps the kernel from answering it with a reset, which
// would discard the alert unread and leave the client with a bare "Broken pipe".
void DrainBeforeClose(int socket) {
    using Clock = std::chrono::steady_clock;
    ::shutdown(socket, SHUT_WR);
    // One deadline for the whole drain, not for each read: after 200 ms of incoming data the next
    // poll waits at most 300 ms, so a client that keeps sending cannot hold the worker longer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        const auto got = ::recv(socket, sink, sizeof sink, 0);
        if (got == 0) return;
        // The socket is non-blocking by now, so a read that finds nothing goes back to poll; other
        // errors end the drain.
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

}  // namespace

// For log lines only. Each name is cut to fit its 256-byte buffer, and null is accepted because a
// failed handshake may have no certificate to show.
std::string MurreDescribeCertificate(X509* certificate) {
    if (!certificate) return "no certificate";
    auto name = [](X509_NAME* n) {
        char text[256] = {0};
        return n ? std::string(X509_NAME_oneline(n, text, sizeof text)) : std::string("?");
    };
    return "subject " + name(X509_get_subject_name(certificate)) + ", issuer " +
           name(X509_get_issuer_name(certificate));
}

namespace {

// OpenSSL keeps no peer certificate once it refuses the client's chain, so verification notes the
// refused leaf here, on the thread that runs the handshake.
thread_local std::string refused_client_certificate;

// OpenSSL calls this during chain verification, and the verdict is returned unchanged, so noting a
// refusal never turns it into an acceptance. It is noexcept because an exception must not unwind
// through OpenSSL's C frames.
int NoteRefusedClientCertificate(int preverify_ok, X509_STORE_CTX* store) noexcept {
    // Verification may report several problems for one chain; the first is kept. HandleConnection
    // empties the note before each handshake, otherwise an old one would block the new.
    if (preverify_ok || !refused_client_certificate.empty()) return preverify_ok;
    try {
        // This is the leaf under verification, not the chain member at which the check failed,
        // which may be a CA.
        refused_client_certificate = MurreDescribeCertificate(X509_STORE_CTX_get0_cert(store));
    } catch (...) {
        refused_client_certificate = "unreadable certificate";
    }
    return preverify_ok;
}

}  // namespace

// Returns an empty string when the certificate fits node_id, otherwise words for what the file
// holds instead. For "n7", a certificate with DNS:n7 and URI:n7 but no client usage gives "DNS:n7,
// URI:n7 without clientAuth".
std::string MurreNodeCertificateMismatch(const std::string& cert_file, const std::string& node_id) {
    FILE* file = std::fopen(cert_file.c_str(), "rb");
    if (!file) return "a file that cannot be read";
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) {
        ERR_clear_error();
        return "no PEM certificate";
    }
    std::string names;
    bool dns_match = false;
    if (auto* sans =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
            std::string entry;
            if (name->type == GEN_URI) {
                entry = "URI:" + Text(name->d.uniformResourceIdentifier);
            } else if (name->type == GEN_DNS) {
                entry = "DNS:" + Text(name->d.dNSName);
                // One matching DNS name is enough, wherever it stands in the list. The comparison
                // is exact, so a difference in case is a mismatch.
                dns_match = dns_match || (!HasZeroByte(name->d.dNSName) && Text(name->d.dNSName) == node_id);
            } else if (name->type == GEN_IPADD) {
                entry = "an IP address";
            } else {
                // Other kinds of names are left out of the text; a certificate with nothing else
                // is described as having no subjectAltName.
                continue;
            }
            names += (names.empty() ? "" : ", ") + entry;
        }
        GENERAL_NAMES_free(sans);
    }
    const bool client_auth = MurreCertificateHasClientAuth(certificate);
    const auto id = MurreExtractPeerNodeIdFromCertificate(certificate);
    X509_free(certificate);
    // All three must hold: client usage, node_id as the first usable URI, and node_id among the
    // DNS names. With only the URI right, the result is the list of names, which shows that the
    // DNS entry is absent.
    if (client_auth && id == node_id && dns_match) return {};
    if (names.empty()) names = "no subjectAltName";
    return client_auth ? names : names + " without clientAuth";
}

// Returns null on failure; otherwise the caller owns the context. With neither tickets nor a
// session cache a server resumes nothing, so every connection goes through a full handshake and
// its certificate check.
SSL_CTX* MurreNewTlsContext(const SSL_METHOD* method) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (!context) return nullptr;
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    return context;
}

MurreOpenSslHttpServer::MurreOpenSslHttpServer(HttpMurreServer& owner, const MurreTlsOptions& options)
    : owner(owner),
      cert_file(options.cert_file),
      key_file(options.key_file),
      client_ca_file(options.client_ca_file),
      require_client_cert(options.require_client_cert) {
    // Client certificates are not optional: without a certificate, a key, a client CA and the
    // requirement itself, no context is built.
    if (cert_file.empty() || key_file.empty() || !require_client_cert || client_ca_file.empty()) return;
    BuildContext();
}

MurreOpenSslHttpServer::~MurreOpenSslHttpServer() {
    // The order matters: Stop makes the workers end, the join waits until none of them uses this
    // object, and only then can the context go.
    Stop();
    JoinAllWorkers();
    if (context) SSL_CTX_free(context);
}

void MurreOpenSslHttpServer::BuildContext() {
    // Errors left on the thread by earlier work would otherwise be taken for the cause when fail
    // reads the oldest entry.
    ERR_clear_error();
    context = MurreNewTlsContext(TLS_server_method());
    if (!context) return;
    SSL_CTX_set_alpn_select_cb(context, AlpnSelectCallback, this);
    auto fail = [&] {
        last_tls_error = static_cast<int>(ERR_peek_error() & 0xffffffffU);
        ERR_clear_error();
    };
    // The calls run left to right and stop at the first failure. The key can be checked against
    // the certificate only once both are loaded.
    if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1 ||
        SSL_CTX_load_verify_locations(context, client_ca_file.c_str(), nullptr) != 1) {
        return fail();
    }
    // This list only tells clients which CAs we accept; the trust itself comes from the verify
    // locations loaded above. The context takes ownership of the list, so it is not freed here.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca_file.c_str());
    if (!names) return fail();
    SSL_CTX_set_client_CA_list(context, names);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NoteRefusedClientCertificate);
    WarmCertificateCaches();
    // Set only after every step above has succeeded; Listen opens no socket without it.
    ready = true;
}

// The results are thrown away: the calls are made for what they leave cached in the certificates
// and names. A purpose of -1 tests no purpose and just parses the extensions, and comparing a name
// builds its canonical form. BuildContext runs this before it sets ready, so no handshake is under
// way.
void MurreOpenSslHttpServer::WarmCertificateCaches() {
    // Computing these lazily inside concurrent handshakes races on the caches' first fill.
    auto warm = [](X509* x) {
        X509_check_purpose(x, -1, 0);
        X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(x));
        X509_NAME_cmp(X509_get_issuer_name(x), X509_get_issuer_name(x));
        X509_cmp(x, x);
    };
    if (X509* own = SSL_CTX_get0_certificate(context)) warm(own);
    if (X509_STORE* store = SSL_CTX_get_cert_store(context)) {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) warm(x);
        }
    }
    if (STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(context)) {
        for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
            X509_NAME* name = sk_X509_NAME_value(names, i);
            X509_NAME_cmp(name, name);
        }
    }
}

// The client's offer is a run of names, each after a length byte. For "http/1.1" then "h2", 12
// bytes in all, i goes from 0 to 9, where the length is 2 and 9 + 1 + 2 still fits, so out points
// at byte 10. A zero length or a name running past the end stops the search, and without h2 the
// handshake fails with an alert.
int MurreOpenSslHttpServer::AlpnSelectCallback(SSL*, const unsigned char** out, unsigned char* outlen,
                                               const unsigned char* in, unsigned int inlen, void*) {
    unsigned int i = 0;
    while (i < inlen) {
        const unsigned int length = in[i];
        if (length == 0 || i + 1 + length > inlen) break;
        if (length == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Binds the first address of the host that works, not all of them. An empty host means the
// wildcard address, and port 0 lets the kernel choose, which is why the port is read back from the
// socket into bound_port.
bool MurreOpenSslHttpServer::Listen(const std::string& host, uint16_t port, uint16_t& bound_port) {
    if (!ready) return false;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    int socket_fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) continue;
        SetCloseOnExec(s);
        const int one = 1;
        // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT;
        // it has to be set before bind.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 128) == 0) {
            socket_fd = s;
            break;
        }
        close(s);
    }
    freeaddrinfo(found);
    if (socket_fd < 0) return false;
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        close(socket_fd);
        return false;
    }
    if (own.ss_family == AF_INET) bound_port = ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);
    if (own.ss_family == AF_INET6) bound_port = ntohs(reinterpret_cast<sockaddr_in6&>(own).sin6_port);
    listening_socket = socket_fd;
    return true;
}

void MurreOpenSslHttpServer::WakeStartWaiters() {
    std::lock_guard lock(start_mutex);
    start_cv.notify_all();
}

// Runs on the caller's thread until a stop or a dead listener, and returns only after the workers
// are joined. An exception also joins them before it goes on to the caller.
void MurreOpenSslHttpServer::AcceptLoop() {
    {
        // The flag changes under the mutex so that WaitUntilStarted cannot test it and then miss
        // the notification.
        std::lock_guard lock(start_mutex);
        accept_loop_running = true;
        started = true;
        start_cv.notify_all();
    }
    if (stop_requested.load()) {
        accept_loop_running = false;
        JoinAllWorkers();
        return;
    }
    try {
        while (!stop_requested.load()) {
            const int listening = listening_socket.load();
            if (listening < 0) break;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int s = accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
            if (s < 0) {
                const int err = errno;
                // A stop closes the listener and puts -1 in its place, so an error from accept is
                // then the expected end and is not logged.
                if (stop_requested.load() || listening_socket.load() != listening) break;
                // These concern one connection attempt or an interrupted call; the listener itself
                // is still good, so the loop goes on at once.
                if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == ECONNRESET || err == EPROTO) {
                    continue;
                }
                if (err == ENOMEM || err == ENFILE || err == EMFILE || err == ENOBUFS) {
                    std::fprintf(stderr, "Murre HTTP/2 accept temporarily throttled: errno=%d (%s); retrying\n", err,
                                 std::strerror(err));
                } else if (err == EBADF || err == EINVAL) {
                    std::fprintf(stderr, "Murre HTTP/2 accept listener stopped: errno=%d (%s)\n", err,
                                 std::strerror(err));
                    break;
                } else {
                    std::fprintf(stderr, "Murre HTTP/2 accept failed: errno=%d (%s); retrying\n", err,
                                 std::strerror(err));
                }
                // When descriptors or memory run out, accept fails again at once; the pause keeps
                // the loop from spinning until a connection ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            SetCloseOnExec(s);
            ReapFinishedWorkers();
            {
                // Asked for at each accept. A connection already being served keeps the copy it
                // took at the start of HandleConnection.
                auto limits = owner.TransportDeadlines();
                std::lock_guard lock(connection_mutex);
                deadlines = limits;
            }
            const std::string address = PeerAddressText(peer);
            if (!AdmitPreAuth(s, address)) {
                close(s);
                continue;
            }
            // Held from the count to the insertion, so the numbers stay true. The new worker needs
            // this mutex to register its socket, so it cannot get that far before its Worker entry
            // exists.
            std::unique_lock lock(connection_mutex);
            const auto closing = static_cast<size_t>(std::count_if(workers.begin(), workers.end(), [](const Worker& w) {
                return w.wait->closed_for_room && !w.done->load();
            }));
            // Workers told to close still hold threads but do not count against the limit. If
            // kMaxWorkers were 4, six workers with two closing would count as four, so the
            // newcomer gets in only if another waiting connection can be closed. kMaxClosing
            // bounds how many such threads pile up while they wind down.
            const bool room =
                workers.size() - closing < kMaxWorkers || (closing < kMaxClosing && CloseLongestWaiting());
            if (room) {
                auto done = std::make_shared<std::atomic<bool>>(false);
                auto wait = std::make_shared<MurreConnectionWait>();
                // A new connection counts as waiting for its handshake from the start; a time of 0
                // would mark it as serving and keep it from being picked.
                wait->Show(Clock::now(), true);
                std::thread thread([this, s, done, wait] {
                    try {
                        HandleConnection(s, wait);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "Murre HTTP/2 worker terminated on exception: %s\n", e.what());
                        // Does nothing when the handshake entry is already gone, as it is once the
                        // handshake has ended.
                        ReleasePreAuth(s);
                    } catch (...) {
                        std::fprintf(stderr, "Murre HTTP/2 worker terminated on unknown exception\n");
                        ReleasePreAuth(s);
                    }
                    // The last thing the thread does. ReapFinishedWorkers joins with
                    // connection_mutex held, so a worker that still needed that mutex after this
                    // store would deadlock with it.
                    done->store(true);
                });
                workers.push_back(Worker{std::move(thread), std::move(done), std::move(wait)});
                owner.Counters().connection_workers = workers.size();
                RaisePeak(owner.Counters().connection_workers_max, workers.size());
            } else {
                // ReleasePreAuth takes the same mutex, so it must be let go first.
                lock.unlock();
                ReleasePreAuth(s);
                owner.Counters().pre_auth_rejections++;
                close(s);
            }
        }
    } catch (...) {
        accept_loop_running = false;
        JoinAllWorkers();
        throw;
    }
    accept_loop_running = false;
    JoinAllWorkers();
}

// Waits up to 30 seconds. True also comes back after a stop, so it means the wait is over, not
// that connections are being accepted.
bool MurreOpenSslHttpServer::WaitUntilStarted() {
    std::unique_lock lock(start_mutex);
    const bool ended =
        start_cv.wait_for(lock, std::chrono::seconds(30), [&] { return started || stop_requested.load(); });
    return ended || stop_requested.load();
}

void MurreOpenSslHttpServer::CloseListeningSocket() {
    // The exchange hands the descriptor to one caller only, so calling this twice cannot close a
    // number that has since been reused.
    const int old = listening_socket.exchange(-1);
    if (old >= 0) {
        // On Linux, close alone does not wake a thread blocked in accept; shutdown does.
        shutdown(old, SHUT_RDWR);
        close(old);
    }
    WakeStartWaiters();
}

void MurreOpenSslHttpServer::Stop() {
    stop_requested = true;
    CloseListeningSocket();
    // When the current handler server is this owner, open sockets are left up and their
    // connections learn of the stop from stop_requested alone. Otherwise they are shut down, which
    // wakes workers blocked on them, but closing stays with the workers.
    if (MurreCurrentHandlerServer() != &owner) {
        std::lock_guard lock(connection_mutex);
        for (auto& open : open_connections) shutdown(open.socket, SHUT_RDWR);
    }
    WakeStartWaiters();
}

// Adds the socket to the handshakes in progress. When too many have outlived their time, it drops
// one old entry rather than the newcomer: first one from the same address, else one from anywhere.
bool MurreOpenSslHttpServer::AdmitPreAuth(int socket, const std::string& address) {
    std::lock_guard lock(connection_mutex);
    auto& c = owner.Counters();
    const auto now = Clock::now();
    // Only overdue handshakes count towards either limit. With a limit of 10 s, one begun 4 s ago
    // is neither counted nor dropped, however many there are.
    auto stale = [&](const PendingHandshake& e) { return now - e.since >= deadlines.handshake; };
    auto evict = [&](std::list<PendingHandshake>::iterator victim) {
        c.pre_auth_rejections++;
        // Wakes the worker, which still owns and closes the socket. The entry and its count go
        // here, and the worker's own ReleasePreAuth then finds nothing, so the count drops once.
        shutdown(victim->socket, SHUT_RDWR);
        pre_auth.erase(victim);
        c.pre_auth_in_flight--;
    };
    const auto same =
        std::count_if(pre_auth.begin(), pre_auth.end(), [&](auto& e) { return e.address == address && stale(e); });
    if (static_cast<size_t>(same) >= kMaxPreAuthPerAddress) {
        c.pre_auth_per_ip_rejections++;
        // Entries are appended in order of arrival, so the first match is also the oldest.
        evict(
            std::find_if(pre_auth.begin(), pre_auth.end(), [&](auto& e) { return e.address == address && stale(e); }));
    } else if (static_cast<size_t>(std::count_if(pre_auth.begin(), pre_auth.end(), stale)) >= kMaxPreAuth) {
        evict(std::find_if(pre_auth.begin(), pre_auth.end(), stale));
    }
    pre_auth.push_back(PendingHandshake{socket, address, now});
    RaisePeak(c.pre_auth_max_in_flight, ++c.pre_auth_in_flight);
    return true;
}

void MurreOpenSslHttpServer::ReleasePreAuth(int socket) {
    std::lock_guard lock(connection_mutex);
    auto it = std::find_if(pre_auth.begin(), pre_auth.end(), [&](auto& e) { return e.socket == socket; });
    if (it == pre_auth.end()) return;
    pre_auth.erase(it);
    owner.Counters().pre_auth_in_flight--;
}

// Joins only workers that have marked themselves done, so the wait under the mutex is short. A
// thread cannot join itself, hence the detach.
void MurreOpenSslHttpServer::ReapFinishedWorkers() {
    std::lock_guard lock(connection_mutex);
    std::erase_if(workers, [](Worker& w) {
        if (!w.done->load()) return false;
        if (w.thread.get_id() == std::this_thread::get_id()) {
            w.thread.detach();
        } else if (w.thread.joinable()) {
            w.thread.join();
        }
        return true;
    });
    owner.Counters().connection_workers = workers.size();
}

void MurreOpenSslHttpServer::JoinAllWorkers() {
    std::vector<Worker> taken;
    {
        std::lock_guard lock(connection_mutex);
        // The list is taken out so that the joins run without the mutex: workers need it to take
        // their sockets off the list, and holding it here would deadlock.
        taken.swap(workers);
        owner.Counters().connection_workers = 0;
    }
    for (auto& w : taken) {
        if (!w.thread.joinable()) continue;
        if (w.thread.get_id() == std::this_thread::get_id()) {
            w.thread.detach();
        } else {
            w.thread.join();
        }
    }
}

void MurreOpenSslHttpServer::WaitForConnections() {
    std::unique_lock lock(connection_mutex);
    // Gives up after five seconds without telling the caller whether connections remain.
    connection_cv.wait_for(lock, std::chrono::seconds(5), [&] { return open_connections.empty(); });
}

// The entry leaves the list before the descriptor is closed. The other way round, the kernel could
// give the number to a new connection while Stop or CloseLongestWaiting still finds it here and
// shuts down the wrong one.
void MurreOpenSslHttpServer::CloseConnection(int socket) {
    shutdown(socket, SHUT_RDWR);
    {
        std::lock_guard lock(connection_mutex);
        std::erase_if(open_connections, [&](const OpenConnection& open) { return open.socket == socket; });
        connection_cv.notify_all();
    }
    close(socket);
}

// The caller holds connection_mutex, which keeps the victim pointer valid. Returns false when no
// connection is waiting on its peer, and then nothing is closed.
bool MurreOpenSslHttpServer::CloseLongestWaiting() {
    OpenConnection* victim = nullptr;
    // A connection stuck in a request or handshake goes before one idle between requests, whatever
    // their times: reading since 900 beats idle since 100. Within one kind the smaller start time
    // has waited longer, so 100 beats 400.
    auto waits_longer = [](const MurreConnectionWait& a, const MurreConnectionWait& b) {
        const bool a_reads = a.reading.load(std::memory_order_relaxed);
        const bool b_reads = b.reading.load(std::memory_order_relaxed);
        if (a_reads != b_reads) return a_reads;
        return a.waiting_since.load(std::memory_order_relaxed) < b.waiting_since.load(std::memory_order_relaxed);
    };
    for (auto& open : open_connections) {
        if (open.wait->closed_for_room || open.wait->waiting_since.load(std::memory_order_relaxed) == 0) continue;
        if (!victim || waits_longer(*open.wait, *victim->wait)) victim = &open;
    }
    if (!victim) return false;
    // Keeps this connection from being picked again, and lets AcceptLoop count it as closing until
    // its thread is done.
    victim->wait->closed_for_room = true;
    // The socket is still open: its worker closes it only after taking it out of this list.
    shutdown(victim->socket, SHUT_RDWR);
    return true;
}

// Waits for the direction OpenSSL asked for. False means the deadline passed, the socket failed or
// hung up, or the error was not a wait at all; callers tell a time-out by looking at the clock.
bool MurreOpenSslHttpServer::WaitSocketReady(int socket, int kind, Clock::time_point deadline) {
    short events;
    if (kind == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (kind == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else {
        return false;
    }
    for (;;) {
        // Rounded up: a last sub-millisecond slice must still reach the deadline, or a handshake
        // that ran out of time would not be counted as a time-out.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0) return false;
        // Waits in slices of at most 250 ms: with 600 ms left the polls take 250, 250 and about
        // 100, and the clock is read again between them.
        const int timeout = remaining >= 250 ? 250 : std::max<int>(1, static_cast<int>(remaining));
        pollfd p{socket, events, 0};
        const int rc = poll(&p, 1, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) continue;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (p.revents & events) return true;
    }
}

// The limit covers the whole handshake, so a client sending a byte now and then gains no time. The
// socket must be non-blocking, or SSL_accept could sit past the deadline. last_error keeps the
// final OpenSSL error for the log.
bool MurreOpenSslHttpServer::AcceptTlsWithDeadline(SSL* ssl, int socket, int& last_error,
                                                   std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    last_error = 0;
    while (!stop_requested.load()) {
        // Cleared so that the EINTR test below sees this call's errno and not an older one.
        errno = 0;
        const int rc = SSL_accept(ssl);
        if (rc == 1) return true;
        last_error = SSL_get_error(ssl, rc);
        if (last_error == SSL_ERROR_WANT_READ || last_error == SSL_ERROR_WANT_WRITE) {
            const auto deadline = start + limit;
            if (Clock::now() < deadline && WaitSocketReady(socket, last_error, deadline)) continue;
            // Only a handshake that ran out of time is counted; a socket that failed earlier is
            // not.
            if (Clock::now() >= deadline) owner.Counters().mtls_handshake_timeouts++;
            return false;
        }
        if (last_error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        return false;
    }
    return false;
}

void MurreOpenSslHttpServer::ShutdownTls(SSL* ssl, int socket) {
    if (socket < 0) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(250);
    while (Clock::now() < deadline) {
        errno = 0;
        const int rc = SSL_shutdown(ssl);
        // Zero means our close_notify went out and the peer's has not come yet; it is not waited
        // for.
        if (rc >= 0) return;
        const int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (WaitSocketReady(socket, err, deadline)) continue;
            return;
        }
        if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        return;
    }
}

// Returns a node id that is never empty, or throws MurreMtlsRejection with the reason.
std::string MurreOpenSslHttpServer::AdmitPeer(SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        throw MurreMtlsRejection(std::string("Murre mTLS peer certificate verification failed: ") +
                                 X509_verify_cert_error_string(verify));
    }
    // Tested apart from the verify result, which is also X509_V_OK when the peer sent no
    // certificate. The call adds a reference, which the unique_ptr gives back.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl), X509_free);
    if (!certificate) throw MurreMtlsRejection("Murre mTLS request is missing a peer certificate");
    if (!MurreCertificateHasClientAuth(certificate.get())) {
        throw MurreMtlsRejection("Murre mTLS peer certificate is missing clientAuth EKU");
    }
    std::string id = MurreExtractPeerNodeIdFromCertificate(certificate.get());
    if (id.empty()) throw MurreMtlsRejection("Murre mTLS peer certificate must carry node_id in subjectAltName");
    return id;
}

// Runs the HTTP/2 session to its end while a second thread watches for the first request.
// Exceptions from the session are logged here and go no further, so that the watchdog is joined:
// destroying a thread that is still joinable ends the process.
void MurreOpenSslHttpServer::ServeAdmitted(SSL* ssl, int socket, std::string peer,
                                           const MurreTransportDeadlines& limits, MurreConnectionWait* wait) {
    std::atomic<bool> ended{false};
    auto first_request = std::make_shared<std::atomic<bool>>(false);
    std::thread watchdog([socket, &ended, first_request] {
        const auto start = Clock::now();
        while (!ended.load() && !first_request->load()) {
            if (Clock::now() - start >= kFirstRequestWait) {
                // Shutting the socket down makes the session see its connection end; the
                // descriptor stays open for its worker to close.
                shutdown(socket, SHUT_RDWR);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    HttpMurreServer* server = &owner;
    auto connection = std::make_shared<MurreTransportConnection>();
    auto handler = [server, first_request, connection](const std::string& peer_id, const std::string& body, int& status,
                                                       std::string& content_type, std::string& response) {
        // Set as a handler begins, before EnterHandler decides, so a refused request also ends the
        // watchdog's wait.
        first_request->store(true);
        status = 200;
        content_type = "application/vnd.duckdb";
        response.clear();
        // When entry is refused, the status and response it filled in go out as plain text.
        if (server->EnterHandler(status, response)) {
            server->HandleMurreHttpRequestEntered(peer_id, body, status, content_type, response, connection);
        } else {
            content_type = "text/plain";
        }
    };
    bool by_peer = false;
    try {
        by_peer =
            RunMurreNgHttp2Connection(ssl, stop_requested, std::move(peer), std::move(handler), limits.http2, wait);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre HTTP/2 connection terminated on exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Murre HTTP/2 connection terminated on unknown exception\n");
    }
    // After an exception by_peer is still false, so the end is reported as ours.
    connection->Close(by_peer);
    // Must come before the join; the watchdog looks every 25 ms and would otherwise stay until a
    // request or its five seconds.
    ended = true;
    watchdog.join();
}

// Owns the socket from here on: each way out after registration passes through CloseConnection,
// with the SSL object freed before it.
void MurreOpenSslHttpServer::HandleConnection(int socket, std::shared_ptr<MurreConnectionWait> wait) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // A write to a connection the peer has closed raises SIGPIPE, which by default ends the
    // process. Blocked on this thread, the write just fails with EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    if (!wait) {
        wait = std::make_shared<MurreConnectionWait>();
        wait->Show(Clock::now(), true);
    }
    MurreTransportDeadlines limits;
    {
        std::lock_guard lock(connection_mutex);
        // A Stop that ran before this entry existed could not shut the socket down; the handshake
        // loop then sees stop_requested instead.
        open_connections.push_back(OpenConnection{socket, wait});
        limits = deadlines;
    }
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval ten{10, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &ten, sizeof ten);
    const int flags = fcntl(socket, F_GETFL, 0);
    // The deadlines depend on this: a TLS call must return and ask for a wait instead of blocking
    // inside the kernel.
    if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);

    SSL* ssl = SSL_new(context);
    if (!ssl) {
        ERR_clear_error();
        ReleasePreAuth(socket);
        return CloseConnection(socket);
    }
    // The SSL object uses the descriptor without owning it, so SSL_free leaves the socket open for
    // the drain and for CloseConnection.
    SSL_set_fd(ssl, socket);
    int last_error = 0;
    refused_client_certificate.clear();
    const bool shaken = AcceptTlsWithDeadline(ssl, socket, last_error, limits.handshake);
    // Done whether or not the handshake succeeded, so an admitted connection no longer takes a
    // handshake place. An entry already evicted is simply not found.
    ReleasePreAuth(socket);
    if (!shaken) {
        const long verify = SSL_get_verify_result(ssl);
        // Present when the handshake failed for another reason than the chain; after a refused
        // chain the note from verification is logged instead.
        std::unique_ptr<X509, decltype(&X509_free)> presented(SSL_get1_peer_certificate(ssl), X509_free);
        std::fprintf(stderr,
                     "Murre mTLS handshake failed (client certificate: %s): ssl_error=%d verify_result=%ld "
                     "verify_error=%s openssl_error=%s\n",
                     presented || refused_client_certificate.empty() ? MurreDescribeCertificate(presented.get()).c_str()
                                                                     : refused_client_certificate.c_str(),
                     last_error, verify, X509_verify_cert_error_string(verify), FirstOpenSslError().c_str());
        ERR_clear_error();
        SSL_free(ssl);
        DrainBeforeClose(socket);
        return CloseConnection(socket);
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
    // A client that offers no ALPN at all never triggers the selection callback, so the handshake
    // can succeed without h2 and has to be checked here.
    if (protocol_length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
        ShutdownTls(ssl, socket);
        SSL_free(ssl);
        return CloseConnection(socket);
    }
    std::string peer;
    if (require_client_cert) {
        try {
            peer = AdmitPeer(ssl);
        } catch (const MurreMtlsRejection& rejection) {
            std::fprintf(stderr, "Murre mTLS admission rejected: %s\n", rejection.what());
        } catch (...) {
            std::fprintf(stderr, "Murre mTLS peer identity extraction failed with an unexpected exception\n");
        }
        // Covers a rejection and an unexpected exception alike: both leave peer empty, and nothing
        // is served without an id.
        if (peer.empty()) {
            ShutdownTls(ssl, socket);
            SSL_free(ssl);
            return CloseConnection(socket);
        }
    }
    try {
        ServeAdmitted(ssl, socket, std::move(peer), limits, wait.get());
    } catch (...) {
        // Frees what this function holds before passing the exception on to the worker's own
        // handler, which logs it.
        SSL_free(ssl);
        CloseConnection(socket);
        throw;
    }
    // The close_notify must be sent while both the SSL object and the descriptor are still alive.
    ShutdownTls(ssl, socket);
    SSL_free(ssl);
    ERR_clear_error();
    CloseConnection(socket);
}

}  // namespace duckdb
