// End to end over loopback TLS: with every non-control worker of the process-wide executor held by
// bulk requests, a control request on the same HTTP/2 connection still gets its answer.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/net/murre_ng_http2_connection.hpp"
#include "extensions/murre/net/murre_openssl_http_server.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"
#include "extensions/murre/wire/murre_curl_http2_post.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sink aborts a transfer whose body would grow past 16 MiB; a body of exactly 16777216 bytes is
// still accepted.
constexpr size_t kMaxResponse = 16777216;

// Shared by the client thread, the server thread and the request handlers. The mutex guards every
// field except stop, which is atomic because the connection loop gets a reference to it but not to
// the mutex.
struct ProbeState {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    bool release = false;
    bool control_seen = false;
    uint64_t bulk_started = 0;
    std::string server_error;

    // The first error wins, so a later failure that follows from it cannot hide it. The notify
    // wakes the wait in Exercise, which then gives up at once instead of running to its deadline.
    void Fail(const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (server_error.empty()) server_error = text;
        cv.notify_all();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        cv.notify_all();
    }
};

// Answers control work at once and parks bulk work, which is how the probe keeps workers occupied.
// The lane comes from the body bytes, not from a header or the path. The wait gives up the mutex
// while it sleeps, so other handlers can still enter and be counted.
void Handle(ProbeState& state, const std::string& body, int& status, std::string& type, std::string& response) {
    type = "text/plain";
    status = 200;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (ClassifyMurreHttp2HandlerLane(body) != MurreHttp2HandlerLane::BULK) {
        state.control_seen = true;
        state.cv.notify_all();
        response = "control\n";
        return;
    }
    ++state.bulk_started;
    state.cv.notify_all();
    // The ten-second cap lets a parked handler finish even if Release is not called.
    state.cv.wait_for(lock, std::chrono::seconds(10), [&] { return state.release || state.stop.load(); });
    response = "bulk\n";
}

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Takes a single connection and serves it until the connection loop returns. The descriptor stays
// blocking through SSL_accept, so one call carries the whole handshake, and turns non-blocking
// just before the loop takes over. Failures go through Fail because a thread has no return value
// to give its starter.
void Serve(ProbeState& state, int listener, SSL_CTX* context) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return state.Fail("accept failed");
    NoDelay(fd);
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        close(fd);
        return state.Fail("SSL_new failed");
    }
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        state.Fail("SSL_accept failed");
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const unsigned char* alpn = nullptr;
        unsigned int alpn_length = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
        // The selected protocol is a pointer and a length without a terminator, and the length is
        // 0 when nothing was agreed, so the length must be tested before the bytes are read.
        if (alpn_length != 2 || alpn[0] != 'h' || alpn[1] != '2') {
            state.Fail("HTTP/2 ALPN was not negotiated");
        } else {
            RunMurreNgHttp2Connection(
                ssl, state.stop, "n0",
                [&state](const std::string&, const std::string& body, int& status, std::string& type,
                         std::string& response) { Handle(state, body, status, type, response); });
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
}

// One request with the buffers it needs. The config built in Add holds raw pointers into this
// object, so it must keep its address until its easy handle has been cleaned up.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    std::string body;
    std::string response;
    std::string error;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool control = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    long version = 0;

    // done says only that curl has finished with the transfer, which includes timeouts, so the
    // result is checked too. An answer over HTTP/1.1 fails on the version, and a bulk answer fails
    // on the text.
    bool Passed() const {
        return done && result == CURLE_OK && status == 200 && version == CURL_HTTP_VERSION_2_0 &&
               response == "control\n";
    }
};

size_t Sink(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Returning 0 for a non-empty chunk makes curl end the transfer with a write error, so an
    // oversized answer shows up as a failed result.
    if (transfer.response.size() + n > kMaxResponse) {
        transfer.error = "live priority probe response too large";
        return 0;
    }
    transfer.response.append(data, n);
    return n;
}

