/*
 * Sends HTTP/2 posts to one Raft peer through a single worker thread that owns the curl multi
 * handle and the peer's one connection. The Post methods build a request, and Enqueue admits it
 * against queue limits and a byte budget, files it in the control, data or bulk queue and wakes
 * the worker. WorkerLoop moves requests into curl, and FinishTransfer ends them by waking a waiter
 * or running a callback. Queues are guarded by queue_mutex_, the multi handle's lifetime by
 * multi_mutex_, and a request's state by the request's own mutex. Once stopping_ is set, Enqueue
 * refuses new work.
 */
#include "extensions/murre/transport/raft_http_client.hpp"

#include <chrono>
#include <climits>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/transport/raft_peer_url.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/wire/murre_curl_http2_post.hpp"

namespace duckdb {

namespace {

const char* const kStoppingText = "curl client is stopping";
const char* const kContentTypeHeader = "Content-Type: application/vnd.duckdb";
const char* const kAcceptHeader = "Accept: application/vnd.duckdb";
// Longer waits are cut here: curl takes a long and a deadline must not overflow the clock.
constexpr uint64_t kLongestWaitMs = INT32_MAX;

uint64_t MicrosSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// DuckDB exceptions can carry structured text in what(), so ErrorData is used to take out the bare
// message.
std::string HttpErrorText(const std::exception& error) {
    return ErrorData(error).RawMessage();
}

const char* ByteBudgetFullText(MurreRaftTrafficClass traffic_class) {
    switch (traffic_class) {
        case MurreRaftTrafficClass::control:
            return "curl client control request byte budget is full";
        case MurreRaftTrafficClass::bulk:
            return "curl client bulk request byte budget is full";
        default:
            return "curl client normal request byte budget is full";
    }
}

// Answers a request that was not admitted to a queue: no curl handle exists, and HTTP status and
// version are left untouched.
MurreRaftHttpResponse HttpRefusal(int32_t code, std::string error) {
    MurreRaftHttpResponse response;
    response.curl_code = code;
    response.error = std::move(error);
    return response;
}

}  // namespace

// Zero means the default rather than no limit. The waiter and PrepareEasy both go through here, so
// they agree on the length of a time-out.
uint64_t MurreRaftHttpEffectiveTimeoutMs(uint64_t timeout_ms) {
    return timeout_ms == 0 ? kMurreRaftHttpDefaultTimeoutMs : timeout_ms;
}

// Appends the code to the text. For example, code 28 without a text of its own gives "Timeout was
// reached,curl_code=28". A successful response gives an empty string.
std::string MurreRaftHttpFailureText(const MurreRaftHttpResponse& response) {
    if (response.ok) {
        return "";
    }
    std::string text = response.error.empty()
                           ? std::string(curl_easy_strerror(static_cast<CURLcode>(response.curl_code)))
                           : response.error;
    return text + ",curl_code=" + std::to_string(response.curl_code);
}

// Covers requests that FinishTransfer did not clean up, such as refused ones. FinishTransfer nulls
// what it frees, so nothing is freed twice, and curl_slist_free_all accepts null.
MurreRaftHttpClient::PendingRequest::~PendingRequest() {
    ReleaseReservation();
    if (easy) {
        curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
}

// The waiter on time-out, the worker on completion and the destructor may each call this, from
// different threads. The atomic exchange lets just one of them give the bytes back, so the budget
// is not credited twice.
void MurreRaftHttpClient::PendingRequest::ReleaseReservation() {
    if (budget && reservation_held.exchange(false)) {
        budget->Release(reserved_bytes, traffic_class);
    }
}

MurreRaftHttpClient::MurreRaftHttpClient(const std::string& peer_url, const std::string& cert_file,
                                         const std::string& key_file, const std::string& client_ca_file,
                                         const std::string& expected_node_id)
    : cert_file_(cert_file), key_file_(key_file), client_ca_file_(client_ca_file), expected_node_id_(expected_node_id) {
    auto target = MurreBindRaftPeerTarget(peer_url, cert_file, key_file, client_ca_file, expected_node_id);
    url_ = std::move(target.url);
    connect_to_ = std::move(target.connect_to);
    budget_ = MurreSharedRaftByteBudgetForPeer(expected_node_id, cert_file, key_file, client_ca_file);
    MurreEnsureCurlInitialized();

    // Each request gets a new easy handle, so the share object is what lets later handles reuse
    // DNS results and TLS sessions. It is optional: if an option is rejected, share_ becomes null
    // and requests run without it.
    share_ = curl_share_init();
    if (share_) {
        bool set = curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                   curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, ShareLockCallback) == CURLSHE_OK &&
                   curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, ShareUnlockCallback) == CURLSHE_OK &&
                   curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                   curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (set) {
            GetMurreRaftTransportCounters().http_tls_session_cache_enabled.fetch_add(1);
        } else {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    try {
        worker_ = std::thread([this] { RunWorker(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the share object has to be
        // released here if the thread cannot start.
        if (share_) {
            curl_share_cleanup(share_);
        }
        throw;
    }
}

// Blocks until the worker ends. Transfers already on the wire are driven to their end or time-out
// first, so this can take as long as the longest of them. It must not run on the worker thread,
// for instance from a callback, because it joins that thread.
MurreRaftHttpClient::~MurreRaftHttpClient() {
    {
        // Setting the flag under the queue mutex keeps the worker from checking its wait
        // condition, missing the change and then sleeping through the notification.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stopping_.store(true);
    }
    queue_changed_.notify_all();
    // The condition variable reaches only an idle worker. One that is inside curl_multi_poll needs
    // this wake-up.
    WakeMulti();
    if (worker_.joinable()) {
        worker_.join();
    }
    // Comes after the join because easy handles use the share object until the worker has cleaned
    // them up.
    if (share_) {
        curl_share_cleanup(share_);
    }
    budget_.reset();
}

// curl calls this around its use of shared data, with one mutex per kind of data, so DNS and TLS
// session access do not block each other. Values 0 to 7 are accepted as indexes, and the unlock
// callback applies the same test so that the two stay paired.
void MurreRaftHttpClient::ShareLockCallback(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (!user || static_cast<unsigned>(data) > 7) {
        return;
    }
    static_cast<MurreRaftHttpClient*>(user)->share_locks_[data].lock();
}

void MurreRaftHttpClient::ShareUnlockCallback(CURL*, curl_lock_data data, void* user) {
    if (!user || static_cast<unsigned>(data) > 7) {
        return;
    }
    static_cast<MurreRaftHttpClient*>(user)->share_locks_[data].unlock();
}

// Returns a copy, as the worker may write the string at the same time. FailAndStop sets it; an
// ordinary shutdown by the destructor does not.
std::string MurreRaftHttpClient::StopReason() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return stop_reason_;
}

// The worker clears multi_ under this mutex before it destroys the handle, so a non-null handle
// seen here stays valid throughout the wake-up call.
void MurreRaftHttpClient::WakeMulti() {
    std::lock_guard<std::mutex> lock(multi_mutex_);
    if (auto* multi = multi_.load()) {
        curl_multi_wakeup(multi);
    }
}

// Admits the request or fills the refusal, without waiting for room. The tests and the push happen
// under one hold of the queue mutex, so concurrent callers cannot together exceed a limit.
bool MurreRaftHttpClient::Enqueue(const Request& request, MurreRaftHttpResponse& refusal) {
    auto& counters = GetMurreRaftTransportCounters();
    {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        if (stopping_.load()) {
            refusal = HttpRefusal(kMurreRaftHttpStopping, stop_reason_.empty() ? kStoppingText : stop_reason_);
            return false;
        }
        const bool control = request->traffic_class == MurreRaftTrafficClass::control;
        const size_t c = control_queue_.size();
        const size_t n = data_queue_.size() + bulk_queue_.size();
        // Data and bulk requests have to pass both limits, control requests only the total one. A
        // flood of data therefore leaves control whatever room lies between the two limits.
        if ((!control && n >= kMurreRaftHttpMaxQueuedNonControl) || c + n >= kMurreRaftHttpMaxQueued) {
            counters.queue_full_completions.fetch_add(1);
            refusal = HttpRefusal(kMurreRaftHttpQueueFull, control ? "curl client request queue is full"
                                                                   : "curl client non-control request queue is full");
            return false;
        }
        const uint64_t bytes = request->body.size();
        // Reserving comes after the other tests, so none of the refusals has to give bytes back.
        // From here on the request carries the budget and the amount, which lets
        // ReleaseReservation work without the client.
        if (!budget_->TryReserve(bytes, request->traffic_class)) {
            counters.queue_full_completions.fetch_add(1);
            refusal = HttpRefusal(kMurreRaftHttpQueueFull, ByteBudgetFullText(request->traffic_class));
            return false;
        }
        request->budget = budget_;
        request->reserved_bytes = bytes;
        request->reservation_held.store(true);
        auto& queue = control                                                 ? control_queue_
                      : request->traffic_class == MurreRaftTrafficClass::bulk ? bulk_queue_
                                                                              : data_queue_;
        try {
            queue.push_back(request);
        } catch (...) {
            request->ReleaseReservation();
            throw;
        }
        // Counted before the lock is released: the worker can take the request as soon as it gets
        // the mutex, and its subtraction must not come before this addition.
        uint64_t pending = counters.http_multi_pending_current.fetch_add(1) + 1;
        MurreRaiseRaftCounterMax(counters.http_multi_pending_max, pending);
        MurreRaiseRaftCounterMax(counters.http_multi_pending_control_max, control_queue_.size());
        MurreRaiseRaftCounterMax(counters.http_multi_pending_normal_max, data_queue_.size());
        MurreRaiseRaftCounterMax(counters.http_multi_pending_bulk_max, bulk_queue_.size());
    }
    counters.http_multi_enqueued.fetch_add(1);
    // Both wake-ups are needed, as the worker sleeps on the condition variable when it has no
    // transfers and in curl_multi_poll when it has some.
    queue_changed_.notify_one();
    WakeMulti();
    return true;
}

// False means either that there was no callback, and nothing was done, or that the request was
// refused and the callback has already run on this thread with the reason. A caller must not
// handle a refusal a second time. For an admitted request the callback runs on the worker thread.
bool MurreRaftHttpClient::PostAsync(std::string body, uint64_t timeout_ms, MurreRaftHttpCallback callback,
                                    MurreRaftTrafficClass traffic_class) {
    if (!callback) {
        return false;
    }
    auto& counters = GetMurreRaftTransportCounters();
    auto request = std::make_shared<PendingRequest>();
    request->body = std::move(body);
    request->timeout_ms = timeout_ms;
    request->callback = std::move(callback);
    request->traffic_class = traffic_class;
    MurreRaftHttpResponse refusal;
    if (Enqueue(request, refusal)) {
        counters.async_enqueued.fetch_add(1);
        return true;
    }
    counters.async_failed.fetch_add(1);
    auto started = std::chrono::steady_clock::now();
    auto run = std::move(request->callback);
    run(std::move(refusal));
    MurreRecordRaftCallbackLatency(MicrosSince(started));
    return false;
}

// Differs from PostAndWait only in the time-out text and in not counting sync_post_timeouts.
// Despite the name it blocks the caller. Calling either from a callback on the worker thread
// stalls until the deadline, because that thread is the one that would send the request.
MurreRaftHttpResponse MurreRaftHttpClient::PostAsyncAndWait(std::string body, uint64_t timeout_ms,
                                                            MurreRaftTrafficClass traffic_class) {
    auto request = std::make_shared<PendingRequest>();
    request->body = std::move(body);
    request->timeout_ms = timeout_ms;
    request->traffic_class = traffic_class;
    MurreRaftHttpResponse refusal;
    if (!Enqueue(request, refusal)) {
        return refusal;
    }
    return WaitForRequest(request, timeout_ms, false);
}

MurreRaftHttpResponse MurreRaftHttpClient::PostAndWait(std::string body, uint64_t timeout_ms,
                                                       MurreRaftTrafficClass traffic_class) {
    auto request = std::make_shared<PendingRequest>();
    request->body = std::move(body);
    request->timeout_ms = timeout_ms;
    request->traffic_class = traffic_class;
    MurreRaftHttpResponse refusal;
    if (!Enqueue(request, refusal)) {
        return refusal;
    }
    return WaitForRequest(request, timeout_ms, true);
}

// Waits for FinishTransfer to complete the request, or abandons it at the deadline. The deadline
// is counted from this call, so time spent queued uses it up, whereas curl's own limit starts only
// with the transfer.
MurreRaftHttpResponse MurreRaftHttpClient::WaitForRequest(const Request& request, uint64_t timeout_ms, bool sync_post) {
    const uint64_t effective = MurreRaftHttpEffectiveTimeoutMs(timeout_ms);
    // For example, 3,000,000,000 ms is cut to 2,147,483,647 ms, about 24.8 days, while 0 has
    // already become the default.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(effective, kLongestWaitMs));
    std::unique_lock<std::mutex> lock(request->mutex);
    while (request->state != RequestState::completed) {
        // A wake-up without a time-out may be spurious, so the loop tests the state again instead
        // of trusting it.
        if (request->completed.wait_until(lock, deadline) != std::cv_status::timeout) {
            continue;
        }
        // The state may have changed just as the deadline passed. If it is already completed, the
        // wait below returns at once and the real response is handed over instead of a time-out.
        if (request->state != RequestState::waiting) {
            // Finishing: the response is moments away.
            request->completed.wait(lock, [&] { return request->state == RequestState::completed; });
            break;
        }
        // The worker is not interrupted. It sees this state when it dispatches the request or when
        // body data arrives, and drops the request then; otherwise the transfer runs to its end.
        // The shared pointer keeps the request alive meanwhile.
        request->state = RequestState::abandoned;
        lock.unlock();
        // The bytes go back now rather than when the worker gets to the request, so abandoned
        // requests do not keep new ones out.
        request->ReleaseReservation();
        if (sync_post) {
            GetMurreRaftTransportCounters().sync_post_timeouts.fetch_add(1);
        }
        MurreRaftHttpResponse timed_out;
        timed_out.curl_code = kMurreRaftHttpTimedOut;
        timed_out.error =
            sync_post
                ? StringUtil::Format("Raft-over-Murre HTTP request timed out after %llu ms", effective)
                : StringUtil::Format("Raft-over-Murre async HTTP request did not complete within %llu ms", effective);
        return timed_out;
    }
    return request->response;
}

// An exception that left the thread function would end the process, so it is turned into failed
// requests and a stopped client.
void MurreRaftHttpClient::RunWorker() {
    try {
        WorkerLoop();
    } catch (const std::exception& error) {
        FailAfterException("curl worker exception: " + HttpErrorText(error));
    } catch (...) {
        FailAfterException("curl worker exception: unknown exception");
    }
}

// Picks by strict priority: control, then data, then bulk, which moves only while the data queue
// is empty. Null means that nothing may start now. The caller holds the queue mutex.
MurreRaftHttpClient::Request MurreRaftHttpClient::NextDispatchableRequest(std::deque<Request>& control,
                                                                          std::deque<Request>& data,
                                                                          std::deque<Request>& bulk,
                                                                          size_t active_non_control,
                                                                          const std::vector<Request>& starting) {
    // Control skips the non-control limit, so it can still start when data and bulk have used up
    // their share. The caller's limit on all active transfers still applies.
    if (!control.empty()) {
        auto request = std::move(control.front());
        control.pop_front();
        return request;
    }
    // Requests picked earlier in the same round are not yet in the active count. With 3 active and
    // one control and one data request in starting, the count is 4.
    size_t non_control = active_non_control;
    for (const auto& request : starting) {
        if (request && request->traffic_class != MurreRaftTrafficClass::control) {
            non_control++;
        }
    }
    if (non_control >= kMurreRaftHttpMaxActiveNonControl) {
        return nullptr;
    }
    auto& queue = data.empty() ? bulk : data;
    if (queue.empty()) {
        return nullptr;
    }
    auto request = std::move(queue.front());
    queue.pop_front();
    return request;
}

// Each round takes requests from the queues, hands them to curl, drives the transfers, finishes
// those that are done, and then polls or, when stopping with nothing active, leaves. Only this
// thread drives the multi handle; others merely wake it.
void MurreRaftHttpClient::WorkerLoop() {
    auto& counters = GetMurreRaftTransportCounters();
    CURLM* multi = curl_multi_init();
    if (!multi) {
        FailAndStop(kMurreRaftHttpSetupFailed, "curl_multi_init failed");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(multi_mutex_);
        multi_.store(multi);
    }
    // Keeps the client to one connection, on which requests run side by side as HTTP/2 streams.
    // The stream limit equals the number of transfers the loop allows at once.
    bool set = curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
               curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L) == CURLM_OK &&
               curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L) == CURLM_OK &&
               curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L) == CURLM_OK &&
               curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kMurreRaftHttpMaxActive)) ==
                   CURLM_OK;
    if (!set) {
        // Fails the queued requests and makes Enqueue refuse later ones with this reason, since no
        // worker will be there to serve them.
        FailAndStop(kMurreRaftHttpSetupFailed, "curl_multi_setopt failed");
        {
            std::lock_guard<std::mutex> lock(multi_mutex_);
            multi_.store(nullptr);
        }
        curl_multi_cleanup(multi);
        return;
    }

    while (true) {
        size_t taken_count = 0;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            // Sleeps here only when idle. With transfers under way the loop must go on driving
            // them, and curl_multi_poll does the waiting.
            if (active_.empty()) {
                queue_changed_.wait(lock, [&] {
                    return stopping_.load() || !control_queue_.empty() || !data_queue_.empty() || !bulk_queue_.empty();
                });
            }
            while (!stopping_.load() && active_.size() + taken_.size() < kMurreRaftHttpMaxActive) {
                auto request =
                    NextDispatchableRequest(control_queue_, data_queue_, bulk_queue_, active_non_control_, taken_);
                if (!request) {
                    break;
                }
                taken_.push_back(std::move(request));
            }
            // When stopping, the limits no longer matter: the queues are emptied into taken_ and
            // the loop below fails the requests instead of sending them.
            if (stopping_.load()) {
                for (auto* queue : {&control_queue_, &data_queue_, &bulk_queue_}) {
                    for (auto& request : *queue) {
                        taken_.push_back(std::move(request));
                    }
                    queue->clear();
                }
            }
            taken_count = taken_.size();
        }
        MurreSubtractRaftCounter(counters.http_multi_pending_current, taken_count);

        // Runs without the queue mutex, because FinishTransfer may call a callback that enqueues
        // another request.
        for (auto& slot : taken_) {
            Request request = std::move(slot);
            bool abandoned;
            {
                std::lock_guard<std::mutex> lock(request->mutex);
                abandoned = request->state == RequestState::abandoned;
            }
            if (stopping_.load()) {
                request->response.curl_code = kMurreRaftHttpStopping;
                request->response.error = kStoppingText;
                FinishTransfer(request);
                continue;
            }
            if (abandoned) {
                // Its waiter has been told it failed: it never goes on the wire.
                request->response.curl_code = kMurreRaftHttpTimedOut;
                request->response.error = "Raft-over-Murre request was abandoned before it was sent";
                FinishTransfer(request);
                continue;
            }
            if (!PrepareEasy(*request)) {
                FinishTransfer(request);
                continue;
            }
            CURLMcode added = curl_multi_add_handle(multi, request->easy);
            if (added != CURLM_OK) {
                request->response.curl_code = kMurreRaftHttpSetupFailed;
                request->response.error = curl_multi_strerror(added);
                FinishTransfer(request);
                continue;
            }
            // Raised only once curl has accepted the handle and lowered when the request leaves
            // active_, so the count matches the non-control entries there.
            if (request->traffic_class != MurreRaftTrafficClass::control) {
                active_non_control_++;
            }
            CURL* easy = request->easy;
            active_.emplace(easy, std::move(request));
            MurreRaiseRaftCounterMax(counters.http_multi_max_active, active_.size());
        }
        taken_.clear();

        int running = 0;
        CURLMcode performed = curl_multi_perform(multi, &running);
        // The exception ends the loop, and RunWorker passes it to FailAfterException, which fails
        // the remaining active transfers.
        if (performed != CURLM_OK) {
            throw IOException("curl_multi_perform failed: %s", curl_multi_strerror(performed));
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = message->easy_handle;
            auto found = active_.find(easy);
            if (found == active_.end()) {
                curl_multi_remove_handle(multi, easy);
                curl_easy_cleanup(easy);
                continue;
            }
            Request request = std::move(found->second);
            active_.erase(found);
            if (request->traffic_class != MurreRaftTrafficClass::control) {
                active_non_control_--;
            }
            // The result has to be read before the handle is removed, because removal invalidates
            // the message. Removal in turn must come before FinishTransfer, which destroys the
            // easy handle.
            request->response.curl_code = static_cast<int32_t>(message->data.result);
            curl_multi_remove_handle(multi, easy);
            FinishTransfer(request);
        }
        if (!active_.empty()) {
            // Returns on socket activity, on a wake-up from WakeMulti or after 50 ms at the
            // latest, so new requests can join while others are running.
            CURLMcode polled = curl_multi_poll(multi, nullptr, 0, 50, nullptr);
            if (polled != CURLM_OK) {
                throw IOException("curl_multi_poll failed: %s", curl_multi_strerror(polled));
            }
        } else if (stopping_.load()) {
            break;
        }
    }
    {
        // Clearing the pointer under the mutex first means that no other thread can be waking the
        // handle when it is destroyed.
        std::lock_guard<std::mutex> lock(multi_mutex_);
        multi_.store(nullptr);
    }
    curl_multi_cleanup(multi);
}

