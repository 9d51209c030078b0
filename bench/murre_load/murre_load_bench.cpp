// What the Murre extension costs a database: open time and memory with and without it, a
// refused gated call, the server's authentication call, a log record and whoami; then 64 clients
// of a mixed workload through ATTACH against the same clients on a local database.
//   murre_load [SECONDS] [CLIENTS]   (each side of the mixed workload runs SECONDS, 60 unless given,
//                                     with CLIENTS connections, 64 unless given)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/common/murre_pair.hpp"
#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "duckdb/main/extension/generated_extension_loader.hpp"
#include "extensions/murre/wire/murre_log_type.hpp"

using namespace duckdb;

namespace {

using qm::bench::Clock;

// Runs five rounds of `calls` invocations and returns the lowest per-call mean in seconds, so a
// round slowed by other work on the machine does not raise the figure. With `calls` at 3, `f` runs
// 15 times. `calls` must be positive because it is the divisor. Callers scale the result by 1e3
// for ms or 1e6 for us.
double PerCall(int calls, const std::function<void()>& f) {
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        auto start = Clock::now();
        for (int i = 0; i < calls; i++) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

// Takes the second field of statm, the resident page count, and multiplies it by the page size;
// the first field is read just to step past it. If the file cannot be read the result is 0.
long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Opens an in-memory database. With Murre, the default configuration decides what is loaded;
// without it, automatic loading is turned off and the linked extensions are loaded by name,
// leaving out "murre". The two variants therefore differ by that one extension, and the difference
// in their figures is its cost.
std::unique_ptr<DuckDB> Open(bool with_murre) {
    if (with_murre) return std::make_unique<DuckDB>(nullptr);
    DBConfig config;
    config.options.load_extensions = false;
    auto db = std::make_unique<DuckDB>(nullptr, &config);
    Connection con(*db);
    for (auto& name : LinkedExtensions()) {
        if (name != "murre") con.Query("LOAD " + name);
    }
    return db;
}

// Time and memory come from separate opens. The timed ones discard the returned database at once,
// so `seconds` covers opening and closing. The memory figure instead needs the databases to stay
// alive together.
void OpenFigures(bool with_murre, double& seconds, double& bytes) {
    constexpr int kHeld = 8;
    seconds = PerCall(3, [&] { Open(with_murre); });
    std::vector<std::unique_ptr<DuckDB>> held;
    // Read after the timed opens, so memory the process kept from them is already in the starting
    // value and is not charged to the held databases.
    long before = ResidentBytes();
    // Holding eight at once and dividing evens out allocator and page rounding: growth of 80 MiB
    // is reported as 10 MiB per database.
    for (int i = 0; i < kHeld; i++) held.push_back(Open(with_murre));
    bytes = double(ResidentBytes() - before) / kHeld;
}

// The position of a name is the `kind` number that MixedLoad assigns, and it also indexes the
// per-kind arrays, so a reordering here must be matched in the switch.
constexpr const char* kKinds[] = {"lookup", "aggregate", "range", "insert", "update"};

// The rate and the percentiles describe statements that succeeded; failed ones appear in `errors`
// alone, with the text of the first.
struct LoadFigures {
    double per_second = 0, p50_ms = 0, p99_ms = 0;
    // p50 and p99 of each statement kind, in the order of kKinds.
    double kind_p50_ms[5] = {}, kind_p99_ms[5] = {};
    uint64_t errors = 0;
    std::string first_error;
};

// `clients` connections of `db`, each running the mix until the deadline; `t` is "lake.main." or "".
// Of every 20 statements: 10 point lookups, 4 small aggregates, 3 range scans, 2 inserts, 1 update.
LoadFigures MixedLoad(DuckDB& db, const std::string& t, int clients, double seconds) {
    std::atomic<uint64_t> errors{0};
    // Guards the merged latency vectors and `first_error`; `errors` is atomic and needs no lock.
    std::mutex lock;
    std::vector<double> latencies;
    std::vector<double> kind_latencies[5];
    std::string first_error;
    // One deadline for all clients, fixed before the threads start, so connecting and preparing
    // use up part of the run. A statement begun just before it still finishes and counts.
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection con(db);
            // A fixed seed per client gives the clients different id sequences, yet repeats the
            // same sequences for the local and the attached side.
            std::mt19937 random(c + 1);
            auto lookup = con.Prepare("SELECT v FROM " + t + "t WHERE id = $1");
            auto aggregate = con.Prepare("SELECT count(*), sum(d) FROM " + t + "t WHERE id BETWEEN $1 AND $1 + 100");
            auto range = con.Prepare("SELECT id, v FROM " + t + "t WHERE id BETWEEN $1 AND $1 + 1000");
            auto insert = con.Prepare("INSERT INTO " + t + "inserted VALUES ($1, $2)");
            auto update = con.Prepare("UPDATE " + t + "t SET v = $2 WHERE id = $1");
            // Latencies collect in thread-local vectors so that no lock is taken for them inside
            // the measured loop.
            std::vector<double> own, own_kind[5];
            // Gives each client its own block of 2^32 insert ids: client 0 starts at 0, client 1
            // at 4294967296, so their ids do not overlap.
            int64_t next_insert = int64_t(c) << 32;
            for (uint64_t i = 0; Clock::now() < until; ++i) {
                // Ids run from 0 to 999999, the rows MixedWorkload loaded. A range that starts
                // near the top simply returns fewer rows.
                auto id = Value::INTEGER(static_cast<int32_t>(random() % 1000000));
                auto start = Clock::now();
                unique_ptr<QueryResult> result;
                int kind;
                // The statement's position picks its kind, so the mix is exact over 20 statements,
                // not random. Even positions are lookups, and the default case is reached by
                // position 19 alone.
                switch (i % 20) {
                    case 0: case 2: case 4: case 6: case 8: case 10: case 12: case 14: case 16: case 18:
                        kind = 0;
                        result = lookup->Execute(id);
                        break;
                    case 1: case 5: case 9: case 13:
                        kind = 1;
                        result = aggregate->Execute(id);
                        break;
                    case 3: case 11: case 17:
                        kind = 2;
                        result = range->Execute(id);
                        break;
                    case 7: case 15:
                        kind = 3;
                        result = insert->Execute(Value::BIGINT(next_insert++), "inserted");
                        break;
                    default:
                        kind = 4;
                        result = update->Execute(id, "updated");
                }
                if (result->HasError()) {
                    // The increment returns the old count, so just the thread that raised it from
                    // 0 stores its message.
                    if (errors++ == 0) {
                        std::lock_guard<std::mutex> guard(lock);
                        first_error = result->GetError();
                    }
                    continue;
                }
                // A streaming result still has rows to fetch. Pulling them in before the clock is
                // read makes the latency cover the whole result, not just its start.
                if (result->type == QueryResultType::STREAM_RESULT) result->Cast<StreamQueryResult>().Materialize();
                own.push_back(qm::bench::SecondsSince(start) * 1e3);
                own_kind[kind].push_back(own.back());
            }
            std::lock_guard<std::mutex> guard(lock);
            latencies.insert(latencies.end(), own.begin(), own.end());
            for (int k = 0; k < 5; ++k)
                kind_latencies[k].insert(kind_latencies[k].end(), own_kind[k].begin(), own_kind[k].end());
        });
    }
    for (auto& thread : threads) thread.join();
    LoadFigures figures;
    // Divides by the requested duration, not the measured one: 120,000 statements over 60 s give
    // 2,000 per second.
    figures.per_second = latencies.size() / seconds;
    figures.p50_ms = qm::bench::Percentile(latencies, 0.5);
    figures.p99_ms = qm::bench::Percentile(latencies, 0.99);
    for (int k = 0; k < 5; ++k) {
        figures.kind_p50_ms[k] = qm::bench::Percentile(kind_latencies[k], 0.5);
        figures.kind_p99_ms[k] = qm::bench::Percentile(kind_latencies[k], 0.99);
    }
    figures.errors = errors.load();
    figures.first_error = first_error;
    return figures;
}

