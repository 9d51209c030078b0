#pragma once
// S3 settings for one path, taken from the engine's secrets, and the record the library's
// _s3 functions read.
#include <cstdint>
#include <string>

#include "duckdb.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace duckdb {

class TantivyS3Settings {
   public:
    TantivyS3Settings() { Derive(); }
    TantivyS3Settings(string key_id, string secret, string session_token, string region, string endpoint,
                      string url_style, int32_t use_ssl);
    TantivyS3Settings(const TantivyS3Settings& o) { *this = o; }
    TantivyS3Settings& operator=(const TantivyS3Settings& o);

    const string& KeyId() const { return key_id; }
    const string& Region() const { return region; }
    const string& Endpoint() const { return endpoint; }
    const string& UrlStyle() const { return url_style; }
    int32_t UseSsl() const { return use_ssl; }
    bool Present() const { return present; }
    // The record when present, else null; it points into this object's own strings.
    const TantivyS3Config* GetRecord() const { return present ? &record : nullptr; }

   private:
    void Derive();
    string key_id, secret, session_token, region, endpoint, url_style;
    int32_t use_ssl = -1;
    bool present = false;
    TantivyS3Config record{};
};

// Settings from the best-matching secret of type s3, then r2, then gcs, for an "s3://"
// path; empty for every other path. A secret that is not a key-value secret is refused.
TantivyS3Settings BuildTantivyS3Settings(ClientContext& context, const string& path);

}  // namespace duckdb