// Builds the curl handle for one request. On false, the code and text are in the response, and
// whatever was built stays in the request for FinishTransfer to free.
bool MurreRaftHttpClient::PrepareEasy(PendingRequest& request) {
    auto& response = request.response;
    request.easy = curl_easy_init();
    if (!request.easy) {
        response.curl_code = kMurreRaftHttpSetupFailed;
        response.error = "curl_easy_init failed";
        return false;
    }
    for (const char* header : {kContentTypeHeader, kAcceptHeader}) {
        // curl_slist_append returns null on failure and leaves the old list as it was. Keeping the
        // result apart preserves the pointer to that list, so it can still be freed.
        curl_slist* appended = curl_slist_append(request.headers, header);
        if (!appended) {
            response.curl_code = kMurreRaftHttpListFailed;
            response.error = StringUtil::Format("curl_slist_append failed for header '%s'", header);
            return false;
        }
        request.headers = appended;
    }
    if (!connect_to_.empty()) {
        curl_slist* appended = curl_slist_append(request.connect_to, connect_to_.c_str());
        if (!appended) {
            response.curl_code = kMurreRaftHttpListFailed;
            response.error = "curl_slist_append failed for CURLOPT_CONNECT_TO";
            return false;
        }
        request.connect_to = appended;
    }
    // Cut like the waiter's deadline, and used both for connecting and for the whole transfer, so
    // connecting cannot outlast the total.
    const auto timeout =
        static_cast<int64_t>(std::min(MurreRaftHttpEffectiveTimeoutMs(request.timeout_ms), kLongestWaitMs));
    MurreCurlHttp2PostConfig config;
    config.url = url_;
    config.cert_file = cert_file_;
    config.key_file = key_file_;
    config.client_ca_file = client_ca_file_;
    config.connect_timeout_ms = timeout;
    config.total_timeout_ms = timeout;
    // curl is given raw pointers into the request: body, lists, error buffer and the request
    // itself. The request must therefore neither move nor die during the transfer; active_ holds a
    // shared pointer to it until then.
    config.body = request.body.data();
    config.body_size = request.body.size();
    config.headers = request.headers;
    config.connect_to = request.connect_to;
    config.share = share_;
    config.error_buffer = request.error_buffer.data();
    config.write_callback = WriteCallback;
    config.write_data = &request;
    config.multiplex = 1;
    response.curl_code = MurreConfigureCurlHttp2Post(request.easy, config, response.error);
    if (response.curl_code != 0) {
        return false;
    }
    request.identity.expected_node_id = expected_node_id_;
    // The check leaves its finding in request.identity, where FinishTransfer looks for the reason
    // of a refused handshake.
    CURLcode installed = MurreInstallRaftPeerIdentityCheck(request.easy, &request.identity);
    if (installed != CURLE_OK) {
        response.curl_code = static_cast<int32_t>(installed);
        response.error =
            std::string("curl_easy_setopt(CURLOPT_SSL_CTX_FUNCTION) failed: ") + curl_easy_strerror(installed);
        return false;
    }
    return true;
}

