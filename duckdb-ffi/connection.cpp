/*
 * Runs SQL through the engine's C interface and delivers results as lazily readable JSON text
 * rows, JSON values or one JSON document. run_query checks the text, starts the query and passes
 * the query handle and error text to a collect function. From there fetch_batches owns both: it
 * closes the query on every way out and imports each Arrow chunk into a RecordBatch. The
 * collectors gather all batches before converting, so a whole result is held in memory at once.
 * Statements run through execute skip this path and yield only success or an error.
 */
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
#include "duckdb-ffi/batch_threads.hpp"
#include "duckdb-ffi/json_document.hpp"
#include "duckdb-ffi/json_rows.hpp"

namespace duckdb_ffi {

namespace {

// The interface's error text (freed here), or `fallback` when it gave none.
qm::Error take_error(char* error, const char* fallback) {
    // The message goes into a string of its own before the free, and the caller's pointer is dead
    // afterwards.
    if (!error) return qm::Error(fallback);
    std::string text = qm::utf8::lossy(error);
    std::free(error);
    return qm::Error(std::move(text));
}

// The interface receives a plain C string, which ends at its first NUL, so the engine would
// otherwise run only the front part of the text.
qm::Result<void> check_no_nul(std::string_view sql) {
    auto at = sql.find('\0');
    if (at == std::string_view::npos) return {};
    return qm::fail("Invalid SQL string: nul byte found in provided data at position: " + std::to_string(at));
}

// The Arrow structures hold 64-bit integers and pointers, so reading one through a pointer that is
// not a multiple of 8 is undefined.
bool aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % 8 == 0;
}

// A result's schema is one struct whose children are the columns, so the names come out in column
// order.
std::vector<std::string> field_names(const ArrowField& schema) {
    std::vector<std::string> names;
    names.reserve(schema.children.size());
    for (const auto& child : schema.children) names.push_back(child.name);
    return names;
}

// Releases what a fetch handed out and gives the shells back.
void discard(ArrowArray* array, ArrowSchema* schema) {
    // The contents go first, through their own callbacks, because those callbacks are stored in
    // the shells freed last. A null callback marks a structure that was already released or moved
    // from.
    if (array && array->release) array->release(array);
    if (schema && schema->release) schema->release(schema);
    duckdb_cpp_free_arrow_structs(array, schema);
}

// Created only once the query is known to be non-null. As a destructor it also covers early
// returns and an exception thrown while a batch is handled.
struct QueryCloser {
    CppStreamingQuery* query;
    ~QueryCloser() { duckdb_cpp_close_streaming_query_cpp_api(query); }
};

// One batch's rows into rows[first, first + batch rows).
void convert_batch(const RecordBatch& batch, std::vector<std::vector<nlohmann::json>>& rows, size_t first) {
    // `rows` must already have its final size, since this writes through a raw pointer and may run
    // beside other batches. The readers point at the batch's columns and fields and must not
    // outlive it.
    size_t columns = batch.num_columns();
    std::vector<JsonColumnReader> readers;
    readers.reserve(columns);
    for (size_t c = 0; c < columns; c++) readers.emplace_back(batch.column(c), batch.field(c));
    int64_t n = batch.num_rows();
    auto* out = rows.data() + first;
    // Each row receives one value per column, so a single allocation per row is enough for the
    // appends below.
    for (int64_t row = 0; row < n; row++) out[row].reserve(columns);
    // A column at a time: one loop per column kind rather than a call per value.
    for (const auto& reader : readers) reader.append_column(out, n);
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
        // Running totals give each batch its start: batches of 3, 5 and 2 rows begin at 0, 3 and
        // 8, with 10 rows in all.
        first[b] = total;
        total += static_cast<size_t>(batches[b].num_rows());
    }
    // The resize has to come before the conversion: growing the vector later would move rows that
    // other threads are writing. The worker index goes unused because batches share no output.
    rows.resize(total);
    convert_batches(batches.size(), total, [&](size_t, size_t b) { convert_batch(batches[b], rows, first[b]); });
}

