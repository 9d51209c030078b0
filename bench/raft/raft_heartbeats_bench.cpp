// Heartbeat batching figures, with the peer's Murre server in this process: 256 groups led by
// this node heartbeat one peer every 50 ms for 10 s, batched through the multi-group transport and
// then each heartbeat alone through StartMurreRaftRequest on the same shared client; then 64
// groups' appends over the one shared client beside one group's 64 appends in flight on a
// single-group client.
//
// build/bench/raft_heartbeats CERTDIR   (certificates from extensions/murre/tests/certs/make-certs.sh)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

// Slots and the clients vector count groups from 0 while group names run from "g1" to "g256", so
// clients[0] sends for "g1".
constexpr int kGroups = 256;
// The append runs index clients by slot, so this may not exceed kGroups. It equals the 64 slots of
// the single-group run, which keeps the number of requests in flight the same on both sides of the
// ratio.
constexpr int kAppendGroups = 64;

// Stands in for a Raft server behind the listeners: it accepts whatever arrives and stores
// nothing. It has no state, so one instance can serve all the groups at once.
class Acceptor final : public nuraft::msg_handler {
   public:
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        // NuRaft numbers a response type right after its request type, so append_entries_request
        // (3) becomes append_entries_response (4).
        auto type = static_cast<nuraft::msg_type>(static_cast<int>(request.get_type()) + 1);
        // Source and destination swap places: a request from 2 to 1 is answered from 1 to 2. The
        // next index comes from the request alone, so with a last index of 0 the answer says 1,
        // even after 64 entries.
        return std::make_shared<nuraft::resp_msg>(request.get_term(), type, request.get_dst(), request.get_src(),
                                                  request.get_last_log_idx() + 1, true);
    }
};

// getloadavg returns how many samples it filled in; with fewer than three nothing is printed.
void PrintLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
}

// User plus system time of the whole process, all threads together, so a difference between two
// calls covers the sender and the server alike. With 1 s user, 2 s system and 300000 + 400000 us
// the result is 3.7.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's order alone. An empty run gives 0.
uint64_t Percentile(std::vector<uint64_t> values, int percent) {
    std::sort(values.begin(), values.end());
    // Integer arithmetic picks the index: 200 values at 99 percent give index 198. The min keeps
    // 100 percent on the last value instead of one past it.
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// Builds a term 1 append from node 2 to node 1 with new buffers on each call. Append(64, 4096)
// carries 262144 payload bytes, which is the size main passes to AppendRun as append_bytes.
nuraft::ptr<nuraft::req_msg> Append(int entries, size_t bytes) {
    auto request = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, 2, 1, 0, 0, 0);
    for (int i = 0; i < entries; i++) {
        request->log_entries().push_back(std::make_shared<nuraft::log_entry>(1, nuraft::buffer::alloc(bytes)));
    }
    return request;
}

// Completions counted under one mutex; each slot has at most one request out.
struct Flight {
    // Guards every field below. Completions arrive through callbacks while the sending loop is
    // still claiming slots.
    std::mutex mutex;
    std::condition_variable changed;
    // vector<bool> packs several slots into one word, so even callbacks for different slots may
    // not write it without the mutex.
    std::vector<bool> busy;
    // Microseconds of the answered requests only, so its size is also the number of successes.
    std::vector<uint64_t> round_trips;
    // done includes failures, so done == sent means that nothing is out.
    uint64_t sent = 0, done = 0, failed = 0;
    std::string first_failure;

