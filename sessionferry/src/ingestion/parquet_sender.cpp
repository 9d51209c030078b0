#include "sessionferry/src/ingestion/parquet_sender.hpp"

#include "common/logging.hpp"
#include "sessionferry/src/schemas.hpp"

#include <duckdb.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using namespace columnar;

namespace {

constexpr std::string_view kTarget = "sessionferry::ingestion::parquet_sender";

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
    return DUCKDB_TYPE_VARCHAR;
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// One in-memory engine for the whole close.
class Engine {
   public:
    Engine() {
        if (duckdb_open(nullptr, &db_) == DuckDBSuccess && duckdb_connect(db_, &con_) == DuckDBSuccess) ok_ = true;
        if (ok_)
            ok_ = duckdb_query(con_, "SET autoinstall_known_extensions = false; SET autoload_known_extensions = false",
                               nullptr) == DuckDBSuccess;
    }
    ~Engine() {
        if (con_) duckdb_disconnect(&con_);
        if (db_) duckdb_close(&db_);
    }
    bool ok() const { return ok_; }
    qm::Result<void> exec(const std::string& sql) {
        duckdb_result res;
        bool good = duckdb_query(con_, sql.c_str(), &res) == DuckDBSuccess;
        std::string err = good ? "" : (duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed");
        duckdb_destroy_result(&res);
        if (!good) return qm::fail(err);
        return {};
    }
    duckdb_connection con() const { return con_; }

   private:
    duckdb_database db_ = nullptr;
    duckdb_connection con_ = nullptr;
    bool ok_ = false;
};

// Appends one batch through data chunks of the engine's vector size.
qm::Result<void> append_batch(duckdb_appender app, const RecordBatch& batch) {
    const auto& fields = batch.schema()->fields;
    std::vector<duckdb_logical_type> types;
    for (const auto& f : fields) types.push_back(duckdb_create_logical_type(engine_type(f.type)));
    const auto cap = static_cast<std::int64_t>(duckdb_vector_size());
    qm::Result<void> result;
    for (std::int64_t start = 0; start < batch.num_rows() && result; start += cap) {
        std::int64_t rows = std::min(cap, batch.num_rows() - start);
        duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), types.size());
        for (std::size_t c = 0; c < fields.size(); ++c) {
            const Array& a = batch.column(c);
            duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
            if (a.null_count > 0) duckdb_vector_ensure_validity_writable(v);
            uint64_t* validity = a.null_count > 0 ? duckdb_vector_get_validity(v) : nullptr;
            void* data = duckdb_vector_get_data(v);
            for (std::int64_t r = 0; r < rows; ++r) {
                std::int64_t i = start + r;
                auto row = static_cast<idx_t>(r);
                if (validity && a.is_null(i)) {
                    duckdb_validity_set_row_invalid(validity, row);
                    continue;
                }
                switch (a.type.id) {
                    case TypeId::Utf8: {
                        auto s = a.string_at(i);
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
                        static_cast<int64_t*>(data)[r] = a.value_at<int64_t>(i);
                        break;
                }
            }
        }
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

std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out + "'";
}

qm::Result<std::shared_ptr<ParquetBatchSender>> ParquetBatchSender::create(const fs::path& output_dir) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return qm::fail("Failed to create output directory", ec.message());
    return std::shared_ptr<ParquetBatchSender>(new ParquetBatchSender(output_dir));
}

qm::Result<void> ParquetBatchSender::send_batch(std::string_view topic, RecordBatch batch) {
    std::lock_guard lk(mu_);
    batches_[std::string(topic)].push_back(std::move(batch));
    return {};
}

void ParquetBatchSender::close() {
    std::map<std::string, std::vector<RecordBatch>> taken;
    {
        std::lock_guard lk(mu_);
        taken.swap(batches_);
    }
    if (taken.empty()) return;
    Engine engine;
    if (!engine.ok()) {
        qm::log::error(kTarget, "Failed to create Parquet writer: the engine did not open");
        return;
    }
    for (auto& [topic, list] : taken) {
        if (list.empty()) continue;
        std::string table = records::table_name(topic);
        fs::path path = output_dir_ / (table + ".parquet");
        // Written under a temporary name and renamed, so a reader never sees half a file.
        fs::path tmp = output_dir_ / ("." + table + ".parquet.tmp");
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            qm::log::error(kTarget, fmt::format("Failed to create {}: {}", path.string(), std::strerror(errno)));
            continue;
        }
        ::close(fd);

        const auto& schema = list.front().schema();
        std::string cols;
        for (const auto& f : schema->fields) {
            if (!cols.empty()) cols += ", ";
            cols += quote_ident(f.name) + " " + schemas::sql_type(f.type);
        }
        std::string t = quote_ident(table);
        if (auto r = engine.exec("CREATE OR REPLACE TABLE " + t + " (" + cols + ")"); !r) {
            qm::log::error(kTarget,
                           fmt::format("Failed to create Parquet writer for {}: {}", table, r.error().message));
            continue;
        }
        duckdb_appender app = nullptr;
        if (duckdb_appender_create(engine.con(), nullptr, table.c_str(), &app) != DuckDBSuccess) {
            qm::log::error(kTarget,
                           fmt::format("Failed to create Parquet writer for {}: {}", table,
                                       app && duckdb_appender_error(app) ? duckdb_appender_error(app) : "appender"));
            duckdb_appender_destroy(&app);
            continue;
        }
        std::int64_t rows = 0;
        for (const auto& batch : list) {
            rows += batch.num_rows();
            if (!(*batch.schema() == *schema)) {
                qm::log::error(kTarget,
                               fmt::format("Failed to write batch to {}: schema differs from the first batch", table));
                continue;
            }
            if (auto r = append_batch(app, batch); !r)
                qm::log::error(kTarget, fmt::format("Failed to write batch to {}: {}", table, r.error().message));
        }
        duckdb_appender_close(app);
        duckdb_appender_destroy(&app);
        auto copied = engine.exec("COPY " + t + " TO " + sql_literal(tmp.string()) +
                                  " (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 3)");
        (void)engine.exec("DROP TABLE " + t);
        std::error_code ec;
        if (copied) fs::rename(tmp, path, ec);
        if (!copied || ec) {
            qm::log::error(kTarget, fmt::format("Failed to close Parquet writer for {}: {}", table,
                                                copied ? ec.message() : copied.error().message));
            fs::remove(tmp, ec);
            continue;
        }
        qm::log::info(kTarget, fmt::format("{}: {} rows → {}", table, rows, path.string()));
    }
}

}  // namespace sessionferry::ingestion
