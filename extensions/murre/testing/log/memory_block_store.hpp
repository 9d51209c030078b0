/*
 * Keeps log changes in two stages: the Stage calls collect work per group, and PhysicalFlush
 * applies it to the committed rows and floors that the Replay calls copy out. Quarantine records
 * skip staging and take effect at once. The staging, flush, replay and quarantine operations first
 * go through Enter, which runs the hook, counts the call and throws an armed failure before any
 * state changes, so a failed call can be repeated. One mutex guards the state inside calls, while
 * direct access to the public members relies on no call running.
 */
#pragma once
// A block store in memory for the engine's tests: staging as the DuckDB store does it, committed
// rows that a test may also set directly (in any order, damaged on purpose), and a failure that
// can be armed for any operation by name.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/shared_block_store.hpp"

namespace duckdb::multiraft::testing {

class MemoryBlockStore : public SharedBlockStore {
   public:
    // Truncations are kept for the committed rows only, since staged records are pruned when the
    // truncation is staged. The flag tells a compaction through 0 from none at all.
    struct Staged {
        std::vector<ReplayRecord> records;
        std::vector<std::uint64_t> truncations;
        bool has_compaction = false;
        std::uint64_t compaction = 0;
    };

    // The next `times` calls of `operation` throw std::runtime_error "injected <operation> failure".
    void FailNext(const std::string& operation, int times = 1) {
        std::lock_guard lock(mutex_);
        // Replaces any count still armed for the operation; 0 disarms it.
        failures_[operation] = times;
    }
    // Includes calls that ended in an injected failure, but not those whose hook threw.
    int Calls(const std::string& operation) {
        std::lock_guard lock(mutex_);
        return calls_[operation];
    }

