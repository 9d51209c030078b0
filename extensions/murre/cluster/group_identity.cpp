/*
 * Derives Raft group ids from catalog group names and orders lists of such ids. The readable part
 * is lossy, so the hash is taken over the unmodified name: "Sales" and "sales" both read "sales"
 * but differ in the hash.
 */
#include "extensions/murre/cluster/group_identity.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

namespace {
constexpr std::size_t kCatalogGroupReadableLimit = 48;
}

std::string MurreCatalogGroupReadableName(const std::string& catalog_group) {
    std::string readable;
    readable.reserve(std::min(catalog_group.size(), kCatalogGroupReadableLimit));
    for (unsigned char c : catalog_group) {
        // The limit applies before trailing '_' are removed, so a long name can end up shorter
        // than 48.
        if (readable.size() == kCatalogGroupReadableLimit) break;
        if (c >= 'A' && c <= 'Z') {
            readable.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
            readable.push_back(static_cast<char>(c));
        } else {
            // Works per byte: a two-byte UTF-8 letter becomes "__", and a name of only such
            // letters is trimmed to nothing and reads "group".
            readable.push_back('_');
        }
    }
    while (!readable.empty() && readable.back() == '_') readable.pop_back();
    return readable.empty() ? std::string("group") : readable;
}

std::string MurreCatalogGroupRaftIdFor(const std::string& cluster_group_id, const std::string& catalog_group) {
    const std::string prefix = cluster_group_id.empty() ? std::string("mserve") : cluster_group_id;
    if (catalog_group.empty()) throw InvalidInputException("catalog_group must be non-empty");
    // Sixteen digits and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016" PRIx64, qm::fnv1a64(catalog_group));
    return prefix + "_catalog_" + MurreCatalogGroupReadableName(catalog_group) + "_" + std::string(hex, 16);
}

void MurreSortRegisteredGroupIds(std::vector<std::string>& ids, const std::string& base_group_id) {
    std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
        if (!base_group_id.empty()) {
            const bool a_base = a == base_group_id;
            const bool b_base = b == base_group_id;
            if (a_base != b_base) return a_base;
        }
        // Also reached when both are the base id, where it yields false as std::sort requires for
        // equal elements.
        return a < b;
    });
}

}  // namespace duckdb
