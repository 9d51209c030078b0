// The operator status functions and the canonical table hash: scan times, first-chunk latency
// and memory growth, each beside a baseline measured in the same run and the load average.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/client/murre_active_connections.hpp"
#include "extensions/murre/runtime/status_sources.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"

namespace {

using qm::bench::Clock;
using qm::bench::LoadAverage;
using qm::bench::Median;
using qm::bench::Ms;

// The resident size at this moment, which can fall as well as rise. The second field of statm
// counts pages: 25600 pages of 4096 bytes are 100 MiB. If the file cannot be opened or parsed, the
// result is 0.
double RssMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Takes over the result and frees it on return. `sql` serves only as the label of the error
// message, so callers may pass a short word in place of the statement. A failure ends the whole
// benchmark.
void Check(duckdb::unique_ptr<duckdb::MaterializedQueryResult> result, const std::string& sql) {
    if (result->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), result->GetError().c_str());
        std::exit(1);
    }
}

// Median wall time of a fully materialised query over `runs` runs.
double QueryMs(duckdb::Connection& con, const std::string& sql, int runs = 7) {
    // No run is thrown away as a warm-up; the median keeps one slow first run from setting the
    // figure.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto result = con.Query(sql);
        // The clock stops before Check takes the result, so freeing the rows is not timed.
        times.push_back(Ms(Clock::now() - start));
        Check(std::move(result), sql);
    }
    return Median(times);
}

// SendQuery hands back a result that is still being produced, so the time covers planning and the
// work up to the first chunk. The rest is dropped unread. A query that yields no chunk ends the
// program, so it must return at least one row.
double FirstChunkMs(duckdb::Connection& con, const std::string& sql) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        auto start = Clock::now();
        auto result = con.SendQuery(sql);
        auto chunk = result->Fetch();
        times.push_back(Ms(Clock::now() - start));
        if (!chunk) std::exit(1);
    }
    return Median(times);
}

// Rows differ in id, alias and applied index: for `n` of 4096 they run from group-0 to group-4095.
std::vector<duckdb::MurreMultiRaftRuntimeStatusRow> Groups(int n) {
    std::vector<duckdb::MurreMultiRaftRuntimeStatusRow> rows(n);
    for (int i = 0; i < n; ++i) {
        rows[i].raft_group_id = "group-" + std::to_string(i);
        rows[i].state = "running";
        rows[i].local_node_id = "n1";
        rows[i].physical_catalog_alias = "murre_group_" + std::to_string(i);
        rows[i].applied_index = i;
    }
    return rows;
}

// The snapshot DR registry holds `targets` upload targets, each with one recorded upload.
void RecordDRTargets(int targets) {
    // Cleared first so that the registry ends with the asked number of targets. DRMetrics moves
    // back and forth between two sizes, and without this the smaller one would be measured on top
    // of the larger.
    duckdb::MurreClearSnapshotDRStatusCache();
    for (int i = 0; i < targets; ++i) {
        duckdb::MurreRecordSnapshotDRSuccess("file:///bench", "g" + std::to_string(i), "c" + std::to_string(i), "7",
                                             "sum", uint64_t(i) * 10);
    }
}

