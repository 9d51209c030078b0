#pragma once
// Raft traffic from this node to one peer node: encoded request bodies queued by traffic class
// under fixed limits and the peer's byte budget, sent by one worker thread as HTTP/2 POSTs over
// one mutually authenticated connection. Every request ends in exactly one response, delivered
// to its callback (on the worker, or on the caller's thread for a refusal) or to its waiter.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extensions/murre/transport/raft_peer_identity.hpp"
#include "extensions/murre/transport/raft_request_byte_budget.hpp"
#include "extensions/murre/transport/raft_traffic_class.hpp"

namespace duckdb {

struct MurreProductionTransportBudgetProbeResult;
struct MurreQueuedStopProbeResult;

constexpr size_t kMurreRaftHttpMaxQueued = 4096;
constexpr size_t kMurreRaftHttpMaxQueuedNonControl = 4032;
constexpr size_t kMurreRaftHttpMaxActive = 256;
constexpr size_t kMurreRaftHttpMaxActiveNonControl = 192;
constexpr size_t kMurreRaftHttpMaxResponseBytes = 16777216;
constexpr uint64_t kMurreRaftHttpDefaultTimeoutMs = 1500;

// Codes the client sets itself besides curl's own.
constexpr int32_t kMurreRaftHttpNotHttp2 = 1;
constexpr int32_t kMurreRaftHttpSetupFailed = 2;
constexpr int32_t kMurreRaftHttpListFailed = 27;
constexpr int32_t kMurreRaftHttpTimedOut = 28;
constexpr int32_t kMurreRaftHttpStopping = 42;
constexpr int32_t kMurreRaftHttpQueueFull = 81;

struct MurreRaftHttpResponse {
    bool ok = false;           // the transfer completed over HTTP/2; the status is the caller's to judge
    int64_t http_status = 0;   // 0 when none
    int32_t curl_code = 0;     // curl's code or one of the client's own
    int64_t http_version = 0;  // curl's code: 3 HTTP/2, 2 HTTP/1.1, 0 none
    std::string body;          // at most 16 MiB
    std::string error;         // empty on success
};

using MurreRaftHttpCallback = std::function<void(MurreRaftHttpResponse)>;

// The effective time-out: 0 means the default.
uint64_t MurreRaftHttpEffectiveTimeoutMs(uint64_t timeout_ms);
// "%s,curl_code=%d" of a failed transfer (curl's own text when the response has none); empty when ok.
std::string MurreRaftHttpFailureText(const MurreRaftHttpResponse& response);

class MurreRaftHttpClient {
   public:
    enum class RequestState : uint8_t { waiting = 0, finishing = 1, completed = 2, abandoned = 3 };

    struct PendingRequest {
        std::string body;
        uint64_t timeout_ms = 0;
        MurreRaftHttpResponse response;
        MurreRaftHttpCallback callback;  // empty for a synchronous post
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        curl_slist* connect_to = nullptr;
        std::array<char, CURL_ERROR_SIZE> error_buffer{};
        MurreRaftPeerIdentityCheck identity;
        std::mutex mutex;  // guards response, callback and state
        std::condition_variable completed;
        RequestState state = RequestState::waiting;
        MurreRaftTrafficClass traffic_class = MurreRaftTrafficClass::data;
        std::shared_ptr<MurreRaftRequestByteBudgetState> budget;
        uint64_t reserved_bytes = 0;
        std::atomic<bool> reservation_held{false};

        PendingRequest() = default;
        PendingRequest(const PendingRequest&) = delete;
        PendingRequest& operator=(const PendingRequest&) = delete;
        ~PendingRequest();
        // Gives the byte reservation back once.
        void ReleaseReservation();
    };
    using Request = std::shared_ptr<PendingRequest>;

    // InvalidInputException on a refused URL, TLS path set or node id; starts the worker.
    MurreRaftHttpClient(const std::string& peer_url, const std::string& cert_file, const std::string& key_file,
                        const std::string& client_ca_file, const std::string& expected_node_id);
    ~MurreRaftHttpClient();
    MurreRaftHttpClient(const MurreRaftHttpClient&) = delete;
    MurreRaftHttpClient& operator=(const MurreRaftHttpClient&) = delete;

