/*
 * Tells whether a key may already be stored, using sorted hashes in memory instead of a query per
 * key. may_hold loads a table's keys on first use and also looks among those added by hold, which
 * commit later merges into the loaded lists. Two keys can share a hash, so true means only
 * "perhaps".
 */
#include "src/ingest/stored_keys.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace ingest::orchestrator {

std::uint64_t StoredKeys::hash(std::string_view stored_key) {
    return std::hash<std::string_view>{}(stored_key);
}

qm::Result<bool> StoredKeys::may_hold(duckdb_ffi::Connection& conn, std::string_view table, std::string_view key_sql,
                                      std::uint64_t key_hash) {
    // The table name alone selects the cached list, so a table must be asked with the same key_sql
    // each time.
    auto it = stored_.find(table);
    if (it == stored_.end()) {
        auto keys = conn.query_values(fmt::format("SELECT {0} FROM {1} t WHERE {0} <> ''", key_sql, table));
        // Nothing is cached on failure, so the next call queries again.
        if (!keys) return std::unexpected(keys.error());
        std::vector<std::uint64_t> hashes;
        hashes.reserve(keys->rows.size());
        for (const auto& row : keys->rows)
            if (!row.empty() && row[0].is_string()) hashes.push_back(hash(row[0].get_ref<const std::string&>()));
        std::sort(hashes.begin(), hashes.end());
        it = stored_.emplace(std::string(table), std::move(hashes)).first;
    }
    if (std::binary_search(it->second.begin(), it->second.end(), key_hash)) return true;
    auto held = pending_.find(table);
    return held != pending_.end() && held->second.contains(key_hash);
}

void StoredKeys::hold(std::string_view table, std::uint64_t key_hash) {
    auto it = pending_.find(table);
    if (it == pending_.end()) it = pending_.emplace(std::string(table), std::unordered_set<std::uint64_t>{}).first;
    it->second.insert(key_hash);
}

void StoredKeys::commit() {
    for (auto& [table, held] : pending_) {
        // Only tables already read: the others are read whole when first asked.
        auto it = stored_.find(table);
        if (it == stored_.end()) continue;
        auto& sorted = it->second;
        // Kept as an offset because the insert may move the storage. Only the new tail needs
        // sorting: [2, 9] with 7 and 4 added is merged to [2, 4, 7, 9].
        const auto old_size = static_cast<std::ptrdiff_t>(sorted.size());
        sorted.insert(sorted.end(), held.begin(), held.end());
        std::sort(sorted.begin() + old_size, sorted.end());
        std::inplace_merge(sorted.begin(), sorted.begin() + old_size, sorted.end());
    }
    pending_.clear();
}

}  // namespace ingest::orchestrator
