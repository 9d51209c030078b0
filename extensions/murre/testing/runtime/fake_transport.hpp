/*
 * Keeps the peers and heartbeat flag last set for a group in two maps, so a check can read back
 * what the runtime asked for. One mutex guards both maps and readers get copies, so the runtime
 * may go on writing while a test looks.
 */
#pragma once
// The runtime's view of the node transport, recording every peer table it is given.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

class MurreFakeRuntimeTransport final : public MurreMultiRaftRuntimeTransport {
   public:
    void SetGroupPeers(const std::string& group, const std::vector<MurreMultiRaftPeer>& peers) override {
        std::lock_guard l(m_);
        tables_[group] = peers;
        ++set_count_;
    }
    void ClearGroupPeers(const std::string& group) override {
        std::lock_guard l(m_);
        // The heartbeat flag stays, so it can still be read after the peers are gone.
        tables_.erase(group);
    }
    void SetGroupHeartbeatsActive(const std::string& group, bool active) override {
        std::lock_guard l(m_);
        heartbeats_[group] = active;
    }
    std::vector<MurreMultiRaftPeer> Peers(const std::string& group) {
        std::lock_guard l(m_);
        auto it = tables_.find(group);
        // An unknown group and one set to no peers both give an empty list; Has tells them apart.
        return it == tables_.end() ? std::vector<MurreMultiRaftPeer>{} : it->second;
    }
    bool Has(const std::string& group) {
        std::lock_guard l(m_);
        return tables_.count(group) != 0;
    }
    int HeartbeatsActive(const std::string& group) {
        std::lock_guard l(m_);
        auto it = heartbeats_.find(group);
        // -1 means no flag was set for this group, which a plain bool could not show.
        return it == heartbeats_.end() ? -1 : (it->second ? 1 : 0);
    }

   private:
    std::mutex m_;
    std::map<std::string, std::vector<MurreMultiRaftPeer>> tables_;
    std::map<std::string, bool> heartbeats_;
    int set_count_ = 0;
};

}  // namespace duckdb
