/*
 * Measures how the Raft transport admits, refuses and releases request bytes, and reports the
 * figures as one JSON object. ProbeMurreRaftTransportByteBudget first runs two groups that share a
 * peer, then hands that result to cycles of fresh clients, each flooded with bulk posts, asked for
 * one control request and destroyed. A queue stopped while still full is the last phase. Each
 * phase gathers its callbacks in a struct held by shared_ptr and guarded by its own mutex, so a
 * late callback still has somewhere to write. Budget handles are kept past their clients so that
 * leftover bytes can be read after teardown.
 */
#include "extensions/murre/transport/raft_byte_budget_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

namespace {

const char* JsonBool(bool value) {
    return value ? "true" : "false";
}

// The same node in the other spelling of its address, so the transport must re-address it.
std::string ReaddressedUri(const std::string& uri) {
    MurreUri parsed(uri, true);
    if (uri.rfind("murre://", 0) == 0) {
        return parsed.CanonicalUri();
    }
    // An IPv6 host goes back into brackets, otherwise its own colons would run into the one before
    // the port: host ::1 with port 70 becomes [::1]:70.
    const std::string host = parsed.ipv6 ? "[" + parsed.host + "]" : parsed.host;
    return StringUtil::Format("murre://%s:%d", host, static_cast<int>(parsed.port));
}

}  // namespace

MurreBudgetRefusal MurreClassifyBudgetRefusal(const MurreRaftHttpResponse& response) {
    // The code is tested before the text, so another failure whose message happens to contain
    // "byte budget" is not counted as a refusal.
    if (response.curl_code != kMurreRaftHttpQueueFull) return MurreBudgetRefusal::none;
    return response.error.find("byte budget") != std::string::npos ? MurreBudgetRefusal::byte_budget
                                                                     : MurreBudgetRefusal::request_count;
}

// Works on text alone because a Raft handler is given an rpc_exception rather than the HTTP
// response with its curl code. The two phrases must therefore stay in step with the transport's
// refusal messages.
bool MurreControlRefusalIsBudget(const std::string& exception_text) {
    return exception_text.find("byte budget") != std::string::npos ||
           exception_text.find("request queue is full") != std::string::npos;
}

// Judges only the later half, so that warm-up growth in the first cycles does not count. For
// samples 5, 7, 9, 10, 40, 30 the tail is 10, 40, 30: the range is 30, the pairwise slopes are 30,
// 10 and -10, and the middle one after sorting gives a growth of 10.
std::pair<int64_t, int64_t> MurreSummarizeRssTail(const std::vector<int64_t>& samples) {
    const size_t n = samples.size();
    if (n == 0) {
        return {0, 0};
    }
    // n / 2 rounds down, so an odd count puts the middle sample in the tail, and a single sample
    // still leaves a tail of one.
    std::vector<int64_t> tail(samples.begin() + static_cast<std::ptrdiff_t>(n / 2), samples.end());
    uint64_t lowest = UINT64_MAX, highest = 0;
    for (auto sample : tail) {
        lowest = std::min(lowest, static_cast<uint64_t>(sample));
        highest = std::max(highest, static_cast<uint64_t>(sample));
    }
    const auto range = static_cast<int64_t>(highest - lowest);
    std::vector<int64_t> slopes;
    for (size_t i = 0; i < tail.size(); i++) {
        for (size_t j = i + 1; j < tail.size(); j++) {
            // Dividing by the distance between the samples makes each slope a per-cycle figure.
            // The division is signed and truncates towards zero, so growth of less than one byte
            // per cycle reads as 0.
            slopes.push_back((tail[j] - tail[i]) / static_cast<int64_t>(j - i));
        }
    }
    if (slopes.empty()) {
        return {range, 0};
    }
    std::sort(slopes.begin(), slopes.end());
    // With an even number of slopes this takes the upper of the two middle ones. The median keeps
    // one outlying sample from setting the result, as it could with an average.
    const int64_t median = slopes[slopes.size() / 2];
    return {range, median < 0 ? 0 : median};
}

uint64_t MurreResidentMemoryBytes() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) {
        return 0;
    }
    unsigned long long size = 0, resident = 0;
    // The first two fields of statm are total and resident size, counted in pages, hence the
    // multiplication by the page size below. Both must parse, or the result is 0.
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    const long page = sysconf(_SC_PAGESIZE);
    return read == 2 && page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

