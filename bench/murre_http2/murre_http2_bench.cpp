// murre_http2 CERTDIR: the echo transport in process against a libcurl client with client
// certificates. Prints throughput and p99 of small POSTs on 8 connections x 32 streams, full
// mutual-TLS handshakes per second on 8 threads, the median latency of a control request while 28
// bulk handlers are busy, and RSS and threads with 256 admitted connections open.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/net/murre_http2_handler_executor.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// certs and port are written in main before the first client thread starts and are only read after
// that, which is why they need no lock.
std::string certs;
int port = 0;

// Discards response bodies. Returning the full size tells libcurl that the data was consumed; any
// smaller count would fail the transfer, and without a callback the bodies would go to stdout.
size_t Sink(char*, size_t size, size_t n, void*) {
    return size * n;
}

// Prepares an HTTP/2 request with the n1 client certificate: a POST if body is given, otherwise a
// GET. The caller owns the handle. libcurl keeps only a pointer to the body, so the string must
// stay alive and unchanged until the transfer is over.
CURL* Easy(const std::string& path, const std::string* body) {
    CURL* e = curl_easy_init();
    // The URL names n0 so that the server certificate can be checked against that name; the
    // connect_to entry below sends the connection to the loopback address without any name lookup.
    const std::string url = "https://n0:" + std::to_string(port) + path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_SSLCERT, (certs + "/n1.pem").c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, (certs + "/n1.key").c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, (certs + "/ca.pem").c_str());
    // With this option a request waits for a connection being set up to see whether it can be
    // multiplexed on it, instead of opening another one.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
    // Without cached sessions no handshake can be resumed, which the handshake figure in main
    // depends on.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // libcurl does not copy this list, so it must outlive the handles that use it. One list per
    // thread is enough because the port no longer changes once clients run.
    static thread_local curl_slist* connect_to = nullptr;
    if (!connect_to) {
        const std::string entry = "n0:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port);
        connect_to = curl_slist_append(nullptr, entry.c_str());
    }
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    if (body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
        // The explicit size lets a body contain zero bytes, as a serialized message may; otherwise
        // libcurl would measure it with strlen.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    return e;
}

// Takes the vector by value because it sorts. The index is p times the size, rounded down and
// capped at the last element: 20 values at 0.5 give index 10, the eleventh smallest. An empty
// input gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// One multi handle, one connection, `streams` requests in flight until the deadline.
void Throughput(int streams, Clock::time_point until, std::atomic<uint64_t>& done, std::vector<double>& latencies_ms) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
    const std::string body = "small request body";
    for (int i = 0; i < streams; ++i) curl_multi_add_handle(multi, Easy("/murre", &body));
    int running = 1;
    while (running) {
        curl_multi_perform(multi, &running);
        int queued;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            // The handle and the result are read from the message before the handle is removed,
            // because removal invalidates what m points to.
            CURL* e = m->easy_handle;
            curl_off_t us = 0;
            curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &us);
            long code = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
            if (m->data.result == CURLE_OK && code == 200) {
                ++done;
                // Each client thread has its own vector, so only the shared counter is atomic.
                // Failed transfers and other status codes enter neither figure.
                latencies_ms.push_back(us / 1000.0);
            }
            curl_multi_remove_handle(multi, e);
            // A finished handle keeps its options, so adding it again repeats the same POST and
            // holds the number in flight constant. After the deadline handles are freed instead,
            // and the loop ends once the last transfers drain.
            if (Clock::now() < until) {
                curl_multi_add_handle(multi, e);
                // curl_multi_perform may have reported zero running transfers before this handle
                // went back in; without the reset the loop would stop early.
                running = 1;
            } else {
                curl_easy_cleanup(e);
            }
        }
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
    }
    curl_multi_cleanup(multi);
}

// The second field of statm is the resident size in pages: 2560 pages of 4096 bytes are 10 MiB. If
// the file cannot be read the result is 0.
long Rss() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int Threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix has eight characters, and stoi skips the whitespace that follows it before
        // the number.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

