/*
 * Moves frames between replicas over blocking loopback sockets, with time-outs only on the calling
 * side. A Raft request is queued by send, taken by the client's single worker thread, written by
 * FrameConnection::call and awaited until a deadline set at queueing. On the other side
 * accept_loop gives each connection its own thread running serve, which hands the payload to the
 * Raft handler or the client handler and writes the answer back in order. The listener and its
 * connection threads meet only in Shared, whose mutex guards the Raft handler and the list of open
 * sockets. Raft frames get answers only between listen and stop.
 */
#include "extensions/murre/testing/kv/tcp_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/thread_pool.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

namespace murre::kv {

using namespace nuraft;

namespace {

using Clock = std::chrono::steady_clock;
// read_frame compares the announced length with this before it resizes the payload, so a bad
// header cannot cause an allocation of up to 4 GiB.
constexpr std::uint32_t kMaxFrame = duckdb::kMurreRaftEnvelopeMaxBytes;

// send may take only part of the bytes: if it takes 4 of 10, p moves on by 4 and 6 remain.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the process.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; a negative deadline waits for ever.
bool read_all(int fd, char* p, std::size_t n, std::optional<Clock::time_point> deadline) {
    while (n > 0) {
        // The deadline is a fixed point in time and what is left is worked out on each pass, so a
        // peer that trickles bytes cannot stretch the wait. Without a deadline, recv blocks until
        // bytes come or the connection ends.
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd pfd{fd, POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Header and payload go into one buffer so that, with TCP_NODELAY on, the five header bytes do not
// leave as a packet of their own. The length is in the machine's own byte order, as both ends run
// on the same host. A payload of 3 bytes makes a frame of 8.
bool write_frame(int fd, char kind, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 5);
    out.push_back(kind);
    const auto len = static_cast<std::uint32_t>(payload.size());
    out.append(reinterpret_cast<const char*>(&len), 4);
    out.append(payload);
    return write_all(fd, out.data(), out.size());
}

// One deadline covers header and payload together. After false the position in the stream is
// unknown, so the caller has to drop the connection rather than read on.
bool read_frame(int fd, char& kind, std::string& payload, std::optional<Clock::time_point> deadline) {
    char head[5];
    if (!read_all(fd, head, 5, deadline)) return false;
    kind = head[0];
    std::uint32_t len;
    std::memcpy(&len, head + 1, 4);
    if (len > kMaxFrame) return false;
    payload.resize(len);
    return read_all(fd, payload.data(), len, deadline);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connect_loopback(int port, int timeout_ms) {
    // Non-blocking only while connecting, so that poll can bound the wait. Blocking mode is
    // restored before the socket is returned, because write_all would take EAGAIN for a broken
    // connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        // The socket becomes writable when the attempt ends, whether it succeeded or not; SO_ERROR
        // tells which.
        pollfd pfd{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&pfd, 1, timeout_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One connection per peer; requests go out one at a time on the client's own thread, and a
// request still queued past its timeout fails without being sent.
class TcpClient final : public rpc_client, public std::enable_shared_from_this<TcpClient> {
   public:
    TcpClient(std::uint64_t id, int port) : id_(id), conn_(port) {}
    // The last reference may go on the client's own thread, in a request or in the handler
    // it captured: that thread cannot join itself, so another one ends it.
    ~TcpClient() override {
        // Moving the pool out leaves pool_ null, so destroying the members joins nothing here and
        // the detached thread does it. On any other thread pool_ is destroyed in the normal way.
        // Before the first request worker_ holds the default id, which matches no running thread.
        if (std::this_thread::get_id() == worker_.load()) std::thread([pool = std::move(pool_)]() mutable {}).detach();
    }
    // The time-out counts from queueing: a request given 200 ms that waits 150 ms behind another
    // has 50 ms left for its exchange. Zero means 1000 ms. The job holds only a weak reference, so
    // the queue does not keep the client alive; if the client is gone when the job starts, done is
    // not called.
    void send(ptr<req_msg>& req, rpc_handler& done, std::uint64_t timeout_ms) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms ? timeout_ms : 1000);
        std::weak_ptr<TcpClient> weak = shared_from_this();
        pool_->submit([weak, req, done, deadline] {
            auto self = weak.lock();
            if (!self) return;
            // Stored before self or the handler can drop the last reference, since the destructor
            // compares against it.
            self->worker_.store(std::this_thread::get_id());
            ptr<resp_msg> resp;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left > 0) {
                try {
                    // Only this worker touches conn_, so it needs no lock.
                    auto bytes = self->conn_.call('R', duckdb::SerializeMurreRaftRequest(req), static_cast<int>(left));
                    if (bytes) resp = duckdb::DeserializeMurreRaftResponse(*bytes);
                } catch (const std::exception&) {
                    resp = nullptr;
                }
            }
            // The handler gets either a response or an exception, never both and never neither.
            ptr<rpc_exception> err = resp ? nullptr : cs_new<rpc_exception>("tcp: no answer", req);
            auto cb = done;
            cb(resp, err);
        });
    }
    std::uint64_t get_id() const override { return id_; }
    // A failed call leaves the client usable, because the next one opens a new connection.
    bool is_abandoned() const override { return false; }

   private:
    std::uint64_t id_;
    FrameConnection conn_;
    std::atomic<std::thread::id> worker_{};
    // Last: its thread is joined before the connection goes.
    std::unique_ptr<qm::ThreadPool> pool_ = std::make_unique<qm::ThreadPool>(1);
};

}  // namespace

FrameConnection::~FrameConnection() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FrameConnection::call(char kind, std::string_view payload, int timeout_ms) {
    // Taken before connecting, so time spent on the connection is no longer there for the answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (fd_ < 0) fd_ = connect_loopback(port_, timeout_ms);
    if (fd_ < 0) return std::nullopt;
    char back = 0;
    std::string answer;
    if (!write_frame(fd_, kind, payload) || !read_frame(fd_, back, answer, deadline) || back != kind) {
        // A late answer would be read as the next request's: start over on a new connection.
        ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    }
    return answer;
}

TcpListener::TcpListener(int port, ClientHandler client) {
    // Set before any thread starts and not changed afterwards, which is why serve may read it
    // without the lock.
    shared_->client = std::move(client);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpListener::~TcpListener() {
    // The order matters: shutting the listening socket down wakes accept4, and once the acceptor
    // is joined no further connection or thread can be added to the lists taken below.
    stop();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    // Joined after both locks are released, since an ending connection needs mu to take itself off
    // the list.
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(shared_->mu);
        // Shutdown wakes the blocked reader but leaves the descriptor open; its own thread closes
        // it.
        for (int fd : shared_->conns) ::shutdown(fd, SHUT_RDWR);
    }
    {
        std::lock_guard lk(threads_mu_);
        threads.swap(threads_);
    }
    // Destroyed from a connection's own thread: that one finishes on its own.
    for (auto& t : threads)
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
}

void TcpListener::listen(ptr<msg_handler>& handler) {
    std::lock_guard lk(shared_->mu);
    shared_->handler = handler;
}

void TcpListener::stop() {
    // Ends neither a blocked accept nor the open connections: client commands on those are still
    // answered until the destructor shuts them down.
    stopping_ = true;
    std::lock_guard lk(shared_->mu);
    shared_->handler.reset();
}

void TcpListener::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern a single call or a single connection. Other errors end the loop, among
            // them the one caused by the destructor's shutdown.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            // Registered before its thread exists, so the destructor finds every accepted socket
            // still open.
            std::lock_guard lk(shared_->mu);
            shared_->conns.push_back(fd);
        }
        std::lock_guard lk(threads_mu_);
        threads_.emplace_back([shared = shared_, fd] { serve(shared, fd); });
    }
}

