#include "extensions/murre/functions/canonical_table_hash.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/vector_operations/binary_executor.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/parallel/task_scheduler.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/functions/canonical_hash_writer.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

using Digest = std::array<uint8_t, 32>;

std::string Literal(const std::string& text) {
    return KeywordHelper::WriteQuoted(text, '\'');
}

std::string Identifier(const std::string& name) {
    return KeywordHelper::WriteOptionallyQuoted(name);
}

// The query's rows, or its error text ("no result" when there is neither).
unique_ptr<MaterializedQueryResult> Run(Connection& con, const std::string& sql, std::string& error) {
    auto result = con.Query(sql);
    if (!result) {
        error = "no result";
        return nullptr;
    }
    if (result->HasError()) {
        error = result->GetError();
        return nullptr;
    }
    return result;
}

std::vector<std::string> Texts(MaterializedQueryResult& result) {
    std::vector<std::string> out;
    for (idx_t row = 0; row < result.RowCount(); ++row) {
        auto value = result.GetValue(0, row);
        if (!value.IsNull()) out.push_back(value.ToString());
    }
    return out;
}

std::string ChooseCatalog(Connection& con, const std::string& default_catalog, const std::string& schema,
                          const std::string& table) {
    std::string error;
    auto found =
        Run(con,
            "SELECT DISTINCT database_name FROM system.main.duckdb_tables() WHERE schema_name = " + Literal(schema) +
                " AND table_name = " + Literal(table) + " ORDER BY database_name",
            error);
    if (!found) throw InvalidInputException("canonical table hash could not resolve catalog: %s", error);
    auto candidates = Texts(*found);
    auto has = [&](const std::string& name) {
        return std::find(candidates.begin(), candidates.end(), name) != candidates.end();
    };
    if (has(default_catalog)) return default_catalog;
    auto aliases = Run(con,
                       "SELECT DISTINCT physical_catalog_alias FROM murre_multiraft_runtime_status() WHERE "
                       "physical_catalog_open AND physical_catalog_alias <> '' ORDER BY physical_catalog_alias",
                       error);
    if (aliases) {
        for (auto& alias : Texts(*aliases)) {
            if (has(alias)) continue;
            if (Run(con, "USE " + Identifier(alias), error) &&
                Run(con, "SELECT * FROM " + Identifier(schema) + "." + Identifier(table) + " LIMIT 0", error)) {
                candidates.push_back(alias);
            }
        }
    }
    if (candidates.size() == 1) return candidates[0];
    if (candidates.size() > 1) {
        throw InvalidInputException("canonical table hash is ambiguous for %s.%s across %llu catalogs", schema, table,
                                    static_cast<unsigned long long>(candidates.size()));
    }
    return default_catalog;
}

// How many threads digest rows: the instance's thread setting, so that "SET threads = 1" hashes
// on the calling thread alone.
size_t Workers(DatabaseInstance& db) {
    return std::max<size_t>(1, TaskScheduler::GetScheduler(db).NumberOfThreads());
}

// Runs task(i, slot) for i in [0, count) on up to `workers` threads, the calling thread among
// them; `slot` names the running thread, from 0.
template <class Task>
void RunTasks(size_t count, size_t workers, Task&& task) {
    std::atomic<size_t> next{0};
    auto run = [&](size_t slot) {
        for (size_t i; (i = next.fetch_add(1)) < count;) task(i, slot);
    };
    std::vector<std::thread> threads;
    for (size_t slot = 1; slot < std::min(workers, count); ++slot) threads.emplace_back(run, slot);
    run(0);
    for (auto& thread : threads) thread.join();
}

// The first eight bytes as a big-endian number: they decide almost every comparison.
uint64_t Lead(const Digest& digest) {
    uint64_t word;
    std::memcpy(&word, digest.data(), 8);
    return __builtin_bswap64(word);
}

// Ascending unsigned byte order.
bool DigestLess(const Digest& a, const Digest& b) {
    const auto x = Lead(a), y = Lead(b);
    if (x != y) return x < y;
    return std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) < 0;
}

// A sorting thread's bucket counts, kept from block to block.
struct SortBuckets {
    std::vector<uint32_t> starts = std::vector<uint32_t>(65537);
    std::vector<uint32_t> next = std::vector<uint32_t>(65536);
};

