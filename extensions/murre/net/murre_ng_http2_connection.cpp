/*
 * Serves one HTTP/2 connection over TLS on the calling thread. Run goes through Setup, Loop and
 * Shutdown in that order; Loop drives the nghttp2 session, whose callbacks gather headers and
 * bodies into a map of streams and route each request once it is complete. Fixed answers are set
 * at once, while RPC posts become pool jobs that fill in the stream's response on a worker thread
 * and wake the loop through a pipe to send it. Jobs hold a raw pointer to the connection, so
 * Shutdown has to wait for the last of them before anything they use goes away. Loop and workers
 * share atomic byte charges, each stream's ready and closed flags, and a handler count under the
 * mutex.
 */
#include "extensions/murre/net/murre_ng_http2_connection.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;

// The plaintext of a TLS record is at most 16384 bytes, so one read can take a whole record.
constexpr int kReadBuffer = 16384;
constexpr size_t kSendPerCall = 65536;
constexpr int kTlsWrite = 16384;
// Tested before each write, so a write already begun can run past it.
constexpr auto kSendSlice = std::chrono::milliseconds(2);
// Runs until the first decrypted bytes arrive; after that the idle and request deadlines of Loop
// take over.
constexpr auto kFirstDataWait = std::chrono::seconds(5);
constexpr int kIdleEmptyMs = 5000;
constexpr int kIdleBusyMs = 60000;
// The library's own limiter counts every reset the peer sends, also of streams already
// answered, which cost nothing: its bound sits far above what a busy client sends and far below
// a flood. Resets that cancel work have a bucket of their own (kMurreHttp2CancelBurst).
constexpr uint64_t kResetBurst = 100000;
constexpr uint64_t kResetRate = 10000;
constexpr const char* kEndpointText = "This is a DuckDB Murre RPC endpoint. Use ATTACH 'murre:...' to connect here.\n";

// One counter for the whole process, shared by the connections: body bytes of requests that have
// not yet been routed, rejected or closed. Each stream keeps its own share in arriving_charged, so
// that exactly that much is taken off again.
std::atomic<uint64_t>& ArrivingBytes() {
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}

int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps the descriptor's other flags by reading them first. The loop depends on this mode:
// SSL_read and SSL_write must report that they would block, since blocking in one would hold up
// every stream of the connection.
void SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Polls one descriptor for the wanted direction, repeating on EINTR; -1 on an error condition.
int PollOne(int fd, short events, int timeout_ms, uint64_t* eintr_repeats) {
    for (;;) {
        // An interrupted poll starts again with the full timeout_ms, not with what was left of it.
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) {
                if (eintr_repeats) ++*eintr_repeats;
                continue;
            }
            return -1;
        }
        if (rc == 0) return 0;
        // Error bits win over readiness: a descriptor that reports both POLLIN and POLLHUP gives
        // -1.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
        return (p.revents & events) ? 1 : 0;
    }
}

// The result points into both strings without copying them, so they must live until the submit
// call returns; without the no-copy flags nghttp2 makes its own copies there. The casts are needed
// because its fields are not const.
nghttp2_nv Header(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

uint64_t MurreHttp2ArrivingBytes() {
    return ArrivingBytes().load();
}

// Waits in the direction TLS asked for, which need not be that of the call that failed: a read can
// need the socket writable. Returns 1 when ready, 0 on timeout and -1 on failure or any other
// ssl_error. If counters is not null it needs three slots: read waits, write waits and EINTR
// repeats.
int WaitForSslRetry(int fd, int ssl_error, int timeout_ms, uint64_t* counters) {
    short events;
    if (ssl_error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
        if (counters) ++counters[0];
    } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
        if (counters) ++counters[1];
    } else {
        return -1;
    }
    return PollOne(fd, events, timeout_ms, counters ? &counters[2] : nullptr);
}

// The session's callbacks; each reaches the connection through the user data.
struct MurreNgHttp2Callbacks {
    static MurreNgHttp2Connection* Self(void* user_data) { return static_cast<MurreNgHttp2Connection*>(user_data); }

