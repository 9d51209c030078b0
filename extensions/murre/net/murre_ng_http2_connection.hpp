#pragma once
// One accepted, handshaken TLS connection served as an HTTP/2 server session. POSTs on "/murre"
// run on the handler executor; the connection thread alone drives the session and sends what the
// jobs leave on their streams. Everything a peer can make it hold is bounded.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/net/murre_http2_handler_executor.hpp"
#include "extensions/murre/net/murre_request_interrupts.hpp"

namespace duckdb {

// (peer node id, request body, status, content type, response body); may throw.
using MurreHttp2RequestHandler =
    std::function<void(const std::string&, const std::string&, int&, std::string&, std::string&)>;

constexpr uint64_t kMurreHttp2MaxStreams = 256;
constexpr uint64_t kMurreHttp2MaxPendingHandlers = 256;
constexpr uint64_t kMurreHttp2MaxHeaderList = 1048576;
constexpr uint64_t kMurreHttp2MaxBody = 16777216;
constexpr uint64_t kMurreHttp2ConnectionBudget = 67108864;
// Bytes of requests still arriving, over every connection of the process: a chunk past it is
// refused as one past the connection budget is, so connections that never finish their requests
// hold this much at most, however many they are.
constexpr uint64_t kMurreHttp2ArrivingBudget = 1073741824;
uint64_t MurreHttp2ArrivingBytes();
// A request's headers and body arrive within `request_ms`, or its stream is reset; answers a peer
// does not read for `write_ms` close the connection. The server takes both from its settings.
struct MurreHttp2Deadlines {
    int64_t request_ms = 10000;
    int64_t write_ms = 10000;
};
// What a connection shows its acceptor, which may close it to make room for another: since when
// it has waited on its peer (0 while a handler runs for it or it has something to write), and
// whether it waits for a request still arriving (or the handshake) rather than for a new one.
struct MurreConnectionWait {
    std::atomic<int64_t> waiting_since{0};
    std::atomic<bool> reading{false};
    // Set by the acceptor, under its connection mutex, once it has closed the connection.
    bool closed_for_room = false;

    void Show(std::chrono::steady_clock::time_point since, bool is_reading) {
        reading.store(is_reading, std::memory_order_relaxed);
        waiting_since.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void Serving() { waiting_since.store(0, std::memory_order_relaxed); }
};
// Resets of streams whose request is still unanswered (cancelled work): a client cancels now and
// then, a reset flood at once. Past the burst, refilled at the rate per second, the connection
// is closed with ENHANCE_YOUR_CALM.
constexpr uint64_t kMurreHttp2CancelBurst = 1000;
constexpr uint64_t kMurreHttp2CancelRate = 100;

class MurreNgHttp2Connection {
   public:
    struct Stream {
        int32_t stream_id = 0;
        std::chrono::steady_clock::time_point opened;
        std::string method;
        std::string path;
        std::string request_body;
        std::string response_body;
        std::string content_type;
        std::string status_text;
        int32_t status = 200;
        uint64_t send_offset = 0;
        uint64_t header_bytes = 0;
        // Charged to the process's arriving budget until the request is routed or the stream closes.
        uint64_t arriving_charged = 0;
        // Both the job and the close callback give charges back: each exactly once, by exchange.
        std::atomic<uint64_t> request_bytes_charged{0};
        std::atomic<uint64_t> response_bytes_charged{0};
        bool rejected = false;
        bool dispatched = false;
        std::atomic<bool> response_ready{false};
        bool response_submitted = false;
        // Set by the close callback; a job answering a closed stream charges nothing.
        std::atomic<bool> closed{false};
        // Cancelled when the stream closes or the connection ends: nothing can answer it then.
        std::shared_ptr<MurreRequestInterrupts> interrupts = std::make_shared<MurreRequestInterrupts>();
    };

    MurreNgHttp2Connection(SSL* ssl, std::atomic<bool>& stop_flag, std::string peer_identity,
                           MurreHttp2RequestHandler handler, MurreHttp2Deadlines deadlines = {},
                           MurreConnectionWait* wait = nullptr);
    ~MurreNgHttp2Connection();

    // True when the peer ended the connection (it closed, reset or broke it), false when this
    // side did (idle, a peer that reads nothing, a stop).
    bool Run();

    // Reserves n bytes of the connection budget; false when it would pass 64 MiB.
    bool Reserve(uint64_t n);
    void GiveBackCharges(Stream& stream);
    // The process-wide charge of a request still arriving; connection thread only.
    static bool ReserveArriving(Stream& stream, uint64_t n);
    static void ReleaseArriving(Stream& stream);
    void SetResponse(Stream& stream, int status, std::string content_type, std::string body);
    uint64_t BufferedBytes() const { return buffered_bytes.load(); }

   private:
    friend struct MurreNgHttp2Callbacks;

    SSL* ssl;
    std::atomic<bool>& stop_flag;
    std::string peer_identity;
    MurreHttp2RequestHandler handler;
    MurreHttp2Deadlines deadlines;
    MurreConnectionWait* wait;
    nghttp2_session* session = nullptr;
    nghttp2_session_callbacks* callbacks = nullptr;
    std::map<int32_t, std::shared_ptr<Stream>> streams;
    std::vector<std::shared_ptr<Stream>> sending_streams;
    std::vector<int32_t> closed_stream_ids;
    // Progress the peer made us make: bytes written to it, answer bytes among them, and its
    // requests that arrived whole.
    uint64_t bytes_sent = 0;
    uint64_t answer_bytes = 0;
    uint64_t requests_routed = 0;
    // Resets the streams whose request did not arrive whole in time; the opening time of the oldest
    // request still arriving, or none.
    std::optional<std::chrono::steady_clock::time_point> ResetLateRequests();
    // Takes one token for a peer's reset of an unanswered stream; false once the bucket is empty.
    bool TakeCancelToken();
    double cancel_tokens = kMurreHttp2CancelBurst;
    std::chrono::steady_clock::time_point cancel_refilled = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t pending_handlers = 0;
    std::atomic<uint64_t> buffered_bytes{0};
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> closing{false};
    std::atomic<bool> received_data{false};
    bool ended_by_peer = false;
    std::thread watchdog;
    int fd = -1;

    bool Setup();
    void Loop();
    void PeerEnded();
    void GracefulClose();
    bool SubmitReadyResponses();
    void DispatchResponse(const std::shared_ptr<Stream>& stream);
    void RouteRequest(int32_t stream_id);
    void FinishDispatch(MurreHttp2HandlerLane lane);
    int WaitForIo(int timeout_ms, bool want_read, bool want_write);
    void ReleaseClosedStreams();
    void Shutdown();
    void ClosePipe();
    uint64_t PendingHandlers();
};

// Returns once the connection has ended and every request it handed over has finished; never
// closes or frees ssl. True when the peer ended it.
bool RunMurreNgHttp2Connection(SSL* ssl, std::atomic<bool>& stop_flag, std::string peer_identity,
                               MurreHttp2RequestHandler handler, MurreHttp2Deadlines deadlines = {},
                               MurreConnectionWait* wait = nullptr);

// Waits for the direction a TLS call wanted: 1 ready, 0 time-out, -1 error or another kind.
// counters, when given: waits for reading, waits for writing, polls repeated after EINTR.
int WaitForSslRetry(int fd, int ssl_error, int timeout_ms, uint64_t* counters);

}  // namespace duckdb
