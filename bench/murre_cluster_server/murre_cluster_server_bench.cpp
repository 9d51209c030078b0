// A cluster node over the scripted service, in process: one Raft RPC through the codec, the
// envelope, admission and routing; 64 heartbeats in one batch against 64 single RPCs; typed-
// mutation admission alone and on 16 threads; the status rows under RPC load; the read predicate
// of a 10 KB SELECT. Then the heartbeats again through the node's own HTTP/2 listener, over
// mutual TLS from one Raft peer connection: 64 requests against one request carrying all 64.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/testing/cluster/scripted_cluster_service.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "postgres_parser.hpp"

namespace {

using namespace duckdb;
using qm::bench::Clock;

// Only the first GetPosition() bytes are returned: the stream starts with a 512-byte buffer, and
// whatever lies beyond the write position is not part of the message. The string is a copy, so it
// outlives the stream.
std::string Encode(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// The numbers must agree with the script main installs. There n1 is member 2 and n0 is member 1,
// so the request goes from 2 to 1 in group "msg", and the same ids appear both inside the Raft
// request and on the message around it.
std::string Heartbeat() {
    // In NuRaft's argument order this is term 3, from 2 to 1, last log term 3, last log index 10,
    // commit index 9. No log entries are added, which is what makes an append request a heartbeat.
    auto request = nuraft::cs_new<nuraft::req_msg>(3, nuraft::msg_type::append_entries_request, 2, 1, 3, 10, 9);
    RaftRpcRequestMessage message;
    message.group_id = "msg";
    message.source_raft_id = 2;
    message.target_raft_id = 1;
    message.rpc_type = "append_entries_request";
    message.payload = SerializeMurreRaftRequest(request);
    message.source_cluster_abi = 1;
    return Encode(message);
}

// A mean over the whole run, not a median, so one slow call is spread over n. The caller picks the
// unit through n: 200 rounds of 64 divided by 200 gives the cost of 64 heartbeats, divided by
// 12,800 the cost of one.
double MicrosPer(Clock::duration d, uint64_t n) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

// A posted body's answer must be a Raft response (one, or a batch of them).
bool Answered(const MurreRaftHttpResponse& response, MessageType expected) {
    // A failed transport or a status other than 200 is settled here, before the body is parsed.
    if (!response.ok || response.http_status != 200) return false;
    auto message =
        MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(response.body.data()), response.body.size());
    // Bytes that yield no message count as a failure, and so does a well-formed message of another
    // type, such as an error reply sent with status 200.
    return message && message->header.type == expected;
}

// 64 heartbeats as 64 HTTP/2 requests against one batch request, through the listener of a
// murre_cluster_serve node in this process; 0 when the stage could not run.
int OverTheListener(DuckDB& db, const std::string& heartbeat, const std::string& batch) {
    // The process id in the name keeps two runs on one machine from sharing, and then deleting,
    // the same directory.
    auto certs = std::filesystem::temp_directory_path() / ("murre-cluster-bench-" + std::to_string(::getpid()));
    auto make = std::string(QM_SOURCE_DIR) + "/extensions/murre/tests/certs/make-certs.sh " + certs.string() +
                " > /dev/null 2>&1";
    // Missing certificates skip the stage and return 0, so the in-process results still end in a
    // successful run. A node that cannot serve, further down, returns 1 instead.
    if (std::system(make.c_str()) != 0) {
        std::printf("heartbeats over HTTP/2: skipped, no certificates\n");
        return 0;
    }
    auto path = [&](const char* name) { return (certs / name).string(); };
    // n0 is member 1 and the leader, which matches node_id 'n0' in the serve call and target id 1
    // in the heartbeat.
    MurreInstallScriptedClusterService(
        ParseMurreClusterScript("group msg\nmember msg n0 1\nmember msg n1 2\nleader msg 1\n"));
    Connection con(db);
    // Port 0 leaves the choice of port to the system, so the client cannot know the address
    // beforehand and takes it from the listen_url column. Client certificates are required, which
    // is why the client below needs n1's key pair.
    auto served =
        con.Query("SELECT listen_url, listen_uri FROM murre_cluster_serve('murre:localhost:0', cert_file := '" +
                  path("n0.pem") + "', key_file := '" + path("n0.key") + "', client_ca_file := '" + path("ca.pem") +
                  "', require_client_cert := true, node_id := 'n0', role := 'voter', "
                  "peers := 'n0=murre:localhost:0,n1=murre:localhost:9')");
    if (served->HasError() || served->RowCount() != 1) {
        std::printf("heartbeats over HTTP/2: could not serve: %s\n", served->GetError().c_str());
        std::filesystem::remove_all(certs);
        return 1;
    }
    const auto url = served->GetValue(0, 0).ToString();
    const auto uri = served->GetValue(1, 0).ToString();
    int failed = 0;
    {
        // The client presents n1's certificate because the heartbeat names Raft id 2, which is n1,
        // as its source. The block around it destroys the client before the node is stopped.
        MurreRaftHttpClient client(url, path("n1.pem"), path("n1.key"), path("ca.pem"), "n0");
        // One request is posted and judged before the next begins, so 64 singles pay for 64 round
        // trips and a batch pays for one.
        auto post = [&](const std::string& body, MessageType expected) {
            if (!Answered(client.PostAndWait(body, 5000, MurreRaftTrafficClass::control), expected)) ++failed;
        };
        // Warm-up: connection set-up and first-use costs fall here, outside the timers. A bad
        // answer still counts in failed.
        for (int i = 0; i < 500; ++i) post(heartbeat, MessageType::RAFT_RPC_RESPONSE);
        const int rounds = 100;
        auto start = Clock::now();
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < 64; ++i) post(heartbeat, MessageType::RAFT_RPC_RESPONSE);
        }
        auto singles = Clock::now() - start;
        start = Clock::now();
        // Both loops deliver the same 6,400 heartbeats, once as 6,400 requests and once as 100, so
        // the two durations can be divided directly.
        for (int r = 0; r < rounds; ++r) post(batch, MessageType::RAFT_RPC_BATCH_RESPONSE);
        auto batches = Clock::now() - start;
        std::printf(
            "heartbeats x64 over HTTP/2 mTLS, one connection: singles %.1f us (%.1f us each), one batch %.1f us, "
            "ratio %.3f (aim <= 0.25), %d failed\n",
            MicrosPer(singles, rounds), MicrosPer(singles, rounds * 64), MicrosPer(batches, rounds),
            std::chrono::duration<double>(batches) / std::chrono::duration<double>(singles), failed);
    }
    // Stopping goes by listen_uri, not by the URL the client used. It comes before the certificate
    // files are deleted, so the node is not left serving with its files gone.
    con.Query("FROM murre_stop('" + uri + "')");
    std::filesystem::remove_all(certs);
    return failed ? 1 : 0;
}

}  // namespace

