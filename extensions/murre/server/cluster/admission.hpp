#pragma once
// Typed-mutation admission, catalog-group metadata leases and catalog-load admission of one
// serving node. In-flight counts are kept per node, tenant, catalog, Raft group and lane (one
// catalog of one tenant in one group); keys join their parts with the unit separator 0x1F, so
// ids holding "/" never share a count.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace duckdb {

struct MurreTypedMutationAdmissionToken {
    bool admitted = false;
    bool counted_total = false;
    bool counted_tenant = false;
    bool counted_catalog = false;
    bool counted_group = false;
    bool counted_lane = false;
    std::string tenant_key;
    std::string catalog_key;
    std::string group_key;
    std::string lane_key;
};

struct MurreAdmissionLimits {
    uint64_t max_total = 512;
    uint64_t max_per_tenant = 128;
    uint64_t max_per_catalog = 128;
    uint64_t max_per_group = 64;  // at least 1
    uint64_t max_per_lane = 1;    // at least 1
    uint64_t max_catalog_loads = 8;
};

struct MurreAdmissionSnapshot {
    uint64_t in_flight = 0;
    uint64_t tenants = 0;
    uint64_t catalogs = 0;
    uint64_t groups = 0;
    uint64_t lanes = 0;
    uint64_t group_sum = 0;
    uint64_t catalog_load_active = 0;
};

// A count map that keeps the nodes of erased entries for later inserts: admission adds and
// removes entries for nearly every request, which would otherwise allocate each time.
class MurreAdmissionCounts {
   public:
    using Map = std::unordered_map<std::string, uint64_t>;
    static constexpr size_t kSpareNodes = 64;

    uint64_t& operator[](const std::string& key) {
        auto it = map.find(key);
        if (it != map.end()) return it->second;
        if (spare.empty()) return map.emplace(key, 0).first->second;
        auto node = std::move(spare.back());
        spare.pop_back();
        node.key() = key;
        node.mapped() = 0;
        return map.insert(std::move(node)).position->second;
    }
    Map::iterator find(const std::string& key) { return map.find(key); }
    Map::const_iterator find(const std::string& key) const { return map.find(key); }
    Map::iterator begin() { return map.begin(); }
    Map::iterator end() { return map.end(); }
    Map::const_iterator begin() const { return map.begin(); }
    Map::const_iterator end() const { return map.end(); }
    void erase(Map::iterator it) {
        if (spare.size() < kSpareNodes) {
            spare.push_back(map.extract(it));
        } else {
            map.erase(it);
        }
    }
    size_t size() const { return map.size(); }

   private:
    Map map;
    std::vector<Map::node_type> spare;
};

class MurreServerAdmission {
   public:
    // Reads the limits at every call, outside the lock (the catalog-load limit alone when asked
    // for it); a missing source gives the defaults.
    using LimitSource = std::function<MurreAdmissionLimits(bool catalog_load)>;
    explicit MurreServerAdmission(LimitSource limits);

    bool TryEnterTypedMutationAdmission(const std::string& tenant_id, const std::string& catalog_id,
                                        const std::string& session_id, const std::string& group_id,
                                        uint32_t payload_type, MurreTypedMutationAdmissionToken& token,
                                        std::string& rejection);
    void FinishTypedMutationAdmission(MurreTypedMutationAdmissionToken& token);

    std::string EnterCatalogGroupMetadataLease(const std::string& group_id, const std::string& session_id,
                                               const std::string& tenant_id, const std::string& catalog_id);
    std::string FinishCatalogGroupMetadataLease(const std::string& group_id, const std::string& session_id,
                                                const std::string& tenant_id, const std::string& catalog_id);
    void FinishCatalogGroupMetadataLeasesForSession(const std::string& session_id);

    bool TryEnterCatalogLoadAdmission(std::string& rejection);
    void FinishCatalogLoadAdmission();

    MurreAdmissionSnapshot Snapshot() const;

    std::atomic<uint64_t> admission_rejections{0};
    std::atomic<uint64_t> tenant_rejections{0};
    std::atomic<uint64_t> catalog_rejections{0};
    std::atomic<uint64_t> group_rejections{0};
    std::atomic<uint64_t> lane_rejections{0};
    std::atomic<uint64_t> max_in_flight_observed{0};
    std::atomic<uint64_t> max_tenant_in_flight_observed{0};
    std::atomic<uint64_t> max_catalog_in_flight_observed{0};
    std::atomic<uint64_t> max_group_in_flight_observed{0};
    std::atomic<uint64_t> max_lane_in_flight_observed{0};
    std::atomic<uint64_t> max_group_parallel_lanes_observed{0};
    std::atomic<uint64_t> catalog_load_rejections{0};
    std::atomic<uint64_t> catalog_load_max_active_observed{0};

   private:
    using Counts = MurreAdmissionCounts;
    uint64_t IncrementTypedMutationLaneLocked(const std::string& group, const std::string& lane, uint64_t count);
    void DecrementTypedMutationLaneLocked(const std::string& group, const std::string& lane);
    void ReleaseGroupLocked(const std::string& group);
    MurreAdmissionLimits ReadLimits() const;

    LimitSource limits;
    mutable std::mutex admission_lock;
    uint64_t typed_mutation_in_flight = 0;
    Counts tenant_counts, catalog_counts, group_counts, lane_counts, group_lane_counts;
    std::unordered_map<std::string, std::string> lease_owners, lease_groups;
    mutable std::mutex catalog_load_lock;
    uint64_t catalog_load_active = 0;
};

}  // namespace duckdb