// Serializes a raft batch without entries, the small control body that is timed against the busy
// bulk handlers.
std::string RaftBatch() {
    duckdb::RaftRpcBatchRequestMessage batch(std::vector<std::string>{});
    duckdb::MemoryStream stream(512);
    batch.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: murre_http2 CERTDIR\n");
        return 2;
    }
    certs = argv[1];
    // Global setup runs here, while the benchmark has started no client threads, rather than
    // implicitly in the first curl_easy_init of several threads at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    duckdb::DuckDB db(nullptr);
    duckdb::MurreTlsOptions tls{certs + "/n0.pem", certs + "/n0.key", certs + "/ca.pem", true};
    // Returns the body unchanged, after a pause if it starts with "sleep:". stoi stops at the
    // first character that is not a digit, so the number may be followed by padding.
    auto echo = [](const std::string& body) {
        if (body.rfind("sleep:", 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(body.substr(6))));
        return body;
    };
    // Port 0 lets the system choose a free port, so the real one must be read back before any
    // request is built. The server is declared after db and is therefore destroyed before it.
    duckdb::HttpMurreServer server(db.instance, duckdb::MurreUri("murre:127.0.0.1:0", true), tls, echo);
    port = server.ListenUri().port;

    {
        std::atomic<uint64_t> done{0};
        // All eight vectors exist before the threads start, so the reference each thread holds
        // stays valid.
        std::vector<std::vector<double>> latencies(8);
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(3);
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) clients.emplace_back([&, c] { Throughput(32, until, done, latencies[c]); });
        for (auto& t : clients) t.join();
        // The elapsed time is taken after the joins, because requests that finish after the
        // deadline are counted too.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::printf("small POSTs, 8 connections x 32 streams: %.0f requests/s, p50 %.2f ms, p99 %.2f ms\n",
                    done / seconds, Percentile(all, 0.5), Percentile(all, 0.99));
    }
    {
        std::atomic<uint64_t> handshakes{0};
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(3);
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back([&] {
                while (Clock::now() < until) {
                    CURL* e = Easy("/", nullptr);
                    // A new connection that is closed after use, together with the disabled
                    // session cache, makes every request pay for a full handshake. Any HTTP status
                    // counts, since CURLE_OK only says that the transfer completed.
                    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
                    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
                    if (curl_easy_perform(e) == CURLE_OK) ++handshakes;
                    curl_easy_cleanup(e);
                }
            });
        }
        for (auto& t : clients) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("full mutual-TLS handshakes, 8 threads: %.0f/s\n", handshakes / seconds);
    }
    {
        CURLM* multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // One connection carries everything in this block, so the control requests share it with
        // the 28 bulk streams.
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
        std::string bulk = "sleep:4000";
        // The padding brings each body to 64 KiB, while the handler still reads 4000 ms from its
        // front.
        bulk.resize(65536, 'b');
        for (int i = 0; i < 28; ++i) curl_multi_add_handle(multi, Easy("/murre", &bulk));
        int running = 1;
        const auto busy_by = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < busy_by) {
            curl_multi_perform(multi, &running);
            auto stats = duckdb::MurreNgHttp2HandlerExecutorStats();
            // Timing starts once all 28 handlers are running, or after five seconds at the latest.
            // The server lives in this process, so its counters can be read directly.
            if (stats.active_bulk >= 28) break;
            curl_multi_poll(multi, nullptr, 0, 5, nullptr);
        }
        const std::string control = RaftBatch();
        std::vector<double> latencies;
        for (int i = 0; i < 20; ++i) {
            // The path is the same as for the bulk requests, so only the body tells the two kinds
            // apart.
            CURL* e = Easy("/murre", &control);
            curl_multi_add_handle(multi, e);
            const auto sent = Clock::now();
            bool finished = false;
            // A request without an answer is given up after three seconds, and that wait goes into
            // the latencies like any other value.
            while (!finished && Clock::now() - sent < std::chrono::seconds(3)) {
                curl_multi_perform(multi, &running);
                int queued;
                while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
                    // Completions of bulk transfers can arrive here as well; they are taken off
                    // the queue and ignored.
                    if (m->msg == CURLMSG_DONE && m->easy_handle == e) finished = true;
                }
                if (!finished) curl_multi_poll(multi, nullptr, 0, 1, nullptr);
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            curl_multi_remove_handle(multi, e);
            curl_easy_cleanup(e);
        }
        std::printf("control request with %llu bulk handlers busy: median %.2f ms\n",
                    static_cast<unsigned long long>(duckdb::MurreNgHttp2HandlerExecutorStats().max_active_bulk),
                    Percentile(latencies, 0.5));
        curl_multi_cleanup(multi);  // the bulk transfers are abandoned; their handlers finish on their own
    }
    {
        const long rss_before = Rss();
        const int threads_before = Threads();
        CURLM* multi = curl_multi_init();
        // The connection pool must hold more than the 256 connections opened below, or libcurl
        // would close idle ones to make room.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 300L);
        std::vector<CURL*> handles;
        // In batches below the per-address limit of pending handshakes, which would evict the oldest.
        for (int batch = 0; batch < 16; ++batch) {
            for (int i = 0; i < 16; ++i) {
                CURL* e = Easy("/", nullptr);
                curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
                handles.push_back(e);
                curl_multi_add_handle(multi, e);
            }
            int running = 1;
            // Each batch finishes completely before the next one starts, so at most 16 handshakes
            // are pending. 16 batches of 16 give the 256 connections.
            while (running) {
                curl_multi_perform(multi, &running);
                curl_multi_poll(multi, nullptr, 0, 10, nullptr);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        duckdb::MurreStatusRows rows;
        server.AppendServerStatusInfo(rows);
        std::string workers;
        for (auto& [k, v] : rows) {
            if (k == "murre_http_connection_workers") workers = v;
        }
        std::printf("256 admitted idle connections: %s workers, RSS +%.1f MiB (client included), threads +%d\n",
                    workers.c_str(), (Rss() - rss_before) / 1048576.0, Threads() - threads_before);
        // The handles are released only after the figures are printed, so the connections are
        // still open while memory and threads are read.
        for (CURL* e : handles) {
            curl_multi_remove_handle(multi, e);
            curl_easy_cleanup(e);
        }
        curl_multi_cleanup(multi);
    }
    server.Close();
    server.WaitForHandlers();
    curl_global_cleanup();
    return 0;
}