// Fills a client's bulk queue by hand, stops the client before the queue is let go, and counts how
// many callbacks report the stop. In the result, callbacks below attempts means that some were not
// delivered by the time the client was gone, and current_bytes above 0 means that a reservation
// was not given back.
MurreQueuedStopProbeResult MurreRaftHttpClient::ProbeQueuedStopCancellation(const std::string& url,
                                                                            const std::string& expected_node_id,
                                                                            const std::string& cert_file,
                                                                            const std::string& key_file,
                                                                            const std::string& client_ca_file) {
    constexpr uint64_t kAttempts = 257;
    constexpr uint64_t kBytes = 2048;
    struct Tally {
        std::mutex mutex;
        uint64_t callbacks = 0;
        uint64_t cancelled = 0;
    };
    auto tally = std::make_shared<Tally>();
    auto client = std::make_unique<MurreRaftHttpClient>(url, cert_file, key_file, client_ca_file, expected_node_id);
    // Taken before the client is destroyed, since the remaining total is read from it afterwards.
    auto budget = client->budget_;
    auto& counters = GetMurreRaftTransportCounters();
    {
        // The lock covers both the filling and the setting of stopping_. A thread that takes
        // queue_mutex_ therefore sees either nothing or the full queue together with the stop, and
        // cannot start on a request in between.
        std::lock_guard<std::mutex> lock(client->queue_mutex_);
        for (uint64_t i = 0; i < kAttempts; i++) {
            auto request = std::make_shared<PendingRequest>();
            request->body.assign(kBytes, 'Q');
            request->timeout_ms = 250;
            request->traffic_class = MurreRaftTrafficClass::bulk;
            request->callback = [tally](MurreRaftHttpResponse response) {
                std::lock_guard<std::mutex> guard(tally->mutex);
                tally->callbacks++;
                if (response.curl_code == kMurreRaftHttpStopping) {
                    tally->cancelled++;
                }
            };
            // The queue is filled without going through PostAsync, so the bytes are reserved here:
            // 257 requests of 2048 bytes come to 526336 bytes. If the budget cannot hold them all
            // the probe throws, because the stop would then be tested on a shorter queue than the
            // result reports.
            if (!budget->TryReserve(kBytes, MurreRaftTrafficClass::bulk)) {
                throw IOException(
                    "murre_raft_transport_byte_budget_probe failed: queued-stop setup exceeded byte budget");
            }
            // These three fields record the reservation on the request itself, so that whoever
            // finishes the request can tell what to give back and to which budget. They are set
            // before the request enters the queue.
            request->budget = budget;
            request->reserved_bytes = kBytes;
            request->reservation_held.store(true);
            client->bulk_queue_.push_back(request);
            counters.http_multi_pending_current.fetch_add(1);
        }
        client->stop_reason_ = "queued-stop probe";
        client->stopping_.store(true);
    }
    const auto started = std::chrono::steady_clock::now();
    // The wake-ups come after the lock is released, so a woken thread does not block on it at
    // once. The measured time runs from here through the client's destruction.
    client->queue_changed_.notify_all();
    client->WakeMulti();
    client.reset();
    MurreQueuedStopProbeResult result;
    result.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    result.current_bytes = budget->total.load(std::memory_order_acquire);
    result.attempts = kAttempts;
    std::lock_guard<std::mutex> lock(tally->mutex);
    result.callbacks = tally->callbacks;
    result.cancelled = tally->cancelled;
    return result;
}

