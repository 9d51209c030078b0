// DML apply figures, each beside a baseline measured in the same run:
//   ApplyBatch of 64 commands of 100 full-row INSERTs against the same INSERTs in one plain transaction;
//   single-row command.v1 commands; MMRDML encode and decode against a memcpy of the bytes;
//   key resolution and the fence over 4,096 buckets; export and install of a 64 MB shard.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_map.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"

using namespace duckdb;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// An in-memory engine, an apply store on top of it and a runner on top of the store. Members are
// destroyed in reverse order, so the runner and this reference to the store go before the engine
// they were built on.
struct Bench {
    std::unique_ptr<DuckDB> db;
    std::shared_ptr<MurreAttachedDbApplyTarget> store;
    std::unique_ptr<MurreDmlApplyTargetRunner> runner;
    // The last log index handed out. Callers raise it before they stamp a command, so the first
    // one used is 1.
    uint64_t index = 0;
    // The runner opens the file as group s1 first, because the two CREATE statements reach it
    // through that group id.
    void Open(const std::string& path) {
        db = std::make_unique<DuckDB>(nullptr);
        store = std::make_shared<MurreAttachedDbApplyTarget>(*db->instance);
        runner = std::make_unique<MurreDmlApplyTargetRunner>(store, nullptr);
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = "s1";
        ref.database_path = path;
        runner->Open(ref);
        store->Apply("s1", "CREATE TABLE IF NOT EXISTS t(id BIGINT PRIMARY KEY, name VARCHAR, n BIGINT)");
        store->Apply("s1", "CREATE TABLE IF NOT EXISTS kv(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
    }
    // Fills in everything but log_index and applied_index, which the caller must set before it
    // applies the command.
    MurreMultiRaftAppliedCommand Command(const std::string& request, const std::string& table, const std::string& type,
                                         const std::string& payload) {
        MurreMultiRaftAppliedCommand c;
        c.group_id = c.shard_id = "s1";
        c.table_id = table;
        c.request_id = request;
        c.payload_type = type;
        c.payload = payload;
        c.term = 1;
        return c;
    }
};

// The row for table t as SQL text: id 3 gives (3, 'name-3', 21).
std::string Tuple(int64_t id) {
    return "(" + std::to_string(id) + ", 'name-" + std::to_string(id) + "', " + std::to_string(id * 7) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dml_apply DIR\n");
        return 2;
    }
    fs::path dir = argv[1];
    // DIR is emptied here and deleted at the end of the run, so it must not hold anything worth
    // keeping.
    fs::remove_all(dir);
    fs::create_directories(dir);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load_average=%.2f %.2f %.2f\n", load[0], load[1], load[2]);