    // Hands nghttp2's output to TLS and returns how much was taken; nghttp2 offers the rest again.
    // A length of 40000 goes out as writes of 16384, 16384 and 7232. No exception may leave this
    // or the other callbacks, because the caller is a C library.
    static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user_data) {
        auto* self = Self(user_data);
        if (!self) return NGHTTP2_ERR_CALLBACK_FAILURE;
        try {
            const size_t budget = std::min(length, kSendPerCall);
            size_t written = 0;
            const auto start = Clock::now();
            while (written < budget && Clock::now() - start < kSendSlice) {
                const int chunk = static_cast<int>(std::min<size_t>(budget - written, kTlsWrite));
                // Cleared so that the EINTR test below sees this call's error and not an older
                // one.
                errno = 0;
                const int rc = SSL_write(self->ssl, data + written, chunk);
                if (rc > 0) {
                    written += rc;
                    self->bytes_sent += rc;
                    continue;
                }
                const int err = SSL_get_error(self->ssl, rc);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    // OpenSSL's error queue belongs to the thread; an entry left in it could make
                    // a later SSL_get_error report a failure that did not happen.
                    ERR_clear_error();
                    // Bytes already written must be reported even when TLS now blocks, or nghttp2
                    // would send them a second time. WOULDBLOCK is for the case where nothing went
                    // out.
                    return written ? static_cast<ssize_t>(written) : static_cast<ssize_t>(NGHTTP2_ERR_WOULDBLOCK);
                }
                if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
                ERR_clear_error();
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            return written ? static_cast<ssize_t>(written) : static_cast<ssize_t>(NGHTTP2_ERR_WOULDBLOCK);
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // Trailers also come as HEADERS frames, but with another category, so they neither open a
    // stream nor add to its headers.
    static bool OpensRequest(const nghttp2_frame* frame) {
        return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    }

    // The two error codes differ in reach here and in the callbacks below:
    // TEMPORAL_CALLBACK_FAILURE resets this one stream, CALLBACK_FAILURE ends the whole session.
    static int BeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        auto* self = Self(user_data);
        if (!self) return NGHTTP2_ERR_CALLBACK_FAILURE;
        try {
            if (!OpensRequest(frame)) return 0;
            if (self->streams.size() >= kMurreHttp2MaxStreams) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            auto stream = std::make_shared<MurreNgHttp2Connection::Stream>();
            stream->stream_id = frame->hd.stream_id;
            stream->opened = Clock::now();
            // Resets take streams out at once, so the stream cap alone does not bound the
            // handlers a peer can queue: past this many, new requests are refused outright.
            if (self->PendingHandlers() >= kMurreHttp2MaxPendingHandlers) {
                // The refused stream still enters the map, so header and data callbacks that
                // follow find it and drop their input until OnStreamClose removes it.
                stream->rejected = true;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            }
            self->streams[frame->hd.stream_id] = std::move(stream);
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
        auto* self = Self(user_data);
        if (!self) return NGHTTP2_ERR_CALLBACK_FAILURE;
        try {
            if (!OpensRequest(frame)) return 0;
            auto it = self->streams.find(frame->hd.stream_id);
            if (it == self->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            auto& stream = *it->second;
            if (stream.rejected) return 0;
            // Names and values of all the request's headers count, also of those not kept. The
            // total is tested before it grows, so header_bytes never passes the limit.
            if (stream.header_bytes + namelen + valuelen > kMurreHttp2MaxHeaderList) {
                stream.rejected = true;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
                return 0;
            }
            stream.header_bytes += namelen + valuelen;
            std::string_view key(reinterpret_cast<const char*>(name), namelen);
            if (key == ":method") {
                if (valuelen > 16) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                stream.method.assign(reinterpret_cast<const char*>(value), valuelen);
            } else if (key == ":path") {
                if (valuelen > 4096) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                stream.path.assign(reinterpret_cast<const char*>(value), valuelen);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data) {
        auto* self = Self(user_data);
        if (!self) return NGHTTP2_ERR_CALLBACK_FAILURE;
        try {
            auto it = self->streams.find(stream_id);
            if (it == self->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            auto& stream = *it->second;
            if (stream.rejected) return 0;
            if (len == 0) return 0;
            // The length is tested alone first, so the sum cannot overflow. ReserveArriving stands
            // last because it changes the shared counter: it runs only for a chunk that fits the
            // body limit.
            const bool fits = len <= kMurreHttp2MaxBody && stream.request_body.size() + len <= kMurreHttp2MaxBody &&
                              MurreNgHttp2Connection::ReserveArriving(stream, len);
            if (!fits || !self->Reserve(len)) {
                // Returns all this stream has charged as arriving, including this chunk if
                // ReserveArriving passed and Reserve then failed. The connection charge of earlier
                // chunks stays until the stream closes.
                MurreNgHttp2Connection::ReleaseArriving(stream);
                stream.rejected = true;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
                return 0;
            }
            stream.request_body.append(reinterpret_cast<const char*>(data), len);
            stream.request_bytes_charged += len;
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        auto* self = Self(user_data);
        if (!self) return NGHTTP2_ERR_CALLBACK_FAILURE;
        try {
            // A stream still held is unanswered: its reset throws away work the peer asked for.
            if (frame->hd.type == NGHTTP2_RST_STREAM && self->streams.count(frame->hd.stream_id) &&
                !self->TakeCancelToken()) {
                // Queues a GOAWAY instead of dropping the socket; Loop sends it and then ends. The
                // count test in the condition comes before TakeCancelToken, so resets of streams
                // no longer held use up no token.
                nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
                return 0;
            }
            const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
            if (!ends) return 0;
            // A request without a body completes on its HEADERS frame, one with a body on a DATA
            // frame. The chunks of that frame have been delivered by now, so request_body is
            // whole.
            if (frame->hd.type == NGHTTP2_DATA || OpensRequest(frame)) self->RouteRequest(frame->hd.stream_id);
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
        auto* self = Self(user_data);
        if (!self) return 0;
        try {
            auto it = self->streams.find(stream_id);
            if (it != self->streams.end()) {
                // Must be set before the charges go back. SetResponse on a worker stores its
                // charge and then reads this flag, so either it sees the close or the exchange in
                // GiveBackCharges sees the charge; no bytes stay charged.
                it->second->closed.store(true);
                // A handler still running for it works for nobody now; an answered one has none.
                if (it->second->dispatched) it->second->interrupts->Cancel();
                MurreNgHttp2Connection::ReleaseArriving(*it->second);
                self->GiveBackCharges(*it->second);
                // Drops the map's reference only. A running job or sending_streams may still hold
                // the stream.
                self->streams.erase(it);
            }
            // The id is only noted here, because this runs inside an nghttp2 call;
            // ReleaseClosedStreams drops the sending reference once that call has returned.
            self->closed_stream_ids.push_back(stream_id);
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // Copies the next piece of a response into nghttp2's frame buffer. The source is a raw
    // pointer, kept valid by the reference in sending_streams. A body of 20000 bytes with a length
    // of 16384 goes out as 16384 and then 3616 bytes, the second with the EOF flag, so no empty
    // frame follows.
    static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                            nghttp2_data_source* source, void* user_data) {
        auto* stream = static_cast<MurreNgHttp2Connection::Stream*>(source->ptr);
        const auto& body = stream->response_body;
        // Keeps the unsigned subtraction below from wrapping round.
        if (stream->send_offset > body.size()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        const size_t n = std::min<size_t>(length, body.size() - stream->send_offset);
        // memcpy, not std::copy_n: from char to uint8_t the latter copies byte by byte.
        std::memcpy(buf, body.data() + stream->send_offset, n);
        stream->send_offset += n;
        // Loop compares this count before and after a send to tell answers going out from other
        // frames.
        if (auto* self = Self(user_data)) self->answer_bytes += n;
        if (stream->send_offset == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

MurreNgHttp2Connection::MurreNgHttp2Connection(SSL* ssl, std::atomic<bool>& stop_flag, std::string peer_identity,
                                               MurreHttp2RequestHandler handler, MurreHttp2Deadlines deadlines,
                                               MurreConnectionWait* wait)
    : ssl(ssl),
      stop_flag(stop_flag),
      peer_identity(std::move(peer_identity)),
      handler(std::move(handler)),
      deadlines(deadlines),
      wait(wait) {}

// Destroying a thread that is still joinable would terminate the process. After a normal Run the
// watchdog is already joined and the pipe closed, and both steps do nothing.
MurreNgHttp2Connection::~MurreNgHttp2Connection() {
    if (watchdog.joinable()) {
        closing = true;
        watchdog.join();
    }
    ClosePipe();
}

// Charges n bytes to this connection, or changes nothing and returns false. Loop and workers call
// it at the same time, hence the compare-and-swap: when another thread got in between, seen is
// reloaded and the limit tested again. Subtracting from the budget instead of adding to seen
// avoids overflow.
bool MurreNgHttp2Connection::Reserve(uint64_t n) {
    auto seen = buffered_bytes.load();
    do {
        if (seen > kMurreHttp2ConnectionBudget || n > kMurreHttp2ConnectionBudget - seen) return false;
    } while (!buffered_bytes.compare_exchange_weak(seen, seen + n));
    return true;
}

// The same scheme as Reserve, but against the budget all connections share. The stream's own tally
// changes on the loop thread alone.
bool MurreNgHttp2Connection::ReserveArriving(Stream& stream, uint64_t n) {
    auto& total = ArrivingBytes();
    auto seen = total.load();
    do {
        if (seen > kMurreHttp2ArrivingBudget || n > kMurreHttp2ArrivingBudget - seen) return false;
    } while (!total.compare_exchange_weak(seen, seen + n));
    stream.arriving_charged += n;
    return true;
}

// Setting the tally to zero makes a second call harmless; rejection, routing, close and shutdown
// can each reach the same stream.
void MurreNgHttp2Connection::ReleaseArriving(Stream& stream) {
    ArrivingBytes() -= stream.arriving_charged;
    stream.arriving_charged = 0;
}

// The loop and a worker may both come here for one stream. Exchanging with zero lets just one of
// them take each charge, so nothing is subtracted twice.
void MurreNgHttp2Connection::GiveBackCharges(Stream& stream) {
    buffered_bytes -= stream.request_bytes_charged.exchange(0);
    buffered_bytes -= stream.response_bytes_charged.exchange(0);
}

// Stores the answer and marks it ready; sending is left to Loop. Runs on the loop thread for fixed
// answers and refused jobs, otherwise on a worker. The request's charge goes back first, which
// makes room for the response in the same budget.
void MurreNgHttp2Connection::SetResponse(Stream& stream, int status, std::string content_type, std::string body) {
    GiveBackCharges(stream);
    if (body.size() > kMurreHttp2MaxBody) {
        status = 500;
        content_type = "text/plain";
        body = "Murre RPC response too large\n";
    }
    uint64_t charged = 0;
    // A stream the peer already closed is never answered: it holds no budget.
    if (!body.empty() && !stream.closed.load()) {
        // Without room for the response, a short 503 text takes its place; if even that does not
        // fit, the 503 goes out with no body and no charge.
        if (Reserve(body.size())) {
            charged = body.size();
        } else {
            status = 503;
            content_type = "text/plain";
            body = "Murre RPC connection memory budget exceeded\n";
            if (Reserve(body.size())) {
                charged = body.size();
            } else {
                body.clear();
            }
        }
    }
    stream.response_bytes_charged.store(charged);
    // The close may have come between the check and the store; whoever exchanges first returns it.
    if (stream.closed.load()) buffered_bytes -= stream.response_bytes_charged.exchange(0);
    stream.status = status;
    stream.status_text = std::to_string(status);
    stream.content_type = std::move(content_type);
    stream.response_body = std::move(body);
    // Must come last: the release store pairs with the acquire loads on the loop thread, which may
    // read status, type and body only after seeing it.
    stream.response_ready.store(true, std::memory_order_release);
}

// Counts queued and running jobs alike, including those whose stream the peer has already reset.
uint64_t MurreNgHttp2Connection::PendingHandlers() {
    std::lock_guard lock(mutex);
    return pending_handlers;
}

// Decides what a complete request gets. Marking it dispatched also covers the fixed answers, so
// ResetLateRequests leaves them alone and a second call does nothing.
void MurreNgHttp2Connection::RouteRequest(int32_t stream_id) {
    auto it = streams.find(stream_id);
    if (it == streams.end()) return;
    auto stream = it->second;
    ReleaseArriving(*stream);
    if (stream->rejected || stream->response_submitted || stream->dispatched) return;
    stream->dispatched = true;
    // Counts every complete request taken up, also one that gets a 404; Loop restarts its idle
    // clock when this changes.
    ++requests_routed;
    if (stream->method == "GET" && stream->path == "/") {
        SetResponse(*stream, 200, "text/plain", kEndpointText);
    } else if (stream->method == "OPTIONS" && stream->path == "/murre") {
        SetResponse(*stream, 204, "text/plain", "");
    } else if (stream->method == "POST" && stream->path == "/murre") {
        DispatchResponse(stream);
    } else {
        SetResponse(*stream, 404, "text/plain", "Not found\n");
    }
}

// Queues the handler for a complete RPC post. The job shares ownership of the stream, so it can
// outlast a reset, and works on its own copy of the body. The connection itself is held by plain
// pointer, which is valid because Shutdown waits for the job count to reach zero.
void MurreNgHttp2Connection::DispatchResponse(const std::shared_ptr<Stream>& stream) {
    const auto lane = ClassifyMurreHttp2HandlerLane(stream->request_body);
    auto job = [this, stream, body = stream->request_body, handler = handler, peer = peer_identity, lane]() {
        try {
            // OnStreamClose and Shutdown call Cancel on this same interrupts object while the
            // handler may be running.
            MurreRequestInterruptsScope interrupts(stream->interrupts);
            int status = 200;
            std::string content_type = "application/vnd.duckdb";
            std::string response;
            try {
                handler(peer, body, status, content_type, response);
            } catch (const std::exception& e) {
                status = 500;
                content_type = "text/plain";
                response = std::string("Murre RPC handler exception: ") + e.what() + "\n";
            } catch (...) {
                status = 500;
                content_type = "text/plain";
                response = "Murre RPC handler exception: unknown exception\n";
            }
            SetResponse(*stream, status, std::move(content_type), std::move(response));
        } catch (...) {
        }
        // Stands outside the try block so that it runs even if storing the response throws; a
        // count that never fell would leave Shutdown waiting for good.
        FinishDispatch(lane);
    };
    const uint64_t size = stream->request_body.size();
    {
        std::lock_guard lock(mutex);
        // Counted before the submit, since a worker may finish the job before TrySubmit returns.
        ++pending_handlers;
    }
    auto& gauges = GetMurreNgHttp2DispatchGauges();
    const auto i = static_cast<size_t>(lane);
    MurreGaugeIncrement(gauges.dispatched[i], gauges.max_dispatched[i]);
    if (!GetMurreNgHttp2HandlerExecutor().TrySubmit(lane, size, std::move(job))) {
        // A refused job never runs, so its two closing steps happen here instead: an answer, and
        // one FinishDispatch for the count taken above.
        SetResponse(*stream, 503, "text/plain", "Murre RPC handler queue is full\n");
        FinishDispatch(lane);
    }
}

// The order protects the connection's lifetime: once the count is zero and the mutex free,
// Shutdown may close the pipe and the object may be destroyed. So the pipe is written first, the
// notify happens under the lock, and the last line touches nothing but the process-wide gauge.
void MurreNgHttp2Connection::FinishDispatch(MurreHttp2HandlerLane lane) {
    if (wake_pipe[1] >= 0) {
        const char one = 1;
        // The result does not matter: the pipe does not block, and if it is full there are already
        // bytes in it to wake the loop.
        [[maybe_unused]] auto rc = write(wake_pipe[1], &one, 1);
    }
    {
        std::lock_guard lock(mutex);
        --pending_handlers;
        cv.notify_all();
    }
    GetMurreNgHttp2DispatchGauges().dispatched[static_cast<size_t>(lane)]--;
}

// Waits for the socket or for a finished handler. Returns 1 for readable, 2 for writable, -1 for
// an error, and 0 for a timeout, a signal or a wake through the pipe, after which Loop simply
// makes another pass.
int MurreNgHttp2Connection::WaitForIo(int timeout_ms, bool want_read, bool want_write) {
    // Bytes TLS has already decrypted are no longer in the socket, so poll would not report them.
    if (want_read && ssl && SSL_pending(ssl) > 0) return 1;
    pollfd fds[2];
    nfds_t n = 0;
    int socket_slot = -1;
    if (fd >= 0 && (want_read || want_write)) {
        fds[n] = pollfd{fd, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
        socket_slot = static_cast<int>(n++);
    }
    int pipe_slot = -1;
    if (wake_pipe[0] >= 0) {
        fds[n] = pollfd{wake_pipe[0], POLLIN, 0};
        pipe_slot = static_cast<int>(n++);
    }
    if (n == 0) {
        // With nothing to poll, sleeping keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    const int rc = poll(fds, n, timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (pipe_slot >= 0 && (fds[pipe_slot].revents & POLLIN)) {
        char drain[64];
        // Empties the pipe, so that many finished handlers cost one wake; the non-blocking read
        // ends the loop when nothing is left.
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (socket_slot >= 0) {
        const short revents = fds[socket_slot].revents;
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
        if (want_read && (revents & POLLIN)) return 1;
        if (want_write && (revents & POLLOUT)) return 2;
    }
    return 0;
}

// Resets streams whose request has not arrived whole within request_ms of opening, and returns
// when the oldest one still within its time was opened, or nothing if none is arriving.
std::optional<Clock::time_point> MurreNgHttp2Connection::ResetLateRequests() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> oldest;
    for (auto& [id, stream] : streams) {
        if (stream->dispatched || stream->rejected) continue;
        if (now - stream->opened < std::chrono::milliseconds(deadlines.request_ms)) {
            if (!oldest || stream->opened < *oldest) oldest = stream->opened;
            continue;
        }
        // Makes later passes skip the stream, so the reset is queued once; the entry stays until
        // OnStreamClose.
        stream->rejected = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return oldest;
}

// A token bucket refilled by elapsed time and capped at the burst. Fractions are kept: 0.4 tokens
// left and 0.6 regained make 1.0, which lets one reset through and leaves 0. A refusal takes
// nothing.
bool MurreNgHttp2Connection::TakeCancelToken() {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - cancel_refilled).count();
    cancel_refilled = now;
    cancel_tokens = std::min<double>(kMurreHttp2CancelBurst, cancel_tokens + elapsed * kMurreHttp2CancelRate);
    if (cancel_tokens < 1) return false;
    cancel_tokens -= 1;
    return true;
}

// Called after the nghttp2 calls that can close streams have returned, when nghttp2 no longer uses
// the raw pointers it had for them. Ids of streams that never sent a body are in the list too and
// match nothing.
void MurreNgHttp2Connection::ReleaseClosedStreams() {
    if (closed_stream_ids.empty()) return;
    std::erase_if(sending_streams, [&](const std::shared_ptr<Stream>& s) {
        return std::find(closed_stream_ids.begin(), closed_stream_ids.end(), s->stream_id) != closed_stream_ids.end();
    });
    closed_stream_ids.clear();
}

// Setting both ends to -1 makes repeated calls harmless and keeps a reused descriptor number from
// being closed.
void MurreNgHttp2Connection::ClosePipe() {
    for (int& end : wake_pipe) {
        if (end >= 0) close(end);
        end = -1;
    }
}

// Builds the session and starts the watchdog. When this returns false, Run does not call Shutdown,
// so each such path frees what it made and sets the pointers back to null.
bool MurreNgHttp2Connection::Setup() {
    // The connection works without a pipe: finished answers are then noticed when a wait times
    // out, within about a second.
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        callbacks = nullptr;
        ClosePipe();
        return false;
    }
    nghttp2_session_callbacks_set_send_callback(callbacks, MurreNgHttp2Callbacks::Send);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, MurreNgHttp2Callbacks::BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, MurreNgHttp2Callbacks::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, MurreNgHttp2Callbacks::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, MurreNgHttp2Callbacks::OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, MurreNgHttp2Callbacks::OnStreamClose);
    // At its default (1,000 at once, 33 a second) the library's reset limiter tears down a client
    // that resets each answered stream after about a thousand requests.
    nghttp2_option* option = nullptr;
    // Without an option object the session is still made, with the library's default limits.
    if (nghttp2_option_new(&option) != 0) option = nullptr;
    if (option) nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetRate);
    const int created = nghttp2_session_server_new2(&session, callbacks, this, option);
    if (option) nghttp2_option_del(option);
    if (created != 0) {
        session = nullptr;
        nghttp2_session_callbacks_del(callbacks);
        callbacks = nullptr;
        ClosePipe();
        return false;
    }
    fd = SSL_get_fd(ssl);
    if (fd >= 0) SetNonBlocking(fd);
    // The per-stream window equals the largest body allowed, so a full body can arrive without
    // waiting for a window update.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(kMurreHttp2MaxStreams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMurreHttp2MaxHeaderList)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kMurreHttp2MaxBody)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 3);
    // Stream 0 is the connection's own window, which SETTINGS cannot change, so it needs this
    // separate call.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(kMurreHttp2MaxBody));
    // Both flags are reset before the watchdog starts, because either one being true makes it
    // leave at once.
    closing = false;
    received_data = false;
    try {
        // Looks every 25 ms whether data has come. After five seconds without any it shuts the
        // socket down, which wakes the loop's poll with a hangup; the descriptor itself stays
        // open, so its number cannot be reused under the loop.
        watchdog = std::thread([this] {
            const auto start = Clock::now();
            while (!closing.load() && !received_data.load()) {
                if (Clock::now() - start >= kFirstDataWait) {
                    if (fd >= 0) shutdown(fd, SHUT_RDWR);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
    } catch (const std::system_error&) {
        // Gives the failure one fixed error code, whatever the original was. Run catches it, shuts
        // down and passes it on.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
    return true;
}

// Hands finished answers to nghttp2, each one once. The ids are collected first so that nothing is
// submitted while the map is being walked. False means a submit failed, which ends the loop.
bool MurreNgHttp2Connection::SubmitReadyResponses() {
    std::vector<int32_t> ready;
    for (auto& [id, stream] : streams) {
        if (stream->response_ready.load(std::memory_order_acquire) && !stream->response_submitted) ready.push_back(id);
    }
    static const std::string kStatus = ":status", kType = "content-type", kOrigin = "access-control-allow-origin",
                             kMethods = "access-control-allow-methods", kHeaders = "access-control-allow-headers",
                             kStar = "*", kMethodList = "GET, POST, OPTIONS";
    for (int32_t id : ready) {
        auto it = streams.find(id);
        if (it == streams.end()) continue;
        auto stream = it->second;
        if (stream->response_submitted) continue;
        stream->response_submitted = true;
        const nghttp2_nv headers[] = {Header(kStatus, stream->status_text), Header(kType, stream->content_type),
                                      Header(kOrigin, kStar), Header(kMethods, kMethodList), Header(kHeaders, kStar)};
        int rc;
        if (!stream->response_body.empty()) {
            // Taken before the submit: nghttp2 gets only a raw pointer, and this reference keeps
            // the body alive even after the map has dropped the stream.
            sending_streams.push_back(stream);
            nghttp2_data_provider provider;
            provider.source.ptr = stream.get();
            provider.read_callback = MurreNgHttp2Callbacks::ReadBody;
            rc = nghttp2_submit_response(session, id, headers, 5, &provider);
        } else {
            rc = nghttp2_submit_response(session, id, headers, 5, nullptr);
        }
        if (rc != 0) return false;
    }
    return true;
}

// Says goodbye with a GOAWAY and spends at most about 250 ms getting it and other pending output
// out. If no stream was processed it names 2147483647, the highest stream id there is.
void MurreNgHttp2Connection::GracefulClose() {
    const int32_t last = nghttp2_session_get_last_proc_stream_id(session);
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last > 0 ? last : 2147483647, NGHTTP2_NO_ERROR, nullptr, 0);
    const auto deadline = Clock::now() + std::chrono::milliseconds(250);
    for (;;) {
        if (nghttp2_session_send(session) != 0) return;
        ReleaseClosedStreams();
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!nghttp2_session_want_write(session) || remaining < 1) return;
        if (WaitForIo(static_cast<int>(std::min<int64_t>(remaining, 25)), false, true) < 0) return;
        if (Clock::now() >= deadline) return;
    }
}

// One pass expires late requests, submits finished answers, sends, drops closed streams, checks
// the deadlines and then waits for input. Exits through PeerEnded make Run return true; write
// failures, the write deadline, a stop and the idle timeout do not.
void MurreNgHttp2Connection::Loop() {
    // The idle clock restarts only on progress: a request that arrived whole or answers going
    // out. Bytes trickling in, frames the peer makes us send (pings, resets), or answers waiting
    // unread keep nothing open.
    auto activity = Clock::now();
    auto write_progress = Clock::now();
    bool was_writing = false;
    char buffer[kReadBuffer];
    for (;;) {
        const auto arriving = ResetLateRequests();
        if (!nghttp2_session_want_write(session)) {
            if (stop_flag.load()) return;
            if (!nghttp2_session_want_read(session) && PendingHandlers() == 0) {
                bool unsent = false;
                // A worker may have finished since the last submit; its answer must still go out
                // before the session counts as over.
                for (auto& [id, stream] : streams) {
                    if (stream->response_ready.load(std::memory_order_acquire) && !stream->response_submitted) {
                        unsent = true;
                    }
                }
                // The peer's GOAWAY, or this side's once sent, ended the session.
                if (!unsent) return PeerEnded();
            }
        }
        if (!SubmitReadyResponses()) return;
        const bool wanted_write = nghttp2_session_want_write(session);
        // The write clock starts when output begins to wait, so quiet time before that does not
        // count against the peer.
        if (wanted_write && !was_writing) write_progress = Clock::now();
        was_writing = wanted_write;
        const auto sent_before = bytes_sent;
        const auto answered_before = answer_bytes;
        if (nghttp2_session_send(session) != 0) return;
        // Any byte TLS accepts counts here, while the idle clock below moves only for response
        // body bytes.
        if (bytes_sent != sent_before) write_progress = Clock::now();
        if (answer_bytes != answered_before) activity = Clock::now();
        // Ends without a GOAWAY, since a peer that takes no bytes would not receive that either.
        if (nghttp2_session_want_write(session) && MillisSince(write_progress) >= deadlines.write_ms) return;
        ReleaseClosedStreams();
        if (stop_flag.load()) {
            if (!nghttp2_session_want_write(session)) return GracefulClose();
            continue;
        }
        const bool serving = PendingHandlers() > 0 || nghttp2_session_want_write(session);
        if (wait && serving) {
            wait->Serving();
        } else if (wait) {
            // With no request arriving, the start of the idle clock is passed instead; the second
            // argument tells the two apart.
            wait->Show(arriving.value_or(activity), arriving.has_value());
        }
        // Only a running handler or an answer being written earns the long wait; streams whose
        // requests still trickle in get the request deadline.
        const int timeout = serving           ? kIdleBusyMs
                            : streams.empty() ? kIdleEmptyMs
                                              : static_cast<int>(deadlines.request_ms);
        const int64_t idle = MillisSince(activity);
        if (idle >= timeout) return GracefulClose();
        // With a timeout of 5000 and 4700 ms idle the wait is 300 ms, with 0 ms idle it is 1000.
        // The upper bound brings the loop round about once a second to look at the stop flag and
        // the request and write deadlines.
        const int slice = static_cast<int>(std::clamp<int64_t>(timeout - idle, 1, 1000));
        const bool want_write = nghttp2_session_want_write(session);
        if (nghttp2_session_want_read(session)) {
            const int io = WaitForIo(slice, true, want_write);
            if (io < 0) return PeerEnded();
            // Writable, timed out or woken: each is dealt with at the top of the next pass.
            if (io != 1) continue;
            errno = 0;
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                received_data = true;
                // nghttp2_session_mem_recv runs the callbacks before it returns, so a change in
                // this count means these bytes completed a request.
                const auto routed_before = requests_routed;
                if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buffer), n) < 0) return PeerEnded();
                if (requests_routed != routed_before) activity = Clock::now();
                ReleaseClosedStreams();
                continue;
            }
            const int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                // Polls for the direction TLS named, because waiting for input would not help when
                // it must write first.
                if (WaitForSslRetry(fd, err, 1000, nullptr) < 0) return PeerEnded();
                continue;
            }
            if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            ERR_clear_error();
            // Also reached when the peer closes the TLS session in the ordinary way.
            return PeerEnded();
        }
        if (WaitForIo(slice, false, want_write) < 0) return PeerEnded();
    }
}

void MurreNgHttp2Connection::PeerEnded() {
    ended_by_peer = true;
}

// The order matters. The watchdog goes first because it uses the socket, then handlers are told to
// stop and waited for, and only then are the session, callbacks and pipe they could rely on
// released. OnStreamClose has already cancelled the handlers of streams no longer in the map.
void MurreNgHttp2Connection::Shutdown() {
    closing = true;
    if (watchdog.joinable()) watchdog.join();
    // No answer goes out any more: what the handlers still run is for nobody.
    for (auto& [id, stream] : streams) {
        if (stream->dispatched) stream->interrupts->Cancel();
    }
    {
        std::unique_lock lock(mutex);
        if (pending_handlers > 0) {
            auto& gauges = GetMurreNgHttp2DispatchGauges();
            // Counted only when there is something to wait for, so the gauge shows connections
            // held up by running or queued handlers.
            MurreGaugeIncrement(gauges.drains_waiting, gauges.max_drains_waiting);
            // Waits without a time limit, since each job uses this object until its
            // FinishDispatch.
            cv.wait(lock, [&] { return pending_handlers == 0; });
            gauges.drains_waiting--;
        }
    }
    // Deleting the session closes its streams without the close callback.
    for (auto& [id, stream] : streams) ReleaseArriving(*stream);
    if (session) nghttp2_session_del(session);
    session = nullptr;
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    callbacks = nullptr;
    ClosePipe();
}

// True when the peer ended the connection, false when Setup failed or this side ended it. An
// exception passes through only after Shutdown, so no job is left running on the dying object.
bool MurreNgHttp2Connection::Run() {
    try {
        if (!Setup()) return false;
        Loop();
    } catch (...) {
        Shutdown();
        throw;
    }
    Shutdown();
    return ended_by_peer;
}

// Blocks until the connection is over and its handlers have finished. The SSL object and its
// socket are not freed or closed here and stay with the caller; stop_flag must outlive the call
// because it is held by reference.
bool RunMurreNgHttp2Connection(SSL* ssl, std::atomic<bool>& stop_flag, std::string peer_identity,
                               MurreHttp2RequestHandler handler, MurreHttp2Deadlines deadlines,
                               MurreConnectionWait* wait) {
    MurreNgHttp2Connection connection(ssl, stop_flag, std::move(peer_identity), std::move(handler), deadlines, wait);
    return connection.Run();
}

}  // namespace duckdb