// Each cycle builds its own client, so its budget starts afresh and whatever is left after
// destruction belongs to that cycle. Peaks are kept as the maximum over the cycles, leftovers as a
// sum, and the control status and curl code are those of the last cycle.
std::string MurreRaftHttpClient::ProbeByteBudgetAgainstPeer(
    const std::string& url, const std::string& expected_node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file, uint64_t bulk_body_bytes, uint64_t bulk_attempts,
    uint64_t timeout_ms, uint64_t cycles, const MurreProductionTransportBudgetProbeResult& production) {
    struct Flood {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t callbacks = 0;
        std::vector<uint64_t> per_request;
        uint64_t byte_rejections = 0;
        uint64_t count_rejections = 0;
    };
    auto flood = std::make_shared<Flood>();
    // One counter per post over all cycles, which tells a lost callback from a doubled one where a
    // plain total could not. With 8 attempts per cycle, post 3 of cycle 2 has index 2 * 8 + 3 =
    // 19.
    flood->per_request.assign(bulk_attempts * cycles, 0);
    const uint64_t baseline = MurreResidentMemoryBytes();
    bool rss_available = baseline != 0;
    // Starting from the baseline keeps max_rss - baseline from wrapping below zero in the report.
    uint64_t max_rss = baseline;
    std::vector<int64_t> cycle_samples;
    uint64_t accepted_bulk = 0, max_total = 0, max_control = 0, max_normal = 0, max_bulk = 0;
    uint64_t current_total = 0, current_control = 0, current_normal = 0, current_bulk = 0;
    int64_t control_status = 0;
    int32_t control_curl = 0;
    auto sample = [&]() {
        const uint64_t rss = MurreResidentMemoryBytes();
        // One failed reading clears the flag for the rest of the run, so rssAvailable is true only
        // if every reading worked.
        rss_available = rss_available && rss != 0;
        max_rss = std::max(max_rss, rss);
        return rss;
    };
    for (uint64_t cycle = 0; cycle < cycles; cycle++) {
        auto client = std::make_unique<MurreRaftHttpClient>(url, cert_file, key_file, client_ca_file, expected_node_id);
        auto budget = client->budget_;
        for (uint64_t i = 0; i < bulk_attempts; i++) {
            const uint64_t index = cycle * bulk_attempts + i;
            client->PostAsync(
                std::string(bulk_body_bytes, 'B'), timeout_ms,
                [flood, index](MurreRaftHttpResponse response) {
                    std::lock_guard<std::mutex> lock(flood->mutex);
                    flood->callbacks++;
                    if (index >= flood->per_request.size()) {
                        throw IOException("Attempted to access index %ld within vector of size %ld",
                                          static_cast<int64_t>(index), static_cast<int64_t>(flood->per_request.size()));
                    }
                    flood->per_request[index]++;
                    switch (MurreClassifyBudgetRefusal(response)) {
                    case MurreBudgetRefusal::byte_budget:
                        flood->byte_rejections++;
                        break;
                    case MurreBudgetRefusal::request_count:
                        flood->count_rejections++;
                        break;
                    case MurreBudgetRefusal::none:
                        break;
                    }
                    flood->changed.notify_all();
                },
                MurreRaftTrafficClass::bulk);
        }
        // Reads what bulk holds right after the flood, before the control request. Posts that have
        // already finished may have released their share, so this can lie below the peak in
        // bulk_max.
        accepted_bulk = std::max(accepted_bulk, budget->bulk.load(std::memory_order_acquire));
        sample();
        // Sent without waiting for the bulk callbacks, to show whether control traffic still gets
        // through behind a bulk flood.
        auto control = client->PostAsyncAndWait("control", timeout_ms, MurreRaftTrafficClass::control);
        control_status = control.http_status;
        control_curl = control.curl_code;
        max_total = std::max(max_total, budget->total_max.load());
        max_control = std::max(max_control, budget->control_max.load());
        max_normal = std::max(max_normal, budget->data_max.load());
        max_bulk = std::max(max_bulk, budget->bulk_max.load());
        // The client must be gone before the current counters are read, as requests still in
        // flight would otherwise show up as leftovers. The sums let one cycle's leftover remain
        // visible after later cycles that drained.
        client.reset();
        current_total += budget->total.load();
        current_control += budget->control.load();
        current_normal += budget->data.load();
        current_bulk += budget->bulk.load();
        // Sampled after teardown, so the series compares the process between clients and not at
        // the height of a flood.
        cycle_samples.push_back(static_cast<int64_t>(sample()));
    }
    // Runs after the last memory sample, so its queue does not affect the RSS figures.
    const auto stop = ProbeQueuedStopCancellation(url, expected_node_id, cert_file, key_file, client_ca_file);
    uint64_t cardinality = 0, missing = 0, duplicates = 0, callbacks = 0, byte_rejections = 0, count_rejections = 0;
    {
        std::lock_guard<std::mutex> lock(flood->mutex);
        // Counts of 1, 0 and 3 give a cardinality of 2, one missing and two duplicates, out of
        // four callbacks.
        for (auto count : flood->per_request) {
            if (count == 0) {
                missing++;
            } else {
                cardinality++;
                duplicates += count - 1;
            }
        }
        callbacks = flood->callbacks;
        byte_rejections = flood->byte_rejections;
        count_rejections = flood->count_rejections;
    }
    const auto tail = MurreSummarizeRssTail(cycle_samples);
    // Distance between the first and last cycle in either direction, ignoring those between: 500,
    // 900, 460 gives 40. With no cycles it is 0.
    const uint64_t drift =
        cycle_samples.empty() ? 0 : static_cast<uint64_t>(std::llabs(cycle_samples.back() - cycle_samples.front()));
    auto u = [](uint64_t value) { return std::to_string(value); };
    // A phase that cannot complete throws before this point, so "ok" says that the probe ran
    // through. Whether the budget held has to be read from the figures.
    std::string json = "{\"ok\":true";
    // Puts a comma before each member, so the text must already hold one, as "ok" does. The value
    // is inserted unquoted and has to be valid JSON already, such as a number or the result of
    // JsonBool.
    auto add = [&json](const char* key, const std::string& value) {
        json += ",\"";
        json += key;
        json += "\":";
        json += value;
    };
    add("capacityBytes", u(kMurreRaftPeerByteBudget));
    add("controlReserveBytes", u(kMurreRaftControlByteReserve));
    add("acceptedBulkBytes", u(accepted_bulk));
    add("maxTotalBytes", u(max_total));
    add("maxControlBytes", u(max_control));
    add("maxNormalBytes", u(max_normal));
    add("maxBulkBytes", u(max_bulk));
    add("bulkByteRejections", u(byte_rejections));
    add("bulkCountRejections", u(count_rejections));
    add("controlStatus", std::to_string(control_status));
    add("controlCurlCode", std::to_string(control_curl));
    add("currentTotalBytes", u(current_total));
    add("currentControlBytes", u(current_control));
    add("currentNormalBytes", u(current_normal));
    add("currentBulkBytes", u(current_bulk));
    add("bulkAttempts", u(bulk_attempts * cycles));
    add("callbacks", u(callbacks));
    add("callbackCardinality", u(cardinality));
    add("missingCallbacks", u(missing));
    add("duplicateCallbacks", u(duplicates));
    add("cycles", u(cycles));
    add("queuedStopAttempts", u(stop.attempts));
    add("queuedStopCallbacks", u(stop.callbacks));
    add("queuedStopCancelled", u(stop.cancelled));
    add("queuedStopCurrentBytes", u(stop.current_bytes));
    add("queuedStopElapsedMs", u(stop.elapsed_ms));
    add("productionGroups", u(production.groups));
    add("productionSharedHttpClients", u(production.shared_http_clients));
    add("productionBulkCallbacks", u(production.bulk_callbacks));
    add("productionBulkByteRejections", u(production.bulk_byte_rejections));
    add("productionGenerationBudgetShared", JsonBool(production.generation_budget_shared));
    add("productionGenerationBulkCallbacks", u(production.generation_bulk_callbacks));
    add("productionGenerationBulkRejected", JsonBool(production.generation_bulk_rejected));
    add("productionControlCallbacks", u(production.control_callbacks));
    add("productionControlByteBudgetRejected", JsonBool(production.control_byte_budget_rejected));
    add("productionCurrentBytes", u(production.current_bytes));
    add("rssAvailable", JsonBool(rss_available));
    add("baselineRssBytes", u(baseline));
    add("maxRssBytes", u(max_rss));
    add("rssGrowthBytes", u(max_rss - baseline));
    add("rssPlateauDriftBytes", u(drift));
    add("rssTailRangeBytes", std::to_string(tail.first));
    add("rssTailGrowthPerCycleBytes", std::to_string(tail.second));
    json += "}";
    return json;
}

