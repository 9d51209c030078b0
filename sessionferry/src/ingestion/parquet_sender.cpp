/*
 * Collects the batches of each topic in a table of a temporary DuckDB database and turns every
 * table into one Parquet file when the sender is closed. The first batch of a topic creates its
 * table and fixes its schema; later ones are appended and flushed by size. `send_batch` does not
 * return errors: they are logged and the first is kept for `outcome`, so that must be asked after
 * `close`. The export is all or nothing: files are written under temporary names and renamed only
 * if nothing failed, in sending or in writing. `mu_` guards the staging area and the kept failure.
 */
#include "sessionferry/src/ingestion/parquet_sender.hpp"

#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "sessionferry/src/local_engine.hpp"
#include "sessionferry/src/schemas.hpp"

#include <duckdb.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using namespace columnar;

namespace {

constexpr std::string_view kParquetSenderTarget = "sessionferry::ingestion::parquet_sender";

// Must agree with the element widths `append_batch` writes: Timestamp, like Int64, is stored there
// as a 64-bit integer.
duckdb_type engine_type(const DataType& t) {
    switch (t.id) {
        case TypeId::Utf8:
            return DUCKDB_TYPE_VARCHAR;
        case TypeId::Int32:
            return DUCKDB_TYPE_INTEGER;
        case TypeId::Int64:
            return DUCKDB_TYPE_BIGINT;
        case TypeId::Float64:
            return DUCKDB_TYPE_DOUBLE;
        case TypeId::Boolean:
            return DUCKDB_TYPE_BOOLEAN;
        case TypeId::Timestamp:
            return DUCKDB_TYPE_TIMESTAMP;
    }
    // Reached only by a value outside the enumerators above.
    return DUCKDB_TYPE_VARCHAR;
}

// An engine whose table data spills into `spill_dir` beyond a small memory limit, so that
// memory does not grow with the export (and no write-ahead log is kept for data that is read
// back once). One thread: with the insertion order kept, every further thread holds a row
// group of its own while the Parquet file is written.
std::vector<std::pair<std::string, std::string>> staging_settings(const fs::path& spill_dir) {
    return {{"memory_limit", "128MB"}, {"temp_directory", spill_dir.string()}, {"threads", "1"}};
}

// Appends one batch through data chunks of the engine's vector size.
qm::Result<void> append_batch(duckdb_appender app, const RecordBatch& batch) {
    const auto& fields = batch.schema()->fields;
    std::vector<duckdb_logical_type> types;
    for (const auto& f : fields) types.push_back(duckdb_create_logical_type(engine_type(f.type)));
    const auto cap = static_cast<std::int64_t>(duckdb_vector_size());
    qm::Result<void> result;
    // A failure ends the loop through `result` rather than by a return, so the logical types are
    // still destroyed below. With a vector size of 2048, a batch of 5000 rows goes in as chunks of
    // 2048, 2048 and 904.
    for (std::int64_t start = 0; start < batch.num_rows() && result; start += cap) {
        std::int64_t rows = std::min(cap, batch.num_rows() - start);
        duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), types.size());
        for (std::size_t c = 0; c < fields.size(); ++c) {
            const Array& a = batch.column(c);
            duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
            // A vector without a validity mask counts as all valid, so the mask is made only for
            // columns that have nulls.
            if (a.null_count > 0) duckdb_vector_ensure_validity_writable(v);
            uint64_t* validity = a.null_count > 0 ? duckdb_vector_get_validity(v) : nullptr;
            void* data = duckdb_vector_get_data(v);
            for (std::int64_t r = 0; r < rows; ++r) {
                std::int64_t i = start + r;
                auto row = static_cast<idx_t>(r);
                if (validity && a.is_null(i)) {
                    duckdb_validity_set_row_invalid(validity, row);
                    // The data slot of a null row is left unset; the engine does not read it as a
                    // value.
                    continue;
                }
                switch (a.type.id) {
                    case TypeId::Utf8: {
                        auto s = a.string_at(i);
                        // The engine copies the bytes, so the batch need not outlive the chunk.
                        duckdb_vector_assign_string_element_len(v, row, s.data(), s.size());
                        break;
                    }
                    case TypeId::Int32:
                        static_cast<int32_t*>(data)[r] = a.value_at<int32_t>(i);
                        break;
                    case TypeId::Float64:
                        static_cast<double*>(data)[r] = a.value_at<double>(i);
                        break;
                    case TypeId::Boolean:
                        static_cast<bool*>(data)[r] = a.bool_at(i);
                        break;
                    default:
                        // Int64 and Timestamp, both 64-bit integers.
                        static_cast<int64_t*>(data)[r] = a.value_at<int64_t>(i);
                        break;
                }
            }
        }
        // The row count has to be set before the append, as the engine takes the number of rows
        // from the chunk.
        duckdb_data_chunk_set_size(chunk, static_cast<idx_t>(rows));
        if (duckdb_append_data_chunk(app, chunk) != DuckDBSuccess) {
            const char* e = duckdb_appender_error(app);
            result = qm::fail(e ? e : "append failed");
        }
        duckdb_destroy_data_chunk(&chunk);
    }
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    return result;
}

}  // namespace

