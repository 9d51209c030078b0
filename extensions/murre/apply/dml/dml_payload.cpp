/*
 * Turns DML chunks and full-row preconditions into bytes and back. Strings are written as an
 * 8-byte little-endian length followed by their bytes, and no field is tagged, so encoder and
 * decoder must keep the same field order. Building a chunk payload first checks and flattens the
 * chunk into rows, then passes them to the encoder. The encoder throws on an unknown operation,
 * whereas the decoders return false on a wrong magic, short input, too high a count or leftover
 * bytes.
 */
#include "extensions/murre/apply/dml/dml_payload.hpp"

#include <algorithm>
#include <stdexcept>

#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {
namespace {

constexpr const char* kPayloadMagic = "MMRDML";
constexpr const char* kPreconditionMagic = "MMRDMLPRE1";
// A counted string costs at least its 8-byte length: no count may claim more items than that.
constexpr size_t kDmlLengthBytes = 8;

void PutDmlString(std::string& out, const std::string& s) {
    MurreAppendLittleEndian<uint64_t>(out, s.size());
    out += s;
}

class DmlReader {
   public:
    explicit DmlReader(const std::string& bytes) : bytes_(bytes) {}
    bool U64(uint64_t& value) {
        if (Left() < 8) return false;
        value = MurreReadLittleEndian<uint64_t>(bytes_, pos_);
        pos_ += 8;
        return true;
    }
    bool U32(uint32_t& value) {
        if (Left() < 4) return false;
        value = MurreReadLittleEndian<uint32_t>(bytes_, pos_);
        pos_ += 4;
        return true;
    }
    bool Byte(uint8_t& value) {
        if (Left() < 1) return false;
        value = static_cast<uint8_t>(bytes_[pos_++]);
        return true;
    }
    bool String(std::string& out) {
        uint64_t length = 0;
        // The length is compared with the bytes left instead of being added to pos_, so a huge
        // value cannot overflow the check.
        if (!U64(length) || length > Left()) return false;
        out.assign(bytes_, pos_, length);
        pos_ += length;
        return true;
    }
    // Room for `count` strings of at least their length field each.
    uint64_t ReservableStrings(uint64_t count, uint64_t per_item) const {
        // Caps the memory reserved for a claimed count. With 64 bytes left and 4 strings per row,
        // at most 64 / (8 * 4) = 2 rows are reserved, whatever the count says.
        return std::min<uint64_t>(count, Left() / (kDmlLengthBytes * per_item));
    }
    size_t Left() const { return bytes_.size() - pos_; }

   private:
    // Only a reference, so the bytes must outlive the reader.
    const std::string& bytes_;
    // Moves only after a check against Left(), so it never passes the end and the subtraction in
    // Left() cannot wrap.
    size_t pos_ = 0;
};

bool ValidDmlOperation(uint8_t op) {
    return op >= 1 && op <= 3;
}

}  // namespace

std::string MurreEncodeDmlPayloadV1(const MurreDmlPayload& payload) {
    auto op = static_cast<uint8_t>(payload.operation);
    if (!ValidDmlOperation(op)) throw std::invalid_argument("unknown DML payload operation");
    // Fixed part: 8 + 6 for the magic, 4 for the version, 1 for the operation, 8 for the length of
    // update_value and 8 for the row count, 35 in all. Each row adds four 8-byte lengths, hence
    // 32.
    size_t size = 35 + payload.update_value.size();
    for (auto& row : payload.rows) {
        size += 32 + row.row_id.size() + row.shard_key.size() + row.request_id.size() + row.value.size();
    }
    std::string out;
    out.reserve(size);
    PutDmlString(out, kPayloadMagic);
    MurreAppendLittleEndian<uint32_t>(out, 1);
    out.push_back(static_cast<char>(op));
    PutDmlString(out, payload.update_value);
    MurreAppendLittleEndian<uint64_t>(out, payload.rows.size());
    for (auto& row : payload.rows) {
        PutDmlString(out, row.row_id);
        PutDmlString(out, row.shard_key);
        PutDmlString(out, row.request_id);
        PutDmlString(out, row.value);
    }
    return out;
}

