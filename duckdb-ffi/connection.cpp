#include "duckdb-ffi/connection.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/utf8.hpp"
#include "duckdb-ffi/arrow_reader.hpp"
#include "duckdb-ffi/json_rows.hpp"

namespace duckdb_ffi {

namespace {

// The interface's error text (freed here), or `fallback` when it gave none.
qm::Error take_error(char* error, const char* fallback) {
    if (!error) return qm::Error(fallback);
    std::string text = qm::utf8::lossy(error);
    std::free(error);
    return qm::Error(std::move(text));
}

qm::Result<void> check_no_nul(std::string_view sql) {
    auto at = sql.find('\0');
    if (at == std::string_view::npos) return {};
    return qm::fail("Invalid SQL string: nul byte found in provided data at position: " + std::to_string(at));
}

bool aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % 8 == 0;
}

std::vector<std::string> field_names(const ArrowField& schema) {
    std::vector<std::string> names;
    names.reserve(schema.children.size());
    for (const auto& child : schema.children) names.push_back(child.name);
    return names;
}

// Releases what a fetch handed out and gives the shells back.
void discard(ArrowArray* array, ArrowSchema* schema) {
    if (array && array->release) array->release(array);
    if (schema && schema->release) schema->release(schema);
    duckdb_cpp_free_arrow_structs(array, schema);
}

struct QueryCloser {
    CppStreamingQuery* query;
    ~QueryCloser() { duckdb_cpp_close_streaming_query_cpp_api(query); }
};

// One batch's rows into rows[first, first + batch rows).
void convert_batch(const RecordBatch& batch, std::vector<std::vector<nlohmann::json>>& rows, size_t first) {
    size_t columns = batch.num_columns();
    std::vector<JsonColumnReader> readers;
    readers.reserve(columns);
    for (size_t c = 0; c < columns; c++) readers.emplace_back(batch.column(c), batch.field(c));
    int64_t n = batch.num_rows();
    auto* out = rows.data() + first;
    for (int64_t row = 0; row < n; row++) out[row].reserve(columns);
    // A column at a time: one loop per column kind rather than a call per value.
    for (const auto& reader : readers) reader.append_column(out, n);
}

constexpr size_t kMaxConvertThreads = 8;

// Runs convert(worker, b) for every batch, worker < kMaxConvertThreads being the thread's
// own index. Converting is bound by formatting, so large results are converted a batch per
// thread; each batch writes only its own output, or its worker's.
template <class Convert>
void convert_batches(size_t batch_count, size_t total_rows, Convert&& convert) {
    constexpr size_t kParallelRows = 50000;
    auto serial = [&] {
        for (size_t b = 0; b < batch_count; b++) convert(size_t{0}, b);
    };
    if (total_rows < kParallelRows) return serial();
    // Asking for the processor count reads a system file: once per process.
    static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>({batch_count, kMaxConvertThreads, cores});
    if (threads < 2) return serial();
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](size_t worker) {
        try {
            for (size_t b; (b = next.fetch_add(1)) < batch_count;) convert(worker, b);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);  // no allocation failure once a helper runs
    for (size_t t = 1; t < threads; t++) {
        try {
            helpers.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the calling thread takes what is left
        }
    }
    work(0);
    for (auto& h : helpers) h.join();
    if (failure) std::rethrow_exception(failure);
}

size_t row_count(const std::vector<RecordBatch>& batches) {
    size_t total = 0;
    for (const auto& b : batches) total += static_cast<size_t>(b.num_rows());
    return total;
}

// Each batch fills its own range of rows, in order.
void fill_rows(const std::vector<RecordBatch>& batches, std::vector<std::vector<nlohmann::json>>& rows) {
    std::vector<size_t> first(batches.size());
    size_t total = 0;
    for (size_t b = 0; b < batches.size(); b++) {
        first[b] = total;
        total += static_cast<size_t>(batches[b].num_rows());
    }
    rows.resize(total);
    convert_batches(batches.size(), total, [&](size_t, size_t b) { convert_batch(batches[b], rows, first[b]); });
}

// Hands every batch of a started query (which it closes) to `on_batch`, and fills in the
// column names.
template <class OnBatch>
qm::Result<void> fetch_batches(CppStreamingQuery* query, char* error, std::vector<std::string>& columns,
                               OnBatch&& on_batch) {
    if (!query) return std::unexpected(take_error(error, "Failed to start streaming query"));
    QueryCloser closer{query};
    if (error) std::free(error);

    bool have_names = false;
    for (;;) {
        ArrowArray* array = nullptr;
        ArrowSchema* schema = nullptr;
        uint64_t rows = 0;
        error = nullptr;
        int status = duckdb_cpp_fetch_next_chunk_cpp_api(query, &array, &schema, &rows, &error);
        if (status == -1) {
            discard(array, schema);
            return std::unexpected(take_error(error, "Error fetching chunk"));
        }
        if (error) std::free(error);
        if (status == 0) {
            if (!array || !schema) {
                discard(array, schema);
                return qm::fail("Fetch returned success but null pointers");
            }
            if (!aligned(array) || !aligned(schema)) {
                auto what =
                    !aligned(array) ? "Invalid array pointer alignment: " : "Invalid schema pointer alignment: ";
                auto address = reinterpret_cast<std::uintptr_t>(!aligned(array) ? static_cast<void*>(array)
                                                                                : static_cast<void*>(schema));
                // Not structures the interface made: they are left untouched.
                return qm::fail(what + std::to_string(address));
            }
            ArrowArray local_array = *array;
            ArrowSchema local_schema = *schema;
            duckdb_cpp_free_arrow_structs(array, schema);
            auto batch = import_record_batch(local_array, local_schema);
            if (!batch) return qm::fail("Arrow FFI import failed", batch.error().message);
            if (!have_names) {
                columns = field_names(batch->schema());
                have_names = true;
            }
            on_batch(std::move(*batch));
            continue;
        }
        if (status == 1) {
            if (array && array->release) array->release(array);
            if (schema) {
                ArrowSchema local_schema = *schema;
                duckdb_cpp_free_arrow_structs(array, schema);
                auto parsed = import_schema(local_schema);
                if (!have_names) {
                    if (!parsed) return qm::fail("Failed to import schema", parsed.error().message);
                    columns = field_names(*parsed);
                }
            } else {
                duckdb_cpp_free_arrow_structs(array, nullptr);
            }
            break;
        }
        discard(array, schema);
        return qm::fail("Unexpected fetch status: " + std::to_string(status));
    }
    return {};
}

// Whether the integers of a column are unsigned: the unsigned kinds and lists of them.
bool unsigned_integers(const ArrowField& f) {
    if (f.dictionary) return false;
    switch (f.kind) {
        case ArrowKind::UInt8:
        case ArrowKind::UInt16:
        case ArrowKind::UInt32:
        case ArrowKind::UInt64:
            return true;
        case ArrowKind::FixedBinary: {
            const auto* type = f.metadata_value("duckdb_type");
            return type && *type == "UHUGEINT";
        }
        case ArrowKind::List:
        case ArrowKind::LargeList:
            return !f.children.empty() && unsigned_integers(f.children[0]);
        default:
            return false;
    }
}

// The result as the text of QueryResult::serialize, written on several threads for a large
// result and then copied in order into one text: the same text for any number of threads.
struct Document {
    std::string text;
    size_t rows_begin = 0, rows_end = 0;  // the rows' JSON array
};

Document write_document(const std::vector<std::string>& columns, const std::vector<RecordBatch>& batches) {
    const size_t rows = row_count(batches);
    // Each thread writes the batches it takes one after another into a buffer of its own,
    // which it fills sequentially; where each batch's text landed is kept for the join.
    struct Span {
        size_t worker = 0, begin = 0, end = 0;
    };
    // A cache line each: a buffer's size changes with every value written.
    struct alignas(64) WorkerText {
        TextBuffer text;
    };
    std::vector<WorkerText> texts(kMaxConvertThreads);
    std::vector<Span> spans(batches.size());
    convert_batches(batches.size(), rows, [&](size_t worker, size_t b) {
        TextBuffer& out = texts[worker].text;
        size_t begin = out.size();
        append_json_rows(out, batches[b]);
        spans[b] = {worker, begin, out.size()};
    });
    std::string head = "{\"columns\":[";
    for (size_t c = 0; c < columns.size(); c++) {
        if (c) head.push_back(',');
        append_json_string(head, columns[c]);
    }
    head.append("],\"rows\":[");
    // Where each text goes, with a comma before each but the first that is not empty.
    std::vector<size_t> at(batches.size());
    std::vector<size_t> commas;
    size_t size = head.size();
    for (size_t b = 0; b < spans.size(); b++) {
        if (spans[b].begin == spans[b].end) continue;
        if (size != head.size()) commas.push_back(size++);
        at[b] = size;
        size += spans[b].end - spans[b].begin;
    }
    Document doc;
    doc.rows_begin = head.size() - 1;
    doc.rows_end = size + 1;
    // The library may hand the operation more room than asked for: the size asked for is used.
    const size_t total = size + 2;
    doc.text.resize_and_overwrite(total, [&](char* out, size_t) {
        std::memcpy(out, head.data(), head.size());
        for (size_t comma : commas) out[comma] = ',';
        auto copy = [&](size_t, size_t b) {
            const Span& s = spans[b];
            if (s.end > s.begin) std::memcpy(out + at[b], texts[s.worker].text.data() + s.begin, s.end - s.begin);
        };
        try {
            convert_batches(spans.size(), rows, copy);
        } catch (...) {
            for (size_t b = 0; b < spans.size(); b++) copy(0, b);  // copying cannot fail; threads can
        }
        out[total - 2] = ']';
        out[total - 1] = '}';
        return total;
    });
    return doc;
}

std::vector<bool> unsigned_columns(const std::vector<RecordBatch>& batches) {
    std::vector<bool> flags;
    if (batches.empty()) return flags;
    for (size_t c = 0; c < batches[0].num_columns(); c++) flags.push_back(unsigned_integers(batches[0].field(c)));
    return flags;
}

// Reads every batch of a started query (which it closes) as JSON text.
qm::Result<QueryResult> collect_rows(CppStreamingQuery* query, char* error) {
    QueryResult result;
    std::vector<RecordBatch> batches;
    auto fetched =
        fetch_batches(query, error, result.columns, [&](RecordBatch&& batch) { batches.push_back(std::move(batch)); });
    if (!fetched) return std::unexpected(fetched.error());
    auto doc = write_document(result.columns, batches);
    result.rows = JsonRows::from_text(std::move(doc.text), doc.rows_begin, doc.rows_end, row_count(batches),
                                      unsigned_columns(batches));
    return result;
}

qm::Result<std::string> collect_json(CppStreamingQuery* query, char* error) {
    std::vector<RecordBatch> batches;
    std::vector<std::string> columns;
    auto fetched =
        fetch_batches(query, error, columns, [&](RecordBatch&& batch) { batches.push_back(std::move(batch)); });
    if (!fetched) return std::unexpected(fetched.error());
    return write_document(columns, batches).text;
}

// Reads every batch of a started query (which it closes) into JSON values.
qm::Result<QueryResult> collect_values(CppStreamingQuery* query, char* error) {
    QueryResult result;
    std::vector<RecordBatch> batches;
    auto fetched =
        fetch_batches(query, error, result.columns, [&](RecordBatch&& batch) { batches.push_back(std::move(batch)); });
    if (!fetched) return std::unexpected(fetched.error());
    std::vector<JsonRows::Row> rows;
    fill_rows(batches, rows);
    result.rows = JsonRows(std::move(rows));
    return result;
}

}  // namespace