// curl calls this on the worker thread for each piece of the body. Returning fewer bytes than were
// offered makes curl abort the transfer, which is how abandoned and oversized responses are cut
// short.
size_t MurreRaftHttpClient::WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<PendingRequest*>(user);
    if (!request) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(request->mutex);
    if (request->state == RequestState::abandoned) {
        return 0;
    }
    auto& body = request->response.body;
    // Dividing first keeps size * count from wrapping around. If the limit were 100 and count 4, a
    // size of 26 would be refused, as 26 is more than 25. The test for zero avoids a division by
    // zero.
    if (count != 0 && size > kMurreRaftHttpMaxResponseBytes / count) {
        request->response.error = "HTTP/2 response body exceeded Murre Raft transport limit";
        return 0;
    }
    const size_t chunk = size * count;
    // Now the pieces already stored count too. A body of exactly the limit is accepted; one byte
    // more ends the transfer.
    if (chunk > kMurreRaftHttpMaxResponseBytes || body.size() + chunk > kMurreRaftHttpMaxResponseBytes) {
        request->response.error = "HTTP/2 response body exceeded Murre Raft transport limit";
        return 0;
    }
    body.append(data, chunk);
    return chunk;
}

// Ends a request on the worker thread. The caller has set curl_code and, if the handle was in the
// multi handle, removed it. A waiting request goes through finishing to completed; an abandoned
// one goes straight to completed, and its result is delivered to nobody.
void MurreRaftHttpClient::FinishTransfer(const Request& request) {
    auto& counters = GetMurreRaftTransportCounters();
    MurreRaftHttpResponse delivered;
    MurreRaftHttpCallback callback;
    RequestState previous = RequestState::waiting;
    try {
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            if (request->state == RequestState::completed || request->state == RequestState::finishing) {
                return;
            }
            if (request->state == RequestState::abandoned) {
                counters.abandoned_completions.fetch_add(1);
            } else {
                // From here a waiter whose deadline passes can no longer abandon the request. It
                // waits for the completed state instead.
                request->state = RequestState::finishing;
            }
        }
        // The worker alone writes the response from here on, and the body callback is done.
        auto& response = request->response;
        if (request->easy) {
            long status = 0;
            long version = 0;
            long connects = 0;
            curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(request->easy, CURLINFO_HTTP_VERSION, &version);
            curl_easy_getinfo(request->easy, CURLINFO_NUM_CONNECTS, &connects);
            response.http_status = status;
            response.http_version = version;
            if (connects > 0) {
                counters.http_connections.fetch_add(static_cast<uint64_t>(connects));
            }
        }
        // ok speaks of the transfer, not of the HTTP status: a reply with status 500 over HTTP/2
        // still has ok set, so callers have to look at http_status themselves.
        response.ok = response.curl_code == 0;
        if (!response.ok && !request->identity.failure.empty()) {
            // The handshake was refused because the peer is not the node it should be.
            response.error = request->identity.failure;
        } else if (!response.ok && response.error.empty()) {
            // A text set earlier, such as the one for an oversized body, is kept. Otherwise curl's
            // detailed buffer is preferred to the general text for the code.
            response.error = request->error_buffer[0] ? std::string(request->error_buffer.data())
                                                      : curl_easy_strerror(static_cast<CURLcode>(response.curl_code));
        }
        if (response.http_version == CURL_HTTP_VERSION_2_0) {
            counters.http2_negotiated.fetch_add(1);
        } else if (response.http_version == CURL_HTTP_VERSION_1_1) {
            counters.http11_negotiated.fetch_add(1);
        }
        // A reply over HTTP/1.1 counts as a failure even though curl succeeded.
        if (response.curl_code == 0 && response.http_version != CURL_HTTP_VERSION_2_0) {
            response.ok = false;
            response.curl_code = kMurreRaftHttpNotHttp2;
            response.error = "HTTP/2 was not negotiated";
        }
        // The handle goes first, because it still refers to the lists and the body released below.
        if (request->easy) {
            curl_easy_cleanup(request->easy);
            request->easy = nullptr;
        }
        curl_slist_free_all(request->headers);
        request->headers = nullptr;
        curl_slist_free_all(request->connect_to);
        request->connect_to = nullptr;
        // The swap really frees the memory, where clear() could keep the capacity. Only then are
        // the bytes given back to the budget.
        std::string().swap(request->body);
        request->ReleaseReservation();

        {
            std::lock_guard<std::mutex> lock(request->mutex);
            previous = request->state;
            request->state = RequestState::completed;
            callback = std::move(request->callback);
            // With a callback the response is moved out for it. Without one it stays in the
            // request, where WaitForRequest reads it after the notification.
            if (callback) {
                delivered = std::move(response);
            }
        }
        request->completed.notify_all();
    } catch (const std::exception& error) {
        MurreSetRaftTransportLastFailure("Raft-over-Murre HTTP completion failed", error);
        // The request still ends, as a failure: a waiter with a saturated deadline, or the
        // callback's owner, would otherwise wait for it for good.
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            previous = request->state;
            request->state = RequestState::completed;
            callback = std::move(request->callback);
            MurreRaftHttpResponse failed;
            failed.curl_code = kMurreRaftHttpSetupFailed;
            // Building the text may itself run out of memory. The failure is then delivered with
            // its code alone.
            try {
                failed.error = std::string("Raft-over-Murre HTTP completion failed: ") + error.what();
            } catch (...) {
            }
            if (callback) {
                delivered = std::move(failed);
            } else {
                request->response = std::move(failed);
            }
        }
        request->completed.notify_all();
    }
    // Waiters have been served by the notification, so the async counters and the call below
    // concern only requests with a callback.
    if (previous == RequestState::abandoned || !callback) {
        return;
    }
    (delivered.ok ? counters.async_completed : counters.async_failed).fetch_add(1);
    auto started = std::chrono::steady_clock::now();
    try {
        // No lock is held here and the request is already completed, so the callback may post
        // again. It holds up every other transfer of this client while it runs, and an exception
        // from it is caught so that it does not stop the worker.
        callback(std::move(delivered));
    } catch (const std::exception& error) {
        MurreSetRaftTransportLastFailure("Raft-over-Murre HTTP callback failed", error);
    } catch (...) {
        MurreSetRaftTransportLastFailure("Raft-over-Murre HTTP callback failed: unknown exception");
    }
    MurreRecordRaftCallbackLatency(MicrosSince(started));
}

