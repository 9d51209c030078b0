#ifndef TANTIVY_CLIENT_TANTIVY_H
#define TANTIVY_CLIENT_TANTIVY_H
/* The full-text library's exported C interface. Texts are NUL-terminated UTF-8; every text
 * the library returns is freed with tantivy_free_string. A failing call leaves its message
 * for tantivy_last_error on the calling thread. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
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

#ifdef __cplusplus
}
#endif

#endif