// murre_table_groups over one attached catalog's 10,000 groupings among 100,000 of ten catalogs,
// on a catalog this database serves itself (certificates made for the run).
void TableGroups(duckdb::Connection& con) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array. `dir` points
    // into it and stays valid until the function returns.
    char dir_template[] = "/tmp/murre-status-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (!dir) std::exit(1);
    const std::string certs = std::string(dir) + "/certs";
    const std::string make =
        std::string("sh '") + QM_SOURCE_DIR "/extensions/murre/tests/certs/make-certs.sh' '" + certs + "' > /dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "table_groups: %s failed\n", make.c_str());
        std::exit(1);
    }
    // Port 0 lets the system choose a free port, so the address is known only from the returned
    // `listen_uri`, which the ATTACH below uses.
    auto served =
        con.Query("SELECT listen_uri FROM murre_serve('murre:127.0.0.1:0', token := 'tok-1234', cert_file := '" +
                  certs + "/n0.pem', key_file := '" + certs + "/n0.key', client_ca_file := '" + certs +
                  "/ca.pem', require_client_cert := true)");
    if (served->HasError() || served->RowCount() != 1) {
        std::fprintf(stderr, "table_groups: murre_serve: %s\n", served->GetError().c_str());
        std::exit(1);
    }
    const auto uri = served->GetValue(0, 0).ToString();
    // Must equal one of the ids built in the loop below. Those end in 10 to 19, and this one
    // matches `c` = 5, so a scan of the attached catalog has to pick 10,000 groupings out of
    // 100,000.
    const std::string catalog = "11111111-1111-1111-1111-111111111115";
    Check(con.Query("ATTACH '" + uri + "' AS c (TYPE murre, TOKEN 'tok-1234', cert_file '" + certs +
                    "/n1.pem', key_file '" + certs + "/n1.key', client_ca_file '" + certs + "/ca.pem', catalog_id '" +
                    catalog + "', tenant_id '7')"),
          "attach");
    auto& registry = duckdb::MurreMultiRaftSqlGroupRegistry::Instance();
    for (int c = 0; c < 10; ++c) {
        for (int t = 0; t < 10000; ++t) {
            duckdb::MurreSqlTableGrouping grouping;
            grouping.tenant_id = "7";
            grouping.catalog_id = "11111111-1111-1111-1111-1111111111" + std::to_string(10 + c).substr(0, 2);
            grouping.table_key = "main.t" + std::to_string(t);
            // Odd tables are assigned to a named group and even ones are sharded by hash, so the
            // scan meets both shapes. Table 9 goes to group "g2" with no shard key and no initial
            // groups; table 8 is sharded on `id` with 4 initial groups.
            grouping.mode = t % 2 ? duckdb::MurreSqlGroupMode::NAMED_GROUP : duckdb::MurreSqlGroupMode::HASH_SHARDED;
            grouping.group_name = t % 2 ? "g" + std::to_string(t % 7) : "";
            grouping.shard_key = t % 2 ? "" : "id";
            grouping.initial_groups = t % 2 ? 0 : 4;
            grouping.shard_epoch = 1;
            // The second argument counts up without gaps or repeats over all records, from 1 to
            // 100,000: catalog 5, table 0 gets 50001.
            registry.PublishCommittedRecord(grouping, uint64_t(c) * 10000 + t + 1);
        }
    }
    const std::string sql = "FROM murre_table_groups('c')";
    // Filled from the function itself, so the baseline scans the same rows and the ratio shows
    // what producing them costs over reading a table.
    Check(con.Query("CREATE TABLE groups_copy AS " + sql), "groups copy");
    auto count = con.Query("SELECT count(*) FROM groups_copy");
    double ms = QueryMs(con, sql);
    double base = QueryMs(con, "FROM groups_copy");
    std::printf(
        "table_groups 10000 of 100000 groupings (%s rows): %.2f ms (aim <= 15); table baseline %.2f ms, ratio "
        "%.2fx; %s\n",
        count->GetValue(0, 0).ToString().c_str(), ms, base, ms / base, LoadAverage().c_str());
    Check(con.Query("DETACH c"), "detach");
    // The registry is one instance for the process, so its records would otherwise outlive this
    // function.
    registry.ResetForTesting();
    std::system((std::string("rm -rf '") + dir + "'").c_str());
}

void RuntimeStatus(duckdb::Connection& con) {
    // The cursors installed below refer to this vector and do not copy it, so it has to stay alive
    // for as long as a scan can reach them.
    auto groups = Groups(4096);
    // As the live runtime's source does over its registry: rows built a page at a time.
    duckdb::MurreSetLiveRuntimeStatusCursor(
        [&]() -> duckdb::MurreRuntimeStatusCursor {
            // Every cursor has its own `next`, starting at 0, so repeated scans each see all
            // groups. A call appends at most `max` rows and, once the groups are used up, none:
            // with a `max` of 2048, the 4096 groups take two full pages and the third call adds
            // nothing.
            return [&, next = size_t(0)](size_t max, std::vector<duckdb::MurreMultiRaftRuntimeStatusRow>& out) mutable {
                for (; max > 0 && next < groups.size(); --max) out.push_back(groups[next++]);
            };
        },
        [&] { return groups.size(); });
    const std::string runtime = "FROM murre_multiraft_runtime_status()";
    Check(con.Query("CREATE TABLE runtime_copy AS " + runtime), "copy");
    // Growth of a streamed scan: what the function holds, not the materialised result.
    auto rss_before = RssMiB();
    {
        // Chunks are dropped as the next one arrives, and the block destroys the result before the
        // second RSS reading. This comes ahead of the repeated materialised scans, whose freed
        // memory the allocator may keep and so hide the growth.
        auto result = con.SendQuery(runtime);
        while (auto chunk = result->Fetch()) {
        }
    }
    double rss_growth = RssMiB() - rss_before;
    double scan = QueryMs(con, runtime);
    double baseline = QueryMs(con, "FROM runtime_copy");
    double first = FirstChunkMs(con, runtime);
    double first_base = FirstChunkMs(con, "FROM runtime_copy");
    std::printf(
        "runtime_status 4096 groups: scan %.2f ms (aim <= 20), first chunk %.2f ms (aim <= 10), rss growth "
        "%.2f MiB (aim <= 8); table baseline %.2f ms, ratio %.2fx (aim <= 3x), its first chunk %.2f ms; %s\n",
        scan, first, rss_growth, baseline, scan / baseline, first_base, LoadAverage().c_str());

    // Runs while the source with 4096 groups is installed. With an aim of 1 ms a small disturbance
    // weighs heavily, so these two take 21 runs instead of the default 7.
    double contract = QueryMs(con, "FROM murre_multiraft_sql_contract_status()", 21);
    double contract_base = QueryMs(con, "SELECT * FROM (VALUES ('a', 'b')) t(k, v)", 21);
    std::printf("sql_contract_status 4096 groups: %.3f ms (aim <= 1); constant-rows baseline %.3f ms; %s\n", contract,
                contract_base, LoadAverage().c_str());
    duckdb::MurreSetLiveRuntimeStatusSource(nullptr);
}

