#pragma once
// Multi-shard SQL switched on for a test's scope, as only the probes do on a server; off again after.
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace murre_test {

struct MultiShardSqlOn {
    MultiShardSqlOn() {
        duckdb::MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);
        duckdb::MurreSetMultiRaftSqlMultiShardEnabled(true);
    }
    ~MultiShardSqlOn() { duckdb::MurreSetMultiRaftSqlMultiShardCapabilityVersion(0); }
    MultiShardSqlOn(const MultiShardSqlOn&) = delete;
    MultiShardSqlOn& operator=(const MultiShardSqlOn&) = delete;
};

}  // namespace murre_test