    explicit Flight(size_t slots) : busy(slots, false) {}
    // The clock starts when the handler is made, so it has to be made right before the send.
    // Building the request and waiting in a batch then count as part of the round trip. The
    // callback holds a pointer to this Flight, which must still exist when it runs.
    nuraft::rpc_handler Handler(size_t slot) {
        const auto started = Clock::now();
        return [this, slot, started](nuraft::ptr<nuraft::resp_msg>& response,
                                     nuraft::ptr<nuraft::rpc_exception>& error) {
            // Taken before the lock, so waiting for other completions does not lengthen the
            // figure.
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
            std::lock_guard<std::mutex> lock(mutex);
            // The slot is released on failure too; the sender can claim it again in its next pass.
            busy[slot] = false;
            done++;
            // Any response without an error counts as a round trip; its accepted flag is not
            // looked at.
            if (response && !error) {
                round_trips.push_back(static_cast<uint64_t>(micros));
            } else {
                failed++;
                if (first_failure.empty()) {
                    first_failure = error ? error->what() : "no response";
                }
            }
            // Signalled with the mutex held: a waiter cannot return from its wait, and so cannot
            // destroy the condition variable, until this callback lets go of the lock.
            changed.notify_all();
        };
    }
    // Tests and marks the slot under one lock, and counts the request as sent before the caller
    // sends it. A completion that runs inside the send call therefore never pushes done above
    // sent. On false nothing has changed and the caller skips the slot.
    bool Claim(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex);
        if (busy[slot]) {
            return false;
        }
        busy[slot] = true;
        sent++;
        return true;
    }
    // Call it once no more slots are being claimed, as sent must stand still. It gives up after 30
    // s without telling the caller.
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return done == sent; });
    }
};

// Latencies are microseconds over the answered heartbeats. A cpu_percent of 100 is one core fully
// used, so several busy threads can exceed it.
struct HeartbeatFigures {
    double requests_per_second = 0;
    double heartbeats_per_second = 0;
    uint64_t p50 = 0, p99 = 0, failed = 0;
    double cpu_percent = 0;
};

// Every 50 ms each group sends one heartbeat unless its last one is still out.
HeartbeatFigures HeartbeatRun(const std::function<void(int group, nuraft::rpc_handler handler)>& send,
                              std::atomic<uint64_t>& http_requests, double seconds) {
    Flight flight(kGroups);
    // The server's counter keeps growing through both runs, so each run reports only its own
    // difference.
    const uint64_t requests_before = http_requests.load();
    const double cpu_before = CpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // Rounds are fixed points from the start, so a slow round does not push back the later ones; a
    // late round simply starts at once. Over 10 s this makes 200 rounds and at most 51200
    // heartbeats, or 5120 per second.
    for (auto round = start; round < end; round += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_until(round);
        for (int g = 0; g < kGroups; g++) {
            // A group still waiting for its answer misses this round instead of queueing a second
            // heartbeat, so a slow peer shows up as fewer heartbeats per second.
            if (flight.Claim(static_cast<size_t>(g))) {
                send(g, flight.Handler(static_cast<size_t>(g)));
            }
        }
    }
    // The last round gets its full 50 ms too, otherwise the rates would be divided by too short a
    // time.
    std::this_thread::sleep_until(end);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    HeartbeatFigures figures;
    // The rates and the CPU share are settled before Drain, so waiting for late answers adds
    // nothing to them.
    figures.requests_per_second = static_cast<double>(http_requests.load() - requests_before) / elapsed;
    figures.cpu_percent = (CpuSeconds() - cpu_before) / elapsed * 100;
    flight.Drain();
    std::lock_guard<std::mutex> lock(flight.mutex);
    // Counts the heartbeats sent, failed ones included, unlike the percentiles.
    figures.heartbeats_per_second = static_cast<double>(flight.sent) / elapsed;
    figures.p50 = Percentile(flight.round_trips, 50);
    figures.p99 = Percentile(flight.round_trips, 99);
    figures.failed = flight.failed;
    if (!flight.first_failure.empty()) {
        std::fprintf(stderr, "first failure: %s\n", flight.first_failure.c_str());
    }
    return figures;
}