void MixedWorkload(double seconds, int clients) {
    qm::bench::MurrePair pair;
    for (auto* prefix : {"lake.main.", ""}) {
        // An empty prefix selects the local connection; "lake.main." selects the client, whose
        // tables are reached through the attached catalog.
        auto& con = *prefix ? pair.client : pair.local;
        std::string p = prefix;
        qm::bench::MurrePair::Run(con, "CREATE TABLE " + p + "t (id INTEGER PRIMARY KEY, v VARCHAR, d DOUBLE)");
        // The ids 0 to 999999 must match the range MixedLoad draws from, or lookups and updates
        // would miss rows.
        qm::bench::MurrePair::Run(con, "INSERT INTO " + p + "t SELECT i, 'value-' || i, i / 3 FROM range(1000000) r(i)");
        qm::bench::MurrePair::Run(con, "CREATE TABLE " + p + "inserted (id BIGINT, v VARCHAR)");
    }
    auto report = [](const char* side, const LoadFigures& f) {
        std::printf("  %-8s %9.0f statements/s, p50 %7.2f ms, p99 %7.2f ms, %llu errors  [%s]\n", side, f.per_second,
                    f.p50_ms, f.p99_ms, static_cast<unsigned long long>(f.errors), qm::bench::LoadAverage().c_str());
        std::printf("          ");
        for (int k = 0; k < 5; ++k) std::printf(" %s %.1f/%.1f", kKinds[k], f.kind_p50_ms[k], f.kind_p99_ms[k]);
        std::printf(" ms (p50/p99)\n");
        if (f.errors) std::printf("           first error: %s\n", f.first_error.c_str());
    };
    std::printf("%d clients, mixed lookups, aggregates, range scans, inserts and updates, %.0f s each side:\n",
                clients, seconds);
    // The sides run one after the other, so they do not compete for the processor and their rates
    // can be divided.
    auto local = MixedLoad(pair.local_db, "", clients, seconds);
    report("local", local);
    auto remote = MixedLoad(pair.client_db, "lake.main.", clients, seconds);
    report("attached", remote);
    std::printf("  attached throughput %.2f of local (aim >= 0.33), p99 %.2f ms (aim <= 20 ms), %llu errors (aim 0)\n",
                remote.per_second / local.per_second, remote.p99_ms, static_cast<unsigned long long>(remote.errors));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    // atof and atoi return 0 for text that is not a number, so such arguments, like zero or
    // negative ones, fall back to the defaults.
    if (seconds <= 0) seconds = 60;
    int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    if (clients <= 0) clients = 64;
    std::printf("%s\n", qm::bench::LoadAverage().c_str());
    double plain_s, plain_b, murre_s, murre_b;
    OpenFigures(false, plain_s, plain_b);
    OpenFigures(true, murre_s, murre_b);
    std::printf("database open without murre: %.2f ms, %.2f MiB RSS\n", plain_s * 1e3, plain_b / 1048576);
    std::printf("database open with murre:    %.2f ms, %.2f MiB RSS (%+.2f ms, %+.2f MiB)\n", murre_s * 1e3,
                murre_b / 1048576, (murre_s - plain_s) * 1e3, (murre_b - plain_b) / 1048576);

    DuckDB db(nullptr);
    Connection con(db);
    auto gated = con.Prepare("SELECT murre_membership_reconcile_pause_status()");
    std::printf("gated call refused (prepared): %.2f us\n", PerCall(2000, [&] { gated->Execute(); }) * 1e6);
    // Compares two strings without any Murre function, so the distance from this figure to the
    // murre_check_token one shows what the function adds to a prepared execution.
    auto baseline = con.Prepare("SELECT ? = ?");
    std::printf("prepared SELECT ? = ? (engine baseline): %.2f us\n",
                PerCall(2000, [&] { baseline->Execute("token-abcdef", "token-abcdef"); }) * 1e6);
    auto check = con.Prepare("SELECT murre_check_token(?, ?, ?)");
    std::printf("prepared murre_check_token:    %.2f us\n",
                PerCall(2000, [&] { check->Execute("user", "token-abcdef", "token-abcdef"); }) * 1e6);
    std::printf("ConstructLogMessage:           %.2f us\n",
                PerCall(20000, [&] {
                    MurreLogType::ConstructLogMessage(MessageType::PREPARE_REQUEST, "conn-1", optional_idx(7),
                                                      "SELECT 1", "https://localhost:9494", 3,
                                                      MessageType::ERROR_RESPONSE, "");
                }) * 1e6);
    // Goes through Query, not a prepared statement, so parsing and planning are part of each call.
    std::printf("FROM whoami():                 %.3f ms\n", PerCall(200, [&] { con.Query("FROM whoami()"); }) * 1e3);
    // An exception in the workload gives exit code 1, while the figures printed before it stand.
    // Missing an aim does not change the exit code.
    try {
        MixedWorkload(seconds, clients);
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
