#pragma once
// Chunks sized to what one Murre message may carry: both ends refuse an HTTP/2 body above
// 16 MiB, so results and appends are cut to fit by their serialized bytes.
#include "duckdb/common/types/data_chunk.hpp"

namespace duckdb {

// The largest request or response body either end accepts.
constexpr idx_t kMurreMaxMessageBytes = 16777216;
// What an APPEND's or FETCH's fields other than its chunks may take at most.
constexpr idx_t kMurreMessageFieldsReserve = 65536;

class MurreMessage;

// The bytes of `message` as written to the wire.
idx_t MurreSerializedMessageBytes(const MurreMessage& message);

// The bytes `chunk` adds to a message body when written as one of its chunks.
idx_t MurreSerializedChunkBytes(const DataChunk& chunk);

// `chunk`, whose serialized size `chunk_bytes` is above `budget`, cut into consecutive pieces of
// at most `budget` bytes each, in row order; `bytes` gets each piece's size. A single row above
// the budget is refused naming the limit.
vector<unique_ptr<DataChunk>> MurreSplitChunkToFit(DataChunk& chunk, idx_t chunk_bytes, idx_t budget,
                                                   vector<idx_t>& bytes);

// A deep copy with the source's types, sized for all its rows.
unique_ptr<DataChunk> MurreCopyDataChunk(DataChunk& source);

}  // namespace duckdb
