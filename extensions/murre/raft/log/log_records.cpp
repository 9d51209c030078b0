/*
 * Copies a log entry field by field into a flat record that owns its payload, and builds an entry
 * back from such a record.
 */
#include "extensions/murre/raft/log/log_records.hpp"

namespace duckdb::multiraft {

LogRecord ToLogRecord(const nuraft::ptr<nuraft::log_entry>& entry) {
    LogRecord record;
    if (!entry) return record;
    record.term = entry->get_term();
    record.value_type = static_cast<std::uint16_t>(entry->get_val_type());
    record.timestamp = entry->get_timestamp();
    record.has_crc = entry->has_crc32();
    record.crc = entry->get_crc32();
    // An entry without a buffer keeps the empty payload, so it yields the same record as one whose
    // buffer is empty.
    if (!entry->is_buf_null()) {
        const auto& buf = entry->get_buf();
        record.payload.assign(reinterpret_cast<const char*>(buf.data_begin()), buf.size());
    }
    return record;
}

nuraft::ptr<nuraft::log_entry> ToLogEntry(const LogRecord& record) {
    // Only the low byte of the type is kept: 0x0102 becomes 2.
    return nuraft::log_entry::with_inline_buffer(record.term, record.payload.data(), record.payload.size(),
                                                 static_cast<nuraft::log_val_type>(record.value_type & 0xFF),
                                                 record.timestamp, record.has_crc, record.crc);
}

}  // namespace duckdb::multiraft
