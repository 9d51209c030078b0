/*
 * Validates the identity texts of a catalog scope and derives its schema prefix. Both text checks
 * parse the input, print it back and demand the same bytes, so each value has one accepted
 * spelling.
 */
#include "extensions/murre/wire/catalog_scope_identity.hpp"

#include "common/s3/hash.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

bool MurreIsCanonicalCatalogUuid(const std::string& text) {
    hugeint_t value;
    // DuckDB's parser also takes upper-case digits, but they print back in lower case, so the
    // comparison refuses them.
    if (text.size() != 36 || !UUID::FromString(text, value, true)) return false;
    return UUID::ToString(value) == text;
}

bool MurreIsCanonicalNonZeroU32(const std::string& text) {
    // Ten digits reach at most 9999999999, so the 64-bit sum below cannot overflow.
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // "007" parses to 7 and prints as "7", so it is refused; "4294967296" has ten digits but fails
    // the range.
    return value >= 1 && value <= 4294967295ULL && std::to_string(value) == text;
}

void MurreValidateCatalogScopeBindingEntry(const MurreReplicatedEntry& entry) {
    if (entry.group_id.empty() || entry.payload.empty() || entry.payload.size() > kMurreMaxCatalogGroupBytes ||
        entry.catalog_group.empty() || !MurreIsCanonicalCatalogUuid(entry.catalog_id)) {
        throw InvalidInputException(
            "CATALOG_SCOPE_BINDING requires route group, target group, catalog_group, and canonical catalog UUID");
    }
    if (!MurreIsCanonicalNonZeroU32(entry.tenant_id)) {
        throw InvalidInputException("CATALOG_SCOPE_BINDING storage-owner tenant must be a canonical non-zero u32");
    }
}

std::string MurrePhysicalSchemaPrefix(const std::string& catalog_id, const std::string& tenant_id) {
    // Both ids are checked texts without 0x1F, so the separator keeps the pair unambiguous.
    return "__M_c" + qm::s3::sha256_hex(tenant_id + '\x1f' + catalog_id).substr(0, 16) + "__";
}

}  // namespace duckdb