namespace {

// Column bytes a topic may gather in its appender before they are handed to the engine.
constexpr std::uint64_t kFlushBytes = 16ull << 20;

// One topic's table in the staging database.
struct TopicTable {
    SchemaRef schema;
    duckdb_appender appender = nullptr;
    std::int64_t rows = 0;        // also the rows of batches that could not be written
    std::uint64_t bytes = 0;      // column bytes of the rows written
    std::uint64_t unflushed = 0;  // of those, still in the appender
    bool usable = false;
    std::string error;  // why the table could not be made
};

}  // namespace

struct ParquetBatchSender::Staging {
    explicit Staging(fs::path dir) : spill(std::move(dir)), engine(staging_settings(spill)) {}
    // Appenders belong to the engine's connection, so they are destroyed here, before the members
    // and with them the engine go.
    ~Staging() {
        for (auto& [_, t] : tables)
            if (t.appender) duckdb_appender_destroy(&t.appender);
    }
    // Declared before `engine`, whose initialiser reads it.
    fs::path spill;
    LocalEngine engine;
    std::map<std::string, TopicTable> tables;  // topic -> table
};

namespace {

// The writer holds a whole row group in memory: wide rows get fewer rows per group, so that
// a group stays near 32 MiB. Ordinary rows keep the writer's default of 122,880.
std::string row_group_option(const TopicTable& t) {
    constexpr std::uint64_t kDefaultRows = 122880, kVector = 2048, kTargetBytes = 32ull << 20;
    // No rows or no bytes leave nothing to estimate from, and zero rows would be a division by
    // zero.
    if (t.rows <= 0 || t.bytes == 0) return "";
    std::uint64_t per_row = std::max<std::uint64_t>(1, t.bytes / static_cast<std::uint64_t>(t.rows));
    // Rounded down to whole vectors of 2048 rows, then clamped. At 1000 bytes a row, 33554 rows
    // become 32768; at 200 bytes the result exceeds the default and no option is given; at 20000
    // bytes it rounds to 0 and is raised to 2048.
    std::uint64_t rows = std::clamp<std::uint64_t>(kTargetBytes / per_row / kVector * kVector, kVector, kDefaultRows);
    return rows == kDefaultRows ? "" : ", ROW_GROUP_SIZE " + std::to_string(rows);
}

void remove_staging(const fs::path& spill) {
    std::error_code ec;
    fs::remove_all(spill, ec);
}

}  // namespace

ParquetBatchSender::ParquetBatchSender(fs::path dir) : output_dir_(std::move(dir)) {}

// Without a `close` nothing is exported and the staged rows are dropped. The path is copied first
// because `staging_` owns it, and the engine goes before the folder it spills into.
ParquetBatchSender::~ParquetBatchSender() {
    if (staging_) {
        auto spill = staging_->spill;
        staging_.reset();
        remove_staging(spill);
    }
}

qm::Result<std::shared_ptr<ParquetBatchSender>> ParquetBatchSender::create(const fs::path& output_dir) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return qm::fail("Failed to create output directory", ec.message());
    return std::shared_ptr<ParquetBatchSender>(new ParquetBatchSender(output_dir));
}

Delivery ParquetBatchSender::send_batch(std::string_view topic, RecordBatch batch) {
    std::lock_guard lk(mu_);
    // Made by the first batch, and again by a batch that comes after `close`, which starts with no
    // tables.
    if (!staging_) {
        remove_staging(staging_path());  // left by an export that was killed
        staging_ = std::make_unique<Staging>(staging_path());
    }
    // `fresh` is true only for a topic's first batch, so a table that could not be made is not
    // tried again.
    auto [it, fresh] = staging_->tables.try_emplace(std::string(topic));
    TopicTable& t = it->second;
    std::string table = records::table_name(topic);
    if (fresh) {
        t.schema = batch.schema();
        if (!staging_->engine.ok()) {
            t.error = "the staging engine did not open: " + staging_->engine.error();
        } else {
            std::string cols;
            for (const auto& f : t.schema->fields) {
                if (!cols.empty()) cols += ", ";
                cols += qm::sql::identifier(f.name) + " " + schemas::sql_type(f.type);
            }
            if (auto r =
                    staging_->engine.exec("CREATE OR REPLACE TABLE " + qm::sql::identifier(table) + " (" + cols + ")");
                !r)
                t.error = r.error().message;
            else if (duckdb_appender_create(staging_->engine.con(), nullptr, table.c_str(), &t.appender) !=
                     DuckDBSuccess)
                t.error =
                    t.appender && duckdb_appender_error(t.appender) ? duckdb_appender_error(t.appender) : "appender";
            else
                t.usable = true;
        }
    }
    t.rows += batch.num_rows();
    if (!t.usable) {
        // Reported once; further batches of the topic only add to its row count.
        if (fresh) failed(fmt::format("Failed to create Parquet writer for {}: {}", table, t.error));
        return {};
    }
    // Rows are appended by column position, so a batch with another schema would put values in the
    // wrong columns.
    if (!(*batch.schema() == *t.schema)) {
        failed(fmt::format("Failed to write batch to {}: schema differs from the first batch", table));
        return {};
    }
    // Values and offsets only, without null masks: an estimate that serves both the flush limit
    // and the row group size.
    std::uint64_t bytes = 0;
    for (const auto& c : batch.columns()) bytes += c.values.size() + c.offsets.size() * sizeof(std::int32_t);
    t.bytes += bytes;
    t.unflushed += bytes;
    // A failed append skips the flush check. Otherwise, once the limit is reached, the counter
    // goes back to 0 inside the condition, just before the flush.
    if (auto r = append_batch(t.appender, batch); !r)
        failed(fmt::format("Failed to write batch to {}: {}", table, r.error().message));
    // The appender would gather some 200,000 rows in memory before it hands them over; each
    // hand-over is a commit, so not every batch makes one.
    else if (t.unflushed >= kFlushBytes && (t.unflushed = 0, duckdb_appender_flush(t.appender) != DuckDBSuccess))
        failed(fmt::format("Failed to write batch to {}: {}", table,
                           duckdb_appender_error(t.appender) ? duckdb_appender_error(t.appender) : "flush failed"));
    return {};
}

