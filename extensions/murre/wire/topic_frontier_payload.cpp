/*
 * Turns a topic frontier record into a fixed 32-byte string and back. Encoding checks the record
 * before it writes anything. Decoding checks size and tag, then the fields, and ends with the same
 * validation, so both directions hold records to the same rules.
 */
#include "extensions/murre/wire/topic_frontier_payload.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {
namespace {

// Four tag bytes, then the fields at offsets 4, 12, 16 and 24: 4 + 8 + 4 + 8 + 8 = 32. Resizing a
// field moves the offsets in the decoder.
constexpr size_t kPayloadSize = 32;
constexpr uint32_t kPipelines = 3;

}  // namespace

void MurreValidateTopicFrontier(const MurreTopicFrontier& frontier) {
    if (frontier.pipeline >= kPipelines) throw InvalidInputException("topic frontier pipeline is invalid");
    if (frontier.sequence_high_watermark < frontier.cold_boundary) {
        throw InvalidInputException("topic frontier sequence high watermark must cover the cold boundary");
    }
}

std::string MurreEncodeTopicFrontierPayload(const MurreTopicFrontier& frontier) {
    MurreValidateTopicFrontier(frontier);
    std::string out = "MTF1";
    out.reserve(kPayloadSize);
    MurreAppendLittleEndian<uint64_t>(out, frontier.topic_id);
    // The pipeline byte and three zero bytes, read back as one 32-bit value.
    MurreAppendLittleEndian<uint32_t>(out, frontier.pipeline);
    MurreAppendLittleEndian<uint64_t>(out, frontier.cold_boundary);
    MurreAppendLittleEndian<uint64_t>(out, frontier.sequence_high_watermark);
    return out;
}

MurreTopicFrontier MurreDecodeTopicFrontierPayload(const std::string& payload) {
    // The exact size is checked first so that the fixed-offset reads below stay inside the string.
    if (payload.size() != kPayloadSize || payload.compare(0, 4, "MTF1") != 0) {
        throw InvalidInputException("invalid typed topic frontier payload");
    }
    MurreTopicFrontier frontier;
    frontier.topic_id = MurreReadLittleEndian<uint64_t>(payload, 4);
    auto pipeline = MurreReadLittleEndian<uint32_t>(payload, 12);
    // Checked while still 32 bits wide: a stored 256 would narrow to 0 and pass the validation
    // below.
    if (pipeline >= kPipelines) throw InvalidInputException("topic frontier pipeline is invalid");
    frontier.pipeline = static_cast<uint8_t>(pipeline);
    frontier.cold_boundary = MurreReadLittleEndian<uint64_t>(payload, 16);
    frontier.sequence_high_watermark = MurreReadLittleEndian<uint64_t>(payload, 24);
    MurreValidateTopicFrontier(frontier);
    return frontier;
}

}  // namespace duckdb