// Sorts [begin, end) into `out`. SHA-256 output spreads evenly over its leading bytes, so one
// counting pass on the first two bytes leaves runs of about one digest, which a comparison sort
// finishes; equal digests (repeated rows) share a run and sort correctly all the same.
void SortDigests(const Digest* begin, const Digest* end, Digest* out, SortBuckets& buckets) {
    auto bucket = [](const Digest& digest) { return (size_t(digest[0]) << 8) | digest[1]; };
    auto& starts = buckets.starts;
    std::fill(starts.begin(), starts.end(), 0);
    for (auto* d = begin; d != end; ++d) ++starts[bucket(*d) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::copy(starts.begin(), starts.end() - 1, buckets.next.begin());
    for (auto* d = begin; d != end; ++d) out[buckets.next[bucket(*d)]++] = *d;
    for (size_t b = 0; b + 1 < starts.size(); ++b) {
        if (starts[b + 1] - starts[b] > 1) std::sort(out + starts[b], out + starts[b + 1], DigestLess);
    }
}

// The row digests, in blocks the calling thread allocates (so that no worker's allocator arena
// keeps them after the hash). Each block is sorted on its own; one merge reads them in order.
class DigestBlocks {
   public:
    // Room for `count` more digests, in one block.
    Digest* Reserve(size_t count) {
        if (blocks_.empty() || blocks_.back().used + count > blocks_.back().capacity) {
            const size_t capacity = std::max(count, kBlockDigests);
            blocks_.push_back({std::unique_ptr<Digest[]>(new Digest[capacity]), capacity, 0, nullptr});
        }
        auto& block = blocks_.back();
        auto* at = block.data.get() + block.used;
        block.used += count;
        total_ += count;
        return at;
    }

    // Sorts every block, each sorting thread into a spare buffer of its own that then takes the
    // block's place (the calling thread allocates them too).
    void Sort(size_t workers) {
        const size_t threads = std::min(workers, blocks_.size());
        std::vector<std::unique_ptr<Digest[]>> spare(threads);
        std::vector<SortBuckets> buckets(threads);
        for (auto& block : blocks_) {
            // An oversized block (a chunk above the block size) gets its own spare.
            if (block.capacity > kBlockDigests) block.spare.reset(new Digest[block.capacity]);
        }
        for (size_t i = 0; i < threads; ++i) spare[i].reset(new Digest[kBlockDigests]);
        RunTasks(blocks_.size(), threads, [&](size_t i, size_t slot) {
            auto& block = blocks_[i];
            auto& into = block.spare ? block.spare : spare[slot];
            SortDigests(block.data.get(), block.data.get() + block.used, into.get(), buckets[slot]);
            std::swap(block.data, into);
        });
    }

    // The count, then every digest in ascending order as a length-prefixed string.
    void Write(MurreCanonicalHashState& state) const {
        MurreCanonicalHashWriteU64(state, total_);
        struct Run {
            uint64_t lead;
            const Digest* at;
            const Digest* end;
        };
        auto less = [](const Run& a, const Run& b) {
            return a.lead != b.lead ? a.lead < b.lead : DigestLess(*a.at, *b.at);
        };
        std::vector<Run> heap;
        for (auto& block : blocks_) {
            if (block.used) heap.push_back({Lead(block.data[0]), block.data.get(), block.data.get() + block.used});
        }
        // A binary min-heap of the blocks' next digests.
        auto sift = [&](size_t i) {
            const Run moved = heap[i];
            for (size_t child; (child = 2 * i + 1) < heap.size(); i = child) {
                if (child + 1 < heap.size() && less(heap[child + 1], heap[child])) ++child;
                if (!less(heap[child], moved)) break;
                heap[i] = heap[child];
            }
            heap[i] = moved;
        };
        for (size_t i = heap.size(); i-- > 0;) sift(i);
        constexpr size_t kRecord = 8 + sizeof(Digest);
        std::vector<uint8_t> records(kRecord * 1024);
        size_t used = 0;
        while (!heap.empty()) {
            auto& top = heap[0];
            uint8_t* record = records.data() + used;
            for (size_t i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(uint64_t(sizeof(Digest)) >> (8 * i));
            std::memcpy(record + 8, top.at->data(), sizeof(Digest));
            if ((used += kRecord) == records.size()) {
                state.Append(records.data(), used);
                used = 0;
            }
            if (++top.at != top.end) {
                top.lead = Lead(*top.at);
            } else {
                top = heap.back();
                heap.pop_back();
                if (heap.empty()) break;
            }
            sift(0);
        }
        state.Append(records.data(), used);
    }

   private:
    static constexpr size_t kBlockDigests = 65536;
    struct Block {
        std::unique_ptr<Digest[]> data;
        size_t capacity;
        size_t used;
        std::unique_ptr<Digest[]> spare;
    };
    std::vector<Block> blocks_;
    uint64_t total_ = 0;
};

// The row digests of every row the stream yields. Row digests do not depend on each other and
// are sorted afterwards, so chunks are digested on several threads in any order: the calling
// thread fetches each chunk and gives it to a worker with the place its digests go.
void DigestRows(QueryResult& rows, const std::string& catalog, size_t workers, DigestBlocks& digests) {
    using Columns = std::vector<MurreCanonicalHashColumnWriter>;
    auto make_columns = [&] {
        Columns columns;
        for (auto& type : rows.types) columns.emplace_back(type);
        return columns;
    };
    auto digest_chunk = [](Columns& columns, MurreCanonicalHashState& state, DataChunk& chunk, Digest* out) {
        for (idx_t column = 0; column < columns.size(); ++column)
            columns[column].Load(chunk.data[column], chunk.size());
        for (idx_t row = 0; row < chunk.size(); ++row) {
            state.Reset();
            MurreCanonicalHashWriteString(state, "murre-canonical-row-hash-v2-sha256");
            for (auto& column : columns) column.Write(state, row);
            out[row] = state.Finish();
        }
    };
    auto fetch = [&]() -> unique_ptr<DataChunk> {
        ErrorData error_data;
        unique_ptr<DataChunk> chunk;
        if (!rows.TryFetch(chunk, error_data)) {
            // A streamed result keeps a failure of its later chunks on itself.
            auto cause = error_data.HasError() ? error_data.Message() : rows.GetError();
            throw InvalidInputException("canonical table hash query failed in catalog %s: %s", catalog, cause);
        }
        return chunk && chunk->size() > 0 ? std::move(chunk) : nullptr;
    };
    if (workers == 1) {
        auto columns = make_columns();
        MurreCanonicalHashState state;
        while (auto chunk = fetch()) digest_chunk(columns, state, *chunk, digests.Reserve(chunk->size()));
        return;
    }

    // At most two chunks per worker wait; the first failure stops every thread.
    struct Job {
        unique_ptr<DataChunk> chunk;
        Digest* out;
    };
    std::mutex lock;
    std::condition_variable work, room;
    std::deque<Job> queue;
    bool done = false;
    std::exception_ptr failure;
    const size_t capacity = 2 * workers;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) {
        threads.emplace_back([&] {
            auto columns = make_columns();
            MurreCanonicalHashState state;
            while (true) {
                Job job;
                {
                    std::unique_lock guard(lock);
                    work.wait(guard, [&] { return !queue.empty() || done || failure; });
                    if (failure || queue.empty()) return;
                    job = std::move(queue.front());
                    queue.pop_front();
                }
                room.notify_one();
                try {
                    digest_chunk(columns, state, *job.chunk, job.out);
                    job.chunk.reset();
                } catch (...) {
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                    work.notify_all();
                    room.notify_all();
                    return;
                }
            }
        });
    }
    try {
        while (auto chunk = fetch()) {
            auto* out = digests.Reserve(chunk->size());
            {
                std::unique_lock guard(lock);
                room.wait(guard, [&] { return queue.size() < capacity || failure; });
                if (failure) break;
                queue.push_back({std::move(chunk), out});
            }
            work.notify_one();
        }
    } catch (...) {
        std::lock_guard guard(lock);
        if (!failure) failure = std::current_exception();
    }
    {
        std::lock_guard guard(lock);
        done = true;
    }
    work.notify_all();
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

std::string Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < 32; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
}

void CanonicalHashScalar(DataChunk& args, ExpressionState& state, Vector& result) {
    auto& context = state.GetContext();
    auto& db = *context.db;
    auto default_catalog = DatabaseManager::GetDefaultDatabase(context);
    BinaryExecutor::Execute<string_t, string_t, string_t>(
        args.data[0], args.data[1], result, args.size(), [&](string_t schema, string_t table) {
            return StringVector::AddString(
                result, MurreCanonicalTableHash(db, default_catalog, schema.GetString(), table.GetString()));
        });
}

}  // namespace