// Stops the client for good and fails what is still queued. Reason, flag and emptied queues change
// under one hold of the mutex, so no request can enter a queue afterwards.
void MurreRaftHttpClient::FailAndStop(int32_t code, const std::string& reason) {
    std::vector<Request> queued;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_reason_ = reason;
        stopping_.store(true);
        for (auto* queue : {&control_queue_, &data_queue_, &bulk_queue_}) {
            for (auto& request : *queue) {
                queued.push_back(std::move(request));
            }
            queue->clear();
        }
    }
    MurreSubtractRaftCounter(GetMurreRaftTransportCounters().http_multi_pending_current, queued.size());
    // Done after the mutex is released: a callback that posts again would otherwise lock
    // queue_mutex_ twice on the same thread.
    for (auto& request : queued) {
        request->response.curl_code = code;
        request->response.error = reason;
        FinishTransfer(request);
    }
    queue_changed_.notify_all();
}

// Runs on the worker thread after the loop was left by an exception. It fails the requests still
// held in taken_, then the queued ones, then the active ones, and destroys the multi handle last.
void MurreRaftHttpClient::FailAfterException(const std::string& reason) {
    CURLM* multi = multi_.load();
    for (auto& request : taken_) {
        // The dispatch loop moves requests out of their slots, so slots it has already passed are
        // null.
        if (!request) {
            continue;
        }
        if (multi && request->easy) {
            curl_multi_remove_handle(multi, request->easy);
        }
        request->response.curl_code = kMurreRaftHttpStopping;
        request->response.error = reason;
        FinishTransfer(request);
    }
    taken_.clear();
    FailAndStop(kMurreRaftHttpStopping, reason);
    // Each handle leaves the multi handle before FinishTransfer destroys it, as curl requires.
    for (auto& entry : active_) {
        if (multi) {
            curl_multi_remove_handle(multi, entry.first);
        }
        entry.second->response.curl_code = kMurreRaftHttpStopping;
        entry.second->response.error = reason;
        FinishTransfer(entry.second);
    }
    active_.clear();
    active_non_control_ = 0;
    {
        std::lock_guard<std::mutex> lock(multi_mutex_);
        multi_.store(nullptr);
    }
    if (multi) {
        curl_multi_cleanup(multi);
    }
}

}  // namespace duckdb
