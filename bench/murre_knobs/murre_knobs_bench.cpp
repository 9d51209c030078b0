// What a knob costs on top of a query, and how closely the append probe's children start.
//   murre_knobs [iterations]
// 1. A prepared knob call beside a prepared SELECT ?::VARCHAR, in the same run.
// 2. On a single-node cluster served here: 2, 16 and 64 children released together (spread from
//    the first to the last submission start, p50 and p99 latency; the median of five rounds each),
//    beside the same 64 entries submitted one by one from one thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/free_port.hpp"
#include "duckdb.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"
#include "extensions/murre/probes/knobs/batch_append.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Both the ATTACH statement and the encoded entries use this id, so the appends address the
// catalog in which the table was created.
constexpr const char* kCatalog = "00000000-0000-4000-8000-000000000042";

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Average time of one execution, including the check and release of its result. A failing
// statement ends the process, so no error path is ever timed as a success.
double MicrosPerCall(duckdb::PreparedStatement& statement, const duckdb::Value& value, int iterations) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        auto result = statement.Execute(value);
        if (result->HasError()) {
            std::fprintf(stderr, "%s\n", result->GetError().c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

// Sorts its own copy and returns the element at size / 2: the third of 5 values, or the eleventh
// of 20, without averaging the two middle ones. The input must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int FreePort() {
    return qm::testing::FreeLoopbackPort();
}

// Runs a setup statement and exits the process if it fails, since the later steps build on it.
void Must(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), result->GetError().c_str());
        std::exit(1);
    }
}

