// Exports of the storage side: version, last error, strings, and the two caches.
#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/ram_cache.hpp"

namespace tantivy_client::exports {

namespace {
// One slot per thread, so a failure on one thread is not seen from another.
thread_local std::optional<std::string> t_last_error;
}

void clear_last_error() {
    t_last_error.reset();
}

void set_last_error(std::string message) {
    // A text with a NUL byte cannot be handed out as a C text: the slot stays empty.
    if (message.find('\0') != std::string::npos) {
        t_last_error.reset();
        return;
    }
    t_last_error = std::move(message);
}

char* to_c_string(const std::string& s) {
    // Allocated with malloc because tantivy_free_string releases it with free. The extra byte
    // holds the NUL: "abc" takes 4 bytes.
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

std::expected<std::string, std::string> read_text(const char* text) {
    if (!text) return std::unexpected(std::string("null pointer"));
    std::string_view s(text);
    if (auto why = qm::utf8::describe_error(s)) return std::unexpected("invalid UTF-8: " + *why);
    return std::string(s);
}

std::expected<std::optional<s3_source::S3Config>, std::string> s3_config_from_record(const TantivyS3Config* r) {
    // Absent credentials are not an error: the result is a success holding an empty optional,
    // which callers must tell apart from a failure.
    if (!r || !r->key_id || !r->secret) return std::optional<s3_source::S3Config>{};
    // Settings come from the engine's secrets: bad bytes are replaced, never refused.
    auto text = [](const char* p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return qm::utf8::lossy(p);
    };
    s3_source::S3Config c;
    c.key_id = *text(r->key_id);
    c.secret = *text(r->secret);
    c.session_token = text(r->session_token);
    c.region = text(r->region).value_or("us-east-1");
    c.endpoint = text(r->endpoint);
    c.url_style = text(r->url_style);
    // Values other than 0 and 1 leave use_ssl at the default S3Config gives it.
    if (r->use_ssl == 1) c.use_ssl = true;
    if (r->use_ssl == 0) c.use_ssl = false;
    return std::optional<s3_source::S3Config>(std::move(c));
}

}  // namespace tantivy_client::exports

using namespace tantivy_client;

extern "C" {

const char* tantivy_version(void) {
    return "0.1.0";
}

// The pointer reads straight into this thread's slot: it is not the caller's to free, and the next
// call on this thread that clears or sets the message invalidates it. Null means no message is
// kept.
const char* tantivy_last_error(void) {
    return exports::t_last_error ? exports::t_last_error->c_str() : nullptr;
}

void tantivy_free_string(char* text) {
    std::free(text);
}

void tantivy_cache_clear(void) {
    // guarded_void neither clears nor sets the last error, so a failure here leaves no message.
    exports::guarded_void([] { multi_index::IndexCache::global().clear(); });
}

void tantivy_cache_drop(const char* path) {
    exports::guarded_void([path] {
        if (!path) return;
        multi_index::IndexCache::global().drop_location(path);
    });
}

char* tantivy_ram_cache_stats_json(void) {
    // Declared outside the lambda so that an exception leaves it null; null also comes back when
    // the copy cannot be allocated. Otherwise the caller frees it.
    char* out = nullptr;
    exports::guarded_void(
        [&] { out = exports::to_c_string(ram_cache::stats_json(*ram_cache::ByteRangeCache::global())); });
    return out;
}

}  // extern "C"
