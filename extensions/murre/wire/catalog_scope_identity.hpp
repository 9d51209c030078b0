#pragma once
// The identity texts of a product catalog that every layer checks alike: canonical catalog UUIDs
// and owner tenants, the scope binding entry's fields, and the physical schema names of a scope.
#include <string>

namespace duckdb {

struct MurreReplicatedEntry;

// 36 bytes, lower-case hex, hyphens after the 8th, 12th, 16th and 20th digit.
bool MurreIsCanonicalCatalogUuid(const std::string& text);
// Decimal 1..4294967295 without sign, blanks or leading zeros.
bool MurreIsCanonicalNonZeroU32(const std::string& text);

void MurreValidateCatalogScopeBindingEntry(const MurreReplicatedEntry& entry);

// "__M_c" + 16 hex digits of the first 8 bytes of SHA-256(tenant id, 0x1F, catalog id) + "__".
std::string MurrePhysicalSchemaPrefix(const std::string& catalog_id, const std::string& tenant_id);

}  // namespace duckdb
