#pragma once
// C interface over the engine. Texts are NUL-terminated; error texts are malloc'ed and
// freed by the caller with free(). Arrow structures follow the Arrow C data interface.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};
#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
#endif

typedef struct CppApiProcessorData CppApiProcessorData;
typedef struct CppStreamingQuery CppStreamingQuery;

CppApiProcessorData* duckdb_cpp_create_connection_with_path_cpp_api(const char* path);
// As above, and on failure the engine's reason in *error (when error is not null).
CppApiProcessorData* duckdb_cpp_create_connection_with_path_and_error_cpp_api(const char* path, char** error);
void duckdb_cpp_destroy_connection_cpp_api(CppApiProcessorData* handle);
// Asks the query running on the handle's connection, from any thread, to stop; it then fails
// with an interrupt error. No effect when nothing runs.
void duckdb_cpp_interrupt_cpp_api(CppApiProcessorData* handle);
int duckdb_cpp_api_execute_sql_with_cpp_api_data(CppApiProcessorData* handle, const char* sql, char** error);
CppStreamingQuery* duckdb_cpp_start_streaming_query_cpp_api(CppApiProcessorData* handle, const char* sql, char** error);
CppStreamingQuery* duckdb_cpp_start_streaming_query_with_batch_size_cpp_api(CppApiProcessorData* handle,
                                                                            const char* sql, uint64_t batch_size,
                                                                            char** error);
// Whether a read-only query may call the function `name` (lower case), by the engine's one
// classification of its functions: 1 allowed, 0 refused, -1 unclassified (refused too). The
// read-only check and read-only queries refuse a statement that names a function that is not
// allowed ("Function not allowed in this query: <name>."), before anything binds; read-only
// queries also refuse one whose bound plan (views and macros expanded) holds such a function.
// Both also refuse a remote path ("s3://...") given to a table function and a file named in FROM.
int duckdb_cpp_read_only_function_use(const char* name);
// Whether `sql` is one read-only query by the engine's parser: one SELECT (with or without
// CTEs) or EXPLAIN of one. 0: admitted, or not parseable (the engine reports that where it
// runs); 1: refused, with the refusal text in *error.
int duckdb_cpp_check_read_only_sql_cpp_api(const char* sql, char** error);

// 1 with the parser's message in *error (freed by the caller) when `sql` is no SQL the engine
// can parse; 0 when it parses.
int duckdb_cpp_parse_error_cpp_api(const char* sql, char** error);
// Runs the one statement of `sql` when it is a read-only query (as above, and binding shows
// that it changes no database), with params[i] bound to $i+1 (a null entry binds NULL).
// Refusals carry "Only one SQL statement is allowed.", "Query is empty." or "Only read-only
// SELECT/WITH queries are allowed."; other failures the engine's message.
CppStreamingQuery* duckdb_cpp_start_read_only_query_cpp_api(CppApiProcessorData* handle, const char* sql,
                                                            const char* const* params, uint64_t param_count,
                                                            char** error);
int duckdb_cpp_fetch_next_chunk_cpp_api(CppStreamingQuery* query, struct ArrowArray** array_out,
                                        struct ArrowSchema** schema_out, uint64_t* row_count_out, char** error);
CppStreamingQuery* duckdb_cpp_close_streaming_query_cpp_api(CppStreamingQuery* query);
void duckdb_cpp_free_arrow_structs(struct ArrowArray* array, struct ArrowSchema* schema);

// Rows appended to one table of the connection through the engine's appender. Values are
// appended column by column; a failed value is reported by the next end of row or close.
// Close flushes what is left and frees the appender, also when it reports a failure.
typedef struct CppAppender CppAppender;
// `catalog` is the database name: "temp" for temporary tables.
CppAppender* duckdb_cpp_appender_open_cpp_api(CppApiProcessorData* handle, const char* catalog, const char* table,
                                              char** error);
// As open, for the named columns in this order (the others take their defaults), inside the
// connection's open transaction, which it needs: the rows go straight into the transaction's
// storage of the table, with no INSERT statement run per flush. Closed before the transaction ends.
CppAppender* duckdb_cpp_appender_open_direct_cpp_api(CppApiProcessorData* handle, const char* catalog,
                                                     const char* table, const char* const* columns,
                                                     uint64_t column_count, char** error);
// Limits the row to the named columns, in the order added; the others take their defaults.
int duckdb_cpp_appender_add_column_cpp_api(CppAppender* appender, const char* name, char** error);
void duckdb_cpp_append_null_cpp_api(CppAppender* appender);
void duckdb_cpp_append_bool_cpp_api(CppAppender* appender, int value);
void duckdb_cpp_append_int32_cpp_api(CppAppender* appender, int32_t value);
void duckdb_cpp_append_int64_cpp_api(CppAppender* appender, int64_t value);
void duckdb_cpp_append_double_cpp_api(CppAppender* appender, double value);
void duckdb_cpp_append_varchar_cpp_api(CppAppender* appender, const char* data, uint64_t length);
// Microseconds since 1970-01-01 00:00:00 UTC, for TIMESTAMP and TIMESTAMPTZ columns.
void duckdb_cpp_append_timestamp_cpp_api(CppAppender* appender, int64_t micros);
int duckdb_cpp_appender_end_row_cpp_api(CppAppender* appender, char** error);
// A batch of rows handed over column by column, without a call per value. Each column holds
// `rows` values of its kind; `valid`, when not NULL, is 0 for each row whose value is NULL.
// Texts are handed over as they are, not checked; timestamps are microseconds since
// 1970-01-01 00:00:00 UTC. The columns are those of the appender, in its order.
enum CppColumnKind {
    CPP_COLUMN_TEXT = 0,       // CppText
    CPP_COLUMN_BIGINT = 1,     // int64_t
    CPP_COLUMN_INTEGER = 2,    // int32_t
    CPP_COLUMN_DOUBLE = 3,     // double
    CPP_COLUMN_BOOLEAN = 4,    // uint8_t, 0 or 1
    CPP_COLUMN_TIMESTAMP = 5,  // int64_t
};
typedef struct {
    const char* data;
    uint64_t length;
} CppText;
typedef struct {
    int kind;
    const void* values;
    const uint8_t* valid;
} CppColumn;
int duckdb_cpp_appender_append_columns_cpp_api(CppAppender* appender, const CppColumn* columns, uint64_t column_count,
                                               uint64_t rows, char** error);
int duckdb_cpp_appender_close_cpp_api(CppAppender* appender, char** error);
// Frees the appender. A direct one drops the rows it has not flushed (for a transaction about
// to roll back); another flushes them as on close.
void duckdb_cpp_appender_discard_cpp_api(CppAppender* appender);

#ifdef __cplusplus
}
#endif
