#pragma once
// The runtime probes' apply target: it keeps no data, only the set of applied request ids, the
// highest applied index and a checksum over every applied request, which the probes compare
// across nodes.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

// FNV-1a over the bytes from `h` (the offset basis when `h` is 0), then one step with 0xff.
std::uint64_t MurreProbeChecksumMix(std::uint64_t h, const std::string& bytes);

class MurreMultiRaftHttpRuntimeProbeApplyTarget final : public MurreMultiRaftApplyTarget {
   public:
    void Open(const MurreMultiRaftApplyTargetRef& ref) override;
    void Close() override;
    // Refuses while closed and a request id it already applied; neither refusal changes anything.
    void Apply(MurreMultiRaftAppliedCommand& command) override;
    std::uint64_t AppliedIndex() override;
    MurrePhysicalApplyMetrics PhysicalMetrics() override { return {}; }

    std::uint64_t Checksum();
    // The number of applied request ids.
    std::uint64_t AppliedCount();

   private:
    std::mutex mutex_;
    bool open_ = false;
    std::uint64_t applied_index_ = 0;
    std::uint64_t checksum_ = 0;
    std::set<std::string> applied_;
};

}  // namespace duckdb
