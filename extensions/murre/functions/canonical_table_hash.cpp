#include "extensions/murre/functions/canonical_table_hash.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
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
#include "extensions/murre/loader/murre_body_registry.hpp"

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
    auto found = Run(con,
                     "SELECT DISTINCT database_name FROM duckdb_tables() WHERE schema_name = " + Literal(schema) +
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

// The row digests of every row the stream yields. Row digests do not depend on each other and
// are sorted afterwards, so chunks are digested on several threads in any order; the calling
// thread fetches them and owns every buffer the digests go to.
std::vector<Digest> DigestRows(QueryResult& rows, const std::string& catalog, size_t workers) {
    using Columns = std::vector<MurreCanonicalHashColumnWriter>;
    auto make_columns = [&] {
        Columns columns;
        for (auto& type : rows.types) columns.emplace_back(type);
        return columns;
    };
    auto digest_chunk = [](Columns& columns, MurreCanonicalHashState& state, DataChunk& chunk, Digest* out) {
        for (idx_t column = 0; column < columns.size(); ++column) columns[column].Load(chunk.data[column], chunk.size());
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
            throw InvalidInputException("canonical table hash query failed in catalog %s: %s", catalog,
                                        error_data.Message());
        }
        return chunk && chunk->size() > 0 ? std::move(chunk) : nullptr;
    };
    std::vector<Digest> digests;
    if (workers == 1) {
        auto columns = make_columns();
        MurreCanonicalHashState state;
        while (auto chunk = fetch()) {
            auto at = digests.size();
            digests.resize(at + chunk->size());
            digest_chunk(columns, state, *chunk, digests.data() + at);
        }
        return digests;
    }

    // Each fetched chunk goes to a worker with a buffer for its digests, which comes back full
    // and is appended here: the one growing vector stays the calling thread's. The first failure
    // stops every thread.
    struct Job {
        unique_ptr<DataChunk> chunk;
        std::vector<Digest> out;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> queue;
    std::deque<std::vector<Digest>> finished;
    bool done = false;
    std::exception_ptr failure;
    const size_t capacity = 2 * workers;
    auto collect = [&](std::deque<std::vector<Digest>>& taken) {
        for (auto& out : taken) digests.insert(digests.end(), out.begin(), out.end());
        taken.clear();
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) {
        threads.emplace_back([&] {
            auto columns = make_columns();
            MurreCanonicalHashState state;
            while (true) {
                Job job;
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return !queue.empty() || done || failure; });
                    if (failure || queue.empty()) return;
                    job = std::move(queue.front());
                    queue.pop_front();
                }
                changed.notify_all();
                try {
                    digest_chunk(columns, state, *job.chunk, job.out.data());
                    job.chunk.reset();
                } catch (...) {
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                    changed.notify_all();
                    return;
                }
                std::lock_guard guard(lock);
                finished.push_back(std::move(job.out));
                changed.notify_all();
            }
        });
    }
    try {
        std::deque<std::vector<Digest>> taken;
        while (auto chunk = fetch()) {
            Job job{std::move(chunk), {}};
            job.out.resize(job.chunk->size());
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return queue.size() < capacity || failure; });
                if (failure) break;
                queue.push_back(std::move(job));
                taken.swap(finished);
            }
            changed.notify_all();
            collect(taken);
        }
    } catch (...) {
        std::lock_guard guard(lock);
        if (!failure) failure = std::current_exception();
    }
    {
        std::lock_guard guard(lock);
        done = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    collect(finished);
    return digests;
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
    auto digests = DigestRows(*rows, catalog, Workers(db));
    rows.reset();
    // Ascending unsigned byte order: the first eight bytes as a big-endian number decide almost
    // every comparison.
    std::sort(digests.begin(), digests.end(), [](const Digest& a, const Digest& b) {
        uint64_t x, y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
        if (x != y) return x < y;
        return std::memcmp(a.data() + 8, b.data() + 8, 24) < 0;
    });
    MurreCanonicalHashWriteU64(table_state, digests.size());
    for (auto& digest : digests) {
        MurreCanonicalHashWriteString(table_state, std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    }
    return Hex(table_state.Finish());
}

void InstallCanonicalHashBodies() {
    RegisterScalarBody("murre_canonical_table_hash", CanonicalHashScalar);
}

}  // namespace duckdb::murre
