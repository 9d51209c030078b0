// Live DML routing figures, each beside a baseline measured in the same run:
//   RouteInsert of 10,000 rows over 4,096 buckets against hashing the same keys;
//   fact extraction and a single-group plan against parsing the predicate alone;
//   AdmitOrReject uncontended and on 16 threads against an uncontended mutex lock;
//   a live single-group INSERT of 1,000 rows against the same payload applied straight to a runner;
//   a cross-group transaction over three groups against three single-group proposals.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/parser/parser.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/cluster/live/node_governor.hpp"
#include "extensions/murre/testing/dml/route_node.hpp"

using namespace duckdb;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Passes on the kernel's text unchanged. If the file cannot be read the three strings stay empty,
// and only the two spaces come back.
std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string Scratch() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/dml-route-bench-XXXXXX";
    return mkdtemp(name);
}

// Best of `rounds` runs of `f`, in seconds.
template <class F>
double Best(int rounds, F&& f) {
    // Larger than any real run, so the first round replaces it. The minimum is kept because other
    // load on the machine can only make a run slower.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Input rows that differ in every text field: i = 7 with request r1 gives id 7, key k7, request id
// r1/row/7 and value v7.
std::vector<MurreInsertInputRow> Rows(size_t n, const std::string& request) {
    std::vector<MurreInsertInputRow> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto id = std::to_string(i);
        rows.push_back({id, "k" + id, request + "/row/" + id, true, "v" + id});
    }
    return rows;
}

void RouteFigures() {
    std::vector<MurreVirtualBucketOwner> owners;
    for (int i = 1; i <= 3; ++i) owners.push_back({0, "g" + std::to_string(i), "g" + std::to_string(i)});
    MurreShardCatalogCache cache;
    // The map goes into the cache before anything is routed. The cache is declared ahead of the
    // router built on it, so it also outlives it.
    cache.Refresh(MurreBuildRoundRobinShardMap("t", "c", "tbl", 1, 4096, owners));
    MurreShardRouter router(cache);
    auto rows = Rows(10000, "r1");
    uint64_t sink = 0;
    // The floor for routing: the same keys, hashed and reduced to the same 4,096 buckets, with no
    // rows grouped into chunks.
    double hash = Best(5, [&] {
        for (auto& row : rows) sink += MurreStableHash64(row.shard_key) % 4096;
    });
    size_t chunks = 0;
    double route = Best(5, [&] { chunks = router.RouteInsert("t", "c", "tbl", rows, "r1", 0).chunks.size(); });
    std::printf("RouteInsert 10000 rows: %.3f ms (%zu chunks); hashing the keys alone %.3f ms; ratio %.1f  [load %s]\n",
                route * 1e3, chunks, hash * 1e3, route / hash, Load().c_str());

    // Each timed round repeats the work 2,000 times, and the figure is divided by that: a round of
    // 10 ms prints as 5 us each.
    const int n = 2000;
    const std::string where = "shard_key = 'k42' AND value = 'x'";
    double parse = Best(3, [&] {
        for (int i = 0; i < n; ++i) sink += Parser::ParseExpressionList(where).size();
    });
    // Parsed once outside the timing, so the plan figure leaves out the parse it is compared with.
    // The text has no comma at its top level, so the list holds one expression, the whole AND.
    auto predicate = Parser::ParseExpressionList(where);
    double plan = Best(3, [&] {
        for (int i = 0; i < n; ++i) {
            auto fact = MurreExtractShardKeyFactFromPredicate(*predicate[0], "shard_key");
            sink += router.RoutePredicateDml(MurreDmlOperation::DELETE, "t", "c", "tbl", fact, "r1", 0).chunks.size();
        }
    });
    std::printf("fact extraction + single-group plan: %.2f us each; parsing the predicate %.2f us  [load %s]\n",
                plan / n * 1e6, parse / n * 1e6, Load().c_str());
    // Reading sink keeps the compiler from removing the loops that feed it. The branch prints an
    // empty line at most.
    if (sink == 42) std::printf("\n");
}