void TcpListener::serve(const std::shared_ptr<Shared>& shared, int fd) {
    char kind = 0;
    std::string payload;
    while (read_frame(fd, kind, payload, std::nullopt)) {
        std::string answer;
        if (kind == 'R') {
            ptr<msg_handler> h;
            {
                // The handler is copied under the lock and run outside it, so a slow request does
                // not hold up stop or other connections.
                std::lock_guard lk(shared->mu);
                h = shared->handler;
            }
            ptr<resp_msg> resp;
            try {
                auto req = duckdb::DeserializeMurreRaftRequest(payload);
                if (h) resp = h->process_req(*req, req_ext_params{});
            } catch (const std::exception&) {
                resp = nullptr;
            }
            h.reset();         // may be the server's last reference, and take the listener with it
            if (!resp) break;  // no answer: the sender times out and reconnects
            answer = duckdb::SerializeMurreRaftResponse(resp);
        } else if (kind == 'C' && shared->client) {
            answer = shared->client(payload);
        } else {
            break;
        }
        if (!write_frame(fd, kind, answer)) break;
    }
    // Removal and close happen under one lock, so the destructor cannot shut down a number that
    // was already closed and given to another socket.
    std::lock_guard lk(shared->mu);
    std::erase(shared->conns, fd);
    ::close(fd);
}

int free_loopback_port() {
    // Bound to port 0 and never listening, so the number the kernel picked is free again as soon
    // as the socket is closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

ptr<rpc_client> TcpClientFactory::create_client(const std::string& endpoint) {
    // Shared by all factories in the process, hence atomic. Creating a client opens no connection;
    // its first request does.
    static std::atomic<std::uint64_t> next_id{1};
    const auto colon = endpoint.rfind(':');
    if (endpoint.rfind("127.0.0.1:", 0) != 0 || colon == std::string::npos)
        throw std::invalid_argument("raft-kv peers are on 127.0.0.1 only: " + endpoint);
    return cs_new<TcpClient>(next_id++, std::stoi(endpoint.substr(colon + 1)));
}

}  // namespace murre::kv
