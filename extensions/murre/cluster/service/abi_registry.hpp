#pragma once
// What this node knows of its peers' cluster ABI versions, and the lowest version among each
// group's committed voters, published as one immutable map that the write path reads without
// a lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace duckdb {

class MurreClusterRuntime;

class MurreClusterAbiRegistry {
   public:
    using Published = std::unordered_map<std::string, std::uint64_t>;

    // Raft id 0 is ignored; versions are raised to at least 1.
    void RecordPeerAbi(std::uint64_t raft_id, std::uint64_t version);
    void SetOverride(std::uint64_t raft_id, std::uint64_t version);
    // The committed voters (learners left out) of the group become its voter list.
    void RefreshGroupAbiMembers(MurreClusterRuntime* runtime, const std::string& group);
    void SetGroupVoters(const std::string& group, std::vector<std::uint64_t> voters);
    // This build's version for an empty or unknown group.
    std::uint64_t MinimumAbiForGroup(const std::string& group) const;
    // The hot path counts its reads here before each one.
    void NoteSnapshotLoad() { snapshot_loads_.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t SnapshotLoads() const { return snapshot_loads_.load(std::memory_order_relaxed); }
    std::uint64_t Publications() const { return publications_.load(std::memory_order_relaxed); }

   private:
    void RepublishLocked();

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> observed_;
    std::map<std::uint64_t, std::uint64_t> overrides_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> group_voters_;
    std::shared_ptr<const Published> published_;
    std::atomic<std::uint64_t> snapshot_loads_{0};
    std::atomic<std::uint64_t> publications_{0};
};

}  // namespace duckdb
