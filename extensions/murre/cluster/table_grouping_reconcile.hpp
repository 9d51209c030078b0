#pragma once
// Bringing one SQL table grouping into the node's routing: the owner groups of the table, the
// shard catalog cache entries, and for a hash-sharded table the live DML routing shard key.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace duckdb {

// kind: 0 hash-sharded, 1 named group, 2 default grouping, 3 rejected.
struct MurreSqlGroupingReconcileResult {
    std::uint8_t kind = 3;
    std::string shard_key;
    std::uint8_t applied_kind = 0;  // kind on success, 0 when rejected
    std::string message;
};

// 0 "ok", 1 "default", 2 "pool_too_small", 3 "named_not_found", 4 "invalid".
enum class MurreSqlOwnersCode : std::uint8_t {
    ok = 0,
    default_grouping = 1,
    pool_too_small = 2,
    named_not_found = 3,
    invalid = 4
};
const char* MurreSqlOwnersCodeName(MurreSqlOwnersCode code);

struct MurreSqlOwnersDerivation {
    MurreSqlOwnersCode code = MurreSqlOwnersCode::invalid;
    std::vector<std::string> owners;
    std::string detail;
};

// The sharding layer's calls. An empty member answers "<function> is not available in this
// build" (invalid input) when called.
struct MurreTableGroupingFunctions {
    std::function<MurreSqlOwnersDerivation(const MurreSqlTableGrouping&, const std::vector<std::string>& groups)>
        derive_owners;
    // Invalidates and refreshes the table's entries in the node's shard catalog cache.
    std::function<MurreSqlGroupingReconcileResult(const MurreSqlTableGrouping&, const std::vector<std::string>& owners)>
        reconcile_into_cache;
    // Installs the process-wide live DML configuration with its routing shard key.
    std::function<void(bool enabled, const std::string& shard_key)> set_live_config;
};

MurreSqlGroupingReconcileResult MurreRejectedGroupingReconcile(std::string message);

}  // namespace duckdb
