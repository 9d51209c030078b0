#pragma once
// The records the shared multi-group log keeps in memory and hands to and from its block store.
#include <cstdint>
#include <string>

#include "extensions/murre/raft/types/log_entry.hpp"

namespace duckdb::multiraft {

// One log entry without its index; the index always travels beside it.
struct LogRecord {
    std::uint64_t term = 0;
    std::uint16_t value_type = 1;
    std::uint64_t timestamp = 0;
    bool has_crc = false;
    std::uint32_t crc = 0;
    std::string payload;

    bool operator==(const LogRecord&) const = default;
};

// One durable log row as a replay hands it back.
struct ReplayRecord {
    std::string group_id;
    std::uint64_t log_index = 0;
    LogRecord record;
};

// The persisted quarantine state of one group.
struct GroupQuarantineRecord {
    std::string group_id;
    bool quarantined = false;
    std::string kind;
    std::uint64_t first_index = 0;
    std::uint64_t failure_count = 0;
    std::string reason;
};

// The index through which a group's rows were removed by compaction.
struct CompactionRow {
    std::string group_id;
    std::uint64_t compacted_through = 0;
};

// A null entry becomes term 0, value type 1, timestamp 0, no CRC and no payload.
LogRecord ToLogRecord(const nuraft::ptr<nuraft::log_entry>& entry);
// A new entry with its own buffer of exactly the payload; the CRC is passed through as is.
nuraft::ptr<nuraft::log_entry> ToLogEntry(const LogRecord& record);

inline constexpr const char* kApplyFailureKind = "apply_failure";
inline constexpr const char* kLogRecoveryKind = "log_recovery";

}  // namespace duckdb::multiraft
