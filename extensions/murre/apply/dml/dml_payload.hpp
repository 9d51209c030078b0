#pragma once
// The "MMRDML" version-1 payload that carries one routed chunk of DML, and the "MMRDMLPRE1"
// full-row precondition value carried in its update value. All strings are raw bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/shard_map.hpp"

namespace duckdb {

enum class MurreDmlOperation : uint8_t { INSERT = 1, UPDATE = 2, DELETE = 3 };

struct MurreDmlPayloadRow {
    std::string row_id;
    std::string shard_key;
    std::string request_id;
    std::string value;
};

struct MurreDmlPayload {
    MurreDmlOperation operation = MurreDmlOperation::INSERT;
    std::string update_value;
    std::vector<MurreDmlPayloadRow> rows;
};

struct MurreDmlCommandChunk {
    MurreShardCommandEnvelope envelope;
    std::vector<std::string> row_ids;
    std::vector<std::string> shard_keys;
    std::vector<std::string> request_ids;
    std::vector<std::string> values;
};

constexpr uint64_t MURRE_DML_MAX_ROWS = 1000000;

// An operation outside 1..3 is an invalid-argument error.
std::string MurreEncodeDmlPayloadV1(const MurreDmlPayload& payload);
// False on any malformed input; never throws for it.
bool MurreDecodeDmlPayloadV1(const std::string& bytes, MurreDmlPayload& payload);
std::string MurreBuildDmlChunkPayloadV1(const MurreDmlCommandChunk& chunk, MurreDmlOperation operation,
                                        const std::string& update_value);
std::string MurreEncodeFullRowPreconditionUpdateValue(const std::string& pk_columns,
                                                      const std::vector<std::string>& old_rows);
bool MurreDecodeFullRowPreconditionUpdateValue(const std::string& bytes, std::string& pk_columns,
                                               std::vector<std::string>& old_rows);

}  // namespace duckdb
