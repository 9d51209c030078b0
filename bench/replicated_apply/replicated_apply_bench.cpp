// Replicated apply on a file database, each figure beside its baseline of the same run:
//   replicated_apply DIR [--entries N] [--threads T]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include <map>
#include <thread>
#include "duckdb.hpp"
#include "duckdb/main/client_context_state.hpp"

#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace {

using namespace duckdb;
using Clock = std::chrono::steady_clock;

// The entries, the commands, the validation calls and the ledger rows share these three values,
// and the runner is opened with the same group. They are also pasted between single quotes into
// SQL text, so they must not contain a quote.
constexpr const char* kGroup = "g1";
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";
constexpr const char* kTenant = "7";

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string LoadAverage() {
    // Zeros stand in for samples the system does not deliver. The call returns how many it filled
    // in, or -1 on failure, and below one the text says unknown.
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) return "unknown";
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Takes a chunk not yet initialized and fills it with consecutive ids: first 5 and count 2 give
// (5, row-5) and (6, row-6). The two column types have to match those of table t, in the same
// order.
void Rows(DataChunk& chunk, int64_t first, idx_t count) {
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR}, count);
    for (idx_t r = 0; r < count; r++) {
        chunk.SetValue(0, r, Value::BIGINT(first + static_cast<int64_t>(r)));
        chunk.SetValue(1, r, Value("row-" + std::to_string(first + static_cast<int64_t>(r))));
    }
    // Setting values does not change the chunk's row count. Without this line the chunk would
    // still count as empty.
    chunk.SetCardinality(count);
}

MurreReplicatedEntry Decode(const std::string& bytes) {
    return MurreDecodeReplicatedEntry(bytes);
}

// Encodes the mutation and decodes it again, so callers hold an entry as it comes out of the wire
// format. The request id needs to be new for each entry that should do work, since a repeated one
// is answered from its stored outcome.
MurreReplicatedEntry Append(const std::string& request, int64_t first, idx_t count) {
    DataChunk chunk;
    Rows(chunk, first, count);
    return Decode(MurreEncodeReplicatedMutation(kGroup, kCatalog, kTenant, "s1",
                                                MurreReplicatedPayloadType::APPEND_CHUNK, request,
                                                MurreEncodeAppendChunkPayload("main", "t", chunk), ""));
}

// Zero leaves the engine's own thread count in place. main sets this before it opens a Database,
// whose constructor reads it.
uint64_t threads = 0;
bool census = false;

// The order of the members matters: the connection is built from the database, so db comes first,
// and it is destroyed last.
struct Database {
    explicit Database(const std::string& path) : db(path), connection(db) {
        if (threads) connection.Query("SET threads = " + std::to_string(threads));
    }
    DuckDB db;
    Connection connection;
};

// The write-ahead log has to go together with the file, or the engine could replay old changes
// into the new database. A missing file is no error here. Nothing deletes the databases after a
// run; they stay until the next run asks for the same name.
std::string Fresh(const std::string& dir, const std::string& name) {
    auto path = dir + "/" + name + ".db";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".wal");
    return path;
}

// Creates t through the apply path rather than with plain SQL, so the bookkeeping tables exist
// afterwards too; the ledger figure inserts into one of them straight after this call. The index
// is passed by reference and raised before use: from 0 the table lands at index 1 and the first
// data entry at 2.
void CreateTarget(Connection& connection, uint64_t& index) {
    auto create = Decode(
        MurreEncodeReplicatedCreateTableMutation(kGroup, kCatalog, kTenant, "s1", "create", "main", "t", {"id", "v"},
                                                 {LogicalType::BIGINT, LogicalType::VARCHAR}, {"", ""}, {1, 0}, {}));
    MurreApplyReplicatedEntryAtIndexWithOutcome(connection, create, ++index, 1, nullptr);
}

// Wraps an entry for the runner, which takes encoded payloads. Epoch and term are fixed at 1, the
// term used in the direct apply calls as well. The encoding happens here, so commands built ahead
// keep that cost out of a timing.
MurreMultiRaftAppliedCommand CommandOf(const MurreReplicatedEntry& entry, uint64_t index) {
    MurreMultiRaftAppliedCommand c;
    c.group_id = c.shard_id = entry.group_id;
    c.tenant_id = entry.tenant_id;
    c.catalog_id = entry.catalog_id;
    c.request_id = entry.request_id;
    c.shard_epoch = 1;
    c.log_index = index;
    c.term = 1;
    c.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_KIND;
    c.payload = MurreEncodeReplicatedEntry(entry);
    return c;
}

