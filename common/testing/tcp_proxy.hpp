/*
 * Relays bytes on one background thread that sleeps in poll() and owns the connection list. The
 * public calls only change an atomic flag and then write to a pipe, which makes poll() return so
 * the thread sees the change. Each round builds a new poll set, takes at most one client, moves
 * ready bytes through two buffers per connection and drops finished pairs. The port is already
 * listening when the constructor returns, so a test can connect at once.
 */
#pragma once
// A TCP relay on loopback for tests: each connection accepted on its own port gets one to the
// upstream port, and bytes flow both ways until either side ends. freeze() stops moving bytes
// and taking connections while every connection stays open, as a hung middlebox or a stalled
// network path leaves them; thaw() moves them again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class TcpProxy {
   public:
    explicit TcpProxy(int upstream_port) : upstream_(upstream_port) {
        // Non-blocking, so a client that vanishes between poll() and accept4() cannot stall the
        // whole relay.
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Port 0 lets the kernel choose a free port; getsockname() then writes the chosen one back
        // into this address.
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("TcpProxy: cannot listen");
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("TcpProxy: pipe");
        // Started last, because the loop uses the listener and the pipe from its first round.
        thread_ = std::thread([this] { loop(); });
    }
    ~TcpProxy() {
        // The flag must be set before the poke: a loop woken first could find it still false and
        // go back to a poll() without a timeout. The descriptors are closed only after the join,
        // when the loop can no longer use them.
        done_ = true;
        poke();
        thread_.join();
        for (auto& c : conns_) {
            ::close(c.fd[0]);
            ::close(c.fd[1]);
        }
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }
    void freeze() {
        frozen_ = true;
        poke();
    }
    void thaw() {
        frozen_ = false;
        poke();
    }

   private:
    struct Conn {
        int fd[2];               // client, upstream
        std::string pending[2];  // read from side i, still to be written to the other
        // False once either side has ended or failed: no more input is asked for, and the pair
        // stays until both buffers are empty.
        bool open = true;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }
    // A failed write on a full pipe can be ignored, since the bytes already in it wake the loop.
    void poke() { [[maybe_unused]] auto r = ::write(wake_[1], "x", 1); }

    void accept_one() {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        // Connects while still blocking, so the result is known here, and turns non-blocking only
        // for the relay. If the upstream refuses, the client sees its accepted connection close.
        int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(upstream_);
        if (u < 0 || ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(c);
            if (u >= 0) ::close(u);
            return;
        }
        ::fcntl(u, F_SETFL, ::fcntl(u, F_GETFL) | O_NONBLOCK);
        conns_.push_back(Conn{{c, u}, {}, true});
    }

    void loop() {
        while (!done_) {
            // Slot 0 is the pipe, slot 1 the listener unless frozen, then two slots per
            // connection: with first_conn at 2, connection 1 has slots 4 and 5.
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            bool moving = !frozen_;
            if (moving) fds.push_back({listen_, POLLIN, 0});
            std::size_t first_conn = fds.size();
            for (auto& c : conns_)
                for (int side = 0; side < 2; ++side) {
                    short ev = 0;
                    // A side is read again only when its last bytes have been passed on, so a slow
                    // receiver slows its sender instead of growing the buffer.
                    if (moving && c.open && c.pending[side].empty()) ev |= POLLIN;
                    if (moving && !c.pending[1 - side].empty()) ev |= POLLOUT;
                    fds.push_back({c.fd[side], ev, 0});
                }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            char drain[64];
            // Empties the pipe, so several pokes cost one wake-up and the next poll() can sleep
            // again.
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            // A set built while frozen has no listener slot, so fds[1] must not be read as one; a
            // freeze that arrived during poll() drops this round's events.
            if (!moving || frozen_) continue;
            if (fds[1].revents & POLLIN) accept_one();
            // accept_one() may just have added a connection that has no slots yet. With one polled
            // connection there are 4 slots, and the new one would need index 5, so it waits for
            // the next round.
            for (std::size_t i = 0; i < conns_.size() && first_conn + 2 * i + 1 < fds.size(); ++i) {
                auto& c = conns_[i];
                for (int side = 0; side < 2; ++side) {
                    auto re = fds[first_conn + 2 * i + side].revents;
                    if (re & (POLLIN | POLLHUP | POLLERR)) {
                        char buf[65536];
                        auto n = ::read(c.fd[side], buf, sizeof buf);
                        if (n > 0)
                            c.pending[side].append(buf, static_cast<std::size_t>(n));
                        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                            c.open = false;
                    }
                    if ((re & POLLOUT) && !c.pending[1 - side].empty()) {
                        // A short send leaves the rest at the front for the next round.
                        // MSG_NOSIGNAL makes a vanished peer an error here rather than a SIGPIPE
                        // that ends the test process.
                        auto n =
                            ::send(c.fd[side], c.pending[1 - side].data(), c.pending[1 - side].size(), MSG_NOSIGNAL);
                        if (n > 0)
                            c.pending[1 - side].erase(0, static_cast<std::size_t>(n));
                        else if (n < 0 && errno != EAGAIN && errno != EINTR)
                            c.open = false;
                    }
                }
            }
            // A side that ended ends the relay once what it sent has been passed on.
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (!it->open && it->pending[0].empty() && it->pending[1].empty()) {
                    ::close(it->fd[0]);
                    ::close(it->fd[1]);
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    int upstream_;
    int listen_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> frozen_{false};
    std::atomic<bool> done_{false};
    std::vector<Conn> conns_;  // the loop's own
    std::thread thread_;
};

}  // namespace qm::testing