// Two groups name the same peer, bulk posts load its HTTP client, and the peer is then
// re-addressed while those posts may still be running. The new client must be a different object
// yet use the same budget for generation_budget_shared to be true. A bulk post and a heartbeat on
// the new side then show how each traffic class is treated under that load.
MurreProductionTransportBudgetProbeResult ProbeProductionMultiGroupTransportBudget(
    const std::string& peer_uri, const std::string& peer_node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file, uint64_t bulk_body_bytes, uint64_t bulk_attempts,
    uint64_t timeout_ms) {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        MurreProductionTransportBudgetProbeResult result;
    };
    auto state = std::make_shared<State>();
    auto transport = std::make_shared<MurreMultiRaftHttpTransport>(1, cert_file, key_file, client_ca_file, nullptr);
    MurreMultiRaftPeer peer{peer_node_id, peer_uri, 2, false, 1};
    transport->SetGroupPeers("byte-budget-g1", {peer});
    transport->SetGroupPeers("byte-budget-g2", {peer});
    auto g1 = transport->CreateClientFactory("byte-budget-g1");
    auto g2 = transport->CreateClientFactory("byte-budget-g2");
    auto c1 = g1->create_client(peer_node_id);
    auto c2 = g2->create_client(peer_node_id);
    if (!c1 || !c2 || c1->is_abandoned() || c2->is_abandoned()) {
        throw IOException("murre_raft_transport_byte_budget_probe failed: production group clients unavailable");
    }
    state->result.groups = 2;
    state->result.shared_http_clients = transport->SharedHttpClientCount();
    auto first_http = transport->PeerHttpClient(peer_node_id);
    auto first_budget = first_http ? first_http->ByteBudget() : nullptr;
    // Without an HTTP client nothing is posted, and the wait below then expects 0 bulk callbacks
    // instead of bulk_attempts.
    for (uint64_t i = 0; i < bulk_attempts && first_http; i++) {
        first_http->PostAsync(
            std::string(bulk_body_bytes, 'P'), timeout_ms,
            [state](MurreRaftHttpResponse response) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->result.bulk_callbacks++;
                if (MurreClassifyBudgetRefusal(response) == MurreBudgetRefusal::byte_budget) {
                    state->result.bulk_byte_rejections++;
                }
                state->changed.notify_all();
            },
            MurreRaftTrafficClass::bulk);
    }
    MurreMultiRaftPeer moved = peer;
    moved.uri = ReaddressedUri(peer_uri);
    transport->SetGroupPeers("byte-budget-g1", {moved});
    auto c3 = g1->create_client(peer_node_id);
    // The count has to be 1 after the move as well: the new address must replace the peer's shared
    // client, not add a second one beside it.
    if (!c3 || c3->is_abandoned() || transport->SharedHttpClientCount() != 1) {
        throw IOException("murre_raft_transport_byte_budget_probe failed: re-addressed production client unavailable");
    }
    auto second_http = transport->PeerHttpClient(peer_node_id);
    state->result.generation_budget_shared =
        second_http && second_http != first_http && second_http->ByteBudget() == first_budget;
    uint64_t generation_posts = 0;
    if (second_http) {
        generation_posts = 1;
        second_http->PostAsync(
            "generation-bulk", timeout_ms,
            [state](MurreRaftHttpResponse response) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->result.generation_bulk_callbacks++;
                state->result.generation_bulk_rejected =
                    MurreClassifyBudgetRefusal(response) == MurreBudgetRefusal::byte_budget;
                state->changed.notify_all();
            },
            MurreRaftTrafficClass::bulk);
    }
    // An append_entries request without log entries, which is a Raft heartbeat, from server 1 to
    // server 2 in term 1.
    auto heartbeat = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, 1, 2, 0, 0, 0);
    nuraft::rpc_handler control = [state](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>& error) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result.control_callbacks++;
        // Only an error that names a budget refusal sets the flag. An answer, or a failure of
        // another kind such as a lost connection, leaves it false.
        if (error) {
            state->result.control_byte_budget_rejected = MurreControlRefusalIsBudget(error->what());
        } else {
            state->result.control_byte_budget_rejected = false;
        }
        state->changed.notify_all();
    };
    // Goes through c3, the client created after the move. send takes the request and the handler
    // by non-const reference, so both have to be named variables.
    c3->send(heartbeat, control, timeout_ms);
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // Waits for all three kinds of callback, allowing 2 s beyond the request timeout: 1500 ms
        // gives 3500 ms. The handlers change the counts under the same mutex, so no completion
        // slips by between the test and the wait.
        const bool drained = state->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms + 2000), [&] {
            return state->result.bulk_callbacks == (first_http ? bulk_attempts : 0) &&
                   state->result.generation_bulk_callbacks == generation_posts && state->result.control_callbacks == 1;
        });
        if (!drained) {
            throw IOException(
                "murre_raft_transport_byte_budget_probe failed: production multi-group callbacks did not drain");
        }
    }
    state->result.current_bytes = first_budget ? first_budget->total.load(std::memory_order_acquire) : 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->result;
}

std::string ProbeMurreRaftTransportByteBudget(const std::string& peer_uri, const std::string& peer_node_id,
                                              const std::string& cert_file, const std::string& key_file,
                                              const std::string& client_ca_file, uint64_t bulk_body_bytes,
                                              uint64_t bulk_attempts, uint64_t timeout_ms, uint64_t cycles) {
    // This phase precedes the baseline memory reading, so memory it leaves in the process counts
    // towards the baseline, not the growth. If it throws, the cycles do not run.
    auto production = ProbeProductionMultiGroupTransportBudget(
        peer_uri, peer_node_id, cert_file, key_file, client_ca_file, bulk_body_bytes, bulk_attempts, timeout_ms);
    return MurreRaftHttpClient::ProbeByteBudgetAgainstPeer(MurreUri(peer_uri, true).Http(), peer_node_id, cert_file,
                                                           key_file, client_ca_file, bulk_body_bytes, bulk_attempts,
                                                           timeout_ms, cycles, production);
}

}  // namespace duckdb