    // 1. Batches of full-row INSERTs.
    constexpr int kBatches = 20, kCommands = 64, kRows = 100;
    {
        Bench b;
        b.Open((dir / "batch.db").string());
        int64_t id = 0;
        auto started = std::chrono::steady_clock::now();
        for (int batch = 0; batch < kBatches; batch++) {
            std::vector<MurreMultiRaftAppliedCommand> commands;
            // Raised once per batch, so all 64 commands of a batch carry the same log index: 1 for
            // the first batch, 20 for the last.
            b.index++;
            for (int c = 0; c < kCommands; c++) {
                MurreDmlPayload p;
                auto request = "b" + std::to_string(batch) + "-" + std::to_string(c);
                // Row ids are built from the request: the first row of batch 0, command 0 is
                // b0-0/row/0. The id runs on over all batches and ends at 20 * 64 * 100 = 128,000,
                // so no primary key repeats.
                for (int r = 0; r < kRows; r++)
                    p.rows.push_back({request + "/row/" + std::to_string(r), "", request, Tuple(++id)});
                auto cmd = b.Command(request, "t", MURRE_DML_FULLROW_V1, MurreEncodeDmlPayloadV1(p));
                cmd.log_index = cmd.applied_index = b.index;
                commands.push_back(std::move(cmd));
            }
            b.runner->ApplyBatch(commands);
        }
        // The measured time includes building and encoding the payloads, just as the baseline's
        // time includes building its SQL text.
        auto runner_s = Seconds(started);
        // Baseline: the same INSERT statements in one plain transaction per batch.
        DuckDB plain((dir / "plain.db").string());
        Connection con(plain);
        con.Query("CREATE TABLE t(id BIGINT PRIMARY KEY, name VARCHAR, n BIGINT)");
        // Starting over makes the baseline insert the same ids, 1 to 128,000, into its own file.
        id = 0;
        started = std::chrono::steady_clock::now();
        for (int batch = 0; batch < kBatches; batch++) {
            con.Query("BEGIN");
            for (int c = 0; c < kCommands; c++) {
                std::string sql = "INSERT INTO t VALUES ";
                for (int r = 0; r < kRows; r++) sql += (r ? ", " : "") + Tuple(++id);
                con.Query(sql);
            }
            con.Query("COMMIT");
        }
        auto plain_s = Seconds(started);
        // The printed ratio is the runner's rate as a share of the plain rate: 2 s in the runner
        // against 1 s plain gives 0.50.
        double rows = double(kBatches) * kCommands * kRows;
        std::printf("apply_batch_rows_per_s=%.0f plain_rows_per_s=%.0f ratio=%.2f\n", rows / runner_s, rows / plain_s,
                    plain_s / runner_s);
    }
    // 2. Single-row command.v1 commands.
    {
        Bench b;
        b.Open((dir / "single.db").string());
        constexpr int kSingles = 2000;
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kSingles; i++) {
            MurreDmlPayload p;
            auto request = "s" + std::to_string(i);
            // The shard keys go round 50 values, so i = 53 gives k3, while the row id and the
            // request stay different for each i.
            p.rows.push_back({request, "k" + std::to_string(i % 50), request, "v"});
            auto cmd = b.Command(request, "kv", MURRE_DML_COMMAND_V1, MurreEncodeDmlPayloadV1(p));
            // Here the index rises with each command, from 1 to 2,000, as each command is applied
            // in a batch of its own.
            cmd.log_index = cmd.applied_index = ++b.index;
            std::vector<MurreMultiRaftAppliedCommand> one = {cmd};
            b.runner->ApplyBatch(one);
        }
        auto s = Seconds(started);
        DuckDB plain((dir / "single_plain.db").string());
        Connection con(plain);
        con.Query("CREATE TABLE kv(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < kSingles; i++) {
            // Without a BEGIN each INSERT commits by itself, which is the counterpart of a batch
            // that holds one command.
            con.Query("INSERT INTO kv VALUES ('s" + std::to_string(i) + "', 'k', 'v')");
        }
        auto plain_s = Seconds(started);
        std::printf("single_commands_per_s=%.0f plain_autocommit_inserts_per_s=%.0f ratio=%.2f\n", kSingles / s,
                    kSingles / plain_s, plain_s / s);
    }
    // 3. Codec throughput.
    {
        MurreDmlPayload p;
        for (int r = 0; r < 100000; r++) p.rows.push_back({"row-" + std::to_string(r), "key", "request", Tuple(r)});
        // Encoded once outside the timing; the decode and copy loops both work on these bytes.
        auto bytes = MurreEncodeDmlPayloadV1(p);
        constexpr int kRounds = 20;
        auto started = std::chrono::steady_clock::now();
        // Collects a number from every round and is printed at the end, so the compiler cannot
        // drop the loops as unused work.
        size_t sink = 0;
        for (int i = 0; i < kRounds; i++) sink += MurreEncodeDmlPayloadV1(p).size();
        auto encode_s = Seconds(started);
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; i++) {
            // A new payload for each round, so a decode starts from an empty one and its rows do
            // not pile up.
            MurreDmlPayload out;
            sink += MurreDecodeDmlPayloadV1(bytes, out) ? out.rows.size() : 0;
        }
        auto decode_s = Seconds(started);
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; i++) {
            std::string copy(bytes);
            sink += copy.size();
        }
        auto copy_s = Seconds(started);
        // Megabytes of 1,000,000 bytes over all rounds: 5,000,000 encoded bytes would count as 100
        // MB for the 20 rounds.
        double mb = double(bytes.size()) * kRounds / 1e6;
        std::printf("encode_mb_per_s=%.0f decode_mb_per_s=%.0f copy_mb_per_s=%.0f (sink %zu)\n", mb / encode_s,
                    mb / decode_s, mb / copy_s, sink % 10);
    }
    // 4. Routing and the fence over 4,096 buckets.
    {
        auto map =
            MurreBuildRoundRobinShardMap("t", "c", "x", 1, 4096, {{0, "s1", "g1"}, {0, "s2", "g2"}, {0, "s3", "g3"}});
        constexpr int kLookups = 20000;
        uint64_t sink = 0;
        auto started = std::chrono::steady_clock::now();
        // Building the key text is part of this time. The hash-only loop further down builds the
        // same keys, so the difference between the two is the cost of the lookup beyond the hash.
        for (int i = 0; i < kLookups; i++) sink += MurreResolveShardKey(map, "key-" + std::to_string(i), 1).bucket_id;
        auto resolve_us = Seconds(started) * 1e6 / kLookups;
        MurreRouteDecision d;
        // The envelope is built once before the clock starts, so the next loop times only the
        // check against the map.
        auto envelope = MurreBuildShardCommandEnvelope(map, "key-1", "r", 1, d);
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < kLookups; i++) sink += MurreCheckShardCommandForApply(map, envelope).bucket_id;
        auto fence_us = Seconds(started) * 1e6 / kLookups;
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < kLookups; i++) sink += MurreStableHash64("key-" + std::to_string(i)) % 4096;
        auto hash_us = Seconds(started) * 1e6 / kLookups;
        std::printf("resolve_us=%.2f fence_us=%.2f hash_only_us=%.3f (sink %llu)\n", resolve_us, fence_us, hash_us,
                    static_cast<unsigned long long>(sink % 10));
    }
    // 5. Export and install of a 64 MB shard.
    {
        Bench b;
        auto path = (dir / "big.db").string();
        b.Open(path);
        // An md5 text has 32 characters, so each name has 256, and 380,000 rows hold about 97
        // million characters before the engine compresses them. The shard's size is therefore
        // measured from the file.
        b.store->Apply("s1", "INSERT INTO t SELECT i, repeat(md5(i::VARCHAR), 8), i FROM range(380000) r(i)");
        // Moves the rows from the write-ahead log into the database file, so that the size read
        // next includes them.
        b.store->Checkpoint("s1");
        auto size = fs::file_size(path);
        auto started = std::chrono::steady_clock::now();
        auto snap = b.runner->ExportSnapshot(0);
        auto export_s = Seconds(started);
        // The receiving side is opened and has its tables before the clock starts, so only the
        // install is timed.
        Bench target;
        target.Open((dir / "installed.db").string());
        started = std::chrono::steady_clock::now();
        target.runner->InstallSnapshot(0, snap);
        auto install_s = Seconds(started);
        started = std::chrono::steady_clock::now();
        {
            // The inner block closes the stream, and so writes out its buffer, before the time is
            // taken. Nothing is synced, so the figure may show the speed of the page cache rather
            // than that of the disk.
            std::ofstream out((dir / "copy.bin").string(), std::ios::binary);
            out.write(snap.data(), static_cast<std::streamsize>(snap.size()));
        }
        auto write_s = Seconds(started);
        double mb = double(size) / 1e6;
        std::printf("shard_mb=%.1f export_mb_per_s=%.0f install_mb_per_s=%.0f plain_write_mb_per_s=%.0f\n", mb,
                    mb / export_s, mb / install_s, mb / write_s);
    }
    getloadavg(load, 3);
    std::printf("load_average=%.2f %.2f %.2f\n", load[0], load[1], load[2]);
    // The engines above lived in their own blocks and are closed by now, so no open database loses
    // its file here.
    fs::remove_all(dir);
    return 0;
}
