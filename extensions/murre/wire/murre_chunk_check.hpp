#pragma once
// Checks of chunk and logical type objects in peer bytes, made before DuckDB's own readers
// (DataChunk::Deserialize, Vector::Deserialize, LogicalType::Deserialize) see them: those size
// buffers by claimed counts and index by claimed offsets.
#include "extensions/murre/wire/murre_byte_cursor.hpp"

namespace duckdb {

// The field id that closes a serialized object.
constexpr field_id_t kMurreEndOfObject = 0xFFFF;

// The chunk object whose properties start at `cursor` (a copy: nothing is consumed).
// `nesting` is the object depth there; `cell_budget` the value slots the message may still make
// the reader allocate, reduced by what this chunk takes.
void MurreCheckChunkObject(MurreByteCursor cursor, idx_t nesting, uint64_t& cell_budget);

// The same for one logical type object outside a chunk.
void MurreCheckTypeObject(MurreByteCursor cursor, idx_t nesting, uint64_t& cell_budget);

}  // namespace duckdb