// One timed run of a fully materialised query, after one untimed run.
double OnceMs(duckdb::Connection& con, const std::string& sql) {
    // The untimed run absorbs first-use costs, which matter here because DRMetrics refills the
    // registry before its timings.
    Check(con.Query(sql), sql);
    auto start = Clock::now();
    auto result = con.Query(sql);
    double ms = Ms(Clock::now() - start);
    Check(std::move(result), sql);
    return ms;
}

// The metrics at 4,096 and 16,384 targets, the two sizes taken in turn so that a change of load
// falls on both; the baseline is a plain table of the same metric rows at each size.
void DRMetrics(duckdb::Connection& con) {
    const int sizes[2] = {4096, 16384};
    const std::string sql = "FROM murre_snapshot_dr_metrics()";
    const std::string count_sql = "SELECT count(*) FROM murre_snapshot_dr_metrics()";
    // The arrays are indexed by size, 0 for 4096 and 1 for 16384 targets; the ratio vectors gain
    // one value per run.
    std::vector<double> times[2], tables[2], counts[2], ratios, table_ratios, count_ratios;
    // The copies are written on one thread, so that their layout does not follow the scan's.
    Check(con.Query("SET threads = 1"), "threads");
    for (int k = 0; k < 2; ++k) {
        // The registry holds one size at a time, so it is filled anew for each copy.
        RecordDRTargets(sizes[k]);
        Check(con.Query("CREATE OR REPLACE TABLE dr_metrics_" + std::to_string(k) + " AS " + sql), "metrics copy");
    }
    Check(con.Query("RESET threads"), "threads");
    for (int run = 0; run < 9; ++run) {
        double ms[2], table[2], count[2];
        for (int k = 0; k < 2; ++k) {
            // The loop switches size on every pass, so the registry has to be rebuilt before the
            // timings of this size.
            RecordDRTargets(sizes[k]);
            ms[k] = OnceMs(con, sql);
            // Counting makes the function produce its rows without collecting them in a result,
            // which separates the cost of the function from that of materialising its output.
            count[k] = OnceMs(con, count_sql);
            counts[k].push_back(count[k]);
            table[k] = OnceMs(con, "FROM dr_metrics_" + std::to_string(k));
            times[k].push_back(ms[k]);
            tables[k].push_back(table[k]);
        }
        // Formed within one run, where both sizes met about the same load: 10 ms and 42 ms give
        // 4.2. The printed figure is the median of these ratios, which need not equal the ratio of
        // the two median times printed beside it.
        ratios.push_back(ms[1] / ms[0]);
        table_ratios.push_back(table[1] / table[0]);
        count_ratios.push_back(count[1] / count[0]);
    }
    // The loop ends with the larger size in the registry, so the smaller one is put back before
    // the status table for the 4096-target line is copied.
    RecordDRTargets(sizes[0]);
    Check(con.Query("CREATE TABLE dr_copy AS FROM murre_snapshot_dr_status()"), "dr copy");
    double dr_base = QueryMs(con, "FROM dr_copy");
    std::printf("snapshot_dr_metrics 4096 targets: %.2f ms (aim <= 30); status-table baseline %.2f ms; %s\n",
                Median(times[0]), dr_base, LoadAverage().c_str());
    std::printf(
        "snapshot_dr_metrics 16384 / 4096 targets: %.2fx (aim <= 4.5x; %.2f / %.2f ms); same-rows table baseline "
        "%.2fx (%.2f / %.2f ms); %s\n",
        Median(ratios), Median(times[1]), Median(times[0]), Median(table_ratios), Median(tables[1]),
        Median(tables[0]), LoadAverage().c_str());
    std::printf("snapshot_dr_metrics 16384 / 4096 targets, rows counted, not kept: %.2fx (%.2f / %.2f ms); %s\n",
                Median(count_ratios), Median(counts[1]), Median(counts[0]), LoadAverage().c_str());
    duckdb::MurreClearSnapshotDRStatusCache();
}

