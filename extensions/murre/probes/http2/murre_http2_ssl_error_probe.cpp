// How the TLS layer behaves on a non-blocking socket with tiny buffers: interrupted polls,
// want-read and want-write retries, a record that arrives in pieces, and a large transfer.
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "extensions/murre/net/murre_ng_http2_connection.hpp"
#include "extensions/murre/net/murre_openssl_http_server.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"

namespace duckdb {

// Stops at the first failing step. The null test lets callers pass the result of
// MurreNewTlsContext straight in, and the key is compared only after both certificate and key are
// loaded.
bool MurreProbeLoadTlsFiles(SSL_CTX* context, const std::string& cert, const std::string& key, const std::string& ca) {
    return context && SSL_CTX_use_certificate_chain_file(context, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(context) == 1 && SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) == 1;
}

namespace {

using Clock = std::chrono::steady_clock;

// A real handler is needed: the default action of SIGUSR1 ends the process, and an ignored signal
// would not interrupt poll.
void NoOp(int) {}

// Polls an empty pipe that nobody writes to. The signal after 25 ms makes the first poll fail with
// EINTR, the loop repeats it, and the second runs its full 250 ms and returns 0, giving one repeat
// and a valid result.
bool InterruptedPollRepeats() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    struct sigaction quiet {
    }, previous{};
    quiet.sa_handler = NoOp;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the poll must see EINTR
    sigaction(SIGUSR1, &quiet, &previous);
    // Taken here because inside the lambda pthread_self would name the kicker. Signalling this
    // thread in particular matters, since a signal to the process could land on another thread and
    // leave the poll undisturbed.
    const pthread_t self = pthread_self();
    std::thread kicker([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pthread_kill(self, SIGUSR1);
    });
    uint64_t repeats = 0;
    int rc;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        rc = poll(&p, 1, 250);
        if (rc < 0 && errno == EINTR) {
            ++repeats;
            continue;
        }
        // The pipe stays open and empty, so any reported event is unexpected and is turned into a
        // failure.
        if (rc > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) rc = -1;
        break;
    }
    // The join comes before the old handler is restored; otherwise a late signal could meet the
    // default action and end the process.
    kicker.join();
    sigaction(SIGUSR1, &previous, nullptr);
    close(fds[0]);
    close(fds[1]);
    return repeats >= 1 && rc >= 0;
}

struct Contexts {
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    ~Contexts() {
        if (server) SSL_CTX_free(server);
        if (client) SSL_CTX_free(client);
    }
};

// Index 0 is the server end and index 1 the client end. SSL_set_fd does not pass ownership of the
// descriptor, so each one is closed separately after its SSL object is freed. The -1 and null
// defaults let a half-built pair clean up correctly.
struct Ends {
    int fd[2] = {-1, -1};
    SSL* ssl[2] = {nullptr, nullptr};
    ~Ends() {
        for (int i = 0; i < 2; ++i) {
            if (ssl[i]) SSL_free(ssl[i]);
            if (fd[i] >= 0) close(fd[i]);
        }
    }
};

struct LoopCounts {
    uint64_t attempts = 0;
    uint64_t waits = 0;
    uint64_t eintr = 0;
    uint64_t closes = 0;
};

// Writes (or reads) exactly n bytes within the budget, waiting out want-read and want-write.
template <class Op>
bool TransferLoop(SSL* ssl, int fd, size_t n, int budget_ms, LoopCounts& counts, Op op) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
    size_t done = 0;
    while (done < n) {
        if (Clock::now() >= deadline) return false;
        ++counts.attempts;
        // SSL_ERROR_SYSCALL is judged by errno below, so a stale EINTR from an earlier call must
        // not be left in it.
        errno = 0;
        const int rc = op(done, static_cast<int>(std::min<size_t>(n - done, 16384)));
        if (rc > 0) {
            done += rc;
            continue;
        }
        const int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            ++counts.waits;
            uint64_t c[3] = {0, 0, 0};
            if (WaitForSslRetry(fd, err, 1000, c) < 0) return false;
            counts.eintr += c[2];
            continue;
        }
        if (err == SSL_ERROR_SYSCALL && errno == EINTR) {
            ++counts.eintr;
            continue;
        }
        // The peer closed the TLS session before n bytes had moved, so the transfer still fails.
        if (err == SSL_ERROR_ZERO_RETURN) ++counts.closes;
        return false;
    }
    return true;
}

// One thread plays both ends by turns, which works only because the sockets are non-blocking: each
// call goes as far as it can and then reports that it wants more. The short poll keeps the loop
// from spinning, and its 10 ms limit also covers an end that is waiting to write.
bool Handshake(Ends& ends) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool done[2] = {false, false};
    while (!(done[0] && done[1])) {
        if (Clock::now() >= deadline) return false;
        for (int i = 0; i < 2; ++i) {
            if (done[i]) continue;
            const int rc = i == 0 ? SSL_accept(ends.ssl[0]) : SSL_connect(ends.ssl[1]);
            if (rc == 1) {
                done[i] = true;
                continue;
            }
            const int err = SSL_get_error(ends.ssl[i], rc);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        }
        pollfd p[2] = {{ends.fd[0], POLLIN, 0}, {ends.fd[1], POLLIN, 0}};
        poll(p, 2, 10);
    }
    return true;
}