void AdmissionFigures() {
    MurreGovernedAdmissionController controller;
    controller.SetEnforce(true);
    const int n = 1000000;
    std::mutex plain;
    uint64_t sink = 0;
    double lock = Best(3, [&] {
        for (int i = 0; i < n; ++i) {
            std::lock_guard<std::mutex> guard(plain);
            sink += i;
        }
    });
    MurreAdmitRequest request{"tenant-1", "g1", 1};
    double admit = Best(3, [&] {
        for (int i = 0; i < n; ++i) {
            controller.AdmitOrReject(request);
            // NoteCompleted is called with the controller's mutex held by the caller, while
            // AdmitOrReject is called without it. One iteration thus covers two calls and an
            // explicit lock.
            std::lock_guard<std::mutex> guard(controller.Mutex());
            controller.NoteCompleted(request);
        }
    });
    std::printf("AdmitOrReject + NoteCompleted uncontended: %.3f us each; a bare mutex lock %.3f us  [load %s]\n",
                admit / n * 1e6, lock / n * 1e6, Load().c_str());
    const int threads = 16, each = 100000;
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Thread 5 uses tenant-1 and g2. The first 12 threads all have different pairs, and
            // the last four repeat the pairs of threads 0 to 3, so some threads compete for the
            // same tenant and group.
            MurreAdmitRequest r{"tenant-" + std::to_string(t % 4), "g" + std::to_string(t % 3), 1};
            for (int i = 0; i < each; ++i) {
                auto outcome = controller.AdmitOrReject(r);
                // Only an accepted or queued request is noted as completed; any other outcome goes
                // straight on to the next call.
                if (outcome == MurreAdmitOutcome::ACCEPT || outcome == MurreAdmitOutcome::QUEUE) {
                    std::lock_guard<std::mutex> guard(controller.Mutex());
                    controller.NoteCompleted(r);
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    // Wall time from before the first thread was started until the last was joined, so it includes
    // starting the threads.
    double contended = Seconds(start);
    // The time per call is wall time over all 1,600,000 calls: 1.6 s prints as 1 us, although each
    // thread then spent 16 us on each of its own calls.
    std::printf("AdmitOrReject + NoteCompleted on 16 threads: %.3f us per call, %.2f M calls/s  [load %s]\n",
                contended / (threads * each) * 1e6, threads * each / contended / 1e6, Load().c_str());
    if (sink == 42) std::printf("\n");
}

// One INSERT with consecutive ids that all share a key: from 1000, count 2, key a gives ('1000',
// 'a', 'v'), ('1001', 'a', 'v').
std::string InsertSql(int from, int count, const char* key) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int i = 0; i < count; ++i) {
        if (i) sql += ", ";
        sql += "('" + std::to_string(from + i) + "', '" + key + "', 'v')";
    }
    return sql;
}