// Counts the statements a connection runs, and their time from start to end, by text.
struct StatementCensus : ClientContextState {
    // Keyed by the statement's text, so runs of one parameterized statement add up in one row
    // whatever their values, while literals in the text would split them.
    std::map<std::string, uint64_t> counts;
    std::map<std::string, double> micros;
    // Carries the text from QueryBegin to QueryEnd, as does the start time below. One slot is
    // enough because a connection runs one statement at a time.
    std::string current;
    std::chrono::steady_clock::time_point started;
    void QueryBegin(ClientContext& context) override {
        current = context.GetCurrentQuery();
        counts[current]++;
        started = std::chrono::steady_clock::now();
    }
    void QueryEnd(ClientContext&) override {
        micros[current] +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    }
};

// The statements of `entries` one-row entries, per entry, most frequent first.
void PrintCensus(const std::string& dir, const std::vector<MurreReplicatedEntry>& singles, size_t entries) {
    DuckDB db(Fresh(dir, "census"));
    Connection connection(db);
    uint64_t index = 0;
    CreateTarget(connection, index);
    // Three entries run before the census is registered, so that first-time work such as preparing
    // the kept plans stays out of the counts.
    for (size_t i = 0; i < 3 && i < singles.size(); i++)
        MurreApplyReplicatedEntryAtIndexWithOutcome(connection, singles[i], ++index, 1, nullptr);
    // The shared pointer keeps the counts readable after the state is removed from the connection.
    auto state = connection.context->registered_state->GetOrCreate<StatementCensus>("bench_statement_census");
    // Prepares are a running total, so the warm-up's share is taken off by subtraction.
    auto before = MurreKeptApplyPlanCountsOf(connection);
    // The three warm-up entries are not available for counting. With 2,000 singles and 100 asked
    // for, the loop covers positions 3 to 102.
    entries = std::min(entries, singles.size() - 3);
    for (size_t i = 3; i < 3 + entries; i++)
        MurreApplyReplicatedEntryAtIndexWithOutcome(connection, singles[i], ++index, 1, nullptr);
    connection.context->registered_state->Remove("bench_statement_census");
    auto after = MurreKeptApplyPlanCountsOf(connection);
    std::vector<std::pair<uint64_t, std::string>> rows;
    uint64_t total = 0;
    for (auto& [text, count] : state->counts) {
        rows.push_back({count, text});
        total += count;
    }
    // Sorting the reversed range puts the highest count first; equal counts fall back to the text,
    // also descending.
    std::sort(rows.rbegin(), rows.rend());
    std::printf("census_statements_per_one_row_entry=%.2f prepares_per_entry=%.2f kept_plans=%zu rebinding=%zu\n",
                double(total) / entries, double(after.prepares - before.prepares) / entries, after.kept,
                after.rebinding);
    for (auto& [count, text] : rows) {
        // The first figure is runs per entry, the second the mean time of one run. A statement run
        // 200 times over 100 entries in 3,000 us prints 2.00 and 15.0us.
        std::printf("  %.2f %7.1fus %s\n", double(count) / entries, state->micros[text] / double(count),
                    text.substr(0, 150).c_str());
    }
}