    // True when queued; false with `refusal` filled (nothing reserved) otherwise.
    bool Enqueue(const Request& request, MurreRaftHttpResponse& refusal);
    // True when queued: the callback runs later on the worker. False when refused (the callback
    // has already run on this thread) or when the callback is empty (nothing happens).
    bool PostAsync(std::string body, uint64_t timeout_ms, MurreRaftHttpCallback callback,
                   MurreRaftTrafficClass traffic_class);
    // Waits at most the time-out; a request still waiting then is abandoned, so it is never sent
    // after its caller was told it failed, and its bytes go back at once.
    MurreRaftHttpResponse PostAsyncAndWait(std::string body, uint64_t timeout_ms, MurreRaftTrafficClass traffic_class);
    // The same wait, counted as a synchronous time-out and reported with its own text.
    MurreRaftHttpResponse PostAndWait(std::string body, uint64_t timeout_ms, MurreRaftTrafficClass traffic_class);

    // The worker has stopped (the client is being destroyed or met a failure it cannot go on
    // from): every later request is refused.
    bool Stopped() const { return stopping_.load(); }
    std::string StopReason();

    const std::string& Url() const { return url_; }
    const std::string& ConnectTo() const { return connect_to_; }
    const std::string& ExpectedNodeId() const { return expected_node_id_; }
    bool HasShareHandle() const { return share_ != nullptr; }
    // The in-flight byte budget this client shares with every client of the same peer node.
    const std::shared_ptr<MurreRaftRequestByteBudgetState>& ByteBudget() const { return budget_; }

    static void ShareLockCallback(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
    static void ShareUnlockCallback(CURL* handle, curl_lock_data data, void* user);

    // The next request to start: control first, then data, then bulk, FIFO within a class, and
    // no data or bulk request once 192 of them are active or starting. Null when none may start.
    static Request NextDispatchableRequest(std::deque<Request>& control, std::deque<Request>& data,
                                           std::deque<Request>& bulk, size_t active_non_control,
                                           const std::vector<Request>& starting);
    // Completes one request exactly once: its bytes go back before its callback runs; an
    // abandoned request is counted and its callback dropped.
    static void FinishTransfer(const Request& request);

    // Self-checks behind murre_raft_async_completion_contract_probe; each throws an IOException
    // naming the broken contract. None touches the network.
    static void ProbeQueuePriorityForTests();
    static void ProbeByteBudgetForTests();
    static void ProbeAbandonedCompletionForTests();
    static void ProbeStoppedEnqueueForTests(const std::string& cert_file, const std::string& key_file,
                                            const std::string& client_ca_file);

    // Stops a client whose bulk queue holds 257 requests that never reach the network: each must
    // complete once and give its bytes back.
    static MurreQueuedStopProbeResult ProbeQueuedStopCancellation(const std::string& url,
                                                                  const std::string& expected_node_id,
                                                                  const std::string& cert_file,
                                                                  const std::string& key_file,
                                                                  const std::string& client_ca_file);
    // Floods fresh clients of the peer with bulk posts, `cycles` times; the probe's JSON line.
    static std::string ProbeByteBudgetAgainstPeer(const std::string& url, const std::string& expected_node_id,
                                                  const std::string& cert_file, const std::string& key_file,
                                                  const std::string& client_ca_file, uint64_t bulk_body_bytes,
                                                  uint64_t bulk_attempts, uint64_t timeout_ms, uint64_t cycles,
                                                  const MurreProductionTransportBudgetProbeResult& production);

   private:
    friend struct MurreRaftHttpClientTestAccess;

    MurreRaftHttpResponse WaitForRequest(const Request& request, uint64_t timeout_ms, bool sync_post);
    void RunWorker();
    void WorkerLoop();
    void FailAndStop(int32_t code, const std::string& reason);
    void FailAfterException(const std::string& reason);
    bool PrepareEasy(PendingRequest& request);
    void WakeMulti();
    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);

    std::string url_;
    std::string connect_to_;
    std::string cert_file_;
    std::string key_file_;
    std::string client_ca_file_;
    std::string expected_node_id_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, 8> share_locks_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<Request> control_queue_;
    std::deque<Request> data_queue_;
    std::deque<Request> bulk_queue_;
    std::shared_ptr<MurreRaftRequestByteBudgetState> budget_;
    std::string stop_reason_;
    std::thread worker_;
    std::mutex multi_mutex_;
    std::atomic<CURLM*> multi_{nullptr};
    std::atomic<bool> stopping_{false};

    // Worker-only state.
    std::unordered_map<CURL*, Request> active_;
    std::vector<Request> taken_;
    size_t active_non_control_ = 0;
};

}  // namespace duckdb
