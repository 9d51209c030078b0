// The engine's side of the C interface: opens databases, runs statements and hands query
// results out as Arrow arrays collected by the engine's Arrow result collector.
#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/common/arrow/arrow_query_result.hpp"
#include "duckdb/common/arrow/arrow_wrapper.hpp"
#include "duckdb/common/arrow/physical_arrow_collector.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/main/appender.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/prepared_statement.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The interface header repeats the Arrow structure definitions under the same guard as the
// engine's, so including it after the engine gives the engine's (identical) definitions.
#include "duckdb-ffi/cpp_api.h"
#include "duckdb-ffi/cpp_connection.h"
#include "duckdb-ffi/cpp_interrupt.h"
#include "duckdb-ffi/read_only_functions.hpp"
#include "engine/confinement/connection_confinement.hpp"

// Runs SQL on an embedded DuckDB database and hands results out as Arrow arrays, and appends rows
// to tables in bulk. A query is collected in full before its start function returns; the fetch
// function then only passes on the finished arrays one by one, each with a fresh schema tagged
// with engine type names. Engine exceptions are caught at the C boundary and become malloc'ed
// texts with a status code or a null pointer. Appenders instead keep their first error, skip the
// work that follows and report it at the next call that returns a status. A handle must outlive
// the queries and appenders opened on it.
struct CppApiProcessorData {
    // Declaration order is destruction order in reverse: the connection goes first. Further
    // connections share the database, which closes with the last of them.
    std::shared_ptr<duckdb::DuckDB> database;
    std::unique_ptr<duckdb::Connection> connection;
};

// One collected result and the read position in it. Destroying it frees the arrays that were not
// fetched, because each wrapper releases its array unless the fetch has taken it over.
struct CppStreamingQuery {
    duckdb::Connection* connection = nullptr;
    // The handle's own copy of the text, so that the caller's buffer need not last beyond the
    // start call.
    std::string query;
    // Set by the fetch that finds no array left. Later fetches return 1 at once and give no
    // schema.
    bool finished = false;
    // Kept after its arrays are taken out: export_schema reads the column types, names and Arrow
    // properties from it for each chunk.
    std::unique_ptr<duckdb::QueryResult> result;
    duckdb::vector<duckdb::unique_ptr<duckdb::ArrowArrayWrapper>> arrays;
    size_t next_index = 0;
    // Set only when the result has columns. The fetch tests just its presence, to decide whether
    // the end of the result still gets a schema.
    std::unique_ptr<duckdb::ArrowSchemaWrapper> schema_template;
};

namespace cpp_bridge {

namespace {

// Owns the metadata blocks attached to an exported schema; it sits in front of the
// engine's own private data and release callback, which it restores and calls.
struct MetadataOwner {
    // The engine's callback and private data, saved here while the schema's own two fields point
    // to this owner.
    void (*release)(ArrowSchema*);
    void* private_data;
    std::vector<std::unique_ptr<char[]>> blocks;
};

// Works on whichever struct it is called with, so a schema that was moved by copying the struct is
// still released properly. A null release means already released, as Arrow defines it, and makes a
// second call harmless.
void release_with_metadata(ArrowSchema* schema) {
    if (!schema || !schema->release) return;
    auto* owner = static_cast<MetadataOwner*>(schema->private_data);
    // The engine's callback expects its own private data, so both fields are put back before it is
    // called.
    schema->private_data = owner->private_data;
    schema->release = owner->release;
    schema->metadata = nullptr;
    if (schema->release) schema->release(schema);
    schema->release = nullptr;
    // Last, because the columns' metadata pointers lead into the owner's blocks until the engine's
    // release has taken the children down.
    delete owner;
}

// Lays out one pair in Arrow's metadata encoding: pair count, key length, key, value length,
// value, with the numbers as native-endian int32 and no terminators. For "duckdb_type" and "UUID"
// that is 4 + 4 + 11 + 4 + 4 = 27 bytes.
std::unique_ptr<char[]> metadata_block(const std::string& key, const std::string& value) {
    // Copied bytewise because a length can fall on an unaligned address: after the key
    // "duckdb_type" the value's length starts at offset 19.
    auto put32 = [](char* at, int32_t v) { std::memcpy(at, &v, sizeof v); };
    size_t size = 4 + 4 + key.size() + 4 + value.size();
    auto block = std::make_unique<char[]>(size);
    char* p = block.get();
    put32(p, 1);
    p += 4;
    put32(p, static_cast<int32_t>(key.size()));
    p += 4;
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    put32(p, static_cast<int32_t>(value.size()));
    p += 4;
    std::memcpy(p, value.data(), value.size());
    return block;
}

// Only lists of UUID or BOOLEAN are named with their element type; INTEGER[] and a nested UUID[][]
// both give "LIST". A type whose child cannot be read falls back to "LIST" as well, so a lookup
// that throws does not fail the whole export.
const char* list_type_name(const duckdb::LogicalType& type) {
    try {
        const auto& child = type.id() == duckdb::LogicalTypeId::ARRAY ? duckdb::ArrayType::GetChildType(type)
                                                                      : duckdb::ListType::GetChildType(type);
        if (child.id() == duckdb::LogicalTypeId::UUID) return "UUID[]";
        if (child.id() == duckdb::LogicalTypeId::BOOLEAN) return "BOOLEAN[]";
    } catch (...) {
    }
    return "LIST";
}

// The key and value naming a column's logical type, or false when the Arrow type says enough.
bool type_metadata(const duckdb::LogicalType& type, std::string& key, std::string& value) {
    using duckdb::LogicalTypeId;
    // Set ahead of the switch for the cases that share it. BOOLEAN replaces it with Arrow's own
    // extension key, and for a false return the caller ignores both strings.
    key = "duckdb_type";
    switch (type.id()) {
        case LogicalTypeId::BOOLEAN:
            key = "ARROW:extension:name";
            value = "arrow.bool8";
            return true;
        case LogicalTypeId::INTERVAL:
            value = "INTERVAL";
            return true;
        case LogicalTypeId::TIME_TZ:
            value = "TIME_TZ";
            return true;
        case LogicalTypeId::BIT:
            value = "BIT";
            return true;
        case LogicalTypeId::UHUGEINT:
            value = "UHUGEINT";
            return true;
        case LogicalTypeId::HUGEINT:
            value = "HUGEINT";
            return true;
        case LogicalTypeId::UUID:
            value = "UUID";
            return true;
        case LogicalTypeId::MAP:
            value = "MAP";
            return true;
        case LogicalTypeId::ENUM:
            value = "ENUM";
            return true;
        case LogicalTypeId::UNION:
            value = "UNION";
            return true;
        case LogicalTypeId::LIST:
        case LogicalTypeId::ARRAY:
            value = list_type_name(type);
            return true;
        case LogicalTypeId::STRUCT:
            value = "STRUCT";
            return true;
        default:
            return false;
    }
}

}  // namespace

// Tags the top-level columns only; fields nested in a struct or list keep what the engine gave
// them. It must run after the engine has filled the schema, since it wraps the release callback
// found there. From then on the blocks are freed by that callback alone, so the schema has to be
// released, not just deleted.
void add_duckdb_type_metadata(ArrowSchema* schema, const duckdb::vector<duckdb::LogicalType>& types) {
    if (!schema || !schema->release) return;
    auto owner = std::make_unique<MetadataOwner>();
    // The smaller of the two counts, with a negative child count taken as 0, so neither the
    // children nor the types are read past their end.
    size_t count = std::min(static_cast<size_t>(schema->n_children > 0 ? schema->n_children : 0), types.size());
    std::string key, value;
    for (size_t i = 0; i < count; i++) {
        ArrowSchema* field = schema->children ? schema->children[i] : nullptr;
        if (!field || !type_metadata(types[i], key, value)) continue;
        owner->blocks.push_back(metadata_block(key, value));
        // Points into heap memory held by the block, so the address stays good when the vector of
        // blocks grows. It replaces whatever metadata pointer the field had.
        field->metadata = owner->blocks.back().get();
    }
    owner->release = schema->release;
    owner->private_data = schema->private_data;
    // From here the schema owns the MetadataOwner, and release_with_metadata deletes it.
    schema->private_data = owner.release();
    schema->release = release_with_metadata;
}

}  // namespace cpp_bridge