// Each failure is logged but only the first is kept. Callers hold `mu_`.
void ParquetBatchSender::failed(std::string why) {
    qm::log::error(kParquetSenderTarget, why);
    if (!failure_) failure_ = std::move(why);
}

qm::Result<void> ParquetBatchSender::outcome() const {
    std::lock_guard lk(mu_);
    if (failure_) return qm::fail(*failure_);
    return {};
}

void ParquetBatchSender::close() {
    std::unique_ptr<Staging> staging;
    {
        std::lock_guard lk(mu_);
        // Taken out under the lock, so the long export below runs without it and a second `close`
        // finds nothing to do.
        staging.swap(staging_);
    }
    if (!staging) return;

    struct Written {
        fs::path tmp, path;
        std::string table;
        std::int64_t rows;
    };
    std::vector<Written> written;
    std::vector<std::string> errors;
    for (auto& [topic, t] : staging->tables) {
        std::string table = records::table_name(topic);
        fs::path path = output_dir_ / (table + ".parquet");
        // Written under a temporary name, so a reader never sees half a file.
        fs::path tmp = output_dir_ / ("." + table + ".parquet.tmp");
        // Creating the file up front reports an unwritable folder with the system's own reason,
        // before the engine is involved.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            errors.push_back(fmt::format("Failed to create {}: {}", path.string(), std::strerror(errno)));
            continue;
        }
        ::close(fd);
        // Noted before the checks that follow, so the temporary file is removed whatever goes
        // wrong with this topic.
        written.push_back(Written{tmp, path, table, t.rows});
        if (!t.usable) {
            errors.push_back(fmt::format("Failed to create Parquet writer for {}: {}", table, t.error));
            continue;
        }
        // Closing hands over the rows still buffered; a COPY before it would miss them. Destroying
        // also clears the pointer, so the destructor of `Staging` passes over it.
        duckdb_appender_close(t.appender);
        duckdb_appender_destroy(&t.appender);
        std::string q = qm::sql::identifier(table);
        // The engine's own temporary file is turned off because the renaming is done here. The
        // table is dropped whether or not the copy worked, and the copy's result is looked at
        // afterwards.
        auto copied = staging->engine.exec(
            "COPY " + q + " TO " + qm::sql::literal(tmp.string()) +
            " (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 3, USE_TMP_FILE false" + row_group_option(t) + ")");
        (void)staging->engine.exec("DROP TABLE " + q);
        if (!copied)
            errors.push_back(fmt::format("Failed to close Parquet writer for {}: {}", table, copied.error().message));
    }
    auto spill = staging->spill;
    // The engine is shut down before its spill folder is deleted.
    staging.reset();
    remove_staging(spill);

    std::lock_guard lk(mu_);
    // Joins these errors to any kept from `send_batch`; one of either kind stops the loop below
    // before the first rename.
    for (auto& e : errors) failed(std::move(e));
    std::error_code ec;
    std::vector<fs::path> placed;
    for (const auto& w : written) {
        if (failure_) break;
        fs::rename(w.tmp, w.path, ec);
        if (ec) {
            failed(fmt::format("Failed to close Parquet writer for {}: {}", w.table, ec.message()));
            break;
        }
        // Remembered so that a later failure can take it back: if the third rename fails, the
        // first two files are removed again.
        placed.push_back(w.path);
        qm::log::info(kParquetSenderTarget, fmt::format("{}: {} rows → {}", w.table, w.rows, w.path.string()));
    }
    if (!failure_) return;
    // Nothing of a failed export stays: neither its temporary files nor the files it had
    // already put in place.
    for (const auto& w : written) fs::remove(w.tmp, ec);
    // `ec` is not looked at: the export has already failed, and a file that cannot be removed does
    // not change the outcome.
    for (const auto& p : placed) fs::remove(p, ec);
}

}  // namespace sessionferry::ingestion
