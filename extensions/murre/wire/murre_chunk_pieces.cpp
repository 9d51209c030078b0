/*
 * Measures what chunks and messages take once serialized, and cuts a chunk that is too large into
 * row ranges that fit. Sizes come from a real serializer run into a stream that only counts, so
 * nothing is buffered. Splitting copies a range of rows, measures the copy, and then keeps it or
 * cuts it again, so the sizes handed back are measured, not estimated.
 */
#include "extensions/murre/wire/murre_chunk_pieces.hpp"

#include <algorithm>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/binary_serializer.hpp"
#include "duckdb/common/serializer/write_stream.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {
namespace {

// Counts what a serializer writes; nothing is kept.
class MurreCountingStream : public WriteStream {
   public:
    void WriteData(const_data_ptr_t, idx_t size) override { bytes += size; }
    idx_t bytes = 0;
};

// A list entry's presence marker and the object's brackets, over the chunk's own bytes.
constexpr idx_t kEntryOverhead = 16;

unique_ptr<DataChunk> CopyRows(DataChunk& chunk, idx_t offset, idx_t count) {
    auto piece = make_uniq<DataChunk>();
    piece->Initialize(Allocator::DefaultAllocator(), chunk.GetTypes(), MaxValue<idx_t>(count, 1));
    // With a source offset, DataChunk::Copy takes the end position rather than a row count: 5 rows
    // from offset 10 pass 15 and 10.
    chunk.Copy(*piece, *FlatVector::IncrementalSelectionVector(), offset + count, offset);
    return piece;
}

void Cut(DataChunk& chunk, idx_t size, idx_t budget, vector<unique_ptr<DataChunk>>& pieces, vector<idx_t>& bytes) {
    const idx_t rows = chunk.size();
    if (rows <= 1) {
        throw InvalidInputException(
            "A row of %llu bytes does not fit a Murre message: one message carries at most %llu bytes (16 MiB)",
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(kMurreMaxMessageBytes));
    }
    // Rows in proportion to the budget, with a margin for uneven rows; a piece still too large is
    // cut again.
    idx_t per_piece = MaxValue<idx_t>(1, static_cast<idx_t>(static_cast<double>(rows) * 0.9 * budget / size));
    // Capping at half the rows, rounded up, makes every piece smaller than its source, so the
    // recursion ends. 1000 rows of 30 MB against a 10 MB budget give 1000 * 0.9 / 3 = 300 rows a
    // piece, thus 300, 300, 300 and 100.
    per_piece = MinValue<idx_t>(per_piece, (rows + 1) / 2);
    for (idx_t offset = 0; offset < rows; offset += per_piece) {
        auto piece = CopyRows(chunk, offset, MinValue<idx_t>(per_piece, rows - offset));
        const auto piece_bytes = MurreSerializedChunkBytes(*piece);
        if (piece_bytes <= budget) {
            pieces.push_back(std::move(piece));
            bytes.push_back(piece_bytes);
        } else {
            // The recursion appends its pieces here, before the next range is copied, which keeps
            // row order.
            Cut(*piece, piece_bytes, budget, pieces, bytes);
        }
    }
}

}  // namespace

idx_t MurreSerializedChunkBytes(const DataChunk& chunk) {
    MurreCountingStream counter;
    BinarySerializer serializer(counter, MurreSerializationOptions());
    serializer.Begin();
    serializer.WriteObject(300, "chunk", [&](Serializer& object) { chunk.Serialize(object, true); });
    serializer.End();
    return counter.bytes + kEntryOverhead;
}

// Header and body are two top-level objects, each with its own Begin and End, counted in one
// stream.
idx_t MurreSerializedMessageBytes(const MurreMessage& message) {
    MurreCountingStream counter;
    BinarySerializer serializer(counter, MurreSerializationOptions());
    serializer.Begin();
    message.header.Serialize(serializer);
    serializer.End();
    serializer.Begin();
    message.Serialize(serializer);
    serializer.End();
    return counter.bytes;
}

vector<unique_ptr<DataChunk>> MurreSplitChunkToFit(DataChunk& chunk, idx_t chunk_bytes, idx_t budget,
                                                   vector<idx_t>& bytes) {
    vector<unique_ptr<DataChunk>> pieces;
    // Cut fills both vectors in step, so bytes[i] belongs to pieces[i]. It refuses a chunk of one
    // row without comparing sizes, so call this only for a chunk above the budget.
    bytes.clear();
    Cut(chunk, chunk_bytes, budget, pieces, bytes);
    return pieces;
}

unique_ptr<DataChunk> MurreCopyDataChunk(DataChunk& source) {
    auto copy = make_uniq<DataChunk>();
    auto capacity = std::max(source.size(), source.GetCapacity());
    copy->Initialize(Allocator::DefaultAllocator(), source.GetTypes(), capacity == 0 ? STANDARD_VECTOR_SIZE : capacity);
    source.Copy(*copy, 0);
    return copy;
}

}  // namespace duckdb