void LiveFigures() {
    const int rounds = 5, rows = 1000;
    // Live: one group, all rows on one key so that the plan is one chunk, one proposal.
    auto dir = Scratch();
    double live = 1e30;
    {
        MurreDmlRouteNodeOptions options;
        options.dir = dir;
        options.groups = 1;
        MurreDmlRouteNode node(options);
        for (int r = 0; r < rounds; ++r) {
            // Round 2 inserts ids 2000 to 2999, so no id comes back in a later round. The
            // statement is built before the clock starts.
            auto sql = InsertSql(r * rows, rows, "a");
            auto start = Clock::now();
            auto result = MurreTryExecuteMultiRaftDml(sql, "live-" + std::to_string(r));
            live = std::min(live, Seconds(start));
            if (!result.ok) std::printf("live insert failed: %s\n", result.reason.c_str());
        }
    }
    // Baseline: the same payload applied straight to a runner.
    double direct = 1e30;
    {
        DuckDB db(nullptr);
        auto store = std::make_shared<MurreAttachedDbApplyTarget>(*db.instance);
        MurreDmlApplyTargetRunner runner(store, nullptr);
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = "s1";
        ref.database_path = dir + "/direct.db";
        runner.Open(ref);
        store->Apply("s1", "CREATE TABLE t(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
        for (int r = 0; r < rounds; ++r) {
            // Four parallel lists: entry i of each describes the same row, so every row must add
            // to all of them.
            MurreDmlCommandChunk chunk;
            for (int i = 0; i < rows; ++i) {
                auto id = std::to_string(r * rows + i);
                chunk.row_ids.push_back(id);
                chunk.shard_keys.push_back("a");
                chunk.request_ids.push_back("d/row/" + id);
                chunk.values.push_back("v");
            }
            MurreMultiRaftAppliedCommand c;
            c.group_id = c.shard_id = "s1";
            c.table_id = "t";
            c.request_id = "direct-" + std::to_string(r);
            c.payload_type = MURRE_DML_COMMAND_V1;
            c.term = 1;
            // Log indexes start at 1 and rise by one for each round.
            c.log_index = c.applied_index = r + 1;
            // Encoding the payload is timed along with the apply, while filling the chunk above is
            // not.
            auto start = Clock::now();
            c.payload = MurreBuildDmlChunkPayloadV1(chunk, MurreDmlOperation::INSERT, "");
            std::vector<MurreMultiRaftAppliedCommand> batch{c};
            runner.ApplyBatch(batch);
            direct = std::min(direct, Seconds(start));
        }
    }
    // The ratio is the live rate as a share of the direct one: 10 ms live against 2 ms direct
    // gives 0.20.
    std::printf("live INSERT of %d rows: %.0f rows/s; straight to the runner %.0f rows/s; ratio %.2f  [load %s]\n",
                rows, rows / live, rows / direct, direct / live, Load().c_str());

    // Cross-group transaction over three groups against three single-group proposals.
    double txn = 1e30, singles = 1e30;
    {
        // The single-group node was destroyed at the end of its block, so the two nodes never run
        // at the same time, though they share the directory.
        MurreDmlRouteNodeOptions options;
        options.dir = dir;
        options.groups = 3;
        options.multi_shard = true;
        options.group_prefix = "x";
        MurreDmlRouteNode node(options);
        for (int r = 0; r < rounds; ++r) {
            // Keeps ids apart between rounds: in round 2 the transaction inserts 201, 202 and 203,
            // and the single statements insert 209a, 209b and 209k2.
            const auto base = std::to_string(r * 10);
            // The comparison holds only if the keys a, b and k2 fall into three different groups.
            // Check that again when changing a key or the number of groups.
            auto sql = "INSERT INTO t VALUES ('" + base + "1', 'a', 'v'), ('" + base + "2', 'b', 'v'), ('" + base +
                       "3', 'k2', 'v')";
            auto start = Clock::now();
            auto result = MurreTryExecuteMultiRaftDml(sql, "txn-" + std::to_string(r));
            txn = std::min(txn, Seconds(start));
            if (!result.ok) std::printf("transaction failed: %s\n", result.reason.c_str());
            // The three single proposals run one after another and are timed as one set, to
            // compare with one transaction of three rows.
            start = Clock::now();
            for (const char* key : {"a", "b", "k2"}) {
                auto one = "INSERT INTO t VALUES ('" + base + "9" + key + "', '" + key + "', 'v')";
                auto single = MurreTryExecuteMultiRaftDml(one, "one-" + base + key);
                if (!single.ok) std::printf("single failed: %s\n", single.reason.c_str());
            }
            singles = std::min(singles, Seconds(start));
        }
    }
    // A ratio above 1 means that the transaction took less time than the three separate proposals.
    std::printf(
        "cross-group transaction over 3 groups: %.0f txn/s; three single-group proposals %.0f sets/s; ratio "
        "%.2f  [load %s]\n",
        1 / txn, 1 / singles, singles / txn, Load().c_str());
    // With an error code the removal does not throw, so a failed cleanup cannot end the run after
    // its figures are printed.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("dml_route (%ld cores online)\n", sysconf(_SC_NPROCESSORS_ONLN));
    RouteFigures();
    // "route": the routing figures alone, for a profiler.
    if (argc > 1 && std::string(argv[1]) == "route") return 0;
    AdmissionFigures();
    LiveFigures();
    return 0;
}
