#pragma once
// The Murre server over HTTP/2 with mutual TLS: it opens the listener in its constructor, admits
// requests against the handler limit with the peer's verified identity bound to the thread, and
// reports the transport's counters.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "extensions/murre/net/murre_openssl_http_server.hpp"
#include "extensions/murre/net/murre_server.hpp"

namespace duckdb {

struct MurreTransportCounters {
    std::atomic<uint64_t> pre_auth_in_flight{0};
    std::atomic<uint64_t> pre_auth_max_in_flight{0};
    std::atomic<uint64_t> pre_auth_rejections{0};
    std::atomic<uint64_t> pre_auth_per_ip_rejections{0};
    std::atomic<uint64_t> mtls_handshake_timeouts{0};
    std::atomic<uint64_t> connection_workers{0};
    std::atomic<uint64_t> connection_workers_max{0};
};

// One client's TLS connection as the sessions it carried see it: a session whose connections
// have all closed is its client's no longer.
struct MurreTransportConnection {
    std::atomic<bool> open{true};
    std::atomic<int64_t> closed_at_ms{0};  // steady clock
    // The client ended it (closed, reset or broke it), rather than this server (idle, stopping):
    // a client that closed its connection does not come back for the sessions it left there.
    std::atomic<bool> closed_by_peer{false};
    void Close(bool by_peer);
};

class HttpMurreServer final : public MurreServer {
   public:
    HttpMurreServer(weak_ptr<DatabaseInstance> database, MurreUri listen_uri, MurreTlsOptions tls,
                    MurreMessageDispatch dispatch, std::shared_ptr<MurreClusterNode> cluster = nullptr);
    ~HttpMurreServer() override;

    void StopAccepting() override;
    void Close() override;
    void WaitForHandlers() override;
    void WaitForClientConnections() override;
    bool CurrentThreadIsHandler() const override;
    int TryEnterLoopbackHandler(int& status, std::string& text) override;
    void HandleEnteredLoopbackRequest(const std::string& peer, const std::string& body, int& status,
                                      std::string& content_type, std::string& response) override;
    void ExitLoopbackHandler() override;
    MurreTlsOptions GetTlsOptions() const override { return tls; }
    std::string CurrentVerifiedPeerNodeId() const override;
    void AppendServerStatusInfo(MurreStatusRows& rows) override;

    bool EnterHandler(int& status, std::string& text);
    uint64_t MaxActiveHandlers() const;
    // From murre_mtls_handshake_timeout_ms, murre_http_request_timeout_ms and
    // murre_http_write_timeout_ms.
    MurreTransportDeadlines TransportDeadlines() const;
    void HandleMurreHttpRequestEntered(const std::string& peer, const std::string& body, int& status,
                                       std::string& content_type, std::string& response,
                                       std::shared_ptr<MurreTransportConnection> connection = nullptr);
    void JoinListenThreads();
    void MarkStopped();

    MurreTransportCounters& Counters() { return counters; }

   private:
    static void ListenThread(HttpMurreServer* server, std::string host, uint16_t port);
    void StopAcceptingOnce();
    void ReleaseHandlerSlot();

    std::shared_ptr<MurreOpenSslHttpServer> acceptor;
    MurreTlsOptions tls;
    std::mutex listener_mutex;
    std::atomic<int> listener_state{0};
    std::mutex handler_mutex;
    std::condition_variable handler_cv;
    uint64_t active_handlers = 0;
    bool accepting_handlers = true;
    std::atomic<uint64_t> handler_rejections{0};
    std::atomic<uint64_t> max_active_observed{0};
    MurreTransportCounters counters;
};

// The handler limit a setting's value gives: unset or NULL 256, 0 gives 1, at most 256.
uint64_t MurreHandlerLimitFromSetting(bool found, bool is_null, uint64_t value);

// Thread identity outside request handling.
void MurreEnterThreadServerCatalogScan();
void MurreExitThreadServerCatalogScan();
bool MurreThreadInServerCatalogScan();
void MurreSetThreadAdminVerifiedPeer(const std::string& node_id);
void MurreClearThreadAdminVerifiedPeer();
// The admin-verified peer bound to this thread; empty when none is.
std::string MurreThreadAdminVerifiedPeer();
// The server whose handler this thread runs, if any.
const MurreServer* MurreCurrentHandlerServer();
// The TLS connection of the request this thread serves; null in process or outside a request.
std::shared_ptr<MurreTransportConnection> MurreCurrentRequestConnection();

}  // namespace duckdb
