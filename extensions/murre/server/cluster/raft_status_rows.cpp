/*
 * Builds the key and value rows that describe a node's state, from the Raft service's own rows to
 * process figures and the server's rows at the end. Current admission counts come from one
 * snapshot, while peaks and rejections are atomics read one by one afterwards, so the rows do not
 * show a single instant. Limits are read from the database settings at each call. Missing parts do
 * not fail the call: without a Raft service or server their rows are left out, and without a
 * database the limits show fallbacks.
 */
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/cluster/process_usage.hpp"

namespace duckdb {
namespace {

// Gives the fallback if the database is closed, the setting is unknown or NULL, or its value does
// not convert: -1 has no uint64_t form, so the cast throws and the fallback is returned. A bad
// setting therefore cannot make the status query fail.
uint64_t Setting(DatabaseInstance* db, const char* name, uint64_t fallback) {
    if (!db) return fallback;
    Value value;
    if (!db->TryGetCurrentSetting(name, value) || value.IsNull()) return fallback;
    try {
        return value.GetValue<uint64_t>();
    } catch (std::exception&) {
        return fallback;
    }
}

}  // namespace

// The flag affects only the rows of the Raft service; the others are the same either way.
MurreClusterStatusRows MurreClusterNode::RaftInfo(bool include_payload_history) const {
    MurreClusterStatusRows rows;
    if (raft_service) rows = raft_service->RaftInfo(include_payload_history);
    // Both helpers append to the returned rows, so the order of the calls is the order of the
    // output. Numbers are stored as decimal text.
    auto add = [&](const char* key, std::string value) { rows.emplace_back(key, std::move(value)); };
    auto num = [&](const char* key, uint64_t value) { add(key, std::to_string(value)); };
    num("murre_mtls_admission_rejections", mtls_admission_rejections.load());
    add("murre_mtls_admission_last_reason", MtlsAdmissionLastReason());

    // Holds the database open until the rows are done. It may be null, which is why it is only
    // passed on to Setting.
    auto db = database.lock();
    // Taken once and used for the typed-mutation, metadata and catalog-load rows, so their current
    // counts agree with each other.
    const auto held = admission.Snapshot();
    num("murre_typed_mutation_in_flight", held.in_flight);
    num("murre_typed_mutation_active_tenants", held.tenants);
    num("murre_typed_mutation_active_catalogs", held.catalogs);
    num("murre_typed_mutation_active_groups", held.groups);
    num("murre_typed_mutation_active_lanes", held.lanes);
    // These reads only feed the rows and do not set what admission enforces. The per-group and
    // per-lane rows show the raw setting: a 0 there is printed as 0, although admission treats it
    // as 1.
    const uint64_t max_in_flight = Setting(db.get(), "murre_typed_mutation_max_in_flight", 512);
    const uint64_t per_tenant = Setting(db.get(), "murre_typed_mutation_max_in_flight_per_tenant", 128);
    const uint64_t per_catalog = Setting(db.get(), "murre_typed_mutation_max_in_flight_per_catalog", 128);
    const uint64_t per_group = Setting(db.get(), "murre_typed_mutation_max_in_flight_per_group", 64);
    const uint64_t per_lane = Setting(db.get(), "murre_typed_mutation_max_in_flight_per_lane", 1);
    const uint64_t proposal_timeout = Setting(db.get(), "murre_typed_mutation_proposal_timeout_ms", 30000);
    num("murre_typed_mutation_max_in_flight", max_in_flight);
    num("murre_typed_mutation_max_in_flight_per_tenant", per_tenant);
    num("murre_typed_mutation_max_in_flight_per_catalog", per_catalog);
    num("murre_typed_mutation_max_in_flight_per_group", per_group);
    num("murre_typed_mutation_max_in_flight_per_lane", per_lane);
    num("murre_typed_mutation_proposal_timeout_ms", proposal_timeout);
    num("murre_typed_mutation_validation_connections_created", ValidationConnectionsCreated());
    num("murre_typed_mutation_validation_pool_size", PooledValidationConnections());
    // A literal, not read from the pool, so a change of the pool's capacity has to be repeated
    // here.
    num("murre_typed_mutation_validation_pool_capacity", 32);
    num("murre_typed_mutation_result_cache_polls", MurreTypedMutationResultCachePollCountForTesting());
    // Read once, so that the flag, the failure count and the last error belong together. The
    // registry is shared by the whole process, not owned by this node.
    const auto projection = MurreMultiRaftSqlGroupRegistry::Instance().ProjectionStatus();
    add("murre_sql_group_registry_projection_degraded", projection.degraded ? "true" : "false");
    num("murre_sql_group_registry_projection_failures", projection.failures);
    add("murre_sql_group_registry_projection_last_error", projection.last_error);
    MurreAppendActivationStatusRows(rows);
    auto& a = admission;
    // The observed values are peaks: they stay up after the current counts have gone back to zero.
    num("murre_typed_mutation_max_in_flight_observed", a.max_in_flight_observed.load());
    num("murre_typed_mutation_max_tenant_in_flight_observed", a.max_tenant_in_flight_observed.load());
    num("murre_typed_mutation_max_catalog_in_flight_observed", a.max_catalog_in_flight_observed.load());
    num("murre_typed_mutation_max_group_in_flight_observed", a.max_group_in_flight_observed.load());
    num("murre_typed_mutation_max_lane_in_flight_observed", a.max_lane_in_flight_observed.load());
    num("murre_typed_mutation_max_group_parallel_lanes_observed", a.max_group_parallel_lanes_observed.load());
    // Counts refusals of every scope. One refusal each by lane, total, tenant and catalog makes 4
    // here; the one by the total limit has no row of its own.
    num("murre_typed_mutation_admission_rejections", a.admission_rejections.load());
    num("murre_typed_mutation_admission_tenant_rejections", a.tenant_rejections.load());
    num("murre_typed_mutation_admission_catalog_rejections", a.catalog_rejections.load());
    num("murre_typed_mutation_admission_group_rejections", a.group_rejections.load());
    num("murre_typed_mutation_admission_lane_rejections", a.lane_rejections.load());
    // Mutations and metadata leases share groups and lanes, so these rows reuse the figures above.
    // group_sum is not in_flight: a delete with an append chunk and a read barrier on its lane is
    // 3 in flight but 1 in group_sum.
    num("murre_catalog_group_metadata_in_flight", held.group_sum);
    num("murre_catalog_group_metadata_active_groups", held.groups);
    num("murre_catalog_group_metadata_active_lanes", held.lanes);
    num("murre_catalog_group_metadata_max_in_flight_per_group", per_group);
    num("murre_catalog_group_metadata_max_in_flight_per_lane", per_lane);
    num("murre_catalog_group_metadata_proposal_timeout_ms", proposal_timeout);
    num("murre_catalog_group_metadata_max_group_in_flight_observed", a.max_group_in_flight_observed.load());
    num("murre_catalog_group_metadata_max_parallel_lanes_observed", a.max_group_parallel_lanes_observed.load());
    num("murre_catalog_group_metadata_admission_rejections", a.group_rejections.load());
    // The counter is signed. A reading of -1 would turn into 18446744073709551615 as uint64_t, so
    // it is raised to 0 first.
    num("murre_forwarded_typed_mutation_in_flight", std::max<int64_t>(ForwardedTypedMutationInFlight(), 0));
    num("murre_forwarded_typed_mutation_max_in_flight", ForwardedTypedMutationMaxInFlight());
    num("murre_forwarded_typed_mutation_max_in_flight_observed", ForwardedTypedMutationMaxInFlightObserved());
    num("murre_forwarded_typed_mutation_admission_rejections", ForwardedTypedMutationAdmissionRejections());
    num("murre_catalog_load_active", held.catalog_load_active);
    num("murre_catalog_load_max_active", Setting(db.get(), "murre_catalog_load_max_active", 8));
    num("murre_catalog_load_max_active_observed", a.catalog_load_max_active_observed.load());
    num("murre_catalog_load_rejections", a.catalog_load_rejections.load());
    auto usage = MurreReadProcessUsage();
    // Tells a real zero from figures that could not be read. It speaks for getrusage only: the
    // current resident size can be 0 while this says true.
    add("process_resource_available", usage.available ? "true" : "false");
    num("process_maxrss_bytes", usage.maxrss_bytes);
    num("process_current_rss_bytes", usage.current_rss_bytes);
    num("process_user_cpu_micros", usage.user_cpu_micros);
    num("process_system_cpu_micros", usage.system_cpu_micros);
    if (server) server->AppendServerStatusInfo(rows);
    return rows;
}

}  // namespace duckdb
