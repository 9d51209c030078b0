/*
 * Builds a CREATE TABLE entry and one-row BIGINT appends by encoding each mutation and decoding
 * the bytes again, so tests apply entries in their decoded form. CreateT has to be applied before
 * AppendOne, whose target is that table.
 */
#pragma once
// Entries of a one-column table `main.t` of group g1, for tests that apply them one by one.
#include <cstdint>
#include <string>

#include "duckdb.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb::one_row_entries {

constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";

inline MurreReplicatedEntry CreateT() {
    return MurreDecodeReplicatedEntry(MurreEncodeReplicatedCreateTableMutation(
        "g1", kCatalog, "7", "s1", "create", "main", "t", {"id"}, {LogicalType::BIGINT}, {""}, {1}, {}));
}

// The request id comes from the value, so AppendOne(5) is request r5 on each call: applying it
// twice makes a replay, not a second row.
inline MurreReplicatedEntry AppendOne(int64_t id) {
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT}, 1);
    chunk.SetValue(0, 0, Value::BIGINT(id));
    chunk.SetCardinality(1);
    return MurreDecodeReplicatedEntry(
        MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", MurreReplicatedPayloadType::APPEND_CHUNK,
                                      "r" + std::to_string(id), MurreEncodeAppendChunkPayload("main", "t", chunk), ""));
}

}  // namespace duckdb::one_row_entries
