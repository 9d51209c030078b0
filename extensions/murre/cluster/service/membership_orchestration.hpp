#pragma once
// One group's membership step on its leader, and the readiness reports that gate it.
#include <cstdint>
#include <string>

namespace duckdb {

// "ok,promotion_ready_group,<group>,<node>,<raft id>,<applied>,<snapshot>" read strictly.
struct MurreReadinessReport {
    std::string refusal;  // non-empty: not a usable report
    std::string group;
    std::string node_id;
    std::uint64_t raft_id = 0;
    std::uint64_t applied_index = 0;
    std::uint64_t snapshot_index = 0;
};
MurreReadinessReport MurreParseReadinessReport(const std::string& report);

}  // namespace duckdb