// Runs many transfers from one thread through curl's multi interface. Nothing is sent or received
// unless Drive is called, so each wait in this probe has to keep calling it.
class Client {
   public:
    Client(int port, const std::string& cert, const std::string& key, const std::string& ca)
        : port(port), cert(cert), key(key), ca(ca) {
        multi = curl_multi_init();
        if (!multi) return;
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // One connection in total makes the transfers share it as streams; with a second
        // connection allowed, a control request could travel apart from the bulk ones and the
        // probe would test something else.
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 256L);
    }
    // Easy handles leave the multi handle before they are cleaned up, and the lists are freed
    // after the handle that refers to them. With a null multi there are no transfers to walk,
    // because Exercise stops at Ready before adding one.
    ~Client() {
        for (auto& transfer : transfers) {
            if (transfer->easy) {
                curl_multi_remove_handle(multi, transfer->easy);
                curl_easy_cleanup(transfer->easy);
            }
            curl_slist_free_all(transfer->headers);
            curl_slist_free_all(transfer->connect_to);
        }
        if (multi) curl_multi_cleanup(multi);
    }
    bool Ready() const { return multi != nullptr; }

    // Queues one request and returns a pointer that stays owned by transfers, or null on failure.
    // A control body carries 8 payload bytes and no bulk flag; a bulk body carries 131072 bytes
    // and the flag. The entry goes into the list first, so that the destructor also frees whatever
    // a failed set-up leaves behind.
    Transfer* Add(bool control, int64_t timeout_ms) {
        auto owned = std::make_unique<Transfer>();
        Transfer* transfer = owned.get();
        transfers.push_back(std::move(owned));
        transfer->control = control;
        transfer->body = control ? SerializeMurreMessageToString(MurreProbeRaftRpc(
                                       "live-priority-g", "append_entries_request", std::string(8, 'c'), false))
                                 : SerializeMurreMessageToString(MurreProbeRaftRpc(
                                       "live-priority-g", "install_snapshot_request", std::string(131072, 'b'), true));
        transfer->headers = curl_slist_append(nullptr, "Content-Type: application/vnd.duckdb");
        transfer->headers = curl_slist_append(transfer->headers, "Accept: application/vnd.duckdb");
        const std::string p = std::to_string(port);
        transfer->connect_to = curl_slist_append(nullptr, ("n0:" + p + ":127.0.0.1:" + p).c_str());
        transfer->easy = curl_easy_init();
        if (!transfer->easy || !transfer->headers || !transfer->connect_to) return nullptr;
        MurreCurlHttp2PostConfig config;
        config.url = "https://n0:" + p + "/murre";
        config.cert_file = cert;
        config.key_file = key;
        config.client_ca_file = ca;
        config.connect_timeout_ms = 5000;
        config.total_timeout_ms = timeout_ms;
        config.body = transfer->body.data();
        config.body_size = transfer->body.size();
        config.headers = transfer->headers;
        config.connect_to = transfer->connect_to;
        config.error_buffer = transfer->error_buffer;
        config.write_callback = Sink;
        config.write_data = transfer;
        config.multiplex = 1;
        std::string error;
        if (MurreConfigureCurlHttp2Post(transfer->easy, config, error) != 0) return nullptr;
        // Collect gets back from a finished easy handle to its Transfer through this pointer;
        // without it the transfer would never be marked done.
        curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, transfer);
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            curl_easy_cleanup(transfer->easy);
            // Clearing the handle keeps the destructor from cleaning it up a second time and lets
            // AllDone count this entry as finished.
            transfer->easy = nullptr;
            return nullptr;
        }
        return transfer;
    }

    // One round: let curl move, collect finished transfers, then wait up to wait_ms on the sockets.
    void Drive(int wait_ms) {
        int running = 0;
        curl_multi_perform(multi, &running);
        Collect();
        // A wait of 0 skips the poll, for callers such as Exercise that do their waiting
        // elsewhere.
        if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        curl_multi_perform(multi, &running);
        Collect();
    }

    bool AllDone() const {
        return std::all_of(transfers.begin(), transfers.end(), [](auto& t) { return t->done || !t->easy; });
    }

   private:
    int port;
    std::string cert, key, ca;
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Transfer>> transfers;

    // Copies status and version out while the easy handle is still alive. Finished handles stay
    // attached to the multi handle until the destructor runs.
    void Collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (!transfer) continue;
            transfer->result = message->data.result;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
            curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_VERSION, &transfer->version);
            transfer->done = true;
        }
    }
};

// Returns whether the transfer ended within the budget, not whether it succeeded; callers add
// Passed for that. The clock is read between rounds, so the budget can be overrun by about one
// round.
bool RunUntil(Client& client, milliseconds budget, const Transfer* transfer) {
    const auto deadline = Clock::now() + budget;
    while (!transfer->done && Clock::now() < deadline) client.Drive(10);
    return transfer->done;
}

struct ContextHolder {
    SSL_CTX* context = nullptr;
    ~ContextHolder() {
        if (context) SSL_CTX_free(context);
    }
};

