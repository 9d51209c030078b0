/*
 * Gathers the proposal path's limits into one profile, prints them, and simulates how a list of
 * payload sizes would be cut into batches under them. The plan takes its text through the size
 * parser, which rejects bad items by throwing, then through the greedy batcher, and finally into a
 * one-line summary. Nothing is proposed or sent, and no state is kept between calls.
 */
#include "extensions/murre/probes/raft/coalescer_manifests.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/runtime/group_config.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"

namespace duckdb {
namespace coalescer_manifests {

// strtoull's reading: leading white space, one optional sign (minus negates modulo 2^64), digits.
std::uint64_t ParseSize(const std::string& item, std::uint64_t max_payload) {
    if (item.empty()) throw InvalidInputException("coalescer payload size list contains an empty item");
    const char* begin = item.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    auto value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        throw InvalidInputException("coalescer payload size is not an unsigned integer: %s", item);
    }
    // Text left after the digits lands here, so "12x" is reported as out of range. So is "-1",
    // which strtoull reads as 2^64 - 1, far above the payload limit.
    if (end != begin + item.size() || value == 0 || value > max_payload) {
        throw InvalidInputException("coalescer payload size is outside valid range: %s", item);
    }
    return value;
}

}  // namespace coalescer_manifests

MurreRaftProductionProfile MurreRaftProductionProfileValues() {
    const MurreMultiRaftGroupConfig defaults;
    // The values are matched to the struct by position, so their order must follow its fields. The
    // window is divided as an integer: 1500 us would show as 1 ms, and anything below 1000 us as
    // 0.
    return {defaults.coalescing_window_us / 1000,
            defaults.max_batch_size,
            defaults.max_batch_bytes,
            defaults.max_pending_proposals,
            MURRE_MAX_PENDING_PROPOSAL_BYTES,
            kMurreDurableRaftLogMaxPayload,
            kMurreRaftHttpMaxQueued};
}

std::string MurreRaftProductionProfileManifest() {
    auto p = MurreRaftProductionProfileValues();
    return "ok,coalesce_window_ms=" + std::to_string(p.coalesce_window_ms) +
           ",coalesce_max_entries=" + std::to_string(p.coalesce_max_entries) +
           ",coalesce_max_bytes=" + std::to_string(p.coalesce_max_bytes) +
           ",coalesce_max_queued_entries=" + std::to_string(p.coalesce_max_queued_entries) +
           ",coalesce_max_queued_bytes=" + std::to_string(p.coalesce_max_queued_bytes) +
           ",max_payload_bytes=" + std::to_string(p.max_payload_bytes) +
           ",http_max_queued_rpc=" + std::to_string(p.http_max_queued_rpc);
}

std::vector<std::uint64_t> MurreRaftCoalescerBatches(const std::vector<std::uint64_t>& sizes, std::uint64_t max_entries,
                                                     std::uint64_t max_bytes) {
    std::vector<std::uint64_t> batches;
    std::size_t i = 0;
    while (i < sizes.size()) {
        // The first size is taken without a check, so a size above the byte limit gets a batch of
        // its own and the loop still advances.
        std::uint64_t entries = 1, bytes = sizes[i++];
        // Testing bytes < max_bytes first keeps the subtraction from wrapping, and subtracting
        // avoids an overflowing sum. With sizes 5,4,3,9, three entries and 10 bytes at most: 5 and
        // 4 make 9, 3 does not fit in the 1 left, and 9 does not fit beside 3, giving batches of
        // 2, 1 and 1.
        while (i < sizes.size() && entries < max_entries && bytes < max_bytes && sizes[i] <= max_bytes - bytes) {
            bytes += sizes[i++];
            entries++;
        }
        batches.push_back(entries);
    }
    return batches;
}

std::string MurreRaftCoalescerPlanManifest(const std::string& text) {
    auto profile = MurreRaftProductionProfileValues();
    std::vector<std::uint64_t> sizes;
    // Empty text means no entries and yields zero counts, while an empty item inside a list is an
    // error. After "5," the search starts at the end of the text, finds an empty item and throws.
    if (!text.empty()) {
        std::size_t from = 0;
        while (true) {
            auto comma = text.find(',', from);
            auto item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            sizes.push_back(coalescer_manifests::ParseSize(item, profile.max_payload_bytes));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    auto batches = MurreRaftCoalescerBatches(sizes, profile.coalesce_max_entries, profile.coalesce_max_bytes);
    std::uint64_t largest = 0;
    std::string joined;
    for (auto n : batches) {
        largest = std::max(largest, n);
        if (!joined.empty()) joined += "|";
        joined += std::to_string(n);
    }
    return "ok,entries=" + std::to_string(sizes.size()) + ",batches=" + std::to_string(batches.size()) +
           ",max_batch=" + std::to_string(largest) + ",batch_sizes=" + joined;
}

}  // namespace duckdb