std::string MurreCanonicalTableHash(DatabaseInstance& db, const std::string& default_catalog, const std::string& schema,
                                    const std::string& table) {
    Connection con(db);
    ClientConfig::GetConfig(*con.context).enable_progress_bar = false;
    // The private connection starts in the instance's default database; the caller's may differ.
    auto catalog = ChooseCatalog(con, default_catalog, schema, table);
    std::string error;
    if (!Run(con, "USE " + Identifier(catalog), error)) {
        throw InvalidInputException("canonical table hash could not bind catalog %s: %s", catalog, error);
    }
    // Streamed, so only the row digests stay in memory.
    auto rows = con.SendQuery("SELECT * FROM " + Identifier(schema) + "." + Identifier(table));
    if (!rows || rows->HasError()) {
        throw InvalidInputException("canonical table hash query failed in catalog %s: %s", catalog,
                                    rows ? rows->GetError() : std::string("no result"));
    }

    MurreCanonicalHashState table_state;
    MurreCanonicalHashWriteString(table_state, "murre-canonical-table-hash-v3-sha256");
    MurreCanonicalHashWriteU64(table_state, rows->ColumnCount());
    std::vector<MurreCanonicalHashColumnWriter> columns;
    for (idx_t i = 0; i < rows->ColumnCount(); ++i) {
        MurreCanonicalHashWriteString(table_state, rows->names[i]);
        MurreCanonicalHashWriteType(table_state, rows->types[i]);
        columns.emplace_back(rows->types[i]);
    }
    const auto workers = Workers(db);
    DigestBlocks digests;
    DigestRows(*rows, catalog, workers, digests);
    rows.reset();
    digests.Sort(workers);
    digests.Write(table_state);
    return Hex(table_state.Finish());
}

void InstallCanonicalHashBodies() {
    RegisterScalarBody("murre_canonical_table_hash", CanonicalHashScalar);
}

}  // namespace duckdb::murre