struct Listener {
    int fd = -1;
    ~Listener() { Close(); }
    void Close() {
        if (fd < 0) return;
        // On Linux, closing a listening socket does not wake a thread already blocked in accept on
        // it, but shutdown does. Without this the join that follows Close could hang when no
        // client ever connected.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        fd = -1;
    }
};

bool Listen(Listener& listener, int& port) {
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0) return false;
    int one = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    NoDelay(listener.fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back below, so runs side by
    // side do not collide.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.fd, 16) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port = ntohs(address.sin_port);
    return true;
}

// Steps that need the client; the server thread and sockets are owned (and ended) by the caller.
bool Exercise(ProbeState& state, Client& client, uint32_t workers, uint64_t target) {
    if (!client.Ready()) return false;
    for (uint32_t i = 0; i < workers; ++i) {
        if (!client.Add(false, 15000)) return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    for (;;) {
        // Drive runs before the mutex is taken, and the wait below releases it, so handlers can
        // record their start while this loop turns. If workers is 16 and target 12, sixteen bulk
        // requests go out and the loop ends once twelve handlers have started.
        client.Drive(0);
        std::unique_lock<std::mutex> lock(state.mutex);
        state.cv.wait_for(lock, milliseconds(10),
                          [&] { return state.bulk_started >= target || !state.server_error.empty(); });
        if (!state.server_error.empty()) return false;
        if (state.bulk_started >= target) break;
        if (Clock::now() >= deadline) return false;
    }
    Transfer* first = client.Add(true, 15000);
    if (!first) return false;
    const bool first_passed = RunUntil(client, std::chrono::seconds(10), first) && first->Passed();
    // The parked handlers are released whether or not the control request passed. The drain below
    // waits at most about two seconds, 200 rounds of 10 ms, and bulk requests still open after it
    // are not counted as a failure.
    state.Release();
    for (int round = 0; round < 200 && !client.AllDone(); ++round) client.Drive(10);
    if (!first_passed) return false;
    for (int i = 0; i < 9; ++i) {
        std::this_thread::sleep_for(milliseconds(750));
        // Nine more control requests follow, each after a 750 ms pause in which curl is not
        // driven. Curl's own limit of 3 seconds lies below the 4 seconds of RunUntil, so a stuck
        // request normally ends as a curl timeout.
        Transfer* next = client.Add(true, 3000);
        if (!next || !RunUntil(client, std::chrono::seconds(4), next) || !next->Passed()) return false;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.control_seen && state.server_error.empty();
}

}  // namespace

bool ProbeMurreNgHttp2LivePriorityScheduler(const std::string& cert, const std::string& key, const std::string& ca) {
    if (cert.empty() || key.empty() || ca.empty()) return false;
    try {
        MurreEnsureCurlInitialized();
        if (!MurreLinkedCurlSupportsHttp2()) return false;
        ContextHolder tls;
        tls.context = MurreNewTlsContext(TLS_server_method());
        if (!tls.context) return false;
        // Without a selection callback the server would agree on no protocol, and Serve would
        // report that HTTP/2 was not negotiated.
        SSL_CTX_set_alpn_select_cb(tls.context, MurreOpenSslHttpServer::AlpnSelectCallback, nullptr);
        if (!MurreProbeLoadTlsFiles(tls.context, cert, key, ca)) return false;
        SSL_CTX_set_verify(tls.context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

        Listener listener;
        int port = 0;
        if (!Listen(listener, port)) return false;
        const uint32_t workers = MurreHandlerWorkerCount(std::thread::hardware_concurrency());
        const uint64_t target = workers - 4;

        ProbeState state;
        // The thread gets a copy of the descriptor because Close writes -1 into listener.fd on
        // this thread while the server may still be using it.
        const int listening_fd = listener.fd;
        std::thread server([&state, listening_fd, &tls] { Serve(state, listening_fd, tls.context); });
        bool passed = false;
        {
            Client client(port, cert, key, ca);
            try {
                passed = Exercise(state, client, workers, target);
            } catch (...) {
                passed = false;
            }
            // The order matters: parked handlers are woken, the connection loop is told to stop, a
            // pending accept is broken off, and only then is the thread joined. The state, the TLS
            // context and the client all outlive the join.
            state.Release();
            state.stop = true;
            listener.Close();
            server.join();
        }
        std::lock_guard<std::mutex> lock(state.mutex);
        return passed && state.server_error.empty();
    } catch (...) {
        return false;
    }
}

}  // namespace duckdb