qm::Result<QueryResult> Connection::query_rows(std::string_view sql_text) {
    if (auto ok = check_no_nul(sql_text); !ok) return std::unexpected(ok.error());
    std::string sql(sql_text);
    char* error = nullptr;
    CppStreamingQuery* query = duckdb_cpp_start_streaming_query_cpp_api(handle_, sql.c_str(), &error);
    return collect_rows(query, error);
}

qm::Result<QueryResult> Connection::query_values(std::string_view sql_text) {
    if (auto ok = check_no_nul(sql_text); !ok) return std::unexpected(ok.error());
    std::string sql(sql_text);
    char* error = nullptr;
    CppStreamingQuery* query = duckdb_cpp_start_streaming_query_cpp_api(handle_, sql.c_str(), &error);
    return collect_values(query, error);
}

qm::Result<std::string> Connection::query_json(std::string_view sql_text) {
    if (auto ok = check_no_nul(sql_text); !ok) return std::unexpected(ok.error());
    std::string sql(sql_text);
    char* error = nullptr;
    CppStreamingQuery* query = duckdb_cpp_start_streaming_query_cpp_api(handle_, sql.c_str(), &error);
    return collect_json(query, error);
}

namespace {

CppStreamingQuery* start_read_only(CppApiProcessorData* handle, std::string_view sql_text,
                                   const Connection::Params& params, char** error) {
    std::string sql(sql_text);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return duckdb_cpp_start_read_only_query_cpp_api(handle, sql.c_str(), values.data(), values.size(), error);
}

}  // namespace

qm::Result<QueryResult> Connection::query_read_only(std::string_view sql, const Params& params) {
    if (auto ok = check_no_nul(sql); !ok) return std::unexpected(ok.error());
    char* error = nullptr;
    CppStreamingQuery* query = start_read_only(handle_, sql, params, &error);
    return collect_rows(query, error);
}

qm::Result<std::string> Connection::query_read_only_json(std::string_view sql, const Params& params) {
    if (auto ok = check_no_nul(sql); !ok) return std::unexpected(ok.error());
    char* error = nullptr;
    CppStreamingQuery* query = start_read_only(handle_, sql, params, &error);
    return collect_json(query, error);
}

qm::Result<void> Connection::execute(std::string_view sql_text) {
    if (auto ok = check_no_nul(sql_text); !ok) return ok;
    std::string sql(sql_text);
    char* error = nullptr;
    if (duckdb_cpp_api_execute_sql_with_cpp_api_data(handle_, sql.c_str(), &error) == 1) {
        return std::unexpected(take_error(error, "Failed to execute DuckDB statement"));
    }
    if (error) std::free(error);
    return {};
}

void Connection::interrupt() {
    duckdb_cpp_interrupt_cpp_api(handle_);
}

}  // namespace duckdb_ffi
