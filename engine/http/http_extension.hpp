#pragma once
// The engine's HTTP layer in place of httpfs: the object-store secret types s3, r2 and gcs
// with their config provider, and the libcurl HTTP client (curl_http_util.hpp).
#include "duckdb.hpp"

namespace duckdb {

class QuillmarshHttpExtension : public Extension {
   public:
    void Load(ExtensionLoader& loader) override;
    std::string Name() override;
    std::string Version() const override;
};

}  // namespace duckdb