// Hands every batch of a started query (which it closes) to `on_batch`, and fills in the
// column names.
template <class OnBatch>
qm::Result<void> fetch_batches(CppStreamingQuery* query, char* error, std::vector<std::string>& columns,
                               OnBatch&& on_batch) {
    // No query means the start failed and `error` says why. When there is a query, an error text
    // that came with it is dropped and only freed.
    if (!query) return std::unexpected(take_error(error, "Failed to start streaming query"));
    QueryCloser closer{query};
    if (error) std::free(error);

    bool have_names = false;
    for (;;) {
        ArrowArray* array = nullptr;
        ArrowSchema* schema = nullptr;
        uint64_t rows = 0;
        // The previous round's text has been freed, so without this reset a call that sets no
        // error would lead to a second free.
        error = nullptr;
        // The status decides who owns what: 0 brings a batch, 1 ends the result and may bring a
        // schema, -1 is a failure. Each branch must dispose of array, schema and error text.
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
            // Arrow structures may be moved by copying their bytes. The locals now carry the
            // release callbacks, so the shells can be given back without releasing the contents;
            // calling the callbacks on the shells as well would release everything twice.
            ArrowArray local_array = *array;
            ArrowSchema local_schema = *schema;
            duckdb_cpp_free_arrow_structs(array, schema);
            auto batch = import_record_batch(local_array, local_schema);
            // The import has disposed of both locals even when it fails, so nothing is left to
            // release here.
            if (!batch) return qm::fail("Arrow FFI import failed", batch.error().message);
            // Names come from the first batch alone; later batches do not change them.
            if (!have_names) {
                columns = field_names(batch->schema());
                have_names = true;
            }
            on_batch(std::move(*batch));
            continue;
        }
        if (status == 1) {
            // The end brings no rows to keep, so an array that still comes along is released at
            // once.
            if (array && array->release) array->release(array);
            if (schema) {
                ArrowSchema local_schema = *schema;
                duckdb_cpp_free_arrow_structs(array, schema);
                // Runs even when the names are known, because parsing is also what releases the
                // schema. A parse failure counts only if there was no batch, as this is then the
                // sole source of names for an empty result.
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
    // Under the Arrow C interface a dictionary-encoded field's format describes its indices, so an
    // unsigned kind would say nothing about the values.
    if (f.dictionary) return false;
    switch (f.kind) {
        case ArrowKind::UInt8:
        case ArrowKind::UInt16:
        case ArrowKind::UInt32:
        case ArrowKind::UInt64:
            return true;
        case ArrowKind::FixedBinary: {
            // The kind alone shows only raw bytes, so the field's metadata has to identify the
            // unsigned 128-bit type.
            const auto* type = f.metadata_value("duckdb_type");
            return type && *type == "UHUGEINT";
        }
        case ArrowKind::List:
        case ArrowKind::LargeList:
            // Recurses, so a list of lists of UInt8 counts as unsigned too; structs, maps and
            // fixed-size lists do not.
            return !f.children.empty() && unsigned_integers(f.children[0]);
        default:
            return false;
    }
}

std::vector<bool> unsigned_columns(const std::vector<RecordBatch>& batches) {
    std::vector<bool> flags;
    // The first batch's schema stands for the whole result. A result without batches gives no
    // flags, not one false per column.
    if (batches.empty()) return flags;
    for (size_t c = 0; c < batches[0].num_columns(); c++) flags.push_back(unsigned_integers(batches[0].field(c)));
    return flags;
}

// Every batch of a started query (which it closes), with the column names.
qm::Result<std::vector<RecordBatch>> fetch_all(CppStreamingQuery* query, char* error,
                                               std::vector<std::string>& columns) {
    std::vector<RecordBatch> batches;
    auto fetched =
        fetch_batches(query, error, columns, [&](RecordBatch&& batch) { batches.push_back(std::move(batch)); });
    if (!fetched) return std::unexpected(fetched.error());
    return batches;
}

// Reads every batch of a started query (which it closes) as JSON text.
qm::Result<QueryResult> collect_rows(CppStreamingQuery* query, char* error) {
    QueryResult result;
    auto batches = fetch_all(query, error, result.columns);
    if (!batches) return std::unexpected(batches.error());
    // The row count and the flags have to be taken before the batches are moved into
    // write_json_document.
    const size_t rows = row_count(*batches);
    auto unsigned_flags = unsigned_columns(*batches);
    auto doc = write_json_document(result.columns, std::move(*batches));
    result.rows =
        JsonRows::from_text(std::move(doc.text), doc.rows_begin, doc.rows_end, rows, std::move(unsigned_flags));
    return result;
}

qm::Result<std::string> collect_json(CppStreamingQuery* query, char* error) {
    std::vector<std::string> columns;
    auto batches = fetch_all(query, error, columns);
    if (!batches) return std::unexpected(batches.error());
    return write_json_document(columns, std::move(*batches)).text;
}

// Reads every batch of a started query (which it closes) into JSON values.
qm::Result<QueryResult> collect_values(CppStreamingQuery* query, char* error) {
    QueryResult result;
    auto batches = fetch_all(query, error, result.columns);
    if (!batches) return std::unexpected(batches.error());
    std::vector<JsonRows::Row> rows;
    // The batches stay alive in this function until every value has been converted.
    fill_rows(*batches, rows);
    result.rows = JsonRows(std::move(rows));
    return result;
}

CppStreamingQuery* start_read_only(CppApiProcessorData* handle, std::string_view sql_text,
                                   const Connection::Params& params, char** error) {
    // A string_view need not end in NUL, hence the copy. It and the pointer array last only until
    // this function returns, while the pointers in the array refer to the caller's params.
    std::string sql(sql_text);
    std::vector<const char*> values;
    values.reserve(params.size());
    // An absent parameter is passed as a null pointer, which keeps it distinct from an empty
    // string.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return duckdb_cpp_start_read_only_query_cpp_api(handle, sql.c_str(), values.data(), values.size(), error);
}

CppStreamingQuery* start_any(CppApiProcessorData* handle, std::string_view sql_text, char** error) {
    std::string sql(sql_text);
    return duckdb_cpp_start_streaming_query_cpp_api(handle, sql.c_str(), error);
}

// Refuses a text with a NUL, starts its query and reads the result with `collect`. With
// `params`, the text must be one read-only query, run with them.
template <class Collect>
auto run_query(CppApiProcessorData* handle, std::string_view sql, const Connection::Params* params, Collect&& collect)
    -> decltype(collect(nullptr, nullptr)) {
    if (auto ok = check_no_nul(sql); !ok) return std::unexpected(ok.error());
    char* error = nullptr;
    // The choice rests on the pointer and not on the number of parameters, so an empty list still
    // takes the read-only route.
    CppStreamingQuery* query = params ? start_read_only(handle, sql, *params, &error) : start_any(handle, sql, &error);
    // Called even when the start failed: the collector's fetch turns a null query into the error
    // result and frees the text.
    return collect(query, error);
}

}  // namespace

qm::Result<QueryResult> Connection::query_rows(std::string_view sql) {
    return run_query(handle_, sql, nullptr, collect_rows);
}

qm::Result<QueryResult> Connection::query_values(std::string_view sql) {
    return run_query(handle_, sql, nullptr, collect_values);
}

qm::Result<std::string> Connection::query_json(std::string_view sql) {
    return run_query(handle_, sql, nullptr, collect_json);
}

qm::Result<QueryResult> Connection::query_read_only(std::string_view sql, const Params& params) {
    return run_query(handle_, sql, &params, collect_rows);
}

qm::Result<std::string> Connection::query_read_only_json(std::string_view sql, const Params& params) {
    return run_query(handle_, sql, &params, collect_json);
}

qm::Result<void> Connection::execute(std::string_view sql_text) {
    if (auto ok = check_no_nul(sql_text); !ok) return ok;
    std::string sql(sql_text);
    char* error = nullptr;
    // Here 1 means failure, unlike the fetch status, where 1 is the normal end; any other value
    // counts as success.
    if (duckdb_cpp_api_execute_sql_with_cpp_api_data(handle_, sql.c_str(), &error) == 1) {
        return std::unexpected(take_error(error, "Failed to execute DuckDB statement"));
    }
    if (error) std::free(error);
    return {};
}

void Connection::interrupt() {
    // A running query's handle exists only inside the call that started it, so the interrupt goes
    // through the connection's handle.
    duckdb_cpp_interrupt_cpp_api(handle_);
}

}  // namespace duckdb_ffi
