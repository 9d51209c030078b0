// Replicated apply on a file database, each figure beside its baseline of the same run:
//   replicated_apply DIR [--entries N] [--threads T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace {

using namespace duckdb;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "g1";
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";
constexpr const char* kTenant = "7";

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) return "unknown";
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

void Rows(DataChunk& chunk, int64_t first, idx_t count) {
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR}, count);
    for (idx_t r = 0; r < count; r++) {
        chunk.SetValue(0, r, Value::BIGINT(first + static_cast<int64_t>(r)));
        chunk.SetValue(1, r, Value("row-" + std::to_string(first + static_cast<int64_t>(r))));
    }
    chunk.SetCardinality(count);
}

MurreReplicatedEntry Decode(const std::string& bytes) {
    return MurreDecodeReplicatedEntry(bytes);
}

MurreReplicatedEntry Append(const std::string& request, int64_t first, idx_t count) {
    DataChunk chunk;
    Rows(chunk, first, count);
    return Decode(MurreEncodeReplicatedMutation(kGroup, kCatalog, kTenant, "s1",
                                                MurreReplicatedPayloadType::APPEND_CHUNK, request,
                                                MurreEncodeAppendChunkPayload("main", "t", chunk), ""));
}

uint64_t threads = 0;

struct Database {
    explicit Database(const std::string& path) : db(path), connection(db) {
        if (threads) connection.Query("SET threads = " + std::to_string(threads));
    }
    DuckDB db;
    Connection connection;
};

std::string Fresh(const std::string& dir, const std::string& name) {
    auto path = dir + "/" + name + ".db";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".wal");
    return path;
}

void CreateTarget(Connection& connection, uint64_t& index) {
    auto create = Decode(
        MurreEncodeReplicatedCreateTableMutation(kGroup, kCatalog, kTenant, "s1", "create", "main", "t", {"id", "v"},
                                                 {LogicalType::BIGINT, LogicalType::VARCHAR}, {"", ""}, {1, 0}, {}));
    MurreApplyReplicatedEntryAtIndexWithOutcome(connection, create, ++index, 1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: replicated_apply DIR [--entries N]\n");
        return 2;
    }
    std::string dir = argv[1];
    uint64_t entries = 2000;
    for (int i = 2; i + 1 < argc; i++) {
        if (std::string(argv[i]) == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::string(argv[i]) == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    }
    std::filesystem::create_directories(dir);
    std::printf("load_average=%s\n", LoadAverage().c_str());

    // One-row entries against one-row transactions.
    double entry_rate = 0;
    std::vector<MurreReplicatedEntry> singles;
    for (uint64_t i = 0; i < entries; i++)
        singles.push_back(Append("one-" + std::to_string(i), static_cast<int64_t>(i), 1));
    {
        Database d(Fresh(dir, "single"));
        uint64_t index = 0;
        CreateTarget(d.connection, index);
        auto start = Clock::now();
        for (auto& e : singles) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++index, 1, nullptr);
        entry_rate = entries / Seconds(start);

        // Replays of the same indexes stop at the index gate.
        auto replay = Clock::now();
        uint64_t again = 1;
        for (auto& e : singles) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++again, 1, nullptr);
        auto replay_rate = entries / Seconds(replay);

        // A retry at a new index is answered from its stored outcome.
        auto retry = Clock::now();
        const int retries = 200;
        for (int i = 0; i < retries; i++) {
            MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, singles[singles.size() - 1 - i], ++index, 1,
                                                        nullptr);
        }
        auto retry_ms = Seconds(retry) * 1000 / retries;

        Database base(Fresh(dir, "single_baseline"));
        base.connection.Query("CREATE TABLE t(id BIGINT NOT NULL, v VARCHAR)");
        auto baseline = Clock::now();
        for (uint64_t i = 0; i < entries; i++) {
            base.connection.Query("BEGIN");
            base.connection.Query("INSERT INTO t VALUES (" + std::to_string(i) + ", 'row-" + std::to_string(i) + "')");
            base.connection.Query("COMMIT");
        }
        auto baseline_rate = entries / Seconds(baseline);
        std::printf("one_row_entries_per_s=%.0f baseline_begin_insert_commit_per_s=%.0f ratio=%.2f (aim >= 500/s)\n",
                    entry_rate, baseline_rate, entry_rate / baseline_rate);
        std::printf("index_gate_replay_entries_per_s=%.0f (aim >= 10000)\n", replay_rate);
        std::printf("retry_from_outcome_ms=%.3f (aim <= 1)\n", retry_ms);
    }

    // 2,048-row chunks against an appender, a transaction each.
    {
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
        const uint64_t batches = std::max<uint64_t>(10, entries / 64);
        std::vector<MurreReplicatedEntry> outer;
        int64_t id = 0;
        for (uint64_t b = 0; b < batches; b++) {
            std::vector<std::string> children;
            for (int c = 0; c < 64; c++) {
                DataChunk chunk;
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
        for (auto& e : outer) MurreApplyReplicatedEntryAtIndexWithOutcome(d.connection, e, ++index, 1, nullptr);
        std::printf("batch_children_per_s=%.0f (aim >= 5000)\n", batches * 64 / Seconds(start));
    }
    std::printf("load_average=%s\n", LoadAverage().c_str());
    return 0;
}