// Fields are stored as they are read, so after a false return the payload may be partly
// overwritten and must not be used.
bool MurreDecodeDmlPayloadV1(const std::string& bytes, MurreDmlPayload& payload) {
    DmlReader in(bytes);
    std::string magic;
    if (!in.String(magic) || magic != kPayloadMagic) return false;
    uint32_t version = 0;
    if (!in.U32(version) || version != 1) return false;
    uint8_t op = 0;
    if (!in.Byte(op)) return false;
    if (!in.String(payload.update_value)) return false;
    uint64_t count = 0;
    if (!in.U64(count) || count > MURRE_DML_MAX_ROWS) return false;
    if (!ValidDmlOperation(op)) return false;
    payload.operation = static_cast<MurreDmlOperation>(op);
    payload.rows.clear();
    payload.rows.reserve(in.ReservableStrings(count, 4));
    for (uint64_t i = 0; i < count; i++) {
        MurreDmlPayloadRow row;
        if (!in.String(row.row_id) || !in.String(row.shard_key) || !in.String(row.request_id) ||
            !in.String(row.value)) {
            return false;
        }
        payload.rows.push_back(std::move(row));
    }
    // Bytes after the last row make the payload invalid.
    return in.Left() == 0;
}

std::string MurreBuildDmlChunkPayloadV1(const MurreDmlCommandChunk& chunk, MurreDmlOperation operation,
                                        const std::string& update_value) {
    MurreDmlPayload payload;
    // An INSERT reads these lists by the same index, so their sizes must agree; values alone may
    // be empty, and each row then gets an empty value.
    if (operation == MurreDmlOperation::INSERT) {
        if (chunk.shard_keys.size() != chunk.row_ids.size()) {
            throw std::invalid_argument("INSERT DML chunk row_ids/shard_keys size mismatch");
        }
        if (chunk.request_ids.size() != chunk.shard_keys.size()) {
            throw std::invalid_argument("INSERT DML chunk row_ids/request_ids size mismatch");
        }
        if (!chunk.values.empty() && chunk.values.size() != chunk.row_ids.size()) {
            throw std::invalid_argument("INSERT DML chunk row_ids/values size mismatch");
        }
    }
    payload.operation = operation;
    payload.update_value = update_value;
    if (operation == MurreDmlOperation::INSERT) {
        payload.rows.reserve(chunk.row_ids.size());
        for (size_t i = 0; i < chunk.row_ids.size(); i++) {
            payload.rows.push_back({chunk.row_ids[i], chunk.shard_keys[i], chunk.request_ids[i],
                                    chunk.values.empty() ? std::string() : chunk.values[i]});
        }
    } else {
        // Other operations send one row per shard key, with row_id and value empty. All rows share
        // one request id: the chunk's first, or the envelope's when the chunk has none.
        const auto& request = chunk.request_ids.empty() ? chunk.envelope.request_id : chunk.request_ids[0];
        payload.rows.reserve(chunk.shard_keys.size());
        for (auto& key : chunk.shard_keys) payload.rows.push_back({std::string(), key, request, std::string()});
    }
    return MurreEncodeDmlPayloadV1(payload);
}

std::string MurreEncodeFullRowPreconditionUpdateValue(const std::string& pk_columns,
                                                      const std::vector<std::string>& old_rows) {
    std::string out;
    PutDmlString(out, kPreconditionMagic);
    PutDmlString(out, pk_columns);
    MurreAppendLittleEndian<uint64_t>(out, old_rows.size());
    for (auto& row : old_rows) PutDmlString(out, row);
    return out;
}

// Bytes that do not start with the precondition magic return false with old_rows cleared and
// pk_columns untouched; a later failure can leave both partly filled.
bool MurreDecodeFullRowPreconditionUpdateValue(const std::string& bytes, std::string& pk_columns,
                                               std::vector<std::string>& old_rows) {
    DmlReader in(bytes);
    old_rows.clear();
    std::string magic;
    if (!in.String(magic) || magic != kPreconditionMagic) return false;
    if (!in.String(pk_columns)) return false;
    uint64_t count = 0;
    if (!in.U64(count) || count > MURRE_DML_MAX_ROWS) return false;
    old_rows.reserve(in.ReservableStrings(count, 1));
    for (uint64_t i = 0; i < count; i++) {
        std::string row;
        if (!in.String(row)) return false;
        old_rows.push_back(std::move(row));
    }
    return in.Left() == 0;
}

}  // namespace duckdb
