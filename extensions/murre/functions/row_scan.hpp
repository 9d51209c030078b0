#pragma once
// The scan shape every status function shares: rows taken once, at the first call, then emitted
// at most one vector per output chunk, in order, until they run out.
#include <functional>
#include <string>
#include <vector>

#include "duckdb/function/table_function.hpp"

namespace duckdb::murre {

template <class Row>
struct MurreRowScanState : public GlobalTableFunctionState {
    bool fetched = false;
    idx_t next = 0;
    std::vector<Row> rows;
};

template <class Row>
unique_ptr<GlobalTableFunctionState> MurreInitRowScan(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<MurreRowScanState<Row>>();
}

// Fetches on the first call (outside any lock of the source; the source copies what it reads),
// then lets `write` fill rows [next, next + count) into `output`.
template <class Row, class Fetch, class Write>
void MurreScanRows(TableFunctionInput& input, DataChunk& output, Fetch&& fetch, Write&& write) {
    auto& state = input.global_state->Cast<MurreRowScanState<Row>>();
    if (!state.fetched) {
        state.rows = fetch();
        state.fetched = true;
    }
    idx_t count = std::min<idx_t>(STANDARD_VECTOR_SIZE, state.rows.size() - state.next);
    for (idx_t i = 0; i < count; ++i) write(output, i, state.rows[state.next + i]);
    state.next += count;
    output.SetCardinality(count);
}

template <class T>
void MurreSetCell(DataChunk& output, idx_t column, idx_t row, T value) {
    FlatVector::GetData<T>(output.data[column])[row] = value;
}

inline void MurreSetText(DataChunk& output, idx_t column, idx_t row, const std::string& text) {
    auto& vector = output.data[column];
    FlatVector::GetData<string_t>(vector)[row] = StringVector::AddString(vector, text);
}

}  // namespace duckdb::murre