    void StageRecord(const std::string& g, std::uint64_t i, const LogRecord& r) override {
        Enter("StageRecord");
        std::lock_guard lock(mutex_);
        // Duplicates are accepted here; at the flush the later record for an index wins.
        staged_[g].records.push_back({g, i, r});
    }
    void StageTruncateFrom(const std::string& g, std::uint64_t from) override {
        Enter("StageTruncateFrom");
        std::lock_guard lock(mutex_);
        auto& s = staged_[g];
        s.truncations.push_back(from);
        // Only records staged so far are dropped. Stage 5 and 6, truncate from 5, then stage a new
        // 5: the flush removes committed rows from 5 on and then adds the new 5.
        std::erase_if(s.records, [&](const ReplayRecord& r) { return r.log_index >= from; });
    }
    void StageCompaction(const std::string& g, std::uint64_t through) override {
        Enter("StageCompaction");
        std::lock_guard lock(mutex_);
        auto& s = staged_[g];
        // The furthest compaction wins: through 7 and then through 4 stays at 7.
        s.compaction = s.has_compaction ? std::max(s.compaction, through) : through;
        s.has_compaction = true;
    }
    void DropStagedGroup(const std::string& g) override {
        Enter("DropStagedGroup");
        std::lock_guard lock(mutex_);
        // Forgets what is staged; committed rows and floors stay.
        staged_.erase(g);
    }
    // Each group's truncations go first, then its records, then its compaction. Truncating later
    // would remove the records staged to replace the old ones, and compacting last also drops
    // records staged at or below the floor. Groups not named keep their staged work.
    void PhysicalFlush(const std::vector<std::string>& groups) override {
        Enter("PhysicalFlush");
        std::lock_guard lock(mutex_);
        bool wrote = false;
        for (const auto& g : groups) {
            auto it = staged_.find(g);
            if (it == staged_.end()) continue;
            auto& s = it->second;
            for (auto from : s.truncations) {
                std::erase_if(rows, [&](const ReplayRecord& r) { return r.group_id == g && r.log_index >= from; });
            }
            // A group's rows are kept in log-index order, so records above its last row replace
            // nothing: the common append needs no scan of the whole store.
            std::optional<std::uint64_t> last;
            // The search runs backwards and stops at the group's first hit, which is near the end
            // for a group that was just written.
            for (auto row = rows.rbegin(); row != rows.rend(); ++row)
                if (row->group_id == g) {
                    last = row->log_index;
                    break;
                }
            for (const auto& r : s.records) {
                if (last && r.log_index <= *last)
                    std::erase_if(rows,
                                  [&](const ReplayRecord& x) { return x.group_id == g && x.log_index == r.log_index; });
                rows.push_back(r);
                // Moves with each record, so a second staged record for index 5 finds last at 5
                // and replaces the first instead of standing beside it.
                last = std::max(last.value_or(0), r.log_index);
            }
            if (s.has_compaction) {
                std::erase_if(rows,
                              [&](const ReplayRecord& r) { return r.group_id == g && r.log_index <= s.compaction; });
                // The old floor goes first, so replay sees one row for the group.
                std::erase_if(floors, [&](const CompactionRow& f) { return f.group_id == g; });
                floors.push_back({g, s.compaction});
            }
            // Has to be worked out before the staged work is cleared on the next line.
            wrote = wrote || !s.records.empty() || !s.truncations.empty() || s.has_compaction;
            s = Staged{};
        }
        // Counts once per call however many groups it wrote, and not at all when nothing was
        // staged for them.
        if (wrote) ++physical_flushes_;
    }
    std::vector<ReplayRecord> ReplayRecords() override {
        Enter("ReplayRecords");
        std::lock_guard lock(mutex_);
        return rows;
    }
    std::vector<ReplayRecord> ReplayGroupRecords(const std::string& g) override {
        Enter("ReplayGroupRecords");
        std::lock_guard lock(mutex_);
        std::vector<ReplayRecord> out;
        for (const auto& r : rows)
            if (r.group_id == g) out.push_back(r);
        return out;
    }
    std::vector<CompactionRow> ReplayCompactions() override {
        Enter("ReplayCompactions");
        std::lock_guard lock(mutex_);
        return floors;
    }
    void PersistQuarantine(const GroupQuarantineRecord& record) override {
        Enter("PersistQuarantine");
        std::lock_guard lock(mutex_);
        quarantines[record.group_id] = record;
    }
    void ClearQuarantine(const std::string& g) override {
        Enter("ClearQuarantine");
        std::lock_guard lock(mutex_);
        quarantines.erase(g);
    }
    std::vector<GroupQuarantineRecord> ReplayQuarantines() override {
        Enter("ReplayQuarantines");
        std::lock_guard lock(mutex_);
        std::vector<GroupQuarantineRecord> out;
        for (auto [id, q] : quarantines) {
            // Set on the copy: a stored record counts as quarantined whatever its own flag says,
            // until ClearQuarantine removes it.
            q.quarantined = true;
            out.push_back(q);
        }
        return out;
    }
    std::string StoreName() const override { return "memory"; }
    bool Encrypted() const override { return false; }
    std::string EncryptionKeyId() const override { return {}; }
    std::uint64_t AppenderBatches() override { return 0; }
    std::uint64_t AppenderEntries() override { return 0; }
    std::uint64_t AppenderTotalMicros() override { return 0; }
    std::uint64_t AppenderMaxBatchMicros() override { return 0; }
    // Does not go through Enter, so reading the counter is neither counted nor open to injected
    // failures.
    std::uint64_t PhysicalFlushes() override {
        std::lock_guard lock(mutex_);
        return physical_flushes_;
    }

    // Called at the start of every operation, outside the store's lock (to block or end a call).
    std::function<void(const std::string& operation)> hook;

    // Committed state; tests may set it directly while no engine call runs.
    std::vector<ReplayRecord> rows;
    std::vector<CompactionRow> floors;
    std::map<std::string, GroupQuarantineRecord> quarantines;

   private:
    // The hook runs before the lock is taken, so it may block one call while other threads use the
    // store. The lock is released on return because the operation takes it again and std::mutex is
    // not recursive.
    void Enter(const std::string& operation) {
        if (hook) hook(operation);
        std::lock_guard lock(mutex_);
        ++calls_[operation];
        auto it = failures_.find(operation);
        if (it != failures_.end() && it->second > 0) {
            // Counted down before the throw: after FailNext with 2, two calls fail and the third
            // goes through.
            --it->second;
            throw std::runtime_error("injected " + operation + " failure");
        }
    }

    std::mutex mutex_;
    std::map<std::string, Staged> staged_;
    std::map<std::string, int> failures_;
    std::map<std::string, int> calls_;
    std::uint64_t physical_flushes_ = 0;
};

// Sets term and payload only; the other fields keep the defaults of LogRecord.
inline LogRecord Record(const std::string& payload, std::uint64_t term = 1) {
    LogRecord r;
    r.term = term;
    r.payload = payload;
    return r;
}

inline nuraft::ptr<nuraft::log_entry> Entry(const std::string& text, std::uint64_t term = 1) {
    return std::make_shared<nuraft::log_entry>(term, nuraft::buffer::from_string(text));
}

}  // namespace duckdb::multiraft::testing