// Runs the checks in a fixed order on one TLS session: idle read, short message from client to
// server, then a large transfer the other way. Each step relies on the session the previous one
// left behind.
bool ProbeInternal(const std::string& cert, const std::string& key, const std::string& ca) {
    if (!InterruptedPollRepeats()) return false;
    Contexts contexts;
    contexts.server = MurreNewTlsContext(TLS_server_method());
    contexts.client = MurreNewTlsContext(TLS_client_method());
    if (!MurreProbeLoadTlsFiles(contexts.server, cert, key, ca) ||
        !MurreProbeLoadTlsFiles(contexts.client, cert, key, ca))
        return false;
    SSL_CTX_set_verify(contexts.server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify(contexts.client, SSL_VERIFY_PEER, nullptr);

    Ends ends;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends.fd) != 0) return false;
    for (int fd : ends.fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        // Buffers this small cannot take a full 16384-byte record at once, which forces the large
        // write below into want-write.
        const int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ends.ssl[0] = SSL_new(contexts.server);
    ends.ssl[1] = SSL_new(contexts.client);
    if (!ends.ssl[0] || !ends.ssl[1]) return false;
    SSL_set_fd(ends.ssl[0], ends.fd[0]);
    SSL_set_fd(ends.ssl[1], ends.fd[1]);
    if (!Handshake(ends)) return false;
    SSL* server = ends.ssl[0];
    SSL* client = ends.ssl[1];

    char nothing[32];
    // The client has sent no application data yet, so a read must ask for more instead of failing.
    // The 10 ms wait that follows then runs out, and that must not count as an error, because
    // TransferLoop relies on retrying after an idle wait.
    if (SSL_get_error(server, SSL_read(server, nothing, sizeof nothing)) != SSL_ERROR_WANT_READ) return false;
    uint64_t counters[3] = {0, 0, 0};
    if (WaitForSslRetry(ends.fd[0], SSL_ERROR_WANT_READ, 10, counters) < 0 || counters[0] == 0) return false;

    const std::string text = "partial-record-survives";
    LoopCounts write_counts, read_counts;
    // The 23 bytes fit into the socket buffer, so the write can finish on this thread before the
    // read begins.
    if (!TransferLoop(client, ends.fd[1], text.size(), 1000, write_counts,
                      [&](size_t at, int n) { return SSL_write(client, text.data() + at, n); })) {
        return false;
    }
    std::string got(text.size(), '\0');
    if (!TransferLoop(server, ends.fd[0], text.size(), 5000, read_counts,
                      [&](size_t at, int n) { return SSL_read(server, got.data() + at, n); }) ||
        got != text) {
        return false;
    }

    constexpr size_t kLarge = 2097152;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> reader_failed{false};
    // The reader uses only the client SSL object and the main thread only the server one, as an
    // SSL object must not be used by two threads at once. Its 150 ms pause lets the socket fill
    // up, so the writer has to wait at least once.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        LoopCounts counts;
        std::string sink(16384, '\0');
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (received < kLarge) {
            if (Clock::now() >= deadline) return reader_failed.store(true);
            errno = 0;
            const int rc = SSL_read(client, sink.data(), static_cast<int>(sink.size()));
            if (rc > 0) {
                received += rc;
                continue;
            }
            const int err = SSL_get_error(client, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (WaitForSslRetry(ends.fd[1], err, 1000, nullptr) < 0) return reader_failed.store(true);
                continue;
            }
            if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            return reader_failed.store(true);
        }
    });
    const std::string payload(kLarge, 'r');
    LoopCounts large_counts;
    const bool wrote = TransferLoop(server, ends.fd[0], kLarge, 5000, large_counts,
                                    [&](size_t at, int n) { return SSL_write(server, payload.data() + at, n); });
    // The join comes before the result is looked at, since leaving with a joinable thread would
    // terminate the process. If the writer gave up early, the reader still ends through its own
    // deadline.
    reader.join();
    // Complete data alone is not enough: without at least one wait the retry path would not have
    // been exercised.
    return wrote && !reader_failed && received == kLarge && large_counts.waits >= 1 && large_counts.attempts > 1;
}

}  // namespace

bool ProbeMurreNgHttp2SslErrorHandling(const std::string& cert, const std::string& key, const std::string& ca) {
    if (cert.empty() || key.empty() || ca.empty()) return false;
    try {
        const bool ok = ProbeInternal(cert, key, ca);
        // OpenSSL keeps its error queue per thread, and entries left there could mislead a later
        // SSL_get_error on the same thread.
        ERR_clear_error();
        return ok;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

}  // namespace duckdb
