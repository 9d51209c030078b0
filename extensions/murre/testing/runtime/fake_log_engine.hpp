/*
 * Stands in for a real log engine by keeping just the state a runtime test wants to steer or
 * inspect. A test sets up failures and quarantines through the non-override methods, the code
 * under test then meets them through the engine interface, and the test reads back the calls
 * recorded for registering, unregistering and recovering groups. The entry, flush and counter
 * methods return fixed values. One mutex guards the changeable state, so test and runtime threads
 * may call in at the same time.
 */
#pragma once
// A log engine for runtime tests: group registrations, quarantine records and injected
// failures; it stores no entries.
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/multiraft_log_engine.hpp"

namespace duckdb {

class MurreFakeLogEngine final : public MurreMultiRaftLogEngine {
   public:
    // The mark has no reset: RecoverGroup keeps failing for this group for the life of the object.
    void FailRecoveryOf(const std::string& group) {
        std::lock_guard l(m_);
        failing_recovery_.insert(group);
    }
    // A second call for the same group overwrites kind, reason and first index but adds to
    // failure_count, so two calls leave the latest reason and a count one higher than after the
    // first.
    void Quarantine(const std::string& group, const std::string& kind, const std::string& reason,
                    std::uint64_t first_index = 0) {
        std::lock_guard l(m_);
        auto& q = quarantine_[group];
        q.group_id = group;
        q.quarantined = true;
        q.kind = kind;
        q.reason = reason;
        q.first_index = first_index;
        ++q.failure_count;
    }
    // Sets the number of coming unregister calls that throw, whatever their group; a new call
    // replaces what is left of the old count.
    void FailUnregisters(int count) {
        std::lock_guard l(m_);
        unregister_failures_ = count;
    }
    bool Registered(const std::string& group) {
        std::lock_guard l(m_);
        return registered_.count(group) != 0;
    }
    // Returns a copy, so the caller can go through it while other threads add lines.
    std::vector<std::string> Log() {
        std::lock_guard l(m_);
        return log_;
    }

    void RegisterGroup(const std::string& g) override {
        std::lock_guard l(m_);
        log_.push_back("register," + g);
        registered_.insert(g);
    }
    void UnregisterGroup(const std::string& g) override {
        std::lock_guard l(m_);
        // Logged before the injected failure, so failed attempts show up too. After
        // FailUnregisters(2), three calls for g1 log "unregister,g1" three times; the first two
        // throw and leave g1 registered, the third removes it. Quarantine records and recovery
        // marks outlive the removal.
        log_.push_back("unregister," + g);
        if (unregister_failures_ > 0) {
            --unregister_failures_;
            throw std::runtime_error("fake log engine unregister failure");
        }
        registered_.erase(g);
    }
    std::uint64_t Append(const std::string&, const EntryPtr&) override { return 0; }
    void WriteAt(const std::string&, std::uint64_t, const EntryPtr&) override {}
    std::pair<bool, std::uint64_t> Flush(const std::string&) override { return {true, 0}; }
    // Start index and next slot are both 1, which describes an empty log whose first entry would
    // get index 1.
    std::uint64_t StartIndex(const std::string&) override { return 1; }
    std::uint64_t NextSlot(const std::string&) override { return 1; }
    EntryPtr EntryAt(const std::string&, std::uint64_t) override { return nullptr; }
    nuraft::ptr<std::vector<EntryPtr>> LogEntries(const std::string&, std::uint64_t, std::uint64_t) override {
        return nullptr;
    }
    std::uint64_t DurableIndex(const std::string&) override { return 0; }
    std::uint64_t TotalUndurableEntryCount() override { return 0; }
    bool CompactThrough(const std::string&, std::uint64_t) override { return true; }
    bool InstallSnapshotThrough(const std::string&, std::uint64_t) override { return true; }
    // Succeeds even when groups are marked to fail; the injected failures show only in
    // RecoverGroup.
    bool Recover() override { return true; }
    bool RecoverGroup(const std::string& g) override {
        std::lock_guard l(m_);
        log_.push_back("recover," + g);
        return failing_recovery_.count(g) == 0;
    }
    std::string StoreName() override { return "fake"; }
    bool Encrypted() override { return false; }
    std::string EncryptionKeyId() override { return {}; }
    std::uint64_t AppenderBatches() override { return 0; }
    std::uint64_t AppenderEntries() override { return 0; }
    std::uint64_t AppenderTotalMicros() override { return 0; }
    std::uint64_t AppenderMaxBatchMicros() override { return 0; }
    std::uint64_t PhysicalFlushes() override { return 0; }
    void SetGroupCommitWindowMicros(std::uint64_t micros) override {
        // Both ends are allowed. The check comes before the assignment, so a refused value leaves
        // the earlier window in force.
        if (micros < 1 || micros > 1000000) throw std::invalid_argument("group commit window must be 1 to 1000000");
        std::lock_guard l(m_);
        window_ = micros;
    }
    std::uint64_t GroupCommitWindowMicros() override {
        std::lock_guard l(m_);
        return window_;
    }
    std::uint64_t GroupCommitBatches() override { return 0; }
    std::uint64_t GroupCommitWaiters() override { return 0; }
    std::uint64_t GroupCommitGroups() override { return 0; }
    std::uint64_t GroupCommitMaxBatchGroups() override { return 0; }
    std::uint64_t GroupCommitMaxWaitMicros() override { return 0; }
    std::uint64_t AppendMaxConcurrency() override { return 1; }
    bool IsGroupQuarantined(const std::string& g) override {
        std::lock_guard l(m_);
        auto it = quarantine_.find(g);
        return it != quarantine_.end() && it->second.quarantined;
    }
    std::string GroupQuarantineReason(const std::string& g) override {
        std::lock_guard l(m_);
        auto it = quarantine_.find(g);
        return it == quarantine_.end() ? std::string() : it->second.reason;
    }
    multiraft::GroupQuarantineRecord GroupQuarantine(const std::string& g) override {
        std::lock_guard l(m_);
        auto it = quarantine_.find(g);
        // A group without a record gets a fresh one carrying just its id, and nothing is stored,
        // so asking does not create a quarantine entry.
        if (it != quarantine_.end()) return it->second;
        multiraft::GroupQuarantineRecord r;
        r.group_id = g;
        return r;
    }
    bool QuarantineGroupForApplyFailure(const std::string& g, std::uint64_t first_index,
                                        const std::string& reason) override {
        // m_ must not be held here: Quarantine locks it itself, and std::mutex cannot be locked
        // twice by one thread.
        Quarantine(g, "apply_failure", reason, first_index);
        return true;
    }
    bool LiftApplyQuarantine(const std::string& g) override {
        std::lock_guard l(m_);
        auto it = quarantine_.find(g);
        // Only a quarantine of kind "apply_failure" can be lifted; one set by a test with another
        // kind stays and gives false, as does a group with no record.
        if (it == quarantine_.end() || !it->second.quarantined || it->second.kind != "apply_failure") return false;
        // Erasing the whole record also drops failure_count, so a later quarantine of the group
        // counts from the start again.
        quarantine_.erase(it);
        return true;
    }
    std::uint64_t TermAt(const std::string&, std::uint64_t) override { return 0; }

   private:
    std::mutex m_;
    std::set<std::string> registered_;
    std::set<std::string> failing_recovery_;
    std::map<std::string, multiraft::GroupQuarantineRecord> quarantine_;
    int unregister_failures_ = 0;
    std::uint64_t window_ = 1000;
    // One "verb,group" line per call in call order, for example "register,g1" and then
    // "recover,g1".
    std::vector<std::string> log_;
};

}  // namespace duckdb
