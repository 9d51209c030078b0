// Exports of the storage side: version, last error, strings, and the two caches.
#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/ram_cache.hpp"

namespace tantivy_client::exports {

namespace {
thread_local std::optional<std::string> t_last_error;
}

void clear_last_error() {
    t_last_error.reset();
}

void set_last_error(std::string message) {
    t_last_error = std::move(message);
}

char* to_c_string(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

std::expected<std::string, std::string> read_text(const char* text) {
    if (!text) return std::unexpected(std::string("null pointer"));
    std::string_view s(text);
    if (auto bad = qm::utf8::first_invalid(s))
        return std::unexpected("invalid UTF-8: invalid utf-8 sequence from index " + std::to_string(*bad));
    return std::string(s);
}

std::expected<std::optional<s3_source::S3Config>, std::string> s3_config_from_record(const TantivyS3Config* r) {
    if (!r || !r->key_id || !r->secret) return std::optional<s3_source::S3Config>{};
    s3_source::S3Config c;
    auto text = [](const char* p, const char* field) -> std::expected<std::optional<std::string>, std::string> {
        if (!p) return std::optional<std::string>{};
        auto t = read_text(p);
        if (!t) return std::unexpected(std::string("S3 config ") + field + ": " + t.error());
        return std::optional<std::string>(std::move(*t));
    };
    auto key = text(r->key_id, "key_id");
    auto secret = text(r->secret, "secret");
    auto token = text(r->session_token, "session_token");
    auto region = text(r->region, "region");
    auto endpoint = text(r->endpoint, "endpoint");
    auto style = text(r->url_style, "url_style");
    for (const auto* t : {&key, &secret, &token, &region, &endpoint, &style})
        if (!*t) return std::unexpected(t->error());
    c.key_id = **key;
    c.secret = **secret;
    c.session_token = *token;
    c.region = region->value_or("us-east-1");
    c.endpoint = *endpoint;
    c.url_style = *style;
    if (r->use_ssl == 1) c.use_ssl = true;
    if (r->use_ssl == 0) c.use_ssl = false;
    return std::optional<s3_source::S3Config>(std::move(c));
}

}  // namespace tantivy_client::exports

using namespace tantivy_client;

extern "C" {

const char* tantivy_version(void) {
    return "quillmarsh-tantivy 0.1.0";
}

const char* tantivy_last_error(void) {
    return exports::t_last_error ? exports::t_last_error->c_str() : nullptr;
}

void tantivy_free_string(char* text) {
    std::free(text);
}

void tantivy_cache_clear(void) {
    exports::guarded_void([] { multi_index::IndexCache::global().clear(); });
}

void tantivy_cache_drop(const char* path) {
    exports::guarded_void([path] {
        if (!path) return;
        multi_index::IndexCache::global().drop_location(path);
    });
}

char* tantivy_ram_cache_stats_json(void) {
    char* out = nullptr;
    exports::guarded_void(
        [&] { out = exports::to_c_string(ram_cache::stats_json(*ram_cache::ByteRangeCache::global())); });
    return out;
}

}  // extern "C"