// `count` appends over `slots` slots, one out per slot; MB/s of the answered entries' payload.
double AppendRun(const std::function<void(size_t slot, nuraft::rpc_handler handler)>& send, size_t slots,
                 uint64_t count, uint64_t bytes_each) {
    Flight flight(slots);
    const auto start = Clock::now();
    uint64_t issued = 0;
    while (issued < count) {
        bool any = false;
        // The count is tested inside the sweep as well, so the run can stop part way through the
        // slots and issues exactly count requests.
        for (size_t s = 0; s < slots && issued < count; s++) {
            if (flight.Claim(s)) {
                send(s, flight.Handler(s));
                issued++;
                any = true;
            }
        }
        // Every slot is busy, so sleep until a completion. One may have signalled between the
        // sweep and this lock, and its wake-up would be lost; the 1 ms limit bounds that wait.
        if (!any) {
            std::unique_lock<std::mutex> lock(flight.mutex);
            flight.changed.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    // Inside the timed span, because the last requests belong to the payload being measured.
    flight.Drain();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (flight.failed) {
        std::fprintf(stderr, "%llu appends failed: %s\n", static_cast<unsigned long long>(flight.failed),
                     flight.first_failure.c_str());
    }
    // Only answered appends count; a refused one (a full completion lane) carried nothing.
    std::lock_guard<std::mutex> lock(flight.mutex);
    // Payload in units of 10^6 bytes: 3000 answered appends of 262144 bytes are 786.4 MB, so 2 s
    // would give 393.2 MB/s.
    return static_cast<double>(flight.round_trips.size() * bytes_each) / 1e6 / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: raft_heartbeats CERTDIR\n");
        return 2;
    }
    const std::string certs = argv[1];
    std::atomic<uint64_t> http_requests{0};
    // The server's callback needs the server's own address, which is not available while it is
    // being constructed. Until it is stored the callback passes an empty node name.
    std::atomic<HttpMurreServer*> self{nullptr};
    MurreTlsOptions tls{certs + "/r1.pem", certs + "/r1.key", certs + "/ca.pem", true};
    HttpMurreServer server(
        weak_ptr<DatabaseInstance>(), MurreUri("murre:127.0.0.1:0", true), tls, [&](const std::string& body) {
            // One count per message body, before it is unpacked, so a batch with many heartbeats
            // adds just one.
            http_requests.fetch_add(1);
            auto* served = self.load();
            return MurreDispatchRaftRpcMessage(
                body, served ? served->CurrentVerifiedPeerNodeId() : "",
                [](const std::string&, uint64_t id, const std::string& node) { return id == 2 && node == "r2"; });
        });
    self = &server;
    // The server was given port 0, which lets the system choose; the real port is only known from
    // ListenUri.
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server.ListenUri().port);
    nuraft::ptr<nuraft::msg_handler> acceptor = std::make_shared<Acceptor>();
    std::vector<std::shared_ptr<MurreRaftListener>> listeners;
    for (int g = 1; g <= kGroups; g++) {
        // The names must match those used by the clients and by StartMurreRaftRequest below, "g1"
        // onwards.
        listeners.push_back(std::make_shared<MurreRaftListener>("g" + std::to_string(g), 1));
        listeners.back()->listen(acceptor);
    }
    listeners.push_back(std::make_shared<MurreRaftListener>("single", 1));
    listeners.back()->listen(acceptor);

    auto transport = std::make_shared<MurreMultiRaftHttpTransport>(2, certs + "/r2.pem", certs + "/r2.key",
                                                                   certs + "/ca.pem", nullptr);
    const MurreMultiRaftPeer peer{"r1", uri, 1};
    std::vector<nuraft::ptr<nuraft::rpc_client>> clients;
    for (int g = 1; g <= kGroups; g++) {
        const std::string group = "g" + std::to_string(g);
        transport->SetGroupPeers(group, {peer});
        clients.push_back(transport->CreateClientFactory(group)->create_client("r1"));
    }
    auto shared_http = transport->GetOrCreatePeerHttpClient(peer);

    PrintLoad();
    std::printf("%d groups, a heartbeat each every 50 ms to one peer, 10 s (CPU: this process, sender and peer):\n",
                kGroups);
    auto batched = HeartbeatRun(
        [&](int g, nuraft::rpc_handler handler) {
            auto request =
                std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, 2, 1, 0, 0, 0);
            clients[static_cast<size_t>(g)]->send(request, handler, 0);
        },
        http_requests, 10);
    auto alone = HeartbeatRun(
        [&](int g, nuraft::rpc_handler handler) {
            auto request =
                std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, 2, 1, 0, 0, 0);
            // Slots start at 0 and names at 1, so slot 0 sends as "g1", the same group that
            // clients[0] uses in the batched run.
            StartMurreRaftRequest("g" + std::to_string(g + 1), 2, {1, "r1", uri}, shared_http, request,
                                  std::move(handler), 0, nullptr, nullptr, MurreFollowerReadLeaseTransportControl(),
                                  nullptr);
        },
        http_requests, 10);
    for (const auto& [name, f] : {std::pair<const char*, HeartbeatFigures&>{"batched", batched},
                                  std::pair<const char*, HeartbeatFigures&>{"alone  ", alone}}) {
        std::printf(
            "  %s: %7.1f HTTP requests/s for %7.1f heartbeats/s | round trip p50 %6llu us p99 %6llu us | "
            "CPU %5.1f%% | failed %llu\n",
            name, f.requests_per_second, f.heartbeats_per_second, static_cast<unsigned long long>(f.p50),
            static_cast<unsigned long long>(f.p99), f.cpu_percent, static_cast<unsigned long long>(f.failed));
    }
    // Cast to signed before subtracting: 900 - 1200 must print as -300, where the unsigned
    // difference would wrap round.
    std::printf("  p99 batched - alone: %+lld us (aim <= 25000)\n",
                static_cast<long long>(batched.p99) - static_cast<long long>(alone.p99));
    PrintLoad();

    // Has to agree with Append(64, 4096) in both lambdas below, or the MB/s figures are off.
    const uint64_t append_bytes = 64 * 4096;
    const uint64_t count = 3000;
    std::printf("appends of 64 x 4 KiB, %llu of them:\n", static_cast<unsigned long long>(count));
    MurreRaftClientFactory single_factory("single", 2, {{1, "r1", uri}}, certs + "/r2.pem", certs + "/r2.key",
                                          certs + "/ca.pem");
    auto single = single_factory.create_client("1");
    // Three rounds, alternating which goes first; the median ratio is the figure.
    std::vector<double> ratios;
    for (int round = 0; round < 3; round++) {
        auto run_multi = [&] {
            return AppendRun(
                [&](size_t s, nuraft::rpc_handler handler) {
                    auto request = Append(64, 4096);
                    clients[s]->send(request, handler, 0);
                },
                kAppendGroups, count, append_bytes);
        };
        // The slot number is ignored: all 64 slots send through the one client, which is what puts
        // up to 64 appends of a single group in flight.
        auto run_single = [&] {
            return AppendRun(
                [&](size_t, nuraft::rpc_handler handler) {
                    auto request = Append(64, 4096);
                    single->send(request, handler, 0);
                },
                64, count, append_bytes);
        };
        double multi = 0, one_group = 0;
        if (round % 2 == 0) {
            multi = run_multi();
            one_group = run_single();
        } else {
            one_group = run_single();
            multi = run_multi();
        }
        // Above 1 the shared client moved more payload per second than the single-group client.
        ratios.push_back(multi / one_group);
        std::printf(
            "  %d groups, one in flight each, shared client: %7.1f MB/s | one group, 64 in flight: %7.1f MB/s | "
            "ratio %.2f\n",
            kAppendGroups, multi, one_group, multi / one_group);
    }
    std::sort(ratios.begin(), ratios.end());
    // Index 1 is the middle of exactly three sorted ratios, so it has to change along with the
    // number of rounds.
    std::printf("  median ratio %.2f (aim >= 0.9)\n", ratios[1]);
    PrintLoad();
    for (auto& listener : listeners) {
        listener->stop();
    }
    // _Exit neither flushes stdio nor runs destructors, so buffered output would be lost without
    // this. The server, transport and clients are left for the system to reclaim.
    std::fflush(stdout);
    std::_Exit(0);
}