void CanonicalHash(duckdb::Connection& con) {
    const int rows = 1000000;
    Check(con.Query("CREATE TABLE h AS SELECT i::BIGINT AS a, lpad(i::VARCHAR, 16, 'x') AS b, i / 7.0 AS c FROM "
                    "range(" +
                    std::to_string(rows) + ") r(i)"),
          "hash table");
    // Read after the table is built, so its memory does not count as growth of the hash.
    auto rss_before = RssMiB();
    double hash = QueryMs(con, "SELECT murre_canonical_table_hash('main', 'h')", 3);
    double hash_growth = RssMiB() - rss_before;
    // Counting the digests forces sha256 to run on every row while the query returns a single row,
    // as the canonical hash does.
    const std::string baseline_sql = "SELECT count(sha256(concat_ws('|', a, b, c))) FROM h";
    double sha = QueryMs(con, baseline_sql, 3);
    // The hash runs on one thread; the baseline also on one, for a like-for-like ratio.
    Check(con.Query("SET threads = 1"), "threads");
    double sha_one = QueryMs(con, baseline_sql, 3);
    Check(con.Query("RESET threads"), "threads");
    // Rows per second come from milliseconds: 500 ms for the million rows is 2,000,000 rows/s. The
    // memory aim grows with the table, 64 MiB plus 40 bytes a row, which comes to 102.1 MiB here.
    std::printf(
        "canonical_table_hash 1M rows: %.1f ms, %.0f rows/s (aim >= 500000), rss growth %.1f MiB (aim <= "
        "%.1f); sha256 baseline %.1f ms, ratio %.2fx (aim <= 4x); one-thread baseline %.1f ms, ratio %.2fx; "
        "%s\n",
        hash, rows / (hash / 1000.0), hash_growth, 64.0 + 40.0 * rows / (1024.0 * 1024.0), sha, hash / sha, sha_one,
        hash / sha_one, LoadAverage().c_str());
}

void ActiveConnections(duckdb::Connection& con) {
    // The served sessions' listing, through the server's source seam (the server installs one on
    // load; this bench replaces it with 10,000 sessions).
    std::vector<duckdb::MurreActiveConnectionSnap> sessions(10000);
    for (size_t i = 0; i < sessions.size(); ++i) {
        sessions[i].server_id = "murre:localhost:9494";
        sessions[i].connection_id = "conn-" + std::to_string(i);
        sessions[i].query = "SELECT " + std::to_string(i);
        sessions[i].state = 1;
    }
    // The lambda returns the vector by value, so each call copies all 10,000 sessions, and a scan
    // that asks the source pays for that copy as well.
    duckdb::MurreSetActiveConnectionSource([&](duckdb::DatabaseInstance&) { return sessions; });
    Check(con.Query("CREATE TABLE sessions_copy AS FROM murre_active_connections()"), "sessions copy");
    double sessions_ms = QueryMs(con, "FROM murre_active_connections()");
    double sessions_base = QueryMs(con, "FROM sessions_copy");
    std::printf("active_connections 10000 sessions: %.2f ms (aim <= 20); table baseline %.2f ms, ratio %.2fx; %s\n",
                sessions_ms, sessions_base, sessions_ms / sessions_base, LoadAverage().c_str());
}

}  // namespace

// Every section, or only those named: runtime, dr, hash, sessions, groups.
int main(int argc, char** argv) {
    // The sections share this in-memory database and connection. Their tables have different
    // names, and sections that change `threads` reset it, so each can run alone or with others.
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // Arguments only select: the order of the sections stays as written below, and a name that
    // matches none of them is ignored. Aims appear in the printed text and are not checked, so a
    // missed one still ends with status 0.
    auto wanted = [&](const char* name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == name) return true;
        }
        return false;
    };
    if (wanted("runtime")) RuntimeStatus(con);
    if (wanted("dr")) DRMetrics(con);
    if (wanted("hash")) CanonicalHash(con);
    if (wanted("sessions")) ActiveConnections(con);
    if (wanted("groups")) TableGroups(con);
    return 0;
}
