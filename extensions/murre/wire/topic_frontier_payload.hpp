#pragma once
// The typed topic frontier record and its 32-byte "MTF1" payload (TOPIC_FRONTIER entries).
#include <cstdint>
#include <string>

namespace duckdb {

struct MurreTopicFrontier {
    uint64_t topic_id = 0;
    uint8_t pipeline = 0;  // 0..2
    uint64_t cold_boundary = 0;
    uint64_t sequence_high_watermark = 0;  // never below cold_boundary
};

void MurreValidateTopicFrontier(const MurreTopicFrontier& frontier);
std::string MurreEncodeTopicFrontierPayload(const MurreTopicFrontier& frontier);
MurreTopicFrontier MurreDecodeTopicFrontierPayload(const std::string& payload);

}  // namespace duckdb
