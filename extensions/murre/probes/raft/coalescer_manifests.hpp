#pragma once
// The production tuning of the proposal path as text, and how the coalescer's batching rule
// cuts a list of payload sizes into batches under it.
#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {

struct MurreRaftProductionProfile {
    std::uint64_t coalesce_window_ms;
    std::uint64_t coalesce_max_entries;
    std::uint64_t coalesce_max_bytes;
    std::uint64_t coalesce_max_queued_entries;
    std::uint64_t coalesce_max_queued_bytes;
    std::uint64_t max_payload_bytes;
    std::uint64_t http_max_queued_rpc;
};

// Read from the constants of the group runtime, the log record and the HTTP client.
MurreRaftProductionProfile MurreRaftProductionProfileValues();

// "ok,coalesce_window_ms=...,http_max_queued_rpc=..." in the field order above.
std::string MurreRaftProductionProfileManifest();

// Entry counts of the batches, greedy in list order: a batch takes its first size and then each
// next one while it has fewer than `max_entries`, its total is below `max_bytes` and the next
// size keeps it within `max_bytes`.
std::vector<std::uint64_t> MurreRaftCoalescerBatches(const std::vector<std::uint64_t>& sizes, std::uint64_t max_entries,
                                                     std::uint64_t max_bytes);

// "ok,entries=%llu,batches=%llu,max_batch=%llu,batch_sizes=a|b|..." for comma-separated sizes
// (1..16777216 each); InvalidInputException naming the first bad item.
std::string MurreRaftCoalescerPlanManifest(const std::string& sizes);

}  // namespace duckdb
