/*
 * Serves a table function that lists connections from a replaceable, process-wide callback. Init
 * copies the callback under a lock, runs it once and keeps the result in the scan state. Scan then
 * pages through that snapshot, so connections changing mid-query do not alter the rows.
 */
#include "extensions/murre/client/murre_active_connections.hpp"

#include <mutex>

#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/main/client_context.hpp"

namespace duckdb {
namespace {

std::mutex source_lock;
// Callers hold source_lock while using the returned reference, since it exposes the shared
// callback itself.
MurreActiveConnectionSource& Source() {
    static MurreActiveConnectionSource source;
    return source;
}

struct MurretivityState : public GlobalTableFunctionState {
    std::vector<MurreActiveConnectionSnap> snaps;
    // Index of the first snap not yet emitted; it carries the position from one scan call to the
    // next.
    size_t next = 0;
};

unique_ptr<FunctionData> MurretivityBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                         vector<string>& names) {
    // Order and types must match the column numbers Scan writes.
    names = {"server_id", "connection_id", "query", "state", "query_started_at"};
    types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
             LogicalType::TIMESTAMP};
    return make_uniq<TableFunctionData>();
}

unique_ptr<GlobalTableFunctionState> MurretivityInit(ClientContext& context, TableFunctionInitInput&) {
    auto state = make_uniq<MurretivityState>();
    MurreActiveConnectionSource source;
    {
        std::lock_guard<std::mutex> guard(source_lock);
        // Copied so the callback runs after the lock is released; a slow one does not block
        // registration.
        source = Source();
    }
    // With no callback registered, snaps stays empty and the query returns zero rows.
    if (source) state->snaps = source(*context.db);
    return state;
}

const char* StateName(uint8_t code) {
    static constexpr const char* kNames[] = {"idle", "active", "finished", "cancelled", "error"};
    // Code 3 gives "cancelled"; 5 and above give "unknown" instead of reading past the array.
    return code < 5 ? kNames[code] : "unknown";
}

// One output chunk per call; the engine calls again until a call yields nothing.
void MurretivityScan(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<MurretivityState>();
    idx_t row = 0;
    for (; state.next < state.snaps.size() && row < STANDARD_VECTOR_SIZE; ++state.next, ++row) {
        auto& snap = state.snaps[state.next];
        output.SetValue(0, row, Value(snap.server_id));
        output.SetValue(1, row, Value(snap.connection_id));
        output.SetValue(2, row, Value(snap.query));
        output.SetValue(3, row, Value(StateName(snap.state)));
        output.SetValue(4, row,
                        snap.state == 0 ? Value(LogicalType::TIMESTAMP)
                                        : Value::TIMESTAMP(Timestamp::FromEpochMicroSeconds(snap.query_started_at_us)));
    }
    output.SetCardinality(row);
}

}  // namespace

void MurreSetActiveConnectionSource(MurreActiveConnectionSource source) {
    std::lock_guard<std::mutex> guard(source_lock);
    Source() = std::move(source);
}

TableFunction MurretivityFunction::GetFunction() {
    return TableFunction("murre_active_connections", {}, MurretivityScan, MurretivityBind, MurretivityInit);
}

}  // namespace duckdb
