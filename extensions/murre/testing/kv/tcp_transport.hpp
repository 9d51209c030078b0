#pragma once
// Raft between processes over loopback TCP, for tests: each frame is a u8 kind, a u32
// length and the bytes. Kind 'R' carries a Raft envelope and is answered with the response
// envelope; kind 'C' is a client command, answered with the text the client handler gives.
// Listeners bind 127.0.0.1 only.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace murre::kv {

using ClientHandler = std::function<std::string(std::string_view command)>;

class TcpListener final : public nuraft::rpc_listener {
   public:
    // Binds at once; throws std::runtime_error when the port is taken.
    TcpListener(int port, ClientHandler client);
    ~TcpListener() override;
    void listen(nuraft::ptr<nuraft::msg_handler>& handler) override;
    void stop() override;

   private:
    // What a connection's thread uses. It outlives the listener, since the last reference
    // to the server, and so the listener itself, may be dropped on that very thread.
    struct Shared {
        ClientHandler client;
        std::mutex mu;
        nuraft::ptr<nuraft::msg_handler> handler;
        std::vector<int> conns;
    };
    void accept_loop();
    static void serve(const std::shared_ptr<Shared>& shared, int fd);

    int listen_fd_ = -1;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

// Endpoints are "127.0.0.1:PORT".
class TcpClientFactory final : public nuraft::rpc_client_factory {
   public:
    nuraft::ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override;
};

// One frame out, one frame back, on a fresh or kept connection; nullopt on any failure or
// when nothing came within the timeout.
class FrameConnection {
   public:
    explicit FrameConnection(int port) : port_(port) {}
    ~FrameConnection();
    std::optional<std::string> call(char kind, std::string_view payload, int timeout_ms);

   private:
    int port_;
    int fd_ = -1;
};

// A 127.0.0.1 port nothing listens on at the moment, picked by the kernel; 0 on failure.
int free_loopback_port();

}  // namespace murre::kv
