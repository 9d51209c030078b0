#pragma once
// What a pass that writes many rows knows of the keys its keyed tables hold: one hash per
// stored key. A row whose key hash is unknown cannot be stored yet, so its rows may go
// straight into their table; a known hash (a repeat, or seldom another key's hash) leaves the
// decision to the staged move, which compares the keys themselves. The keys that the open
// transaction wrote count as held, so that a later source in it does not write them again.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace ingest::orchestrator {

class StoredKeys {
   public:
    // The hash of a key as the table stores it.
    static std::uint64_t hash(std::string_view stored_key);

    // Whether `table` may hold a key of this hash. The table's keys, `key_sql` over the alias
    // `t`, are read on the first question after construction or forget().
    qm::Result<bool> may_hold(duckdb_ffi::Connection& conn, std::string_view table, std::string_view key_sql,
                              std::uint64_t key_hash);

    // Keys that the open transaction stores; they count once it commits.
    void hold(std::string_view table, std::uint64_t key_hash);
    void commit();
    void discard() { pending_.clear(); }
    // Rows were deleted: every table is read again when next asked.
    void forget() {
        stored_.clear();
        pending_.clear();
    }

   private:
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> stored_;  // sorted
    std::map<std::string, std::unordered_set<std::uint64_t>, std::less<>> pending_;
};

}  // namespace ingest::orchestrator
