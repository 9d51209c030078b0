// The cluster Raft service's own costs on one real node, served through murre_cluster_serve over
// loopback mutual TLS with its durable Raft log: replicated-entry submission, barrier coalescing,
// the warm catalog-group path, status rows, the ingress refusal and append_many. Every figure is
// one line: the figure, its aim, the baseline measured in the same run and the load average.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <tuple>
#include <utility>

#include "bench/common/fsync_floor.hpp"
#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"
#include "extensions/murre/tools/served_node.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

using namespace duckdb;
using qm::bench::Clock;
using qm::bench::Percentile;

namespace {

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The caller decides `met`; a miss is printed but does not affect the exit code.
void Line(const char* name, const std::string& figure, const std::string& aim, const std::string& baseline, bool met) {
    std::printf("%s: %s | aim %s | baseline %s | %s | %s\n", name, figure.c_str(), aim.c_str(), baseline.c_str(),
                met ? "met" : "MISSED", qm::bench::LoadAverage().c_str());
    std::fflush(stdout);
}

// The three numbers are passed on as doubles, so `format` may use floating-point conversions alone
// and at most three of them. Unused arguments are ignored, and text beyond 255 characters is cut.
std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
    char text[256];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// Binds to port 0 on loopback so the system picks a port, reads it back and closes the socket so
// that the node can bind it. Any failure ends the program, as there is nothing to measure without
// a port.
int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("free port");
        std::exit(1);
    }
    ::close(s);
    return ntohs(addr.sin_port);
}

// Searches the status rows for `key` and returns its value, or an empty string if there is no such
// row.
std::string Row(MurreSharedRuntimeClusterRaftService& service, const std::string& key) {
    for (auto& row : service.RaftInfo(false)) {
        if (row.first == key) return row.second;
    }
    return "";
}

// Reads a status row as a number; a missing or non-numeric row gives 0. Each call fetches the
// whole set of rows, so callers take their readings outside the timed sections.
std::uint64_t Number(MurreSharedRuntimeClusterRaftService& service, const std::string& key) {
    return std::strtoull(Row(service, key).c_str(), nullptr, 10);
}

constexpr const char* kCatalog = "33333333-3333-3333-3333-333333333333";
constexpr const char* kTenant = "70";