// For a profile of the read predicate alone: QM_BENCH_READ_PREDICATE_PARSES=N parses N 10 KB
// SELECTs never seen before, then stops.
int ProfileReadPredicate(long parses) {
    std::string wide = "SELECT 0 AS c0";
    // Adds ", 1 AS c1", ", 2 AS c2" and so on until the text reaches 10,240 bytes. The last column
    // may carry it slightly past that.
    for (int i = 1; wide.size() < 10240; ++i) wide += ", " + std::to_string(i) + " AS c" + std::to_string(i);
    for (long i = 0; i < parses; ++i) {
        // "SELECT 0" is 8 characters, so substr(8) starts at " AS c0". For i = 3 the text becomes
        // "SELECT 1000003 AS c0, 1 AS c1, ...": only the first constant differs, which is enough
        // to make each text new.
        if (!MurreClusterNode::IsClusterReadQuery("SELECT " + std::to_string(1000000 + i) + wide.substr(8))) return 1;
    }
    return 0;
}

int main() {
    // Checked before any database or node exists, so a profile shows little besides the predicate.
    // Setting the variable at all selects this mode: atol turns a value that is not a number into
    // 0, and the program then ends without parsing.
    if (const char* parses = std::getenv("QM_BENCH_READ_PREDICATE_PARSES")) {
        return ProfileReadPredicate(std::atol(parses));
    }
    DuckDB db(nullptr);
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    MurreInstallScriptedClusterService(
        ParseMurreClusterScript("group msg\nmember msg n0 1\nmember msg n1 2\nleader msg 1\n"));
    MurreClusterOptions options;
    options.enabled = true;
    options.group_id = "msg";
    options.node_id = "n0";
    options.role = "voter";
    options.require_client_cert = true;
    options.peers = ParseMurreClusterPeers("n0=murre:localhost:7000,n1=murre:localhost:7001");
    // Has to follow the peers assignment and precede the node's construction, since the node is
    // built from these options.
    AssignDeterministicMurreRaftIds(options);
    auto node = std::make_shared<MurreClusterNode>(db.instance, options);
    node->StartRaft();
    MurreServerCore core(db.instance, "tok-1234");
    core.SetCluster(node);
    // Bytes in, bytes out, as the transport hands them over.
    auto send = [&](const std::string& bytes) { return core.HandleMessage(bytes, "n1"); };
    const auto heartbeat = Heartbeat();
    // The batch carries 64 complete encoded messages, not one shared header with 64 payloads, so
    // it holds the same bytes the single sends use.
    const auto batch = Encode(RaftRpcBatchRequestMessage(std::vector<std::string>(64, heartbeat)));
    for (int i = 0; i < 2000; ++i) send(heartbeat);

    std::printf("murre_cluster_server (%s)\n", qm::bench::LoadAverage().c_str());
    // One RPC, and 64 of them one by one against one batch of 64.
    const int rounds = 200;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 64; ++i) send(heartbeat);
    }
    auto singles = Clock::now() - start;
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) send(batch);
    auto batches = Clock::now() - start;
    const double one_rpc = MicrosPer(singles, rounds * 64);
    std::printf("raft rpc: %.2f us each (aim <= 20)\n", one_rpc);
    std::printf("heartbeats x64: singles %.1f us, one batch %.1f us, ratio %.3f (aim <= 0.25)\n",
                MicrosPer(singles, rounds), MicrosPer(batches, rounds),
                std::chrono::duration<double>(batches) / std::chrono::duration<double>(singles));

    // Admission: uncontended, then 16 threads over 64 lanes.
    auto& admission = node->Admission();
    // Divisible by 16, so the threaded stage below makes exactly 16 * 12,500 = 200,000 pairs and
    // can divide by the same n.
    const int n = 200000;
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        MurreTypedMutationAdmissionToken token;
        std::string rejection;
        admission.TryEnterTypedMutationAdmission("t", "c", "s", "g", 5, token, rejection);
        admission.FinishTypedMutationAdmission(token);
    }
    const double alone = MicrosPer(Clock::now() - start, n);
    // Stage: the same pairs with fixed limits, without the five setting look-ups.
    MurreServerAdmission fixed([](bool) { return MurreAdmissionLimits(); });
    // The limits callback ignores its argument and returns a default-constructed value. The loop
    // is otherwise the same as the one above, so alone minus without_settings is the cost of the
    // look-ups.
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        MurreTypedMutationAdmissionToken token;
        std::string rejection;
        fixed.TryEnterTypedMutationAdmission("t", "c", "s", "g", 5, token, rejection);
        fixed.FinishTypedMutationAdmission(token);
    }
    const double without_settings = MicrosPer(Clock::now() - start, n);
    std::atomic<uint64_t> admitted{0};
    std::vector<std::thread> threads;
    start = Clock::now();
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running. The rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < n / 16; ++i) {
                MurreTypedMutationAdmissionToken token;
                std::string rejection;
                // Thread 0 starts at lane 0, thread 1 at lane 4 and thread 15 at lane 60, then
                // each walks through all 64 and wraps: t = 15, i = 4 gives 64 % 64 = 0. Threads
                // collide only when they drift out of step.
                auto lane = std::to_string((t * 4 + i) % 64);
                if (admission.TryEnterTypedMutationAdmission("t", lane, "s", "g", 5, token, rejection)) ++admitted;
                admission.FinishTypedMutationAdmission(token);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Wall time over all pairs, not the latency of one. If a pair took 1.6 us on each of 16
    // parallel threads, this would show 0.1 us, so a ratio below 1 against alone means the threads
    // gain throughput.
    const double contended = MicrosPer(Clock::now() - start, n);
    std::printf(
        "admission enter+finish: %.3f us alone (aim <= 1), %.3f us of it without the setting look-ups; "
        "16 threads x 64 lanes %.3f us per pair, %.1f%% admitted, ratio %.2f\n",
        alone, without_settings, contended, 100.0 * admitted.load() / n, contended / alone);

    // Status rows while 16 threads send RPCs.
    std::atomic<bool> stop{false};
    // The joined thread objects must go before the vector is reused, because joining a thread a
    // second time throws std::system_error.
    threads.clear();
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) send(heartbeat);
        });
    }
    std::vector<double> infos;
    for (int i = 0; i < 200; ++i) {
        auto s = Clock::now();
        auto rows = node->RaftInfo(false);
        if (rows.empty()) return 1;
        infos.push_back(qm::bench::Ms(Clock::now() - s));
    }
    // Must be set before the joins: the senders loop until they see it, and join would otherwise
    // wait forever.
    stop = true;
    for (auto& t : threads) t.join();
    // The same call with no senders running, so the gap between the two medians is what the RPC
    // load adds.
    std::vector<double> idle;
    for (int i = 0; i < 200; ++i) {
        auto s = Clock::now();
        node->RaftInfo(false);
        idle.push_back(qm::bench::Ms(Clock::now() - s));
    }
    std::printf("RaftInfo: median %.3f ms, p99 %.3f ms under 16 RPC threads (aim <= 1); idle median %.3f ms\n",
                qm::bench::Median(infos), qm::bench::Percentile(infos, 0.99), qm::bench::Median(idle));

    // The read predicate of a 10 KB SELECT, against a 16-byte one.
    std::string wide = "SELECT 0 AS c0";
    for (int i = 1; wide.size() < 10240; ++i) wide += ", " + std::to_string(i) + " AS c" + std::to_string(i);
    std::vector<double> big, small;
    // The same two texts are passed 200 times, so these medians describe a repeated statement. The
    // cost of a new text is measured separately below.
    for (int i = 0; i < 200; ++i) {
        auto s = Clock::now();
        if (!MurreClusterNode::IsClusterReadQuery(wide)) return 1;
        big.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        s = Clock::now();
        MurreClusterNode::IsClusterReadQuery("SELECT 1 AS one");
        small.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    std::printf("IsClusterReadQuery: 10 KB SELECT median %.1f us (aim <= 200), 15 B SELECT %.1f us, ratio %.1f\n",
                qm::bench::Median(big), qm::bench::Median(small), qm::bench::Median(big) / qm::bench::Median(small));
    // Stage: texts seen for the first time, each parsed.
    std::vector<double> first;
    for (int i = 0; i < 50; ++i) {
        // Built before the clock starts, so joining 10 KB of text is not counted.
        auto text = "SELECT " + std::to_string(1000000 + i) + wide.substr(8);
        auto s = Clock::now();
        if (!MurreClusterNode::IsClusterReadQuery(text)) return 1;
        first.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    std::printf("  a 10 KB SELECT seen for the first time: median %.1f us\n", qm::bench::Median(first));
    // Stage: the grammar alone, before the engine's transform into statements.
    std::vector<double> grammar;
    for (int i = 0; i < 200; ++i) {
        auto s = Clock::now();
        // A new parser for each round. Its construction is timed, but its destruction is not,
        // because the sample is taken before the scope ends.
        duckdb::PostgresParser pg;
        pg.Parse(wide);
        grammar.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    std::printf("  of which the grammar: median %.1f us\n", qm::bench::Median(grammar));

    // The admission reference taken above points into this node and must not be used from here on.
    node.reset();
    if (OverTheListener(db, heartbeat, batch) != 0) return 1;
    // Printed at both ends so a reader can tell whether other work on the machine disturbed the
    // figures.
    std::printf("(%s)\n", qm::bench::LoadAverage().c_str());
    return 0;
}