// Builds one single-row append per child, ready to submit, so that encoding is not part of the
// submission times. run must differ between calls, because the row ids and the "bench-" strings
// are derived from it.
std::vector<duckdb::MurreBatchAppendChild> Children(const std::string& group, int run, int count) {
    std::vector<duckdb::MurreBatchAppendChild> children(count);
    for (int i = 0; i < count; ++i) {
        duckdb::DataChunk chunk;
        chunk.Initialize(duckdb::Allocator::DefaultAllocator(),
                         {duckdb::LogicalType::BIGINT, duckdb::LogicalType::VARCHAR});
        // Run 1 gives ids 1000 to 1063 for 64 children and run 2 starts at 2000, so runs do not
        // overlap as long as count stays at or below 1000.
        const int64_t id = run * 1000 + i;
        chunk.SetValue(0, 0, duckdb::Value::BIGINT(id));
        chunk.SetValue(1, 0, duckdb::Value("after_" + std::to_string(id)));
        chunk.SetCardinality(1);
        children[i].encoded = duckdb::MurreEncodeReplicatedAppendChunkMutation(
            group, kCatalog, "7", "bench", "bench-" + std::to_string(run) + "-" + std::to_string(i), "main", "t", chunk,
            "");
        // The entry is decoded from the encoded bytes themselves, so the two forms handed to a
        // submission agree.
        children[i].entry = duckdb::MurreDecodeReplicatedEntry(children[i].encoded);
    }
    return children;
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
    // The environment variable and the setting below are both in place before the probe function
    // is prepared.
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    duckdb::MurreInstallClusterNodeServices();
    duckdb::MurreInstallNodeTestSeam();
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    Must(con, "SET murre_enable_test_probes = true");

    auto knob = con.Prepare("SELECT murre_multiraft_epoch_skew_probe(?)");
    auto baseline = con.Prepare("SELECT ?::VARCHAR");
    // Warm-up for both statements, with the results thrown away. The default of 20000 iterations
    // gives 2000 calls each.
    MicrosPerCall(*knob, duckdb::Value::UBIGINT(0), iterations / 10);
    MicrosPerCall(*baseline, duckdb::Value("0"), iterations / 10);
    // Short alternating rounds, so that a change of load on a shared machine falls on both alike:
    // the median of each and the median of the paired differences.
    constexpr int kRounds = 20;
    // The default gives 1000 calls per round. The lower bound of 1 covers arguments below 20 and
    // text that atoi turns into 0, either of which would otherwise make the divisor zero.
    const int per_round = std::max(1, iterations / kRounds);
    std::vector<double> base_rounds, knob_rounds, differences;
    for (int r = 0; r < kRounds; ++r) {
        base_rounds.push_back(MicrosPerCall(*baseline, duckdb::Value("0"), per_round));
        knob_rounds.push_back(MicrosPerCall(*knob, duckdb::Value::UBIGINT(0), per_round));
        // The difference is taken within a round, where both measurements ran back to back. The
        // median of these differences need not equal the difference of the two printed medians.
        differences.push_back(knob_rounds.back() - base_rounds.back());
    }
    std::printf(
        "prepared knob call: aim <= baseline + 10 us; figure knob - baseline %.2f us (knob %.2f us); baseline "
        "SELECT ?::VARCHAR %.2f us; medians of %d alternating rounds of %d calls; load %s\n",
        Median(differences), Median(knob_rounds), Median(base_rounds), kRounds, per_round, LoadAverage().c_str());

    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart, and the removal clears anything an earlier process
    // with the same id left behind.
    const auto dir = fs::temp_directory_path() / ("murre-knobs-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto certs = (dir / "certs").string();
    // The certificates must exist before the serve and attach statements below, which name their
    // files; if the script fails the run stops here.
    if (std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + certs).c_str()) != 0) return 1;
    const auto uri = "murre:127.0.0.1:" + std::to_string(FreePort());
    // The peer list contains only this node, so it is the only voter and needs no other process
    // for a majority. Client certificates are required, which is why the ATTACH that follows
    // presents the n1 pair.
    Must(con, "FROM murre_cluster_serve('" + uri +
                  "', token := 'token1', node_id := 'n0', role := 'voter', peers := 'n0=" + uri +
                  "', group_id := 'g1', raft_log_dir := '" + (dir / "log").string() + "', cert_file := '" + certs +
                  "/n0.pem', key_file := '" + certs + "/n0.key', client_ca_file := '" + certs +
                  "/ca.pem', require_client_cert := true)");
    Must(con, "ATTACH '" + uri + "' AS c (TYPE murre, TOKEN 'token1', cert_file '" + certs + "/n1.pem', key_file '" +
                  certs + "/n1.key', client_ca_file '" + certs + "/ca.pem', catalog_id '" + kCatalog +
                  "', tenant_id '7')");
    // The columns must match the chunk built in Children, a BIGINT followed by a VARCHAR, and the
    // table name must be the one encoded there.
    Must(con, "CREATE TABLE c.main.t (id BIGINT, value VARCHAR)");
    // The activation is looked up only after the cluster is served and attached; without one there
    // is nothing to submit to.
    auto activation = duckdb::MurreCurrentKnobOwners().activation();
    if (!activation) {
        std::fprintf(stderr, "no runtime activation\n");
        return 1;
    }
    const auto group = activation->BaseGroupId();
    // Incremented before each use: the one-by-one baseline is run 1, and the three counts with
    // five rounds each take runs 2 to 16. This keeps the ids of all appends distinct.
    int run = 0;
    // Baseline: the same 64 entries submitted one by one from one thread.
    auto children = Children(group, ++run, 64);
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (auto& child : children) {
        const auto begin = Clock::now();
        // The next entry is submitted only when this call has returned, so the latencies add up to
        // nearly the whole total.
        activation->SubmitDecodedReplicatedEntryToGroup(group, child.encoded, child.entry, 60000);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    const auto total = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    char one_by_one[160];
    // With 64 sorted values the p50 is index 31, the 32nd smallest. The p99 is the largest,
    // because 0.99 * 64 = 63.36 rounds up to rank 64. The text is formatted once and repeated on
    // each result line below.
    std::snprintf(one_by_one, sizeof one_by_one, "64 entries one by one from one thread: total %.0f us, p50 %.0f us, p99 %.0f us",
                  total, latencies[(latencies.size() - 1) / 2], latencies.back());
    // Each count several times: one round is at the mercy of whatever else the machine runs.
    constexpr int kAppendRounds = 5;
    for (int count : {2, 16, 64}) {
        std::vector<double> spreads, p50s, p99s;
        for (int round = 0; round < kAppendRounds; ++round) {
            auto out = duckdb::MurreRunBatchAppend(*activation, group, Children(group, ++run, count));
            // A round in which not all children were accepted would describe fewer appends than
            // its label says, so it ends the benchmark.
            if (out.accepted != static_cast<std::uint64_t>(count)) {
                std::fprintf(stderr, "append probe %d children: accepted %llu\n", count,
                             (unsigned long long)out.accepted);
                return 1;
            }
            // The earliest and latest starts are searched for, so the spread does not depend on
            // the order of start_ns. A gap of 42500 ns is stored as 42.5 us.
            const auto [first, last] = std::minmax_element(out.start_ns.begin(), out.start_ns.end());
            spreads.push_back((*last - *first) / 1000.0);
            p50s.push_back(static_cast<double>(out.p50_us));
            p99s.push_back(static_cast<double>(out.p99_us));
        }
        // low and high point into spreads, which stays unchanged because Median sorts a copy.
        const auto [low, high] = std::minmax_element(spreads.begin(), spreads.end());
        std::printf(
            "append probe %2d children: aim start spread <= 1000 us at 64; figure %.1f us (median of %d rounds, "
            "%.1f..%.1f), p50 %.0f us, p99 %.0f us; baseline %s; load %s\n",
            count, Median(spreads), kAppendRounds, *low, *high, Median(p50s), Median(p99s), one_by_one,
            LoadAverage().c_str());
    }
    // Gives up this function's hold on the activation before the directory with the raft log and
    // certificates is deleted.
    activation.reset();
    fs::remove_all(dir);
    return 0;
}
