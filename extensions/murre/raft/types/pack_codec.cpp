/*
 * Turns a run of log entries into one byte buffer and back. The encoder walks the entries twice,
 * first to check and add up the sizes, then to write into a buffer allocated once at that total.
 * The decoder reads the count, then gives each record a reader limited to its own bytes, so a bad
 * length inside one record cannot reach into the next. A mismatch throws, and the caller gets no
 * partial result.
 */
#include "extensions/murre/raft/types/pack_codec.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace duckdb {

using nuraft::buffer;
using nuraft::buffer_serializer;
using nuraft::log_entry;
using nuraft::ptr;

namespace {

// The terms follow the write order: index, term, value type, timestamp, CRC flag, CRC, payload
// length. The record's own leading length is left out, hence the separate 4 wherever a whole
// record is counted.
constexpr std::size_t record_fixed = 8 + 8 + 1 + 8 + 1 + 4 + 4;  // 34: everything of a record but P

}  // namespace

ptr<buffer> MurreEncodeRaftLogPack(std::uint64_t start_index, const std::vector<ptr<log_entry>>& entries) {
    std::size_t total = 4;
    for (const auto& e : entries) {
        std::uint64_t payload = (e && !e->is_buf_null()) ? e->get_buf().size() : 0;
        if (payload > UINT32_MAX) throw std::runtime_error("multi-raft log entry payload exceeds pack size limit");
        // The length field covers the fixed part too, so the largest payload that passes is
        // 4294967295 - 34 = 4294967261 bytes.
        if (record_fixed + payload > UINT32_MAX)
            throw std::runtime_error("multi-raft log pack record exceeds size limit");
        // A 5-byte entry and a null one give 4 + 43 + 38 = 85 bytes. The second loop has to write
        // exactly what is counted here.
        total += 4 + record_fixed + payload;
    }
    ptr<buffer> out = buffer::alloc(total);
    buffer_serializer w(*out);
    w.put_u32(static_cast<std::uint32_t>(entries.size()));
    std::uint64_t index = start_index;
    for (const auto& e : entries) {
        const bool has_buf = e && !e->is_buf_null();
        const std::size_t payload = has_buf ? e->get_buf().size() : 0;
        w.put_u32(static_cast<std::uint32_t>(record_fixed + payload));
        w.put_u64(index++);
        w.put_u64(e ? e->get_term() : 0);
        w.put_u8(e ? static_cast<std::uint8_t>(e->get_val_type()) : 1);
        w.put_u64(e ? e->get_timestamp() : 0);
        w.put_u8(e && e->has_crc32() ? 1 : 0);
        w.put_u32(e ? e->get_crc32() : 0);
        w.put_u32(static_cast<std::uint32_t>(payload));
        if (payload) w.put_raw(e->get_buf().data_begin(), payload);
    }
    return out;
}

std::vector<ptr<log_entry>> MurreDecodeRaftLogPack(std::uint64_t start_index, const buffer& pack) {
    if (pack.size() < 4) throw std::runtime_error("multi-raft log pack is truncated");
    auto in = buffer_serializer::reader(pack.data_begin(), pack.size());
    const std::uint32_t count = in.get_u32();
    std::vector<ptr<log_entry>> entries;
    // Every record takes at least 38 bytes, so a claimed count never reserves more than the
    // pack could hold.
    entries.reserve(std::min<std::size_t>(count, in.remaining() / (4 + record_fixed)));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (in.remaining() < 4) throw std::runtime_error("multi-raft log pack has invalid record size");
        const std::uint32_t len = in.get_u32();
        if (len > in.remaining()) throw std::runtime_error("multi-raft log pack has invalid record size");
        auto rec = buffer_serializer::reader(pack.data_begin() + in.pos(), len);
        // Moves the outer reader past the whole record, so the next pass starts at the next length
        // and the final check sees only what follows the last record.
        in.pos(in.pos() + len);
        // Has to come before the reads below, which take 34 bytes from the record.
        if (len < record_fixed) throw std::runtime_error("multi-raft log pack contains invalid record");
        // With start_index 10, the third record (i = 2) must carry index 12.
        const std::uint64_t index = rec.get_u64();
        const std::uint64_t term = rec.get_u64();
        const auto type = static_cast<nuraft::log_val_type>(rec.get_u8());
        const std::uint64_t ts = rec.get_u64();
        const bool has_crc = rec.get_u8() != 0;
        const std::uint32_t crc = rec.get_u32();
        const std::uint32_t payload = rec.get_u32();
        // The record must end exactly after its payload, at the index it is meant for.
        if (payload != rec.remaining() || index != start_index + i)
            throw std::runtime_error("multi-raft log pack contains invalid record");
        // Copies the payload, so the entries do not depend on the pack's memory. An entry that was
        // null when encoded comes back as a term-0 entry with an empty buffer.
        entries.push_back(log_entry::with_inline_buffer(term, rec.get_raw(payload), payload, type, ts, has_crc, crc));
    }
    if (in.remaining() != 0) throw std::runtime_error("multi-raft log pack has trailing bytes");
    return entries;
}

}  // namespace duckdb
