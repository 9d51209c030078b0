#ifndef TANTIVY_CLIENT_TANTIVY_H
#define TANTIVY_CLIENT_TANTIVY_H
/* The full-text library's exported C interface. Texts are NUL-terminated UTF-8; every text
 * the library returns is freed with tantivy_free_string. A failing call leaves its message
 * for tantivy_last_error on the calling thread. */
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

/* S3 settings handed to every function with the _s3 suffix. Null texts are absent;
 * use_ssl is 1 (true), 0 (false) or anything else (absent). */
typedef struct TantivyS3Config {
    const char* key_id;
    const char* secret;
    const char* session_token;
    const char* region;
    const char* endpoint;
    const char* url_style;
    int32_t use_ssl;
} TantivyS3Config;

const char* tantivy_version(void);
const char* tantivy_last_error(void);
void tantivy_free_string(char* text);

/* Empties the cache of opened indexes; the RAM block cache is left as it is. */
void tantivy_cache_clear(void);
/* Forgets one location (and its S3 disk-cache folder); null or non-UTF-8 is ignored. */
void tantivy_cache_drop(const char* path);
/* The RAM block cache's settings and counters as JSON; null only when out of memory. */
char* tantivy_ram_cache_stats_json(void);

/* The hot writer: Arrow batches into an index folder, or into an index held in memory. */
typedef struct TantivyHotWriter TantivyHotWriter;
TantivyHotWriter* tantivy_hot_writer_create(const char* index_dir, const struct ArrowSchema* schema,
                                            const char* config_json);
TantivyHotWriter* tantivy_hot_writer_create_ram(const struct ArrowSchema* schema, const char* config_json);
/* Takes over the stream (the caller's copy is zeroed); rows written, or -1. */
int64_t tantivy_hot_writer_write(TantivyHotWriter* writer, struct ArrowArrayStream* stream);
int32_t tantivy_hot_writer_should_commit(TantivyHotWriter* writer);
int32_t tantivy_hot_writer_commit(TantivyHotWriter* writer, char** out_json);
int32_t tantivy_hot_writer_get_schema(TantivyHotWriter* writer, struct ArrowSchema* out_schema);
int32_t tantivy_hot_writer_upload_s3(TantivyHotWriter* writer, const char* s3_url);
int32_t tantivy_hot_writer_upload_s3_with_config(TantivyHotWriter* writer, const char* s3_url,
                                                 const TantivyS3Config* config);
/* Drops the open segment's rows, so that a later destroy commits nothing more; segments already
 * finished stay. Rows dropped, or -1. */
int64_t tantivy_hot_writer_discard(TantivyHotWriter* writer);
void tantivy_hot_writer_destroy(TantivyHotWriter* writer);

/* Merging index folders (and, for the _s3 form, "s3://" bundles) into one index of one segment;
 * the out text (may be null) receives the merged index's column statistics. */
int32_t tantivy_merge_indices(const char* const* source_paths, int32_t source_count, const char* output_dir,
                              char** out_json);
int32_t tantivy_merge_indices_s3(const char* const* source_paths, int32_t source_count, const char* output_url,
                                 char** out_json, const TantivyS3Config* config);
/* One segment of an index folder as a bundle file. */
int32_t tantivy_segment_pack(const char* index_dir, const char* segment_id, const char* output_path);
/* {"row_count":N,"columns":[{"column":..,"min":..,"max":..}]} */
int32_t tantivy_get_column_stats(const char* index_path, char** out_json);
int32_t tantivy_get_column_stats_s3(const char* index_path, char** out_json, const TantivyS3Config* config);
/* [{"num_docs":N,"segment_id":"<32 hex>"}]; the number of segments, or -1. */
int64_t tantivy_list_segments(const char* index_dir, char** out_json);

/* Reading: every index a location or glob names is opened through the cache of opened indexes.
 * Filter texts are {"filters":[...],"limit":N,"count_only":B}; projections are JSON arrays of
 * column names, null for every column. Streams and schemas belong to the caller. */
int32_t tantivy_open_batch(const char* const* paths, int32_t path_count);
int32_t tantivy_open_batch_s3(const char* const* paths, int32_t path_count, const TantivyS3Config* s3);
int32_t tantivy_warmup(const char* path);
int32_t tantivy_warmup_s3(const char* path, const TantivyS3Config* s3);
int64_t tantivy_segment_count(const char* path);
int64_t tantivy_segment_count_s3(const char* path, const TantivyS3Config* s3);
int64_t tantivy_count(const char* path, const char* filter_json);
int64_t tantivy_count_s3(const char* path, const char* filter_json, const TantivyS3Config* s3);
int32_t tantivy_get_schema(const char* path, struct ArrowSchema* out_schema);
int32_t tantivy_get_schema_s3(const char* path, struct ArrowSchema* out_schema, const TantivyS3Config* s3);
int32_t tantivy_get_search_schema(const char* path, struct ArrowSchema* out_schema);
int32_t tantivy_get_search_schema_s3(const char* path, struct ArrowSchema* out_schema, const TantivyS3Config* s3);
int32_t tantivy_scan_start(const char* path, const char* filter_json, const char* projection_json,
                           struct ArrowArrayStream* out_stream);
int32_t tantivy_scan_start_s3(const char* path, const char* filter_json, const char* projection_json,
                              struct ArrowArrayStream* out_stream, const TantivyS3Config* s3);
int32_t tantivy_scan_segment_start(const char* path, uint64_t segment_ord, const char* filter_json,
                                   const char* projection_json, struct ArrowArrayStream* out_stream);
int32_t tantivy_scan_segment_start_s3(const char* path, uint64_t segment_ord, const char* filter_json,
                                      const char* projection_json, struct ArrowArrayStream* out_stream,
                                      const TantivyS3Config* s3);
/* A limit ranks: the best `limit` documents by descending score; a negative limit is none. */
int32_t tantivy_search_start(const char* path, const char* query, const char* projection_json, int64_t limit,
                             struct ArrowArrayStream* out_stream);
int32_t tantivy_search_start_s3(const char* path, const char* query, const char* projection_json, int64_t limit,
                                struct ArrowArrayStream* out_stream, const TantivyS3Config* s3);
int32_t tantivy_search_segment_start(const char* path, uint64_t segment_ord, const char* query,
                                     const char* projection_json, int64_t limit, struct ArrowArrayStream* out_stream);
int32_t tantivy_search_segment_start_s3(const char* path, uint64_t segment_ord, const char* query,
                                        const char* projection_json, int64_t limit, struct ArrowArrayStream* out_stream,
                                        const TantivyS3Config* s3);

#ifdef __cplusplus
}
#endif

#endif
