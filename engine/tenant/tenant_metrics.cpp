// Per-tenant resource counters, the query-path hooks that feed them, and the administrator's
// listing duckdb_tenant_metrics().
#include "duckdb/main/tenant/tenant_metrics.hpp"

#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/function/built_in_functions.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/query_profiler.hpp"
#include "duckdb/storage/buffer_manager.hpp"
#include "engine/confinement/resource_shares.hpp"

namespace duckdb {

namespace {

// Microseconds since the Unix epoch by the wall clock, the unit a DuckDB TIMESTAMP holds, so a
// value from here can be shown as one without conversion.
int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lifts peak to candidate without a lock and never lowers it. A failed exchange reloads current,
// so the test is made again against what another thread stored: with peak 5 and candidate 7, if
// another thread writes 9 first, the exchange fails, current becomes 9 and the loop ends with 9
// kept.
template <class T>
void RaiseTo(atomic<T>& peak, T candidate) {
    T current = peak.load();
    while (current < candidate && !peak.compare_exchange_weak(current, candidate)) {
    }
}

// Clamps instead of wrapping. A plain cast of a count above the int64_t maximum would come out
// negative, and OnQueryEnd drops whatever is not positive.
int64_t Signed(idx_t v) {
    return v > idx_t(NumericLimits<int64_t>::Maximum()) ? NumericLimits<int64_t>::Maximum() : int64_t(v);
}

// Prefers the profiler's peak for the query. With profiling off, or a peak that is NULL or does
// not cast to BIGINT, it falls back to what the buffer manager has in use at this moment, which is
// a reading at the query's end and not a peak.
int64_t QueryMemory(ClientContext& context, QueryProfiler& profiler) {
    if (profiler.IsEnabled()) {
        auto peak = profiler.GetQueryMetric(MetricsType::SYSTEM_PEAK_BUFFER_MEMORY);
        Value as_bigint;
        if (!peak.IsNull() && peak.DefaultTryCastAs(LogicalType::BIGINT, as_bigint, nullptr) && !as_bigint.IsNull()) {
            return as_bigint.GetValue<int64_t>();
        }
    }
    try {
        return Signed(BufferManager::GetBufferManager(context).GetUsedMemory());
    } catch (...) {
        // A failed reading must not fail the query that is ending; OnQueryEnd leaves the memory
        // counters alone on 0.
        return 0;
    }
}

}  // namespace

// The two times differ in unit: metrics_since is kept in microseconds, last_activity_at in
// milliseconds. Every other write to last_activity_at in these methods divides by 1000 too.
TenantResourceMetrics::TenantResourceMetrics(string tenant_id_p)
    : tenant_id(std::move(tenant_id_p)), metrics_since(NowMicros()), last_activity_at(NowMicros() / 1000) {}

void TenantResourceMetrics::OnConnectionOpen() {
    // The incremented value itself is handed on, so the peak is compared with the count this open
    // produced: with 2 open and a peak of 2, both become 3.
    RaiseTo(peak_connections, ++active_connections);
    ++total_connections;
    last_activity_at = NowMicros() / 1000;
}

// Must be paired with one earlier OnConnectionOpen on the same object, since nothing here stops
// the count from going below zero. LinkTenantMetrics and ConnectionClosed are the callers that
// keep the pairing.
void TenantResourceMetrics::OnConnectionClose() {
    --active_connections;
    last_activity_at = NowMicros() / 1000;
}

void TenantResourceMetrics::OnQueryStart() {
    RaiseTo(peak_queries, ++active_queries);
    ++total_queries;
}

// Takes the query out of the active count in every case, but adds only positive figures, so a zero
// or negative one changes no total and no peak. Two queries of 300 ms and 500 ms give a total of
// 800 and a longest of 500.
void TenantResourceMetrics::OnQueryEnd(int64_t duration_ms, int64_t bytes_read, int64_t bytes_written,
                                       int64_t memory_bytes, int64_t network_read, int64_t network_written) {
    --active_queries;
    if (duration_ms > 0) {
        total_query_time_ms += duration_ms;
        RaiseTo(longest_query_ms, duration_ms);
    }
    if (bytes_read > 0) total_bytes_read += bytes_read;
    if (bytes_written > 0) total_bytes_written += bytes_written;
    if (memory_bytes > 0) {
        // A running sum of the per-query figures, so it keeps growing and says nothing about
        // memory held now; peak_memory_bytes is the largest single figure.
        total_memory_bytes += memory_bytes;
        RaiseTo(peak_memory_bytes, memory_bytes);
    }
    if (network_read > 0) network_bytes_read += network_read;
    if (network_written > 0) network_bytes_written += network_written;
    last_activity_at = NowMicros() / 1000;
}

// Turns the stored milliseconds back into the microseconds a TIMESTAMP needs; digits below a
// millisecond are lost, so 1234567 stored as 1234 comes back as 1234000.
int64_t TenantResourceMetrics::GetLastActivityAt() const {
    return last_activity_at.load() * 1000;
}

TenantResourceRegistry& TenantResourceRegistry::Get(ClientContext& context) {
    return context.db->GetTenantResourceRegistry();
}

// Look-up and creation happen under one lock, so two connections naming a new tenant at once share
// one object. The reference may be used after the lock is released, because the object sits behind
// its own unique_ptr and does not move when the map grows.
TenantResourceMetrics& TenantResourceRegistry::GetOrCreate(const string& tenant_id) {
    lock_guard<mutex> guard(lock);
    auto& slot = metrics[tenant_id];
    if (!slot) slot = make_uniq<TenantResourceMetrics>(tenant_id);
    return *slot;
}

// Copies the pointers under the lock and leaves ownership with the registry. The counters are read
// later without this lock, so a listing is not a snapshot of one instant.
vector<TenantResourceMetrics*> TenantResourceRegistry::GetAllMetrics() {
    lock_guard<mutex> guard(lock);
    vector<TenantResourceMetrics*> result;
    result.reserve(metrics.size());
    for (auto& entry : metrics) result.push_back(entry.second.get());
    return result;
}

void TenantQueryHooks::BeginQuery(ClientContext& context) {
    // Runs for every connection, so it has to stand before the return for those without a tenant.
    BeginConfinedStatement(context);
    auto& tenant = context.client_data->tenant;
    if (!tenant.IsActive()) return;
    // The statement that sets the tenant id began with no tenant active and so does not lock it
    // here; the next statement does, before it runs.
    if (!tenant.locked) tenant.Lock();
    if (tenant.metrics) {
        // Both calls belong together: EndQuery asks the tenant whether the query was recorded at
        // its start before it lowers the count raised here.
        tenant.RecordQueryStart();
        tenant.metrics->OnQueryStart();
    }
}

// Gives nullptr for a connection without a tenant, which the caller must accept. The guard is
// handed the address of the tenant inside client_data, so it should not outlive the connection's
// data.
unique_ptr<ActiveTenantRegistry::Guard> TenantQueryHooks::QueryGuard(ClientContext& context) {
    auto& tenant = context.client_data->tenant;
    if (!tenant.IsActive()) return nullptr;
    return make_uniq<ActiveTenantRegistry::Guard>(*context.db, &tenant);
}

void TenantQueryHooks::FirstQuerySetup(ClientContext& context) {
    auto& data = *context.client_data;
    // Returning early for an inactive tenant leaves the flag unset, so a connection that becomes a
    // tenant later still gets its set-up.
    if (!data.tenant.IsActive() || data.tenant_schema_initialized) return;
    try {
        EnsureTenantMainSchema(context, data.tenant);
        data.catalog_search_path->Reset();
    } catch (...) {
        // The query goes on without it; the set-up is not retried on this connection.
    }
    data.tenant_schema_initialized = true;
}

void TenantQueryHooks::EndQuery(ClientContext& context) {
    auto& tenant = context.client_data->tenant;
    // A statement that turned the connection into a tenant one was not counted by BeginQuery, so
    // counting its end would push active_queries below the true number.
    if (tenant.IsActive() && tenant.QueryStartedAsTenant() && tenant.metrics) {
        auto& profiler = *context.client_data->profiler;
        tenant.metrics->OnQueryEnd(tenant.GetQueryDurationMs(), Signed(profiler.GetTotalBytesRead()),
                                   Signed(profiler.GetTotalBytesWritten()), QueryMemory(context, profiler),
                                   Signed(profiler.GetNetworkBytesRead()), Signed(profiler.GetNetworkBytesWritten()));
    }
    // Done for every connection, after the duration has been read, so that no start time carries
    // over into the next query.
    tenant.ResetQueryTracking();
}

void TenantQueryHooks::ConnectionClosed(ClientContext& context) {
    if (!context.client_data) return;
    auto& tenant = context.client_data->tenant;
    // The link is not cleared here, so this must run once per connection.
    if (tenant.metrics) tenant.metrics->OnConnectionClose();
}

namespace {

struct DuckDBTenantMetricsData : public GlobalTableFunctionState {
    // Borrowed from the registry; the counters behind them are read when a row is written, so
    // later chunks can show newer values.
    vector<TenantResourceMetrics*> entries;
    idx_t offset = 0;
};

// The order and types here must match the SetValue calls in DuckDBTenantMetricsFunction, which
// fills columns by position alone.
unique_ptr<FunctionData> DuckDBTenantMetricsBind(ClientContext&, TableFunctionBindInput&,
                                                 vector<LogicalType>& return_types, vector<string>& names) {
    auto column = [&](const char* name, const LogicalType& type) {
        names.emplace_back(name);
        return_types.push_back(type);
    };
    column("tenant_id", LogicalType::VARCHAR);
    column("active_connections", LogicalType::INTEGER);
    column("peak_connections", LogicalType::INTEGER);
    column("total_connections", LogicalType::BIGINT);
    column("active_queries", LogicalType::INTEGER);
    column("peak_queries", LogicalType::INTEGER);
    column("total_queries", LogicalType::BIGINT);
    column("total_query_time_ms", LogicalType::BIGINT);
    column("longest_query_ms", LogicalType::BIGINT);
    column("total_bytes_read", LogicalType::BIGINT);
    column("total_bytes_written", LogicalType::BIGINT);
    column("peak_memory_bytes", LogicalType::BIGINT);
    column("total_memory_bytes", LogicalType::BIGINT);
    column("network_bytes_read", LogicalType::BIGINT);
    column("network_bytes_written", LogicalType::BIGINT);
    column("metrics_since", LogicalType::TIMESTAMP);
    column("last_activity_at", LogicalType::TIMESTAMP);
    return nullptr;
}

unique_ptr<GlobalTableFunctionState> DuckDBTenantMetricsInit(ClientContext& context, TableFunctionInitInput&) {
    // Refused before any entry is collected, since the listing covers all tenants.
    if (context.client_data->tenant.IsActive()) {
        throw PermissionException("Only admin can view tenant metrics (duckdb_tenant_metrics)");
    }
    auto result = make_uniq<DuckDBTenantMetricsData>();
    result->entries = TenantResourceRegistry::Get(context).GetAllMetrics();
    return result;
}

// Writes at most one vector of rows per call and resumes at data.offset. With vectors of 2048 and
// 3000 tenants the calls give 2048, 952 and then 0 rows, and the empty chunk ends the scan.
void DuckDBTenantMetricsFunction(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    auto& data = input.global_state->Cast<DuckDBTenantMetricsData>();
    idx_t count = 0;
    while (data.offset < data.entries.size() && count < STANDARD_VECTOR_SIZE) {
        // The offset moves on before the null test, so a null entry is passed over without using
        // up a row or stalling the loop.
        auto* m = data.entries[data.offset++];
        if (!m) continue;
        idx_t col = 0;
        output.SetValue(col++, count, Value(m->tenant_id));
        output.SetValue(col++, count, Value::INTEGER(m->active_connections));
        output.SetValue(col++, count, Value::INTEGER(m->peak_connections));
        output.SetValue(col++, count, Value::BIGINT(m->total_connections));
        output.SetValue(col++, count, Value::INTEGER(m->active_queries));
        output.SetValue(col++, count, Value::INTEGER(m->peak_queries));
        output.SetValue(col++, count, Value::BIGINT(m->total_queries));
        output.SetValue(col++, count, Value::BIGINT(m->total_query_time_ms));
        output.SetValue(col++, count, Value::BIGINT(m->longest_query_ms));
        output.SetValue(col++, count, Value::BIGINT(m->total_bytes_read));
        output.SetValue(col++, count, Value::BIGINT(m->total_bytes_written));
        output.SetValue(col++, count, Value::BIGINT(m->peak_memory_bytes));
        output.SetValue(col++, count, Value::BIGINT(m->total_memory_bytes));
        output.SetValue(col++, count, Value::BIGINT(m->network_bytes_read));
        output.SetValue(col++, count, Value::BIGINT(m->network_bytes_written));
        output.SetValue(col++, count, Value::TIMESTAMP(timestamp_t(m->metrics_since)));
        output.SetValue(col++, count, Value::TIMESTAMP(timestamp_t(m->GetLastActivityAt())));
        count++;
    }
    output.SetCardinality(count);
}

}  // namespace

void DuckDBTenantMetricsFun::RegisterFunction(BuiltinFunctions& set) {
    set.AddFunction(TableFunction("duckdb_tenant_metrics", {}, DuckDBTenantMetricsFunction, DuckDBTenantMetricsBind,
                                  DuckDBTenantMetricsInit));
}

}  // namespace duckdb