namespace {

// Overwrites the pointer without freeing an earlier text, so a call should set at most one error.
// A null `error` means the caller does not want the text.
void set_error(char** error, const std::string& message) {
    if (error) *error = strdup(message.c_str());
}

// Run at the start of a call so that the caller can tell an error by a non-null pointer. It does
// not free: a text from an earlier call must be freed by the caller before the variable is used
// again.
void clear_error(char** error) {
    if (error) *error = nullptr;
}

// ErrorData takes the readable message out of an engine exception, whose what() carries it in an
// encoded form.
std::string exception_message(const std::exception& ex) {
    return duckdb::ErrorData(ex).Message();
}

// Builds a new schema on each call, since every chunk's receiver gets one to release on its own.
// The caller owns both the struct and its contents: the release callback frees the contents,
// delete the struct.
ArrowSchema* export_schema(CppStreamingQuery& query) {
    auto& result = *query.result;
    // The properties the arrays were made with; reading them from the context again costs a
    // lookup of every setting they hold, three times for a small query.
    auto schema = std::make_unique<ArrowSchema>();
    // Marks the struct as empty until the engine has filled it.
    schema->release = nullptr;
    duckdb::ArrowConverter::ToArrowSchema(schema.get(), result.types, result.names, result.client_properties);
    cpp_bridge::add_duckdb_type_metadata(schema.get(), result.types);
    return schema.release();
}

// Texts of the read-only policy that the engine's parser enforces.
constexpr const char* kOneStatement = "Only one SQL statement is allowed.";
constexpr const char* kReadOnly = "Only read-only SELECT/WITH queries are allowed.";
constexpr const char* kEmpty = "Query is empty.";

// Why the parsed text is not one read-only query, or empty when it is: exactly one
// statement, a SELECT (CTEs and set operations included) or EXPLAIN of one.
std::string read_only_refusal(const duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>>& statements) {
    // An empty text or one with only comments parses to no statements, and "SELECT 1; DROP TABLE
    // t" to two, so both are refused before anything is looked up in the catalog.
    if (statements.empty()) return kEmpty;
    if (statements.size() > 1) return kOneStatement;
    auto& statement = *statements[0];
    bool select = statement.type == duckdb::StatementType::SELECT_STATEMENT ||
                  (statement.type == duckdb::StatementType::EXPLAIN_STATEMENT &&
                   statement.Cast<duckdb::ExplainStatement>().stmt->type == duckdb::StatementType::SELECT_STATEMENT);
    if (!select) return kReadOnly;
    // The statement's shape is fine here; what remains is whether it names functions a read-only
    // query may not call. An empty text means admitted.
    return cpp_bridge::read_only_function_refusal(statement);
}

// Runs `run` with the engine's Arrow collector in place of the connection's result collector.
template <class Run>
auto with_arrow_collector(duckdb::ClientContext& context, duckdb::idx_t rows_per_array, Run&& run) {
    auto& client_config = duckdb::ClientConfig::GetConfig(context);
    // The setting belongs to the connection, so it is put back on both ways out. Left in place, it
    // would make later statements on the same connection collect Arrow arrays too.
    auto previous = client_config.get_result_collector;
    client_config.get_result_collector =
        [rows_per_array](duckdb::ClientContext& ctx, duckdb::PreparedStatementData& data) -> duckdb::PhysicalOperator& {
        return duckdb::PhysicalArrowCollector::Create(ctx, data, rows_per_array);
    };
    try {
        auto result = run();
        client_config.get_result_collector = previous;
        return result;
    } catch (...) {
        client_config.get_result_collector = previous;
        throw;
    }
}

// Takes over a finished result: its arrays and the schema template.
CppStreamingQuery* adopt_result(std::unique_ptr<CppStreamingQuery> query, char** error) {
    // The checks go from missing result to failed result to wrong kind, because each one reads
    // something that the previous one has established. On a failure the unique pointer frees the
    // query.
    if (!query->result) {
        set_error(error, "Failed to execute arrow collector query");
        return nullptr;
    }
    if (query->result->HasError()) {
        set_error(error, query->result->GetError());
        return nullptr;
    }
    if (query->result->type != duckdb::QueryResultType::ARROW_RESULT) {
        set_error(error, "Expected ARROW_RESULT but got different result type");
        return nullptr;
    }
    // Takes all arrays out of the result at once; fetching later needs no further work from the
    // engine.
    query->arrays = query->result->Cast<duckdb::ArrowQueryResult>().ConsumeArrays();
    if (!query->result->types.empty()) {
        query->schema_template = std::make_unique<duckdb::ArrowSchemaWrapper>();
        auto* schema = export_schema(*query);
        // An Arrow struct is moved by copying it. The wrapper now owns the contents and releases
        // them in its destructor, so only the emptied outer struct is deleted here.
        query->schema_template->arrow_schema = *schema;
        delete schema;
    }
    return query.release();
}

// Starts a query whose result `run` (context, text, error) gives, collected as Arrow arrays.
// `run` may refuse the text: it sets the error and gives no result.
template <class Run>
CppStreamingQuery* start_query(CppApiProcessorData* handle, const char* sql, duckdb::idx_t rows_per_array, char** error,
                               Run&& run) {
    clear_error(error);
    if (!handle || !handle->connection) {
        set_error(error, "Invalid connection for arrow collector query");
        return nullptr;
    }
    try {
        auto query = std::make_unique<CppStreamingQuery>();
        query->connection = handle->connection.get();
        // Stored in the query first, so the reference passed to `run` stays valid for the whole
        // run. A null text counts as an empty one.
        query->query = sql ? sql : "";
        auto& context = *handle->connection->context;
        query->result =
            with_arrow_collector(context, rows_per_array, [&] { return run(context, query->query, error); });
        // Leaves the text that `run` has set as it is; adopt_result would put its general message
        // in place of the actual reason.
        if (!query->result && error && *error) return nullptr;  // refused
        return adopt_result(std::move(query), error);
    } catch (const std::exception& ex) {
        set_error(error, exception_message(ex));
    } catch (...) {
        set_error(error, "Unknown error while starting the query");
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Opens the database and its first connection. The limits on memory and threads are set on the
// database, so further connections made from this handle share them rather than getting their own.
CppApiProcessorData* duckdb_cpp_create_connection_with_path_and_error_cpp_api(const char* path, char** error) {
    clear_error(error);
    try {
        duckdb::DBConfig config;
        config.options.maximum_memory = duckdb::DBConfig::ParseMemoryLimit("2GB");
        config.options.maximum_threads = 2;
        // Only linked extensions: nothing is fetched or loaded from a repository.
        config.options.autoinstall_known_extensions = false;
        config.options.autoload_known_extensions = false;
        auto data = std::make_unique<CppApiProcessorData>();
        data->database = std::make_shared<duckdb::DuckDB>(path, &config);
        data->connection = std::make_unique<duckdb::Connection>(*data->database);
        return data.release();
    } catch (const std::exception& ex) {
        set_error(error, exception_message(ex));
    } catch (...) {
        set_error(error, "Unknown error while opening the database");
    }
    return nullptr;
}

CppApiProcessorData* duckdb_cpp_create_connection_with_path_cpp_api(const char* path) {
    return duckdb_cpp_create_connection_with_path_and_error_cpp_api(path, nullptr);
}

// Interrupts first, so that a running query stops early instead of holding up the teardown, then
// drops the connection before its share of the database. Exceptions are swallowed because the
// caller has no way to receive them, and the handle is deleted in either case.
void duckdb_cpp_destroy_connection_cpp_api(CppApiProcessorData* handle) {
    if (!handle) return;
    try {
        if (handle->connection) handle->connection->Interrupt();
        handle->connection.reset();
        handle->database.reset();
    } catch (...) {
    }
    delete handle;
}

// Gives a second connection to the same open database, with a transaction state of its own. The
// shared pointer keeps the database open until the last handle goes, so the handles can be
// destroyed in any order.
CppApiProcessorData* duckdb_cpp_create_further_connection_cpp_api(CppApiProcessorData* handle, char** error) {
    clear_error(error);
    if (!handle || !handle->database) {
        set_error(error, "No open database");
        return nullptr;
    }
    try {
        auto data = std::make_unique<CppApiProcessorData>();
        data->database = handle->database;
        data->connection = std::make_unique<duckdb::Connection>(*data->database);
        return data.release();
    } catch (const std::exception& ex) {
        set_error(error, exception_message(ex));
    } catch (...) {
        set_error(error, "Unknown error while connecting to the database");
    }
    return nullptr;
}

// Takes no lock, so the caller must keep the handle from being destroyed while this runs on
// another thread.
void duckdb_cpp_interrupt_cpp_api(CppApiProcessorData* handle) {
    if (!handle || !handle->connection) return;
    try {
        handle->connection->Interrupt();
    } catch (...) {
    }
}

// Runs with the connection's normal result collector and throws the rows away; only success (0) or
// failure (1) comes back. The engine reports most failures in the result and some by exception,
// hence the two paths to the error text.
int duckdb_cpp_api_execute_sql_with_cpp_api_data(CppApiProcessorData* handle, const char* sql, char** error) {
    clear_error(error);
    if (!handle || !handle->connection) {
        set_error(error, "Invalid CppApiProcessorData connection for SQL execution");
        return 1;
    }
    try {
        auto result = handle->connection->Query(sql ? sql : "");
        if (result->HasError()) {
            set_error(error, result->GetError());
            return 1;
        }
        return 0;
    } catch (const std::exception& ex) {
        set_error(error, exception_message(ex));
    } catch (...) {
        set_error(error, "Unknown error while executing SQL");
    }
    return 1;
}

CppStreamingQuery* duckdb_cpp_start_streaming_query_with_batch_size_cpp_api(CppApiProcessorData* handle,
                                                                            const char* sql, uint64_t batch_size,
                                                                            char** error) {
    // The `false` turns off the engine's lazy streaming, so the query has run to its end, or
    // failed, by the time the handle is returned. `batch_size` goes to the collector as the rows
    // per array.
    return start_query(
        handle, sql, batch_size, error,
        [](duckdb::ClientContext& context, const std::string& text, char**) { return context.Query(text, false); });
}

int duckdb_cpp_read_only_function_use(const char* name) {
    return cpp_bridge::read_only_function_use(name ? name : "");
}

int duckdb_cpp_check_read_only_sql_cpp_api(const char* sql, char** error) {
    clear_error(error);
    try {
        // There is no connection here, so the parser works with its default options, while the
        // read-only start function parses with those of its connection. An empty text does parse
        // and is refused as empty.
        duckdb::Parser parser;
        parser.ParseQuery(sql ? sql : "");
        auto refusal = read_only_refusal(parser.statements);
        if (refusal.empty()) return 0;
        set_error(error, refusal);
        return 1;
    } catch (...) {
        // Text that does not parse is left to the engine, which reports it where it runs.
        return 0;
    }
}

int duckdb_cpp_parse_error_cpp_api(const char* sql, char** error) {
    clear_error(error);
    try {
        duckdb::Parser parser;
        parser.ParseQuery(sql ? sql : "");
        return 0;
    } catch (std::exception& e) {
        set_error(error, duckdb::ErrorData(e).Message());
        return 1;
    } catch (...) {
        set_error(error, "Parser Error: the text could not be parsed");
        return 1;
    }
}

CppStreamingQuery* duckdb_cpp_start_read_only_query_cpp_api(CppApiProcessorData* handle, const char* sql,
                                                            const char* const* params, uint64_t param_count,
                                                            char** error) {
    // The checks run from cheap to costly: parse, statement shape and named functions, then bind,
    // then the plan's properties, and only then execution. A refusal at any step sets the text and
    // returns null, which start_query passes on as it is.
    auto run = [&](duckdb::ClientContext& context, const std::string& text,
                   char** refusal) -> duckdb::unique_ptr<duckdb::QueryResult> {
        // The connection's own parser options, so the text is read here just as the connection
        // would read it.
        duckdb::Parser parser(context.GetParserOptions());
        parser.ParseQuery(text);
        if (auto why = read_only_refusal(parser.statements); !why.empty()) {
            set_error(refusal, why);
            return nullptr;
        }
        // The bound plan's functions (views and macros expanded) are checked where it is planned.
        duckdb::ReadOnlyQueryScope functions(context);
        // Only the one parsed statement is prepared, so nothing else of the text can run.
        auto prepared = context.Prepare(std::move(parser.statements[0]));
        // When the function check caused the failure its refusal is reported, since it is the
        // actual reason; otherwise the engine's message is.
        if (prepared->HasError()) {
            set_error(refusal, functions.refusal().empty() ? prepared->GetError() : functions.refusal());
            return nullptr;
        }
        // A SELECT can still write through functions such as nextval(); the binder knows.
        if (!prepared->GetStatementProperties().IsReadOnly()) {
            set_error(refusal, kReadOnly);
            return nullptr;
        }
        duckdb::vector<duckdb::Value> values;
        // params[0] becomes $1, params[1] becomes $2, and so on. Values are bound as text, and a
        // null entry, or a null `params` with a count above 0, binds NULL.
        values.reserve(param_count);
        for (uint64_t i = 0; i < param_count; i++)
            values.push_back(params && params[i] ? duckdb::Value(params[i]) : duckdb::Value());
        // The values can make the engine plan the statement again, checked as the first plan was.
        auto result = prepared->Execute(values, false);
        if (result->HasError() && !functions.refusal().empty()) {
            set_error(refusal, functions.refusal());
            return nullptr;
        }
        return result;
    };
    // The lambda holds references to this function's parameters, which is fine because start_query
    // calls it before it returns.
    return start_query(handle, sql, 10000, error, run);
}

CppStreamingQuery* duckdb_cpp_start_streaming_query_cpp_api(CppApiProcessorData* handle, const char* sql,
                                                            char** error) {
    return duckdb_cpp_start_streaming_query_with_batch_size_cpp_api(handle, sql, 10000, error);
}

// Returns 0 with a chunk, 1 at the end and -1 on an error. A result of two arrays gives 0, 0, then
// 1 with a schema but no array, then 1 with neither. The schema at the end lets a caller learn the
// columns of a result without rows.
int duckdb_cpp_fetch_next_chunk_cpp_api(CppStreamingQuery* query, ArrowArray** array_out, ArrowSchema** schema_out,
                                        uint64_t* row_count_out, char** error) {
    clear_error(error);
    if (array_out) *array_out = nullptr;
    if (schema_out) *schema_out = nullptr;
    if (row_count_out) *row_count_out = 0;
    if (!query) {
        set_error(error, "Invalid streaming handle");
        return -1;
    }
    if (query->finished) return 1;
    try {
        if (query->next_index < query->arrays.size()) {
            // Made before the array is touched: if this throws, the array still belongs to the
            // query and the position has not moved.
            std::unique_ptr<ArrowSchema> schema(export_schema(*query));
            auto& collected = query->arrays[query->next_index]->arrow_array;
            auto array = std::make_unique<ArrowArray>(collected);
            // Ownership has passed to the copy. Without this the wrapper's destructor would
            // release the same buffers a second time.
            collected.release = nullptr;
            query->next_index++;
            if (row_count_out) *row_count_out = static_cast<uint64_t>(array->length);
            if (array_out) {
                *array_out = array.release();
            } else if (array->release) {
                // A caller that passes no `array_out` skips the chunk, so its contents are
                // released here; the unique pointer frees only the struct.
                array->release(array.get());
            }
            if (schema_out) {
                *schema_out = schema.release();
            } else {
                schema->release(schema.get());
            }
            return 0;
        }
        query->finished = true;
        if (query->schema_template && schema_out) *schema_out = export_schema(*query);
        return 1;
    } catch (const std::exception& ex) {
        set_error(error, exception_message(ex));
    } catch (...) {
        set_error(error, "Unknown error while fetching a chunk");
    }
    return -1;
}

// Accepts null, and gives back null so that the caller can overwrite its pointer in the same
// statement. Chunks already fetched are not affected, as they belong to the caller.
CppStreamingQuery* duckdb_cpp_close_streaming_query_cpp_api(CppStreamingQuery* query) {
    delete query;
    return nullptr;
}

// Deletes the two structs only and calls no release callback. The contents must have been
// released, or moved to another owner, beforehand.
void duckdb_cpp_free_arrow_structs(ArrowArray* array, ArrowSchema* schema) {
    delete array;
    delete schema;
}

}  // extern "C"

// Rows straight into the open transaction's storage of a table, as the engine's own inserts
// write them: the columns not given take their defaults, and the table's constraints hold.
// Unlike the engine's appender, a flush runs no INSERT statement of its own, whose parse,
// bind and plan cost more than the rows of a small batch.
class DirectAppender : public duckdb::BaseAppender {
   public:
    // `types` and `column_ids` run in parallel: entry i of both describes the i-th value of a row.
    // The context and the table are held by reference, so the appender has to be gone before the
    // transaction ends.
    DirectAppender(duckdb::ClientContext& context, duckdb::TableCatalogEntry& table,
                   duckdb::vector<duckdb::LogicalType> types, duckdb::vector<duckdb::LogicalIndex> column_ids)
        : BaseAppender(duckdb::Allocator::DefaultAllocator(), std::move(types), duckdb::AppenderType::PHYSICAL),
          context_(context),
          table_(table),
          column_ids_(std::move(column_ids)) {}
    // The final flush has to start in this class: once the base destructor runs, the virtual
    // FlushInternal no longer reaches this override.
    ~DirectAppender() override { Destructor(); }
    // After a failure: what was not flushed goes, instead of being tried again on destruction.
    void drop() {
        // Clears the three places where unflushed data sits: the collected rows, the chunk being
        // filled and the position within a half-written row. The destructor then finds nothing to
        // flush.
        collection->Reset();
        chunk.Reset();
        column = 0;
    }

   protected:
    void FlushInternal(duckdb::ColumnDataCollection& collection) override {
        try {
            // Constraints are bound again for each flush and handed to the append, which checks
            // the rows against them.
            auto binder = duckdb::Binder::CreateBinder(context_);
            auto constraints = binder->BindConstraints(table_);
            table_.GetStorage().LocalAppend(table_, context_, collection, constraints, &column_ids_);
        } catch (const std::exception& ex) {
            // Some rows of the collection may be in the transaction's storage already.
            duckdb::ValidChecker::Invalidate(duckdb::MetaTransaction::Get(context_), duckdb::ErrorData(ex).Message());
            throw;
        }
    }

   private:
    duckdb::ClientContext& context_;
    duckdb::TableCatalogEntry& table_;
    duckdb::vector<duckdb::LogicalIndex> column_ids_;
};

// Rows appended through the engine's appender, or straight into the transaction's storage; a
// failed value or row keeps its error for the next end of row or close.
struct CppAppender {
    // One of `appender` and `direct` is set by the open function and stays the same for the
    // object's life; base() relies on that.
    std::unique_ptr<duckdb::Appender> appender;
    std::unique_ptr<DirectAppender> direct;
    // The first failure, never cleared. While it is set, guarded() does nothing, so no later value
    // can slip into the place of the one that failed.
    std::string error;
    // The hand-over chunk of append_columns, made once: its vectors cost more to allocate
    // than a small batch costs to copy.
    std::unique_ptr<duckdb::DataChunk> batch;

    duckdb::BaseAppender& base() { return direct ? static_cast<duckdb::BaseAppender&>(*direct) : *appender; }

    // Every append goes through here. It lets no exception out, which is what allows the append
    // functions that return nothing to be called one after another, with a single check at the end
    // of the row.
    template <class Append>
    void guarded(Append&& append) noexcept {
        if (!error.empty()) return;
        try {
            append(base());
        } catch (const std::exception& ex) {
            error = duckdb::ErrorData(ex).Message();
        } catch (...) {
            error = "Unknown error while appending";
        }
    }
    // Copies the error without clearing it, so each later end of row and the close report it
    // again.
    int report(char** error_out) {
        if (error.empty()) return 0;
        if (error_out) *error_out = strdup(error.c_str());
        return 1;
    }
};

namespace {

// A new appender from `fill`, or NULL with the engine's error.
template <class Fill>
CppAppender* open_appender(char** error, Fill&& fill) {
    // `fill` creates the appender inside the new object. If it throws, the unique pointer frees
    // the object and the message goes to the caller.
    try {
        auto out = std::make_unique<CppAppender>();
        fill(*out);
        return out.release();
    } catch (const std::exception& ex) {
        if (error) *error = strdup(duckdb::ErrorData(ex).Message().c_str());
    } catch (...) {
        if (error) *error = strdup("Unknown error while opening the appender");
    }
    return nullptr;
}

}  // namespace

extern "C" {

CppAppender* duckdb_cpp_appender_open_cpp_api(CppApiProcessorData* handle, const char* catalog, const char* table,
                                              char** error) {
    if (error) *error = nullptr;
    if (!handle || !handle->connection || !catalog || !table) {
        if (error) *error = strdup("Invalid connection or table for the appender");
        return nullptr;
    }
    return open_appender(error, [&](CppAppender& out) {
        // The schema is fixed to "main"; the caller chooses only the database and the table.
        out.appender = std::make_unique<duckdb::Appender>(*handle->connection, catalog, "main", table);
    });
}

CppAppender* duckdb_cpp_appender_open_direct_cpp_api(CppApiProcessorData* handle, const char* catalog,
                                                     const char* table, const char* const* columns,
                                                     uint64_t column_count, char** error) {
    if (error) *error = nullptr;
    if (!handle || !handle->connection || !catalog || !table || (column_count > 0 && !columns)) {
        if (error) *error = strdup("Invalid connection or table for the appender");
        return nullptr;
    }
    return open_appender(error, [&](CppAppender& out) {
        auto& context = *handle->connection->context;
        // Checked in this order before any catalog access: rows go into an existing transaction's
        // local storage, so there must be one, and an aborted one can take no more writes.
        if (!context.transaction.HasActiveTransaction())
            throw duckdb::TransactionException("Appending straight to a table needs an open transaction");
        auto& meta = duckdb::MetaTransaction::Get(context);
        if (duckdb::ValidChecker::IsInvalidated(meta))
            throw duckdb::TransactionException("The open transaction is aborted");
        auto& entry = duckdb::Catalog::GetEntry<duckdb::TableCatalogEntry>(context, catalog, DEFAULT_SCHEMA, table);
        const auto& list = entry.GetColumns();
        duckdb::vector<duckdb::LogicalType> types;
        duckdb::vector<duckdb::LogicalIndex> ids;
        for (uint64_t i = 0; i < column_count; i++) {
            if (!columns[i] || !list.ColumnExists(columns[i]))
                throw duckdb::BinderException("Table \"%s\" has no column \"%s\"", table, columns[i] ? columns[i] : "");
            const auto& column = list.GetColumn(std::string(columns[i]));
            if (column.Generated()) throw duckdb::BinderException("Column \"%s\" is generated", columns[i]);
            // A linear search per column, which is fine for the width of a table. A repeated
            // column would give one row two values for the same place.
            for (const auto& id : ids)
                if (id == column.Logical()) throw duckdb::BinderException("Column \"%s\" given twice", columns[i]);
            types.push_back(column.Type());
            ids.push_back(column.Logical());
        }
        // Records that this transaction writes to the table's database. It comes after the column
        // checks, so a refused open does not mark the database as modified.
        meta.ModifyDatabase(entry.ParentCatalog().GetAttached());
        out.direct = std::make_unique<DirectAppender>(context, entry, std::move(types), std::move(ids));
    });
}

int duckdb_cpp_appender_add_column_cpp_api(CppAppender* a, const char* name, char** error) {
    if (error) *error = nullptr;
    a->guarded([&](duckdb::BaseAppender& ap) { ap.AddColumn(name); });
    return a->report(error);
}

void duckdb_cpp_append_null_cpp_api(CppAppender* a) {
    a->guarded([](duckdb::BaseAppender& ap) { ap.Append(nullptr); });
}
void duckdb_cpp_append_bool_cpp_api(CppAppender* a, int value) {
    // The comparison gives a bool, so the boolean overload of Append is chosen; the plain int
    // would be appended as an INTEGER.
    a->guarded([&](duckdb::BaseAppender& ap) { ap.Append(value != 0); });
}
void duckdb_cpp_append_int32_cpp_api(CppAppender* a, int32_t value) {
    a->guarded([&](duckdb::BaseAppender& ap) { ap.Append(value); });
}
void duckdb_cpp_append_int64_cpp_api(CppAppender* a, int64_t value) {
    a->guarded([&](duckdb::BaseAppender& ap) { ap.Append(value); });
}
void duckdb_cpp_append_double_cpp_api(CppAppender* a, double value) {
    a->guarded([&](duckdb::BaseAppender& ap) { ap.Append(value); });
}
void duckdb_cpp_append_varchar_cpp_api(CppAppender* a, const char* data, uint64_t length) {
    a->guarded([&](duckdb::BaseAppender& ap) {
        // The engine's strings have 32-bit lengths. Without this check a length of 4294967296
        // would be cut to 0 and stored as an empty text.
        if (length > UINT32_MAX) throw duckdb::InvalidInputException("Text too long for the appender");
        ap.Append(data, static_cast<uint32_t>(length));
    });
}
void duckdb_cpp_append_timestamp_cpp_api(CppAppender* a, int64_t micros) {
    // The wrapper type chooses the timestamp overload; a bare int64 would be appended as a BIGINT.
    a->guarded([&](duckdb::BaseAppender& ap) { ap.Append(duckdb::timestamp_t(micros)); });
}

int duckdb_cpp_appender_end_row_cpp_api(CppAppender* a, char** error) {
    if (error) *error = nullptr;
    a->guarded([](duckdb::BaseAppender& ap) { ap.EndRow(); });
    return a->report(error);
}

}  // extern "C"

namespace {

// The physical type that a column kind fills; the appender's own column types decide the
// logical one, so a TIMESTAMPTZ column takes the same values as a TIMESTAMP one.
duckdb::PhysicalType kind_physical_type(int kind) {
    switch (kind) {
        case CPP_COLUMN_TEXT:
            return duckdb::PhysicalType::VARCHAR;
        case CPP_COLUMN_BIGINT:
        case CPP_COLUMN_TIMESTAMP:
            return duckdb::PhysicalType::INT64;
        case CPP_COLUMN_INTEGER:
            return duckdb::PhysicalType::INT32;
        case CPP_COLUMN_DOUBLE:
            return duckdb::PhysicalType::DOUBLE;
        case CPP_COLUMN_BOOLEAN:
            return duckdb::PhysicalType::BOOL;
        default:
            // Matches no column's physical type, and casts_into refuses it too, so an unknown kind
            // ends in the "does not fit" error.
            return duckdb::PhysicalType::INVALID;
    }
}

// A numeric column kind can go into a wider numeric column (a token total that a rebuild of
// its table made HUGEINT); it is filled as its own type and cast.
bool casts_into(int kind, const duckdb::LogicalType& target) {
    // TIMESTAMP is left out although it is stored as an int64: a point in time is not to be turned
    // into a number by a cast.
    bool numeric = kind == CPP_COLUMN_BIGINT || kind == CPP_COLUMN_INTEGER || kind == CPP_COLUMN_DOUBLE;
    return numeric && target.IsNumeric();
}

duckdb::LogicalType kind_type(int kind) {
    switch (kind) {
        case CPP_COLUMN_BIGINT:
            return duckdb::LogicalType::BIGINT;
        case CPP_COLUMN_INTEGER:
            return duckdb::LogicalType::INTEGER;
        default:
            // Called only for kinds that casts_into has accepted, so what is left for the default
            // here is DOUBLE.
            return duckdb::LogicalType::DOUBLE;
    }
}

template <class T>
void fill_fixed(duckdb::Vector& out, const void* values, uint64_t first, uint64_t count) {
    // T must be the vector's physical type. `first` counts values, not bytes: with int32_t and
    // first = 2048 the copy starts 8192 bytes into the column.
    std::memcpy(duckdb::FlatVector::GetData<T>(out), static_cast<const T*>(values) + first, count * sizeof(T));
}

// Rows [first, first + count) of one column into a chunk's vector. Texts are referenced, not
// copied: the appender's collection copies them when the chunk is appended.
void fill_column(duckdb::Vector& out, const CppColumn& column, uint64_t first, uint64_t count) {
    switch (column.kind) {
        case CPP_COLUMN_TEXT: {
            auto* texts = static_cast<const CppText*>(column.values) + first;
            auto* data = duckdb::FlatVector::GetData<duckdb::string_t>(out);
            for (uint64_t i = 0; i < count; i++) {
                // Checked for each text before its length is narrowed. The entry of a NULL row is
                // read as well, since validity is applied later, so it needs a length that agrees
                // with its data, such as 0.
                if (texts[i].length > UINT32_MAX) throw duckdb::InvalidInputException("Text too long for the appender");
                data[i] = duckdb::string_t(texts[i].data, static_cast<uint32_t>(texts[i].length));
            }
            break;
        }
        case CPP_COLUMN_BIGINT:
        case CPP_COLUMN_TIMESTAMP:
            fill_fixed<int64_t>(out, column.values, first, count);
            break;
        case CPP_COLUMN_INTEGER:
            fill_fixed<int32_t>(out, column.values, first, count);
            break;
        case CPP_COLUMN_DOUBLE:
            fill_fixed<double>(out, column.values, first, count);
            break;
        case CPP_COLUMN_BOOLEAN: {
            auto* flags = static_cast<const uint8_t*>(column.values) + first;
            auto* data = duckdb::FlatVector::GetData<bool>(out);
            // Converted one by one instead of copied, since a C++ bool may hold only 0 or 1 and
            // the caller's byte could be another value.
            for (uint64_t i = 0; i < count; i++) data[i] = flags[i] != 0;
            break;
        }
    }
    // Only NULLs are marked, never valid rows, so the vector must come in with all rows valid. The
    // caller's Reset, or a newly made vector, sees to that.
    if (!column.valid) return;
    auto& validity = duckdb::FlatVector::Validity(out);
    for (uint64_t i = 0; i < count; i++)
        if (!column.valid[first + i]) validity.SetInvalid(i);
}

}  // namespace

extern "C" {

// Checks the shape of the whole batch first, then appends it in pieces of the engine's vector
// size. A batch with the wrong columns therefore adds no rows, while a value that fails its cast
// can leave earlier pieces appended; the stored error then blocks further appends.
int duckdb_cpp_appender_append_columns_cpp_api(CppAppender* a, const CppColumn* columns, uint64_t column_count,
                                               uint64_t rows, char** error) {
    if (error) *error = nullptr;
    a->guarded([&](duckdb::BaseAppender& ap) {
        const auto& types = ap.GetActiveTypes();
        if (column_count != types.size())
            throw duckdb::InvalidInputException("The batch has %llu columns, the appender %llu", column_count,
                                                types.size());
        std::vector<bool> cast(column_count, false);
        for (uint64_t c = 0; c < column_count; c++) {
            // Equal physical types are filled in place. Only a numeric mismatch, such as BIGINT
            // values for a HUGEINT column, goes through a cast.
            if (kind_physical_type(columns[c].kind) == types[c].InternalType()) continue;
            if (!casts_into(columns[c].kind, types[c]))
                throw duckdb::InvalidInputException("Column %llu of the batch does not fit the type %s", c,
                                                    types[c].ToString());
            cast[c] = true;
        }
        // The chunk is reused while the active types stay the same. They can change between
        // batches when columns are added to the appender, and then it is built anew.
        bool same_types = a->batch && a->batch->ColumnCount() == types.size();
        for (uint64_t c = 0; same_types && c < column_count; c++) same_types = a->batch->data[c].GetType() == types[c];
        if (!same_types) {
            a->batch = std::make_unique<duckdb::DataChunk>();
            a->batch->Initialize(duckdb::Allocator::DefaultAllocator(), types);
        }
        duckdb::DataChunk& chunk = *a->batch;
        for (uint64_t first = 0; first < rows; first += STANDARD_VECTOR_SIZE) {
            // With the usual vector size of 2048, a batch of 5000 rows goes in as 2048, 2048 and
            // 904 rows. A batch of 0 rows does not enter the loop.
            const uint64_t count = std::min<uint64_t>(STANDARD_VECTOR_SIZE, rows - first);
            // Clears the NULL marks and sizes of the previous piece; without it, a row that was
            // NULL there would stay NULL here.
            chunk.Reset();
            for (uint64_t c = 0; c < column_count; c++) {
                if (!cast[c]) {
                    fill_column(chunk.data[c], columns[c], first, count);
                    continue;
                }
                // A temporary vector of the kind's own type, filled like any other column and then
                // cast into the chunk. NULL rows pass through the cast as NULL.
                duckdb::Vector own(kind_type(columns[c].kind), count);
                fill_column(own, columns[c], first, count);
                std::string why;
                // Fails when a value does not fit, for example 3000000000 from a BIGINT column
                // into an INTEGER one, and `why` then holds the reason.
                if (!duckdb::VectorOperations::DefaultTryCast(own, chunk.data[c], count, &why))
                    throw duckdb::InvalidInputException("Column %llu of the batch does not fit the type %s: %s", c,
                                                        types[c].ToString(), why);
            }
            // Set after the vectors are filled, and needed for the append, which takes the number
            // of rows from the chunk.
            chunk.SetCardinality(count);
            ap.AppendDataChunk(chunk);
        }
    });
    return a->report(error);
}

// The appender is freed whatever the status, so the pointer must not be used again. With an
// earlier error the engine's Close is skipped and that error is returned. A null appender counts
// as closed without error.
int duckdb_cpp_appender_close_cpp_api(CppAppender* a, char** error) {
    if (error) *error = nullptr;
    if (!a) return 0;
    std::unique_ptr<CppAppender> owned(a);
    a->guarded([](duckdb::BaseAppender& ap) { ap.Close(); });
    // Read while the object still exists; the text handed out is a copy, so it outlives the
    // appender.
    int status = a->report(error);
    // Must come before the reset below, because the direct appender's destructor would otherwise
    // try to flush the same rows again.
    if (status != 0 && owned->direct) owned->direct->drop();
    try {
        owned->appender.reset();  // after a failure its destructor drops what was not flushed
        owned->direct.reset();
    } catch (...) {
    }
    return status;
}

void duckdb_cpp_appender_discard_cpp_api(CppAppender* a) {
    if (!a) return;
    std::unique_ptr<CppAppender> owned(a);
    try {
        // Dropping first leaves the destructor with nothing to write. The engine's own appender
        // gets no such step, so its destructor still flushes when it has had no failure.
        if (owned->direct) owned->direct->drop();
        owned->direct.reset();
        owned->appender.reset();
    } catch (...) {
    }
}

}  // extern "C"
