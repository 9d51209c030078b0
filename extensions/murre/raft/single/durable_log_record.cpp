/*
 * Turns Raft log entries into self-checking byte records and back, and bundles runs of them into
 * packs. Records are appended to a string, so many can share one buffer, and the parser walks such
 * a buffer with a cursor that moves only past a verified record. A pack is a count followed by
 * length-prefixed records with consecutive indexes; encoding and decoding it reuse the
 * single-record functions. Small helpers at the end convert between strings, buffers and entries.
 */
#include "extensions/murre/raft/single/durable_log_record.hpp"

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

namespace {

template <class T>
T ReadLE(const char* p) {
    T value = 0;
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending. The bytes 01
    // 02 read as 1 + 2 * 256 = 513.
    for (std::size_t i = 0; i < sizeof(T); i++) value |= static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i);
    return value;
}

}  // namespace

void MurreAppendDurableRaftLogRecord(std::string& out, std::uint64_t index,
                                     const nuraft::ptr<nuraft::log_entry>& entry) {
    // This check and the size check come before the first append, so a refused entry leaves `out`
    // unchanged.
    if (!entry) throw InvalidInputException("cannot serialize null durable Raft log entry");
    const auto payload = entry->is_buf_null() ? std::string_view() : entry->get_buf().view();
    if (payload.size() > kMurreDurableRaftLogMaxPayload)
        throw InvalidInputException("durable Raft log payload exceeds maximum size");
    // `out` may already hold earlier records, so the checksum at the end covers only the bytes
    // from here on.
    const auto begin = out.size();
    out.reserve(begin + kMurreDurableRaftLogRecordFixedBytes + payload.size() + 8);
    out += "GOLM";
    MurreAppendLittleEndian<uint16_t>(out, 1);
    MurreAppendLittleEndian<uint64_t>(out, index);
    MurreAppendLittleEndian<uint64_t>(out, entry->get_term());
    out.push_back(static_cast<char>(entry->get_val_type()));
    MurreAppendLittleEndian<uint64_t>(out, entry->get_timestamp());
    out.push_back(entry->has_crc32() ? 1 : 0);
    MurreAppendLittleEndian<uint32_t>(out, entry->get_crc32());
    MurreAppendLittleEndian<uint32_t>(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    MurreAppendLittleEndian<uint64_t>(out, qm::fnv1a64(std::string_view(out).substr(begin)));
}

std::string MurreSerializeDurableRaftLogEntry(std::uint64_t index, const nuraft::ptr<nuraft::log_entry>& entry) {
    std::string out;
    MurreAppendDurableRaftLogRecord(out, index, entry);
    return out;
}

// Returns false when the bytes end before the record does, and throws when the bytes present are
// wrong, so a caller can tell a cut-off tail from damage. In both cases `cursor`, `index` and
// `entry` stay untouched, because they are set only after the checksum holds.
bool MurreParseDurableRaftLogRecord(const char* data, std::size_t size, std::size_t& cursor, std::uint64_t& index,
                                    nuraft::ptr<nuraft::log_entry>& entry) {
    // Testing the cursor first keeps `size - cursor` from wrapping around.
    if (cursor > size || size - cursor < kMurreDurableRaftLogRecordFixedBytes) return false;
    const char* p = data + cursor;
    if (std::string_view(p, 4) != "GOLM" || ReadLE<uint16_t>(p + 4) != 1)
        throw IOException("durable Raft log record has invalid header");
    // Offsets follow the order of the appends: index at 6, term at 14, type at 22, timestamp at
    // 23, CRC flag at 31, CRC at 32, length at 36, and the payload from 40.
    const uint32_t length = ReadLE<uint32_t>(p + 36);
    if (length > kMurreDurableRaftLogMaxPayload)
        throw IOException("durable Raft log record payload exceeds maximum size");
    // A 3-byte payload needs 3 + 8 bytes after the 40 fixed ones, 51 for the whole record.
    if (size - cursor - kMurreDurableRaftLogRecordFixedBytes < static_cast<std::size_t>(length) + 8) return false;
    const std::size_t body = kMurreDurableRaftLogRecordFixedBytes + length;
    if (qm::fnv1a64(std::string_view(p, body)) != ReadLE<uint64_t>(p + body))
        throw IOException("durable Raft log record checksum mismatch");
    index = ReadLE<uint64_t>(p + 6);
    entry = nuraft::log_entry::with_inline_buffer(ReadLE<uint64_t>(p + 14), p + kMurreDurableRaftLogRecordFixedBytes,
                                                  length,
                                                  static_cast<nuraft::log_val_type>(static_cast<unsigned char>(p[22])),
                                                  ReadLE<uint64_t>(p + 23), p[31] != 0, ReadLE<uint32_t>(p + 32));
    cursor += body + 8;
    return true;
}

// An entry without a CRC counts as matching. The CRC covers the payload alone, while the record
// checksum also covers the index, term and other fields.
bool MurreLogEntryCrcMatches(const nuraft::log_entry& entry) {
    if (!entry.has_crc32()) return true;
    const auto payload = entry.is_buf_null() ? std::string_view() : entry.get_buf().view();
    return nuraft::crc32_ieee(payload.data(), payload.size()) == entry.get_crc32();
}

nuraft::ptr<nuraft::buffer> MurreEncodeDurableRaftLogPack(std::uint64_t index,
                                                          const std::vector<nuraft::ptr<nuraft::log_entry>>& entries) {
    std::string out;
    MurreAppendLittleEndian<uint32_t>(out, static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        const auto at = out.size();
        // Holds the place of the length, which is known only after the record is written; a
        // 51-byte record turns it into the hex bytes 33 00 00 00.
        out.append(4, '\0');
        MurreAppendDurableRaftLogRecord(out, index++, entry);
        const auto length = static_cast<uint32_t>(out.size() - at - 4);
        for (int i = 0; i < 4; i++) out[at + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return nuraft::buffer::from_bytes(out.data(), out.size());
}

std::vector<nuraft::ptr<nuraft::log_entry>> MurreDecodeDurableRaftLogPack(std::uint64_t index,
                                                                          const nuraft::buffer& pack,
                                                                          const std::string& prefix) {
    const auto bytes = pack.view();
    if (bytes.size() < 4) throw IOException(prefix + " pack is truncated");
    const uint32_t count = ReadLE<uint32_t>(bytes.data());
    std::vector<nuraft::ptr<nuraft::log_entry>> entries;
    std::size_t offset = 4;
    for (uint32_t n = 0; n < count; n++) {
        // `offset` never passes the end of `bytes`, so these subtractions cannot wrap. A count
        // larger than the records present fails here.
        if (bytes.size() - offset < 4) throw IOException(prefix + " pack has invalid record size");
        const uint32_t length = ReadLE<uint32_t>(bytes.data() + offset);
        offset += 4;
        if (bytes.size() - offset < length) throw IOException(prefix + " pack has invalid record size");
        std::size_t cursor = 0;
        std::uint64_t record_index = 0;
        nuraft::ptr<nuraft::log_entry> entry;
        // Parsing must come first, since it sets `record_index` and `entry`. A record cut short is
        // an error here, and a pack decoded at index 7 must hold 7, then 8, and so on.
        if (!MurreParseDurableRaftLogRecord(bytes.data() + offset, length, cursor, record_index, entry) ||
            record_index != index + n || !MurreLogEntryCrcMatches(*entry))
            throw IOException(prefix + " pack contains invalid record");
        entries.push_back(std::move(entry));
        offset += length;
    }
    return entries;
}

nuraft::ptr<nuraft::log_entry> MurreMakeRaftLogEntry(std::uint64_t term, const std::string& payload) {
    return nuraft::cs_new<nuraft::log_entry>(term, MurreBufferFromString(payload), nuraft::log_val_type::app_log, 0);
}

// A null entry, an entry without a buffer and an empty payload give the same empty string.
std::string MurreLogEntryPayloadString(const nuraft::ptr<nuraft::log_entry>& entry) {
    if (!entry || entry->is_buf_null()) return {};
    return std::string(entry->get_buf().view());
}

// The length is passed along, so zero bytes inside `text` do not end it.
nuraft::ptr<nuraft::buffer> MurreBufferFromString(const std::string& text) {
    return nuraft::buffer::from_bytes(text.data(), text.size());
}

nuraft::ptr<nuraft::log_entry> MurreLogEntryFromString(const std::string& text) {
    return MurreMakeRaftLogEntry(1, text);
}

}  // namespace duckdb
