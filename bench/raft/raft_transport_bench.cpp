// Raft transport figures: round trips and throughput of a MurreRaftClient against the Murre
// server in this process, beside the bench's own libcurl multi client posting the same bodies to
// the same server's echo dispatch over one connection; then the completion dispatcher alone,
// reserve to run on 64 lanes, and the delay of a control completion while every data worker is
// busy.
//
// build/bench/raft_transport CERTDIR   (certificates from extensions/murre/tests/certs/make-certs.sh)
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// "load average: 1m 5m 15m", printed on every figure's line.
std::string LoadText() {
    double load[3] = {0, 0, 0};
    char text[64] = "load average: unknown";
    // getloadavg returns how many averages it obtained; with fewer than three the text stays
    // "unknown".
    if (getloadavg(load, 3) == 3) {
        std::snprintf(text, sizeof(text), "load average: %.2f %.2f %.2f", load[0], load[1], load[2]);
    }
    return text;
}

// The second half of a pair: callers first reserve a place in a lane, check that the handle isn't
// empty, and then hand over the work here.
void dispatch(const MurreRaftCompletionHandle& handle, std::function<void()> completion) {
    MurreDispatchReservedRaftCompletion(handle, completion);
}

// Senders reserve and dispatch trivial completions round-robin over 64 data lanes; a full
// lane is retried.
void throughput(int senders, uint64_t per_sender) {
    std::vector<std::string> lanes;
    for (int i = 0; i < 64; i++) {
        lanes.push_back("bench-lane-" + std::to_string(i));
    }
    std::atomic<uint64_t> ran{0};
    uint64_t refused_total = 0;
    // One counter per sender, each written by its own thread only, so they need no atomics. They
    // are summed after the joins.
    std::vector<uint64_t> refused(senders, 0);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; s++) {
        threads.emplace_back([&, s] {
            for (uint64_t i = 0; i < per_sender; i++) {
                // With 4 senders, sender 1 visits lanes 1, 5, 9 and so on up to 61, then 1 again.
                // The senders share no lane in that run, while a single sender goes through all
                // 64.
                const auto& lane = lanes[(i * senders + s) % lanes.size()];
                MurreRaftCompletionHandle handle;
                // An empty handle means the reservation was refused. The sender counts it, yields
                // and tries the same lane again, so no completion is dropped and `total` is exact.
                while (!(handle = MurreReserveRaftCompletion(lane, true))) {
                    refused[s]++;
                    std::this_thread::yield();
                }
                // Relaxed order is enough, because the counter guards no other data and only its
                // final value matters.
                dispatch(handle, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    uint64_t total = per_sender * senders;
    // Joined senders have dispatched everything, but completions may still be waiting in lanes.
    // Waiting for the last one makes the time cover reserve to run, and keeps `ran` alive for the
    // completions that refer to it.
    while (ran.load() < total) {
        std::this_thread::yield();
    }
    double seconds = micros_since(start) / 1e6;
    for (auto r : refused) {
        refused_total += r;
    }
    std::printf(
        "dispatcher: %d sender(s), 64 lanes: %.0f completions/s (aim >= 500000) | %llu run, %llu full-lane retries | "
        "%s\n",
        senders, total / seconds, static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(refused_total), LoadText().c_str());
}

// Every data worker runs 10 ms completions while control completions are timed from dispatch
// to start.
void control_under_data_load(int samples) {
    std::atomic<bool> loading{true};
    std::atomic<int> busy{0};
    std::vector<std::thread> feeders;
    // One feeder per live data worker, each with a lane of its own, so that there is work for
    // every worker at the same time.
    unsigned data_workers = MurreRaftCompletionDispatcherInstance().LiveWorkers(true);
    for (unsigned w = 0; w < data_workers; w++) {
        feeders.emplace_back([&, w] {
            std::string lane = "bench-busy-" + std::to_string(w);
            while (loading.load()) {
                auto handle = MurreReserveRaftCompletion(lane, true);
                if (!handle) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                // Each feeder offers 10 ms of work about every 5 ms, more than one worker can
                // finish, so a backlog builds up. When a reservation is refused the feeder waits 1
                // ms and asks again.
                dispatch(handle, [&busy] {
                    busy.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    busy.fetch_sub(1);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Sampling starts only after all data workers have been seen busy at once; otherwise the first
    // delays would be measured on a partly idle dispatcher.
    while (busy.load() < static_cast<int>(data_workers)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint64_t> delays;
    int busy_seen = 0;
    for (int i = 0; i < samples; i++) {
        // The maximum value stands for "not run yet", since a real delay never comes near it.
        std::atomic<uint64_t> delay{UINT64_MAX};
        // Read before the reservation, so the delay covers reserving as well as dispatching, up to
        // the moment the completion starts.
        auto sent = Clock::now();
        auto handle = MurreReserveRaftCompletion("bench-control", false);
        dispatch(handle, [&] { delay = micros_since(sent); });
        // Counts the samples that found all data workers busy right after the dispatch. A worker
        // between two completions lowers the printed percentage, which tells how far the load was
        // kept up.
        busy_seen += busy.load() == static_cast<int>(data_workers);
        // The completion writes to a local of this iteration, so the loop must not go on before it
        // has run.
        while (delay.load() == UINT64_MAX) {
            std::this_thread::yield();
        }
        delays.push_back(delay.load());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The feeders test this flag on each turn and have to be joined before the locals they refer
    // to go away.
    loading = false;
    for (auto& t : feeders) {
        t.join();
    }
    MurreRaftCompletionDispatcherInstance().WaitForLaneDrain("bench-busy-0", true, 10000);
    // The percentiles are read by position, which needs sorted delays: of 2,000 samples, p99 is
    // element 1,980 and p50 element 1,000. `samples` must be at least 1.
    std::sort(delays.begin(), delays.end());
    std::printf(
        "dispatcher: control completion with %u data workers in 10 ms completions (%d%% of samples): "
        "p99 %llu us (aim <= 1000 us), p50 %llu us, max %llu us over %d samples | %s\n",
        data_workers, busy_seen * 100 / samples, static_cast<unsigned long long>(delays[delays.size() * 99 / 100]),
        static_cast<unsigned long long>(delays[delays.size() / 2]), static_cast<unsigned long long>(delays.back()),
        samples, LoadText().c_str());
}

}  // namespace

// The peer's Raft server: every request accepted at once.
struct Acceptor final : nuraft::msg_handler {
    // Answers from the request's header alone and never looks at the entries, so the figures hold
    // transport and encoding but no log or state machine work.
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        // Relies on the nuraft enum placing each response type used here right after its request:
        // append_entries_request is 3 and its response 4. Source and destination swap places, and
        // the next index is one past the request's last log index.
        return std::make_shared<nuraft::resp_msg>(
            request.get_term(), static_cast<nuraft::msg_type>(static_cast<int>(request.get_type()) + 1),
            request.get_dst(), request.get_src(), request.get_last_log_idx() + 1, true);
    }
};

// One kind of request to measure. `rounds` is the number of timed sends; a tenth as many go first
// as a warm-up.
struct Shape {
    const char* name;
    nuraft::msg_type type;
    size_t entries;
    size_t entry_bytes;
    int rounds;
};

// Builds a request from server 2 to server 1, the ids the server's peer check and the client
// factory are set up with. The entry buffers are allocated but not filled, as only their size
// matters to the figures.
nuraft::ptr<nuraft::req_msg> RequestOf(const Shape& shape) {
    auto request = std::make_shared<nuraft::req_msg>(1, shape.type, 2, 1, 0, 0, 0);
    for (size_t i = 0; i < shape.entries; i++) {
        request->log_entries().push_back(
            std::make_shared<nuraft::log_entry>(1, nuraft::buffer::alloc(shape.entry_bytes)));
    }
    return request;
}

// The baseline: libcurl's multi interface over one HTTP/2 connection, K posts at a time.
class CurlBaseline {
   public:
    CurlBaseline(const std::string& certs, uint16_t port) {
        url_ = "https://r1:" + std::to_string(port) + "/murre";
        // Connects to the loopback address while the URL keeps the host name r1, so the
        // certificate is still checked against that name.
        connect_to_ =
            curl_slist_append(nullptr, ("r1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port)).c_str());
        headers_ = curl_slist_append(nullptr, "Content-Type: application/vnd.duckdb");
        // The same r2 certificate and key as the Raft client uses, so both sides go through the
        // same kind of TLS handshake.
        cert_ = certs + "/r2.pem";
        key_ = certs + "/r2.key";
        ca_ = certs + "/ca.pem";
        multi_ = curl_multi_init();
        // Multiplexing together with the limits of one connection makes concurrent posts share it
        // as streams instead of opening more.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    }
    // Run puts every handle back into idle_ before it returns, so this loop reaches all of them.
    // They go before the multi handle, and the lists go last because the easy handles point to
    // them.
    ~CurlBaseline() {
        for (auto* easy : idle_) {
            curl_easy_cleanup(easy);
        }
        curl_multi_cleanup(multi_);
        curl_slist_free_all(connect_to_);
        curl_slist_free_all(headers_);
    }
    // `count` posts of `body`, `window` at a time; the round trip of each in `micros`.
    void Run(const std::string& body, int count, int window, std::vector<uint64_t>& micros) {
        struct Transfer {
            Clock::time_point started;
            std::string received;
        };
        // Sized once and never resized: curl holds a pointer to each slot's `received` while its
        // transfer runs.
        std::vector<Transfer> transfers(window);
        std::unordered_map<CURL*, size_t> slots;
        int started = 0, finished = 0;
        auto start_one = [&](size_t slot) {
            CURL* easy = Easy();
            transfers[slot].received.clear();
            transfers[slot].started = Clock::now();
            // curl doesn't copy the body given this way, so `body` must stay unchanged until the
            // last post is done. Run satisfies this by returning only after all of them finished.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfers[slot].received);
            slots[easy] = slot;
            curl_multi_add_handle(multi_, easy);
            started++;
        };
        // Opens the window, or fewer posts when `count` is smaller. From then on each finished
        // post starts the next one in its slot.
        for (int i = 0; i < window && started < count; i++) {
            start_one(static_cast<size_t>(i));
        }
        while (finished < count) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL* easy = message->easy_handle;
                size_t slot = slots[easy];
                // Erased before the slot is refilled, because start_one may take this very handle
                // from idle_ and enter it again.
                slots.erase(easy);
                // A failed transfer is reported but still counted and timed; otherwise the loop
                // would wait for it forever.
                if (message->data.result != CURLE_OK) {
                    std::fprintf(stderr, "baseline transfer failed: %s\n", curl_easy_strerror(message->data.result));
                }
                micros.push_back(micros_since(transfers[slot].started));
                // A handle must leave the multi handle before it can be added again. Removal also
                // invalidates `message`, so its result has to be read before this point.
                curl_multi_remove_handle(multi_, easy);
                idle_.push_back(easy);
                finished++;
                if (started < count) {
                    start_one(slot);
                }
            }
            // Sleeps until a socket is ready, 50 ms at most, instead of spinning on
            // curl_multi_perform. The wait is skipped when nothing is left, so it can't add to the
            // measured time.
            if (finished < count) {
                curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
            }
        }
    }

   private:
    CURL* Easy() {
        // A reused handle keeps its options, so each new post sets only the body, its size and the
        // string that receives the reply.
        if (!idle_.empty()) {
            CURL* easy = idle_.back();
            idle_.pop_back();
            return easy;
        }
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Makes a new transfer wait for the existing connection to show whether it can multiplex,
        // rather than try to open its own.
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_SSLCERT, cert_.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLKEY, key_.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The plus sign turns the lambda into a plain function pointer, which curl's variadic
        // setter needs. The callback must return the full byte count, as curl treats any other
        // value as a write error.
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
                static_cast<std::string*>(user)->append(data, size * count);
                return size * count;
            });
        return easy;
    }

    std::string url_, cert_, key_, ca_;
    curl_slist* connect_to_ = nullptr;
    curl_slist* headers_ = nullptr;
    CURLM* multi_ = nullptr;
    std::vector<CURL*> idle_;
};

// `count` sends through the client, `window` at a time.
void RunClient(nuraft::rpc_client& client, const nuraft::ptr<nuraft::req_msg>& prototype, int count, int window,
               std::vector<uint64_t>& micros) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, finished = 0, failed = 0;
    std::string failure;
    for (int i = 0; i < count; i++) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Holds back the next send until fewer than `window` are unanswered. With a window of
            // 1 this gives strict round trips.
            changed.wait(lock, [&] { return started - finished < window; });
            started++;
        }
        // A full completion lane refuses at once, on this thread: a sender waits and sends again.
        for (bool refused = true; refused;) {
            refused = false;
            // Each attempt sends a message of its own and takes a new start time, so the waits
            // between refused attempts don't count as round trip.
            auto request = std::make_shared<nuraft::req_msg>(*prototype);
            auto sent = Clock::now();
            nuraft::rpc_handler handler = [&, sent](nuraft::ptr<nuraft::resp_msg>& response,
                                                    nuraft::ptr<nuraft::rpc_exception>& error) {
                std::lock_guard<std::mutex> lock(mutex);
                // An overload refusal is recognised by its error text. Neither `finished` nor
                // `micros` changes, so the send keeps its place in the window and the loop tries
                // again.
                if (!response && error &&
                    std::string(error->what()).find("completion_dispatch_overloaded") != std::string::npos) {
                    refused = true;
                    return;
                }
                micros.push_back(micros_since(sent));
                finished++;
                // Any other error counts as finished, or the final wait would never end. Of
                // several failures only the last text is kept.
                if (!response) {
                    failed++;
                    failure = error ? error->what() : "no response";
                }
                changed.notify_all();
            };
            client.send(request, handler, 10000);
            if (refused) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The handlers refer to locals of this function, so it can't return before each send has been
    // answered.
    changed.wait(lock, [&] { return finished == count; });
    if (failed) {
        std::fprintf(stderr, "%d of %d sends failed: %s\n", failed, count, failure.c_str());
    }
}

// Takes a copy, so sorting leaves the caller's samples in order. Of 2,000 values, percent 99 picks
// index 1,980; the min keeps percent 100 inside the vector, and no samples give 0.
uint64_t Percentile(std::vector<uint64_t> values, int percent) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * percent / 100)];
}

void PrintLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
}

void ClientFigures(const std::string& certs) {
    // Switches the one server between plain echo for the baseline and Raft dispatch for the
    // client. It is flipped only between runs, when no request is in flight.
    std::atomic<bool> echo{false};
    // The handler needs the server, whose address is known only once it is constructed. Until the
    // pointer is set below, a request is treated as coming from an unnamed peer.
    std::atomic<HttpMurreServer*> self{nullptr};
    MurreTlsOptions tls{certs + "/r1.pem", certs + "/r1.key", certs + "/ca.pem", true};
    HttpMurreServer server(
        weak_ptr<DatabaseInstance>(), MurreUri("murre:127.0.0.1:0", true), tls, [&](const std::string& body) {
            if (echo.load()) {
                return body;
            }
            auto* served = self.load();
            return MurreDispatchRaftRpcMessage(
                body, served ? served->CurrentVerifiedPeerNodeId() : "",
                [](const std::string&, uint64_t id, const std::string& node) { return id == 2 && node == "r2"; });
        });
    self = &server;
    // The server was asked for port 0, so the system chose a free one; the client and the baseline
    // need the real number.
    const uint16_t port = server.ListenUri().port;
    auto listener = std::make_shared<MurreRaftListener>("bench", 1);
    nuraft::ptr<nuraft::msg_handler> acceptor = std::make_shared<Acceptor>();
    // Has to be listening before the first send. It carries the same group name "bench" and id 1
    // that the requests are addressed to.
    listener->listen(acceptor);
    MurreRaftClientFactory factory("bench", 2, {{1, "r1", "murre:127.0.0.1:" + std::to_string(port)}},
                                   certs + "/r2.pem", certs + "/r2.key", certs + "/ca.pem");
    auto client = factory.create_client("1");
    CurlBaseline baseline(certs, port);

    PrintLoad();
    // The throughput part below takes its request by position, shapes[3], so keep "append 64 x 4
    // KiB" in fourth place.
    const Shape shapes[] = {
        {"heartbeat", nuraft::msg_type::append_entries_request, 0, 0, 2000},
        {"vote", nuraft::msg_type::request_vote_request, 0, 0, 2000},
        {"append 1 x 4 KiB", nuraft::msg_type::append_entries_request, 1, 4096, 2000},
        {"append 64 x 4 KiB", nuraft::msg_type::append_entries_request, 64, 4096, 500},
        {"append 1 MiB", nuraft::msg_type::append_entries_request, 1, 1048576, 100},
    };
    std::printf("round trip, one at a time (client vs. curl multi baseline):\n");
    for (const auto& shape : shapes) {
        auto request = RequestOf(shape);
        uint64_t target = 0;
        // The baseline posts the request encoded as a Raft message, so both sides carry comparable
        // bytes and the difference lies in the client and the dispatch.
        const std::string body = MurreEncodeRaftRpcRequest("bench", 2, {1, "r1", ""}, *request, target, {});
        std::vector<uint64_t> ours, theirs;
        echo = false;
        RunClient(*client, request, shape.rounds / 10, 1, ours);  // warm-up
        // Drops the warm-up samples, 200 sends for a shape of 2,000 rounds, so that connection
        // setup stays out of the percentiles.
        ours.clear();
        RunClient(*client, request, shape.rounds, 1, ours);
        echo = true;
        baseline.Run(body, shape.rounds / 10, 1, theirs);
        theirs.clear();
        baseline.Run(body, shape.rounds, 1, theirs);
        // Subtracted as signed values when printed, because the client may be the faster one: 300
        // against 350 has to show as -50.
        const uint64_t p50 = Percentile(ours, 50), base50 = Percentile(theirs, 50);
        std::printf(
            "  %-18s p50 %6llu us p99 %6llu us | baseline p50 %6llu us p99 %6llu us | p50 - baseline %+lld us "
            "(aim <= +150) | %s\n",
            shape.name, static_cast<unsigned long long>(p50), static_cast<unsigned long long>(Percentile(ours, 99)),
            static_cast<unsigned long long>(base50), static_cast<unsigned long long>(Percentile(theirs, 99)),
            static_cast<long long>(p50) - static_cast<long long>(base50), LoadText().c_str());
    }
    std::printf("append 64 x 4 KiB throughput:\n");
    auto request = RequestOf(shapes[3]);
    uint64_t target = 0;
    const std::string body = MurreEncodeRaftRpcRequest("bench", 2, {1, "r1", ""}, *request, target, {});
    for (int window : {1, 64}) {
        // More sends for the wide window, so that filling and draining it weighs little in the
        // total.
        const int count = window == 1 ? 500 : 3000;
        std::vector<uint64_t> ours, theirs;
        echo = false;
        auto started = Clock::now();
        RunClient(*client, request, count, window, ours);
        const double our_seconds = micros_since(started) / 1e6;
        echo = true;
        started = Clock::now();
        baseline.Run(body, count, window, theirs);
        const double their_seconds = micros_since(started) / 1e6;
        // The encoded size times the count, in units of 1,000,000 bytes, for both sides. With
        // equal work the ratio of rates is the inverse ratio of times: 2 s for the client and 1.6
        // s for the baseline give 0.80.
        const double mb = static_cast<double>(body.size()) * count / 1e6;
        std::printf("  %2d in flight: %7.1f MB/s %7.0f RPC/s | baseline %7.1f MB/s %7.0f RPC/s | ratio %.2f%s | %s\n",
                    window, mb / our_seconds, count / our_seconds, mb / their_seconds, count / their_seconds,
                    their_seconds / our_seconds, window == 64 ? " (aim >= 0.80)" : "", LoadText().c_str());
    }
    PrintLoad();
    listener->stop();
}

int main(int argc, char** argv) {
    // The client figures need certificates; without the argument only the dispatcher is measured.
    if (argc == 2) {
        ClientFigures(argv[1]);
    } else {
        std::printf("(no CERTDIR given: the client figures are left out)\n");
    }
    // Fetched once ahead of the timed parts, so any setup on first use falls outside them.
    MurreRaftCompletionDispatcherInstance();
    throughput(1, 1000000);
    // The count is per sender: 4 senders with 500,000 each make 2,000,000 completions, twice the
    // run with one sender.
    throughput(4, 500000);
    control_under_data_load(2000);
    PrintLoad();
    return 0;
}