// The runner's ApplyBatch of one-entry indexes beside the spine's own rate, in the same run:
// both databases alike, the two taking turns in rounds (which goes first alternates), so a
// loaded machine's slow spells fall on both.
void RunnerFigures(const std::string& dir, const std::vector<MurreReplicatedEntry>& singles) {
    Database spine(Fresh(dir, "runner_spine"));
    uint64_t spine_index = 0;
    CreateTarget(spine.connection, spine_index);
    auto path = Fresh(dir, "runner");
    Database runner_db(path);
    // The runner works on this database's instance, so runner_db is declared before it and
    // outlives it.
    auto runner = MurreCreateReplicatedEntryApplyTargetRunner(*runner_db.db.instance);
    runner->Open({kGroup, "", "", path});
    uint64_t index = 1;
    // The create entry takes index 1, as CreateTarget does on the spine's side, so single number k
    // gets index k + 2 in both databases.
    runner->TryApplyEncodedPayloadAtIndex(
        MurreEncodeReplicatedCreateTableMutation(kGroup, kCatalog, kTenant, "s1", "create", "main", "t", {"id", "v"},
                                                 {LogicalType::BIGINT, LogicalType::VARCHAR}, {"", ""}, {1, 0}, {}),
        index, 1);
    std::vector<std::vector<MurreMultiRaftAppliedCommand>> batches;
    // One command to a batch, all encoded before the clocks start. The spine is handed entries
    // that are already decoded, while the runner receives the encoded payload.
    for (auto& e : singles) batches.push_back({CommandOf(e, ++index)});

    // 2,000 entries give rounds of 100. The lower bound of 1 matters below 20 entries, where a
    // round of 0 would keep the loop from advancing.
    const size_t round = std::max<size_t>(1, singles.size() / 20);
    double spine_seconds = 0, runner_seconds = 0;
    auto run_spine = [&](size_t from, size_t to) {
        auto start = Clock::now();
        for (size_t i = from; i < to; i++)
            MurreApplyReplicatedEntryAtIndexWithOutcome(spine.connection, singles[i], ++spine_index, 1, nullptr);
        spine_seconds += Seconds(start);
    };
    auto run_runner = [&](size_t from, size_t to) {
        auto start = Clock::now();
        for (size_t i = from; i < to; i++) runner->ApplyBatch(batches[i]);
        runner_seconds += Seconds(start);
    };
    // The last round may be short: 2,010 entries make 20 rounds of 100 and one of 10. Both sides
    // get the same range in a turn, so their indexes rise without gaps.
    for (size_t from = 0, turn = 0; from < singles.size(); from += round, turn++) {
        const size_t to = std::min(singles.size(), from + round);
        if (turn % 2 == 0) {
            run_spine(from, to);
            run_runner(from, to);
        } else {
            run_runner(from, to);
            run_spine(from, to);
        }
    }
    const double runner_rate = singles.size() / runner_seconds, spine_rate = singles.size() / spine_seconds;
    std::printf(
        "runner_apply_batch aim=\"ratio >= 0.9\" entries_per_s=%.0f baseline_spine_entries_per_s=%.0f ratio=%.2f "
        "load=%s\n",
        runner_rate, spine_rate, runner_rate / spine_rate, LoadAverage().c_str());

    // Lock-free reads beside a writer.
    std::atomic<bool> stop{false};
    // Goes on from the last index the batches used. Row ids start at 1,073,741,824, far above
    // those of the singles, and each one also names its request, so no write is taken for a retry.
    std::thread writer([&] {
        uint64_t next = index;
        int64_t id = 1 << 30;
        while (!stop) {
            std::vector<MurreMultiRaftAppliedCommand> c = {CommandOf(Append("w" + std::to_string(id), id, 1), ++next)};
            id++;
            runner->ApplyBatch(c);
        }
    });
    const uint64_t reads = 20000000;
    // Summing the results and printing a digit of the sum keeps the compiler from dropping the
    // read loop. Unsigned overflow merely wraps.
    uint64_t sink = 0;
    auto read_start = Clock::now();
    for (uint64_t i = 0; i < reads; i++) sink += runner->ReadVisibilitySnapshotLockFree().second;
    // Taken before the writer is told to stop, so its last batch and the join are not counted. At
    // the aim of 50 ns, the 20 million reads take one second.
    auto read_ns = Seconds(read_start) * 1e9 / reads;
    // The flag has to be set before the join, or the join would wait forever. The writer looks at
    // it between batches and finishes the one it is in.
    stop = true;
    writer.join();
    std::printf("visibility_read_ns=%.1f beside_a_writer (aim <= 50) sink=%llu\n", read_ns,
                static_cast<unsigned long long>(sink % 10));

    // Validation: APPEND_CHUNK under the shared lock, a DDL dry run, beside a plain query.
    DataChunk chunk;
    Rows(chunk, 1, 1);
    auto append = MurreEncodeAppendChunkPayload("main", "t", chunk);
    auto ddl = MurreEncodeCreateTablePayload("main", "fresh", {"id"}, {LogicalType::BIGINT}, {""}, {0}, {});
    // At their aims the two loops stay short: 2,000 runs of 50 us make 0.1 s, and 200 runs of 2 ms
    // make 0.4 s.
    const int shared_runs = 2000, ddl_runs = 200;
    double shared_us = 0, ddl_ms = 0, query_us = 0;
    // The three loops run on the connection the runner hands out, within one hold of the apply
    // lock, so the query baseline and the validations meet the same conditions.
    runner->WithApplyLock([&](Connection& c) {
        auto q = Clock::now();
        for (int i = 0; i < shared_runs; i++) c.Query("SELECT 1");
        query_us = Seconds(q) * 1e6 / shared_runs;
        auto s = Clock::now();
        for (int i = 0; i < shared_runs; i++) {
            MurreValidateTypedMutationPreProposal(c, kGroup, kCatalog, kTenant, "s1", 3, "v", append,
                                                  MurreTypedMutationProposalLockMode::shared, "");
        }
        shared_us = Seconds(s) * 1e6 / shared_runs;
        auto d = Clock::now();
        for (int i = 0; i < ddl_runs; i++) {
            MurreValidateTypedMutationPreProposal(c, kGroup, kCatalog, kTenant, "s1", 2, "v", ddl, "");
        }
        ddl_ms = Seconds(d) * 1e3 / ddl_runs;
    });
    std::printf("validate_append_shared_us=%.2f (aim <= 50) ddl_dry_run_ms=%.3f (aim <= 2) baseline_select1_us=%.1f\n",
                shared_us, ddl_ms, query_us);
    // The last use of the runner is over and the writer has been joined; the figures below need
    // neither of them.
    runner->Close();

    // The plan of 1,000 proposals beside encoding them once.
    std::vector<MurreAutomaticTransactionBatchInput> inputs;
    for (int i = 0; i < 1000; i++) {
        MurreAutomaticTransactionBatchInput in;
        // The entry, its bytes and the decoded flag are made before either clock starts, so the
        // plan figure covers the planning alone.
        in.entry = Append("p" + std::to_string(i), i, 1);
        in.encoded = MurreEncodeReplicatedEntry(in.entry);
        in.decoded = true;
        inputs.push_back(std::move(in));
    }
    auto encode_start = Clock::now();
    for (auto& in : inputs) sink += MurreEncodeReplicatedEntry(in.entry).size();
    auto encode_ms = Seconds(encode_start) * 1e3;
    auto plan_start = Clock::now();
    auto plan = MurreBuildAutomaticTransactionBatchPlan(inputs, 64ull << 20);
    auto plan_ms = Seconds(plan_start) * 1e3;
    std::printf("plan_1000_ms=%.3f (aim <= 2) baseline_encode_1000_ms=%.3f batches=%llu\n", plan_ms, encode_ms,
                static_cast<unsigned long long>(plan.batch_count));

    auto probe_start = Clock::now();
    MurreMembershipIntentProtocolProbe();
    std::printf("membership_probe_ms=%.1f (aim <= 1000)\n", Seconds(probe_start) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    // A first argument that reads as an option is not taken for the scratch folder.
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: replicated_apply DIR [--entries N] [--threads N] [--census]\n");
        return 2;
    }
    std::string dir = argv[1];
    // The singles are built once from this count and reused by the census, the one-row figure, the
    // ledger lookup and the runner. Each of these opens a fresh database, so the same request ids
    // are new there.
    uint64_t entries = 2000;
    // Stops one short of the end because these options need a value after them; one standing last
    // is ignored. If an option is repeated, the later value wins.
    for (int i = 2; i + 1 < argc; i++) {
        if (std::string(argv[i]) == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::string(argv[i]) == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    }
    // A flag without a value may stand last, so it gets a loop that includes the final argument.
    for (int i = 2; i < argc; i++) census = census || std::string(argv[i]) == "--census";
    std::filesystem::create_directories(dir);
    std::printf("load_average=%s\n", LoadAverage().c_str());

    // One-row entries against one-row transactions.
    double entry_rate = 0;
    std::vector<MurreReplicatedEntry> singles;
    for (uint64_t i = 0; i < entries; i++)
        singles.push_back(Append("one-" + std::to_string(i), static_cast<int64_t>(i), 1));
    if (census) {
        PrintCensus(dir, singles, 100);
        return 0;
    }
    {
        Database d(Fresh(dir, "single"));
        uint64_t index = 0;
        CreateTarget(d.connection, index);
        auto start = Clock::now();
        // Counts processor time of the whole process, all threads together, so with several busy
        // threads it can exceed the wall time.
        auto cpu_start = std::clock();
        for (auto& e : singles) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++index, 1, nullptr);
        entry_rate = entries / Seconds(start);
        // Beside the wall time: time spent waiting (on the disk, on worker threads) shows as the gap.
        auto entry_cpu_us = double(std::clock() - cpu_start) * 1e6 / CLOCKS_PER_SEC / entries;

        // Replays of the same indexes stop at the index gate.
        auto replay = Clock::now();
        // Starts at the create entry's index, so the first replay runs at 2, the index that entry
        // had the first time. The main index stays untouched for the retries below.
        uint64_t again = 1;
        for (auto& e : singles) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++again, 1, nullptr);
        auto replay_rate = entries / Seconds(replay);

        // A retry at a new index is answered from its stored outcome.
        auto retry = Clock::now();
        const int retries = 200;
        for (int i = 0; i < retries; i++) {
            // Walks back from the newest single while the index moves on. With 2,000 entries,
            // singles 1999 down to 1800 come again at indexes 2002 to 2201, past the index gate,
            // so the request id has to identify them.
            MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, singles[singles.size() - 1 - i], ++index, 1,
                                                        nullptr);
        }
        auto retry_ms = Seconds(retry) * 1000 / retries;

        Database base(Fresh(dir, "single_baseline"));
        base.connection.Query("CREATE TABLE t(id BIGINT NOT NULL, v VARCHAR)");
        auto baseline = Clock::now();
        for (uint64_t i = 0; i < entries; i++) {
            // An explicit transaction for each row, to match an entry that is applied on its own.
            base.connection.Query("BEGIN");
            base.connection.Query("INSERT INTO t VALUES (" + std::to_string(i) + ", 'row-" + std::to_string(i) + "')");
            base.connection.Query("COMMIT");
        }
        auto baseline_rate = entries / Seconds(baseline);
        std::printf(
            "one_row_entries_per_s=%.0f baseline_begin_insert_commit_per_s=%.0f ratio=%.2f (aim >= 500/s) "
            "wall_us_per_entry=%.0f cpu_us_per_entry=%.0f\n",
            entry_rate, baseline_rate, entry_rate / baseline_rate, 1e6 / entry_rate, entry_cpu_us);
        std::printf("index_gate_replay_entries_per_s=%.0f (aim >= 10000)\n", replay_rate);
        std::printf("retry_from_outcome_ms=%.3f (aim <= 1)\n", retry_ms);
    }

    // The ledger lookup of a request with 10,000 outcomes stored, against the same lookup planned
    // afresh with the request's key as a constant.
    {
        Database d(Fresh(dir, "ledger_lookup"));
        uint64_t index = 0;
        CreateTarget(d.connection, index);
        // Fills the ledger directly instead of applying 10,000 entries. CreateTarget has to come
        // first, as its apply is what makes the table.
        d.connection.Query(
            "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
            "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) SELECT "
            "'" +
            std::string(kGroup) + "', '" + kCatalog + "', '" + kTenant +
            "', 'old-' || i, i, i + 10, 1, 'ok', '', '', 'old-key-' || i "
            "FROM range(10000) t(i)");
        const int lookups = 300;
        auto kept = Clock::now();
        // The singles were never applied to this database and the stored ids start with old-, so
        // these lookups search for requests that are not there. The modulo reuses singles when
        // there are fewer than 300.
        for (int i = 0; i < lookups; i++) MurreLookupReplicatedRequestDedup(d.connection, singles[i % singles.size()]);
        auto kept_us = Seconds(kept) * 1e6 / lookups;
        auto fresh = Clock::now();
        for (int i = 0; i < lookups; i++) {
            // Steps of 31 spread the keys over the table; the last is 299 * 31 = 9269, below
            // 10,000, so each key exists.
            d.connection.Query("SELECT count(*) FROM murre_internal.result_cache WHERE request_lookup_key = 'old-key-" +
                               std::to_string(i * 31) + "'");
        }
        auto fresh_us = Seconds(fresh) * 1e6 / lookups;
        std::printf("ledger_lookup_10k_rows_us=%.0f baseline_constant_key_query_us=%.0f\n", kept_us, fresh_us);
    }

    // 2,048-row chunks against an appender, a transaction each.
    {
        // 2,000 entries give 50 chunks, or 102,400 rows. Below 800 entries the floor of 20 chunks
        // applies, which keeps the timing from getting too short.
        const uint64_t chunks = std::max<uint64_t>(20, entries / 40);
        std::vector<MurreReplicatedEntry> big;
        for (uint64_t c = 0; c < chunks; c++)
            big.push_back(Append("big-" + std::to_string(c), static_cast<int64_t>(c * 2048), 2048));
        Database d(Fresh(dir, "chunks"));
        uint64_t index = 0;
        CreateTarget(d.connection, index);
        auto start = Clock::now();
        for (auto& e : big) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++index, 1, nullptr);
        auto rows_rate = chunks * 2048 / Seconds(start);

        Database base(Fresh(dir, "chunks_baseline"));
        base.connection.Query("CREATE TABLE t(id BIGINT NOT NULL, v VARCHAR)");
        auto baseline = Clock::now();
        for (uint64_t c = 0; c < chunks; c++) {
            DataChunk chunk;
            Rows(chunk, static_cast<int64_t>(c * 2048), 2048);
            base.connection.Query("BEGIN");
            Appender appender(base.connection, "t");
            appender.AppendDataChunk(chunk);
            // Closing flushes the buffered rows while the transaction is open. Left to the
            // destructor, that would happen only after the COMMIT.
            appender.Close();
            base.connection.Query("COMMIT");
        }
        auto baseline_rate = chunks * 2048 / Seconds(baseline);
        std::printf(
            "chunk_rows_per_s=%.0f baseline_appender_rows_per_s=%.0f ratio=%.2f (aim >= 500000/s, ratio >= 0.5)\n",
            rows_rate, baseline_rate, rows_rate / baseline_rate);
    }

    // Batches of 64 one-row children.
    {
        // Whole batches only: 2,000 entries make 31 batches with 1,984 children.
        const uint64_t batches = std::max<uint64_t>(10, entries / 64);
        std::vector<MurreReplicatedEntry> outer;
        int64_t id = 0;
        for (uint64_t b = 0; b < batches; b++) {
            std::vector<std::string> children;
            for (int c = 0; c < 64; c++) {
                DataChunk chunk;
                // The id is raised here, before the request is named, so row 0 belongs to child-1.
                // It runs on across batches, which keeps rows and child requests distinct.
                Rows(chunk, id++, 1);
                children.push_back(MurreEncodeReplicatedMutation(
                    kGroup, kCatalog, kTenant, "s1", MurreReplicatedPayloadType::APPEND_CHUNK,
                    "child-" + std::to_string(id), MurreEncodeAppendChunkPayload("main", "t", chunk), ""));
            }
            outer.push_back(Decode(MurreEncodeReplicatedMutation(
                kGroup, kCatalog, kTenant, "s1", MurreReplicatedPayloadType::TRANSACTION_BATCH,
                "batch-" + std::to_string(b), MurreEncodeTransactionBatchPayload(children), "")));
        }
        Database d(Fresh(dir, "batches"));
        uint64_t index = 0;
        CreateTarget(d.connection, index);
        auto start = Clock::now();
        // A batch takes one index for its 64 children, so the rate below multiplies by 64 to count
        // children rather than entries.
        for (auto& e : outer) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++index, 1, nullptr);
        std::printf("batch_children_per_s=%.0f (aim >= 5000)\n", batches * 64 / Seconds(start));
    }
    RunnerFigures(dir, singles);
    std::printf("load_average=%s\n", LoadAverage().c_str());
    return 0;
}
