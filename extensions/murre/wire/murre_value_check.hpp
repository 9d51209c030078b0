#pragma once
// Checks of the values in a chunk read from a peer. DuckDB's casts, comparisons and storage take
// them as in range (a TIME beyond 24:00 crashes the time-to-string cast, a DECIMAL wider than its
// type corrupts arithmetic), so a chunk is refused before anything uses it.
#include "duckdb/common/types/data_chunk.hpp"

namespace duckdb {

// Thrown for the first value outside its type's range; `column` is the chunk column, from 0.
class MurreOutOfRangeValue : public SerializationException {
   public:
    MurreOutOfRangeValue(idx_t column, const string& detail);
    idx_t column;
    string detail;
};

// Checks every valid value of every column (nested values included) and clears the values of
// NULL rows, which DuckDB writes as whatever the memory held.
void MurreCheckChunkValues(DataChunk& chunk);

// The refusal text of a value outside its range in the named column.
string MurreOutOfRangeText(const string& column_name, const string& detail);

}  // namespace duckdb
