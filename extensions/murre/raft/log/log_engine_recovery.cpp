// Rebuilding the in-memory logs from the block store. Damaged rows never fail recovery: the
// group is quarantined and comes back empty. Only a failing store read does.
#include <algorithm>
#include <map>

#include "extensions/murre/raft/log/log_engine_core.hpp"

namespace duckdb::multiraft {

namespace {

void ResetGroup(GroupLog& log) {
    log.entries.clear();
    log.durable_count = 0;
    log.ClearQuarantine();
}

bool ByIndex(const ReplayRecord& a, const ReplayRecord& b) {
    return a.log_index < b.log_index;
}

}  // namespace

void LogEngineCore::Recover() {
    for (auto& [id, log] : groups_) ResetGroup(log);

    std::map<std::string, bool> has_floor;
    for (const auto& floor : store_->ReplayCompactions()) {
        auto it = groups_.find(floor.group_id);
        if (it == groups_.end()) continue;
        // A floor of 10 means entries up to 10 are gone, so the log begins at 11 even if no rows
        // follow.
        it->second.start_index = floor.compacted_through + 1;
        has_floor[floor.group_id] = true;
    }

    auto rows = store_->ReplayRecords();
    std::stable_sort(rows.begin(), rows.end(), [](const ReplayRecord& a, const ReplayRecord& b) {
        if (a.group_id != b.group_id) return a.group_id < b.group_id;
        return a.log_index < b.log_index;
    });
    std::map<std::string, std::vector<ReplayRecord>> by_group;
    for (auto& row : rows) {
        // Rows of unregistered groups are dropped here, which makes the later groups_.at() sure to
        // find its group.
        if (groups_.contains(row.group_id)) by_group[row.group_id].push_back(std::move(row));
    }
    for (const auto& [id, group_rows] : by_group) {
        ReplayRecordsIntoGroup(id, groups_.at(id), group_rows, has_floor.contains(id));
    }
    for (auto& [id, log] : groups_) {
        // Everything replayed came from the store, so it counts as durable. Replay itself leaves
        // the count at 0.
        if (!log.quarantined) log.durable_count = log.entries.size();
    }
    // Must follow the replay, which overwrites the whole GroupLog and would wipe a restored
    // quarantine. Coming last also lets a stored quarantine empty the log where its kind demands
    // it.
    RestoreDurableQuarantines();
}

void LogEngineCore::RecoverGroup(const std::string& group_id) {
    auto it = groups_.find(group_id);
    if (it == groups_.end()) return;
    auto& log = it->second;
    ResetGroup(log);
    log.start_index = 1;

    bool has_floor = false;
    for (const auto& floor : store_->ReplayCompactions()) {
        if (floor.group_id != group_id) continue;
        log.start_index = floor.compacted_through + 1;
        has_floor = true;
    }
    auto rows = store_->ReplayGroupRecords(group_id);
    std::stable_sort(rows.begin(), rows.end(), ByIndex);
    ReplayRecordsIntoGroup(group_id, log, rows, has_floor);
    if (!log.quarantined) log.durable_count = log.entries.size();

    for (const auto& record : store_->ReplayQuarantines()) {
        if (record.group_id == group_id) {
            ApplyQuarantineRecord(record);
            break;
        }
    }
}

// Expects rows sorted by index and builds the log in a copy, so a damaged sequence never leaves a
// partial log behind.
void LogEngineCore::ReplayRecordsIntoGroup(const std::string& group_id, GroupLog& log,
                                           const std::vector<ReplayRecord>& rows, bool has_floor) {
    GroupLog copy;
    copy.start_index = log.start_index;
    for (const auto& row : rows) {
        // Without a floor the first row sets the start, whatever its index.
        if (!has_floor && copy.entries.empty()) copy.start_index = row.log_index;
        const auto expected = copy.start_index + copy.entries.size();
        // Catches gaps, duplicates and rows below the floor. After a floor of 10, rows 11, 12, 14
        // fail at 14 with 13 expected; rows 11, 11 fail at the second.
        if (row.log_index != expected) {
            QuarantineGroup(group_id, kLogRecoveryKind, row.log_index,
                            "non-contiguous replay at index " + std::to_string(row.log_index) + " expected " +
                                std::to_string(expected));
            return;
        }
        copy.entries.push_back(row.record);
    }
    // Replaces every field, including the quarantine and flush state; the caller sets
    // durable_count afterwards.
    log = std::move(copy);
}

}  // namespace duckdb::multiraft