// Must run on a ready node that leads the cluster group. The sections share one service and run in
// order: counters are cumulative, so each section works with differences between two readings, and
// the coalescing window changed in the append section is put back before append_many runs.
void Bench(DuckDB& db, MurreSharedRuntimeClusterRaftService& service, double floor_p50, double floor_p99) {
    const auto group = service.ClusterGroupId();
    // Has no aim of its own, hence the constant true. It is the reference for the append aim
    // below.
    Line("fsync floor (4 KiB write + fdatasync)", Fmt("p50 %.0f us, p99 %.0f us", floor_p50, floor_p99), "-", "-",
         true);

    {
        Connection con(db);
        const int n = 500;
        std::vector<double> info, select;
        // Both calls alternate on the same node, so their percentiles are taken under the same
        // conditions.
        for (int i = 0; i < n; ++i) {
            auto t = Clock::now();
            (void)service.RaftInfo(false);
            info.push_back(Micros(Clock::now() - t));
            t = Clock::now();
            (void)con.Query("SELECT 1");
            select.push_back(Micros(Clock::now() - t));
        }
        const auto p50 = Percentile(info, 0.5);
        Line("RaftInfo on the leader", Fmt("p50 %.1f us, p99 %.1f us", p50, Percentile(info, 0.99)), "<= 1000 us",
             Fmt("SELECT 1 on the node's database p50 %.1f us", Percentile(select, 0.5)), p50 <= 1000);
    }
    {
        const int n = 1000000;
        bool leader = false;
        std::size_t refused = 0, leads = 0;
        auto t = Clock::now();
        // Sums the lengths of the returned texts. An empty text means no refusal, so any nonzero
        // total marks the figure as REFUSED and fails the aim.
        for (int i = 0; i < n; ++i) refused += service.MutationIngressRefusal(group, leader).size();
        // us times 1e3 is ns: a million calls in 50,000 us are 50 ns each.
        const double ns = 1e3 * Micros(Clock::now() - t) / n;
        t = Clock::now();
        for (int i = 0; i < n; ++i) leads += service.IsLeader(group) ? 1 : 0;
        const double leader_ns = 1e3 * Micros(Clock::now() - t) / n;
        Line("MutationIngressRefusal of a ready group", Fmt("%.0f ns per call", ns) + (refused ? " (REFUSED)" : ""),
             "<= 1000 ns", Fmt("IsLeader of the group %.0f ns per call", leader_ns), ns <= 1000 && refused == 0);
    }
    {
        auto t = Clock::now();
        // The first call registers the group and is timed on its own; its answer is what the
        // repeated calls must return.
        auto first = service.EnsureCatalogGroup("bench", 30000);
        const double cold = Micros(Clock::now() - t);
        if (first.rfind("ok,", 0) != 0) std::printf("EnsureCatalogGroup answered %s\n", first.c_str());
        // Let the registration's own entries settle before counting what the warm path writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Commit index and log entry count before the warm loop. If either grows, the warm path
        // wrote something and the aim is missed, however fast it was.
        const auto commit = Number(service, "raft_commit_index");
        const auto entries = Number(service, "raft_log_appender_entries");
        std::vector<double> lat;
        bool same = true;
        for (int i = 0; i < 2000; ++i) {
            t = Clock::now();
            // The call stands left of `&&`, so it is made in each round even after a mismatch, and
            // `same` stays false once it has become false.
            same = service.EnsureCatalogGroup("bench", 30000) == first && same;
            lat.push_back(Micros(Clock::now() - t));
        }
        const auto wrote_commit = Number(service, "raft_commit_index") - commit;
        const auto wrote_entries = Number(service, "raft_log_appender_entries") - entries;
        const auto p50 = Percentile(lat, 0.5);
        Line("warm-path EnsureCatalogGroup",
             Fmt("p50 %.1f us, p99 %.1f us", p50, Percentile(lat, 0.99)) +
                 Fmt(", %.0f base entries and %.0f log entries written", static_cast<double>(wrote_commit),
                     static_cast<double>(wrote_entries)) +
                 (same ? "" : " (ANSWER CHANGED)"),
             "<= 200 us, nothing written", Fmt("the registering call %.0f us", cold),
             p50 <= 200 && wrote_commit == 0 && wrote_entries == 0 && same);
    }
    {
        // Submits one entry and prints any answer that does not start with "ok". It does not stop
        // the run, so a failed append still contributes its latency.
        auto must = [&](const std::string& entry) {
            auto text = service.AppendReplicatedEntry(entry, 60000);
            if (text.rfind("ok", 0) != 0) std::printf("append answered %s\n", text.c_str());
        };
        const std::string session = "bench";
        // The schema has to exist before the table, and the table before the appended rows, which
        // name both.
        must(MurreEncodeReplicatedMutation(group, kCatalog, kTenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
                                           "bench:schema", MurreEncodeCreateSchemaPayload("s"), ""));
        must(MurreEncodeReplicatedCreateTableMutation(group, kCatalog, kTenant, session, "bench:table", "s", "t",
                                                      {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {},
                                                      {}, {}));
        // Appends `count` rows one after the other and returns their latencies in us. Rows and
        // request names are numbered from `first`, so the two measurements, 0 to 499 and 500 to
        // 999, do not repeat any.
        auto appends = [&](int first, int count) {
            std::vector<double> lat;
            for (int i = first; i < first + count; ++i) {
                DataChunk row;
                row.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, 1);
                row.SetValue(0, 0, Value::UBIGINT(static_cast<uint64_t>(i)));
                row.SetValue(1, 0, Value("row " + std::to_string(i)));
                // SetValue does not change the chunk's row count, so without this the chunk would
                // be encoded as empty.
                row.SetCardinality(1);
                auto entry = MurreEncodeReplicatedAppendChunkMutation(
                    group, kCatalog, kTenant, session, "bench:append:" + std::to_string(i), "s", "t", row, "");
                // The clock starts after the row is built and encoded, so the sample covers the
                // submission and not the encoding.
                const auto t = Clock::now();
                must(entry);
                lat.push_back(Micros(Clock::now() - t));
            }
            return lat;
        };
        // The aim is judged with the group's coalescing window off: with the default window a lone
        // replicated entry waits the window out for company before it is proposed, by design, so
        // that line is printed for reference only.
        const double aim = 2 * floor_p50 + 1000;
        // Remembered before it is changed, both for the reference line and to restore it
        // afterwards.
        const auto window = Number(service, "raft_proposal_coalesced_window_ms");
        auto measured = [&](int first) {
            // The durable log's share: its flush time per batch, from the log engine's counters.
            const auto flush_micros = Number(service, "raft_log_appender_total_micros");
            const auto flush_batches = Number(service, "raft_log_appender_batches");
            const auto lat = appends(first, 500);
            // Time spent flushing divided by batches flushed during this run: 60,000 us over 500
            // batches are 120 us. The lower bound of 1 avoids a division by zero when no batch was
            // counted.
            const double per_flush =
                static_cast<double>(Number(service, "raft_log_appender_total_micros") - flush_micros) /
                static_cast<double>(
                    std::max<std::uint64_t>(1, Number(service, "raft_log_appender_batches") - flush_batches));
            return std::make_pair(lat, per_flush);
        };
        // Bound as plain variables, not const, because the second measurement assigns to the same
        // two names.
        auto [lat, per_flush] = measured(0);
        std::printf(
            "%s: p50 %.0f us, p99 %.0f us (coalescing window %.0f ms, log flush %.0f us per batch) | aim - "
            "(reference: the aim is judged with the window off) | %s\n",
            "AppendReplicatedEntry of a one-row APPEND_CHUNK, default coalescing window", Percentile(lat, 0.5),
            Percentile(lat, 0.99), static_cast<double>(window), per_flush, qm::bench::LoadAverage().c_str());
        std::fflush(stdout);
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        // With no activation the setter is not called. Either failure reports the figure as missed
        // instead of judging it with the window still on.
        if (!activation || !activation->SetCoalescingWindowForGroupForTesting(group, 0)) {
            Line("AppendReplicatedEntry of a one-row APPEND_CHUNK, coalescing window off",
                 "not measured: the window could not be turned off", Fmt("p50 <= 2 x floor + 1 ms = %.0f us", aim),
                 Fmt("fsync floor p50 %.0f us", floor_p50), false);
        } else {
            std::tie(lat, per_flush) = measured(500);
            const double p50 = Percentile(lat, 0.5);
            Line("AppendReplicatedEntry of a one-row APPEND_CHUNK, coalescing window off",
                 Fmt("p50 %.0f us, p99 %.0f us (log flush %.0f us per batch)", p50, Percentile(lat, 0.99), per_flush),
                 Fmt("p50 <= 2 x floor + 1 ms = %.0f us", aim), Fmt("fsync floor p50 %.0f us", floor_p50), p50 <= aim);
            // The status row is in milliseconds and the setter takes a unit a thousand times
            // finer, so a window of 5 is restored as 5000.
            activation->SetCoalescingWindowForGroupForTesting(group, window * 1000);
        }
    }
    {
        // Returns entries per second from the requested count and the wall time. An answer that
        // does not start with "ok," is printed, and the rate is still returned.
        auto rate = [&](std::uint64_t count, std::uint64_t concurrency, const std::string& tag) {
            const auto t = Clock::now();
            auto text = service.AppendRaftProbeMany(tag, count, 1, concurrency);
            const double s = qm::bench::SecondsSince(t);
            if (text.rfind("ok,", 0) != 0) std::printf("append_many answered %s\n", text.c_str());
            return count / s;
        };
        const double one = rate(1000, 1, "single");
        // This counter is a maximum kept by the service, so the earlier value is printed next to
        // the new one to show whether the concurrent run raised it.
        const auto largest_before = Number(service, "raft_proposal_coalesced_max_batch");
        // Read after the single run, so the entries per flush describe the concurrent run alone.
        const auto batches = Number(service, "raft_log_appender_batches");
        const auto entries = Number(service, "raft_log_appender_entries");
        const double eight = rate(10000, 8, "eight");
        const auto largest = Number(service, "raft_proposal_coalesced_max_batch");
        const auto flushes = std::max<std::uint64_t>(1, Number(service, "raft_log_appender_batches") - batches);
        // 10,000 entries over 2,500 flushes are 4.0 per flush; a higher number means more entries
        // shared a flush.
        const double per_flush =
            static_cast<double>(Number(service, "raft_log_appender_entries") - entries) / static_cast<double>(flushes);
        Line("append_many 10000 entries at concurrency 8",
             Fmt("%.0f entries/s, largest batch %.0f (%.0f before)", eight, static_cast<double>(largest),
                 static_cast<double>(largest_before)) +
                 Fmt(", %.1f log entries per flush", per_flush),
             "largest batch >= 2", Fmt("concurrency 1: %.0f entries/s (ratio %.2f)", one, eight / one), largest >= 2);
    }
    {
        // 200 barriers in sequence give the latency without company. An empty text is the success
        // answer, so anything else is printed.
        std::vector<double> alone;
        for (int i = 0; i < 200; ++i) {
            const auto t = Clock::now();
            auto text = service.LinearizableReadBarrier(group);
            alone.push_back(Micros(Clock::now() - t));
            if (!text.empty()) std::printf("barrier answered %s\n", text.c_str());
        }
        std::vector<double> lat;
        std::uint64_t most = 0;
        const int rounds = 5;
        for (int round = 0; round < rounds; ++round) {
            const auto before = service.CountersForTesting().read_barrier_proposals.load();
            // Sized before the threads start, so each thread writes its own element and no lock is
            // needed.
            std::vector<double> times(64);
            std::vector<std::thread> threads;
            std::promise<void> gate;
            // The future is shared because all 64 threads wait on it. They are released together
            // by set_value, which makes their barriers overlap; started one by one, they could
            // finish separately and nothing would be coalesced.
            auto go = gate.get_future().share();
            for (std::size_t i = 0; i < times.size(); ++i) {
                threads.emplace_back([&, i] {
                    go.wait();
                    const auto t = Clock::now();
                    (void)service.LinearizableReadBarrier(group);
                    times[i] = Micros(Clock::now() - t);
                });
            }
            gate.set_value();
            for (auto& t : threads) t.join();
            // Read after the join, so all proposals of the round are counted. Keeping the worst
            // round means that one round above 4 misses the aim.
            most = std::max(most, service.CountersForTesting().read_barrier_proposals.load() - before);
            lat.insert(lat.end(), times.begin(), times.end());
        }
        // Compares tail with tail: the 99th percentile of all 320 concurrent barriers against that
        // of the 200 single ones.
        const double one = Percentile(alone, 0.99), p99 = Percentile(lat, 0.99);
        Line("64 concurrent barriers, no write between",
             Fmt("at most %.0f proposals a round (%.0f rounds), p99 %.0f us", static_cast<double>(most), rounds, p99) +
                 Fmt(", p99 / one alone %.2f", p99 / one),
             "<= 4 proposals, p99 <= 2 x one alone",
             Fmt("one barrier alone p50 %.0f us, p99 %.0f us; 64 proposals uncoalesced", Percentile(alone, 0.5), one),
             most <= 4 && p99 <= 2 * one);
    }
}

}  // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("murre-raft-service-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto certs = dir / "certs";
    // The script's output is discarded, so its exit status is the sign of failure; without
    // certificates the node cannot be served over mutual TLS.
    const auto make = std::string(QM_SOURCE_DIR) + "/extensions/murre/tests/certs/make-certs.sh " + certs.string() +
                      " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make certificates\n");
        return 1;
    }
    // Measured in the same scratch folder that will hold the Raft log, so both use the same
    // storage, and before the node starts, so the node's own writes do not disturb it.
    const auto floor = qm::bench::FsyncFloorMicros(dir / "fsync-floor.bin");

    // Both installs come before the node is created; the bench later reads test counters and
    // changes the coalescing window on the running service.
    MurreInstallClusterNodeServices();
    MurreInstallNodeTestSeam();
    const auto listen = "murre:localhost:" + std::to_string(FreePort());
    // The one peer is the node itself, at the address it listens on, so the cluster has a single
    // member and needs no other process.
    const auto peers = "n0=" + listen;
    MurreClusterOptions options;
    options.enabled = true;
    options.node_id = "n0";
    options.peers = ParseMurreClusterPeers(peers);
    // Works on the options as filled so far, so the node id and the parsed peers have to be set
    // first.
    AssignDeterministicMurreRaftIds(options);
    options.raft_log_dir = (dir / "raft").string();
    options.cert_file = (certs / "n0.pem").string();
    options.key_file = (certs / "n0.key").string();
    options.client_ca_file = (certs / "ca.pem").string();
    options.require_client_cert = true;
    int rc = 0;
    {
        // The block ends the lifetime of the node and its database before the folder with their
        // files is removed.
        DuckDB db((dir / "n0.db").string());
        MurreRaftServiceNode node(db, options, listen, peers);
        auto started = node.Start();
        std::printf("node: n0 served on %s, durable Raft log in %s (%s)\n", listen.c_str(),
                    options.raft_log_dir.c_str(), started.c_str());
        auto out = node.With([&](MurreSharedRuntimeClusterRaftService& service) {
            // Polls every 5 ms for up to 60 s, so a node that does not come up ends the run
            // instead of hanging it.
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (!service.IsReady() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Readiness is tested again because the loop may have ended on the deadline.
            // Leadership is required too, since Bench submits entries and barriers to this node
            // directly.
            if (!service.IsReady() || !service.IsLeader(service.ClusterGroupId())) return std::string("not ready");
            Bench(db, service, Percentile(floor, 0.5), Percentile(floor, 0.99));
            return std::string("ok");
        });
        // A node that was not ready sets exit code 1 but still goes through the stop and the
        // cleanup below.
        if (out != "ok") {
            std::fprintf(stderr, "bench: %s\n", out.c_str());
            rc = 1;
        }
        // Stopped while the database is still open, since the node was built on it.
        node.Stop();
    }
    std::filesystem::remove_all(dir);
    return rc;
}
