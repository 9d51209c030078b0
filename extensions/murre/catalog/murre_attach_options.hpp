#pragma once
// The options of ATTACH ... (TYPE murre, ...), read and checked before anything is sent.
#include <string>

#include "duckdb/common/case_insensitive_map.hpp"
#include "duckdb/common/types/value.hpp"

namespace duckdb {

struct MurreAttachOptions {
    std::string path;  // with the "murre:" scheme
    bool disable_ssl = false;
    bool disable_ssl_given = false;
    std::string token;
    std::string catalog_id;
    std::string tenant_id;
    bool transaction_batch_mode = false;
    bool stale_read = false;
    std::string catalog_group;
    std::string cert_file, key_file, client_ca_file;
};

// Raises InvalidInputException with the refusal's text.
// Names are matched without regard to case.
MurreAttachOptions MurreReadAttachOptions(const std::string& path, const unordered_map<string, Value>& options);

// "1".."4294967295" exactly as the number prints.
bool MurreIsCanonicalTenantId(const std::string& text);

}  // namespace duckdb
