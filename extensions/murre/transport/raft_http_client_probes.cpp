// The HTTP client's self-checks for murre_raft_async_completion_contract_probe.
#include <chrono>
#include <condition_variable>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"

namespace duckdb {

namespace {

// Being [[noreturn]], it lets each check below call it as a plain statement, with no return after
// it.
[[noreturn]] void HttpProbeFailed(const char* what) {
    throw IOException(std::string("murre_raft_async_completion_contract_probe failed: ") + what);
}

// The request has no budget, callback or curl handle and starts in the waiting state.
// reservation_held starts false, so a probe that wants bytes given back must reserve them and fill
// in the budget fields itself.
MurreRaftHttpClient::Request ProbeRequest(const std::string& body, MurreRaftTrafficClass traffic_class) {
    auto request = std::make_shared<MurreRaftHttpClient::PendingRequest>();
    request->body = body;
    request->traffic_class = traffic_class;
    return request;
}

// Seven of these make the 56 MiB that the byte budget probe expects to be open to data and bulk;
// eight make the 64 MiB it expects for the whole peer.
constexpr uint64_t kEightMiB = 8388608;

}  // namespace

// NextDispatchableRequest is static and takes its queues as arguments, so this runs on local
// deques without a client or a worker.
void MurreRaftHttpClient::ProbeQueuePriorityForTests() {
    using Queue = std::deque<Request>;
    {
        // Filled lowest priority first, so arrival order cannot pass for priority order. The two
        // control requests check FIFO within one class.
        Queue control, data, bulk;
        bulk.push_back(ProbeRequest("bulk-a", MurreRaftTrafficClass::bulk));
        data.push_back(ProbeRequest("normal-a", MurreRaftTrafficClass::data));
        control.push_back(ProbeRequest("control-a", MurreRaftTrafficClass::control));
        control.push_back(ProbeRequest("control-b", MurreRaftTrafficClass::control));
        std::vector<std::string> order;
        // Each call must also remove the request it returns, because the loop ends only on null.
        while (auto next = NextDispatchableRequest(control, data, bulk, 0, {})) {
            order.push_back(next->body);
        }
        if (order != std::vector<std::string>{"control-a", "control-b", "normal-a", "bulk-a"}) {
            HttpProbeFailed("HTTP queue priority/FIFO order mismatch");
        }
    }
    {
        // The admission rule of Enqueue over fresh queues: data and bulk stop at 4,032.
        Queue control, data, bulk;
        // The loop allows one pass more than the limit, so the break is what ends the fill: at i =
        // 4032 the size is already 4032 and nothing more is pushed.
        for (size_t i = 0; i < kMurreRaftHttpMaxQueuedNonControl + 1; i++) {
            if (data.size() + bulk.size() >= kMurreRaftHttpMaxQueuedNonControl) {
                break;
            }
            bulk.push_back(ProbeRequest("bulk", MurreRaftTrafficClass::bulk));
        }
        const size_t n = data.size() + bulk.size();
        // With n = 4032 and control empty, the total is under the 4095 bound and 64 of the 4096
        // slots remain for control.
        if (n < kMurreRaftHttpMaxQueuedNonControl || n + control.size() > kMurreRaftHttpMaxQueued - 1) {
            HttpProbeFailed("HTTP control queue reserve admission mismatch");
        }
    }
    Queue control, data, bulk;
    control.push_back(ProbeRequest("control", MurreRaftTrafficClass::control));
    bulk.push_back(ProbeRequest("bulk", MurreRaftTrafficClass::bulk));
    // Passing 192 as the active count puts data and bulk at their cap, so only control may start,
    // in the 64 streams left up to 256.
    auto first = NextDispatchableRequest(control, data, bulk, kMurreRaftHttpMaxActiveNonControl, {});
    if (!first || first->traffic_class != MurreRaftTrafficClass::control) {
        HttpProbeFailed("active stream control reserve did not dispatch CONTROL first");
    }
    // Control is now empty and the bulk request is still queued, so null can only come from the
    // cap.
    if (NextDispatchableRequest(control, data, bulk, kMurreRaftHttpMaxActiveNonControl, {})) {
        HttpProbeFailed("active stream control reserve admitted BULK into reserved capacity");
    }
}

// The steps build on each other: each refusal depends on the bytes reserved before it, and the
// later ownership checks need the budget drained back to zero.
void MurreRaftHttpClient::ProbeByteBudgetForTests() {
    auto& counters = GetMurreRaftTransportCounters();
    auto budget = std::make_shared<MurreRaftRequestByteBudgetState>();
    // These counters may already be above zero, so later checks compare against the values read
    // here.
    const uint64_t control_rejections = counters.http_multi_control_byte_rejections.load();
    const uint64_t normal_rejections = counters.http_multi_normal_byte_rejections.load();
    const uint64_t bulk_rejections = counters.http_multi_bulk_byte_rejections.load();
    const uint64_t underflows = counters.http_multi_byte_accounting_underflows.load();
    for (int i = 0; i < 7; i++) {
        if (!budget->TryReserve(kEightMiB, MurreRaftTrafficClass::bulk)) {
            HttpProbeFailed("bulk byte budget rejected early");
        }
    }
    // An eighth block would make 64 MiB, which the whole budget could hold, so this refusal must
    // come from the non-control limit.
    if (budget->TryReserve(kEightMiB, MurreRaftTrafficClass::bulk)) {
        HttpProbeFailed("bulk consumed control byte reserve");
    }
    // Data shares the 56 MiB with bulk, so it is refused although no data bytes are reserved yet.
    if (budget->TryReserve(kEightMiB, MurreRaftTrafficClass::data)) {
        HttpProbeFailed("normal traffic consumed control byte reserve");
    }
    if (!budget->TryReserve(kEightMiB, MurreRaftTrafficClass::control)) {
        HttpProbeFailed("control byte reserve unavailable");
    }
    // 56 + 8 = 64 MiB is now reserved, so even one more control byte is too many.
    if (budget->TryReserve(1, MurreRaftTrafficClass::control)) {
        HttpProbeFailed("control exceeded total byte capacity");
    }
    // One refusal per class was provoked above, hence + 1 for each. Refused bytes must not show up
    // in the totals, nor in total_max.
    if (budget->total.load() != kMurreRaftPeerByteBudget || budget->bulk.load() != kMurreRaftNonControlByteBudget ||
        budget->control.load() != kEightMiB || budget->total_max.load() > kMurreRaftPeerByteBudget ||
        counters.http_multi_control_byte_rejections.load() != control_rejections + 1 ||
        counters.http_multi_normal_byte_rejections.load() != normal_rejections + 1 ||
        counters.http_multi_bulk_byte_rejections.load() != bulk_rejections + 1) {
        HttpProbeFailed("retained-byte accounting mismatch");
    }
    // Each release repeats the size and class of an earlier reservation; a different class would
    // leave one count too high and another too low.
    for (int i = 0; i < 7; i++) {
        budget->Release(kEightMiB, MurreRaftTrafficClass::bulk);
    }
    budget->Release(kEightMiB, MurreRaftTrafficClass::control);
    if (budget->total.load() != 0 || budget->non_control.load() != 0 || budget->bulk.load() != 0 ||
        budget->control.load() != 0 || counters.http_multi_byte_accounting_underflows.load() != underflows) {
        HttpProbeFailed("retained-byte accounting did not drain");
    }

    {
        // This request has a single owner and goes out of scope at the closing brace, so its
        // destructor has to give the byte back.
        auto request = ProbeRequest("", MurreRaftTrafficClass::data);
        if (!budget->TryReserve(1, MurreRaftTrafficClass::data)) {
            HttpProbeFailed("request-owned charge was not admitted");
        }
        // Filled in only after TryReserve succeeded; a request marked as holding bytes it never
        // got would release too much.
        request->budget = budget;
        request->reserved_bytes = 1;
        request->reservation_held.store(true);
    }
    if (budget->total.load() != 0 || budget->data.load() != 0 ||
        counters.http_multi_byte_accounting_underflows.load() != underflows) {
        HttpProbeFailed("request-owned charge did not self-release");
    }

    auto request = ProbeRequest("B", MurreRaftTrafficClass::data);
    if (!budget->TryReserve(1, MurreRaftTrafficClass::data)) {
        HttpProbeFailed("callback-order charge was not admitted");
    }
    request->budget = budget;
    request->reserved_bytes = 1;
    request->reservation_held.store(true);
    // A strong pointer in the callback would make the request own itself through its callback and
    // could keep it alive.
    std::weak_ptr<PendingRequest> weak = request;
    bool released_first = false;
    request->callback = [weak, budget, &released_first](MurreRaftHttpResponse) {
        auto held = weak.lock();
        // Evaluated while the callback runs, so it shows that the body was emptied and the byte
        // returned before the call, not just by the time FinishTransfer ended.
        released_first = held && held->body.empty() && budget->total.load() == 0;
    };
    FinishTransfer(request);
    if (!released_first || budget->data.load() != 0) {
        HttpProbeFailed("callback retained bytes after budget release");
    }

    // `live` stays in scope, so its entry counts in `size`. The 32 budgets after it are dropped at
    // once and `final_budget` may add one entry, so growth past size + 1 means dropped ones were
    // kept.
    auto live = MurreSharedRaftByteBudgetForPeer("registry-live", "cert", "key", "ca");
    const size_t size = MurreSharedRaftByteBudgetRegistrySize();
    for (int i = 0; i < 32; i++) {
        MurreSharedRaftByteBudgetForPeer("registry-expired-" + std::to_string(i), "cert", "key", "ca");
    }
    auto final_budget = MurreSharedRaftByteBudgetForPeer("registry-final", "cert", "key", "ca");
    if (MurreSharedRaftByteBudgetRegistrySize() > size + 1) {
        HttpProbeFailed("expired logical-peer budgets accumulated");
    }
}

void MurreRaftHttpClient::ProbeAbandonedCompletionForTests() {
    auto& counters = GetMurreRaftTransportCounters();
    int calls = 0;
    auto request = ProbeRequest("", MurreRaftTrafficClass::data);
    request->callback = [&calls](MurreRaftHttpResponse) { calls++; };
    // Puts the request in the state of one whose waiter has given up, without waiting for a real
    // time-out.
    request->state = RequestState::abandoned;
    request->response.curl_code = kMurreRaftHttpTimedOut;
    request->response.error = "probe abandoned request";
    const uint64_t abandoned = counters.abandoned_completions.load();
    FinishTransfer(request);
    if (calls != 0) {
        HttpProbeFailed("abandoned completion invoked callback");
    }
    if (counters.abandoned_completions.load() != abandoned + 1) {
        HttpProbeFailed("abandoned completion counter did not advance");
    }
    // The state must still move on to completed, even though nobody is told.
    if (request->state != RequestState::completed) {
        HttpProbeFailed("abandoned request was not completed");
    }
}

void MurreRaftHttpClient::ProbeStoppedEnqueueForTests(const std::string& cert_file, const std::string& key_file,
                                                      const std::string& client_ca_file) {
    MurreRaftHttpClient client("https://127.0.0.1:9/murre", cert_file, key_file, client_ca_file, "n0");
    {
        // The reason and the flag change under one hold of queue_mutex_, so code reading both
        // under that lock sees a matching pair.
        std::lock_guard<std::mutex> lock(client.queue_mutex_);
        client.stop_reason_ = "probe stopped";
        client.stopping_.store(true);
    }
    client.queue_changed_.notify_all();
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    bool refused = false;
    client.PostAsync(
        "probe-stopped", 50,
        [&](MurreRaftHttpResponse response) {
            std::lock_guard<std::mutex> lock(mutex);
            calls++;
            refused = !response.ok && response.curl_code == kMurreRaftHttpStopping;
            called.notify_one();
        },
        MurreRaftTrafficClass::data);
    // Locked only after PostAsync: a refusal runs the callback on this thread, and the callback
    // locks the same mutex, so holding it earlier would deadlock. The predicate is tested before
    // waiting, so a callback that has already run costs no delay.
    std::unique_lock<std::mutex> lock(mutex);
    if (!called.wait_for(lock, std::chrono::seconds(5), [&] { return calls != 0; })) {
        HttpProbeFailed("stopped enqueue did not callback");
    }
    if (calls != 1 || !refused) {
        HttpProbeFailed("stopped enqueue callback mismatch");
    }
}

}  // namespace duckdb
