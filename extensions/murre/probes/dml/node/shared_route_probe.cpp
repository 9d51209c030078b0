#include "extensions/murre/probes/dml/node/shared_route_probe.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/runtime/lane_worker.hpp"
#include "extensions/murre/probes/runtime/runtime_scaffolding.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

constexpr char kRoute[] = "murre_multiraft_shared_route_probe";
constexpr char kReshard[] = "murre_multiraft_shared_reshard_probe";

bool Routed(const MurreMultiRaftDmlExecutionResult& r) {
    return r.enabled && r.handled && r.ok;
}

// -1 when the count fails or returns no row.
std::int64_t CountOrders(Connection& connection) {
    auto result = connection.Query("SELECT count(*) FROM orders");
    if (!result || result->HasError()) return -1;
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) return -1;
    return chunk->GetValue(0, 0).GetValue<int64_t>();
}

MurreMultiGroupRuntimeParams RouteParams(const MurreSharedRouteArgs& a, const std::string& key,
                                         const std::string& prefix) {
    MurreMultiGroupRuntimeParams p;
    p.local_node_id = a.node_id;
    p.local_raft_id = a.raft_id;
    p.local_endpoint = a.listen_uri;
    p.peers = {{a.node_id, a.listen_uri, a.raft_id, false, 1}};
    p.cert_file = a.cert_file;
    p.key_file = a.key_file;
    p.client_ca_file = a.client_ca_file;
    p.raft_log_dir = a.raft_log_dir;
    p.log_encryption_key = key;
    p.group_count = static_cast<std::uint32_t>(a.groups);
    p.default_tenant = "tenant";
    p.default_catalog = "catalog";
    p.cluster_group_id = prefix;
    p.replicated_entry_apply = false;
    p.live_dml_routing = true;
    p.shared_catalog_name = "";
    return p;
}

MurreSqlTableGrouping OrdersGrouping(const std::string& shard_column, std::uint32_t groups, std::uint64_t epoch) {
    MurreSqlTableGrouping g;
    g.tenant_id = "tenant";
    g.catalog_id = "catalog";
    g.table_key = "orders";
    g.mode = MurreSqlGroupMode::HASH_SHARDED;
    g.shard_key = shard_column;
    g.initial_groups = groups;
    g.shard_epoch = epoch;
    return g;
}

std::string CodeName(const MurreSqlGroupingReconcileResult& r) {
    return MurreGroupingReconcileCodeName(static_cast<MurreGroupingReconcileCode>(r.kind));
}

// Multi-shard SQL stays off with capability 0 when the probe ends, whatever happened.
struct MultiShardOff {
    ~MultiShardOff() {
        MurreSetMultiRaftSqlMultiShardEnabled(false);
        MurreSetMultiRaftSqlMultiShardCapabilityVersion(0);
    }
};

// Up to 15 s for `done` (an election or an apply of this one node takes milliseconds): false
// when it did not hold in time, and the counts returned show how far it got.
bool RouteWaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every group of the activation is led (by this node, its only member).
bool EveryGroupLeads(MurreMultiGroupRuntimeActivation& activation) {
    return RouteWaitFor([&] {
        for (const auto& group : activation.RegisteredGroupIds())
            if (!activation.IsLeaderForGroup(group)) return false;
        return true;
    });
}

// Until the table holds at least `rows` rows.
void WaitForOrders(Connection& connection, std::int64_t rows) {
    RouteWaitFor([&] { return CountOrders(connection) >= rows; });
}

}  // namespace

MurreSqlGroupingReconcileResult MurreProbeReconcileOrdersTable(MurreMultiGroupRuntimeActivation& activation,
                                                               std::uint32_t groups, std::uint64_t shard_epoch) {
    return activation.ReconcileTable(OrdersGrouping("shard_key", groups, shard_epoch));
}

std::uint64_t MurreProbeInsertOrdersRows(std::uint64_t first_id, std::uint64_t count) {
    std::uint64_t succeeded = 0;
    for (std::uint64_t id = first_id; id < first_id + count; ++id) {
        const auto n = std::to_string(id);
        const auto sql = "INSERT INTO orders(id, shard_key, value) VALUES (" + n + ", 'k" + n + "', " + n + ")";
        if (Routed(MurreTryExecuteMultiRaftDml(sql, "shared-reshard/req/" + n))) ++succeeded;
    }
    return succeeded;
}

std::string MurreSharedRouteProbe(ClientContext& context, const MurreSharedRouteArgs& a) {
    if (a.node_id.empty() || !MurreProbeRaftIdIsValid(a.raft_id) || a.groups < 2 || a.groups > 16 ||
        a.shard_column.empty() || a.rows == 0 || a.rows > MURRE_DML_MAX_ROWS) {
        throw InvalidInputException("%s received invalid arguments", kRoute);
    }
    MurreProbeDmlLease lease(kRoute);
    auto& db = DatabaseInstance::GetDatabase(context);
    Connection connection(db);
    const auto column = KeywordHelper::WriteQuoted(a.shard_column, '"');
    auto created =
        connection.Query("CREATE TABLE IF NOT EXISTS orders(id BIGINT, " + column + " VARCHAR, value BIGINT)");
    if (!created) throw InvalidInputException("shared route probe could not create table: null result");
    if (created->HasError())
        throw InvalidInputException("shared route probe could not create table: %s", created->GetError());

    MultiShardOff off;
    auto activation = MurreMultiGroupRuntimeActivation::Activate(
        db, FileSystem::GetFileSystem(context), RouteParams(a, "shared-route-probe-test-keys", "mrsg"));
    if (!activation) return "error: activation returned null";
    const auto reconciled = activation->ReconcileTable(OrdersGrouping(a.shard_column, a.groups, 1));
    if (reconciled.kind != 0) return "error: reconcile=" + CodeName(reconciled) + " " + reconciled.message;
    if (!EveryGroupLeads(*activation)) return "error: a group had no leader within 15 s";

    std::uint64_t routed = 0;
    std::string last_reason;
    for (std::uint64_t i = 0; i < a.rows; ++i) {
        const auto n = std::to_string(i);
        const auto sql = "INSERT INTO orders(id, " + column + ", value) VALUES (" + n + ", 'k" + n + "', " +
                         std::to_string(i + 100) + ")";
        const auto r = MurreTryExecuteMultiRaftDml(sql, "shared-route/req/" + n);
        if (Routed(r)) {
            ++routed;
        } else if (!r.reason.empty()) {
            last_reason = r.reason;
        }
    }
    activation->FlushAll();
    WaitForOrders(connection, static_cast<std::int64_t>(routed));
    const auto applied = CountOrders(connection);

    MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);
    MurreSetMultiRaftSqlMultiShardEnabled(true);
    std::string sql = "INSERT INTO orders(id, " + column + ", value) VALUES ";
    for (std::uint64_t j = 0; j < a.rows; ++j) {
        if (j) sql += ", ";
        sql += "(" + std::to_string(j + 1000) + ", 'm" + std::to_string(j) + "', " + std::to_string(j + 5000) + ")";
    }
    const auto cross = MurreTryExecuteMultiRaftDml(sql, "shared-route/xgroup");
    activation->FlushAll();
    if (Routed(cross)) WaitForOrders(connection, applied + static_cast<std::int64_t>(a.rows));
    MurreSetMultiRaftSqlMultiShardEnabled(false);
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(0);
    const std::string verdict = Routed(cross) ? "ok" : "FAIL:" + cross.reason;
    const auto total = CountOrders(connection);
    std::string text = "ok routed=" + std::to_string(routed) + " applied=" + std::to_string(applied) +
                       " xgroup=" + verdict + " total=" + std::to_string(total) + " groups=" + std::to_string(a.groups);
    if (!last_reason.empty()) text += " last_reason=" + last_reason;
    return text;
}

std::string MurreSharedReshardProbe(ClientContext& context, const MurreSharedRouteArgs& a) {
    if (a.node_id.empty() || !MurreProbeRaftIdIsValid(a.raft_id) || a.groups % 2 != 0 || a.groups < 4 ||
        a.groups > 16) {
        throw InvalidInputException("%s received invalid arguments", kReshard);
    }
    MurreProbeDmlLease lease(kReshard);
    auto& db = DatabaseInstance::GetDatabase(context);
    Connection connection(db);
    auto created = connection.Query("CREATE TABLE IF NOT EXISTS orders(id BIGINT, shard_key VARCHAR, value BIGINT)");
    if (!created || created->HasError()) throw InvalidInputException("reshard probe could not create table");

    auto activation = MurreMultiGroupRuntimeActivation::Activate(
        db, FileSystem::GetFileSystem(context), RouteParams(a, "shared-reshard-probe-test-keys", "mrsr"));
    if (!activation) return "error: activation returned null";
    const auto groups = static_cast<std::uint32_t>(a.groups);
    const auto first = MurreProbeReconcileOrdersTable(*activation, groups / 2, 1);
    if (first.kind != 0) return "error: reconcile1=" + CodeName(first);
    if (!EveryGroupLeads(*activation)) return "error: a group had no leader within 15 s";
    const auto routed_e1 = MurreProbeInsertOrdersRows(0, a.groups);
    const auto second = MurreProbeReconcileOrdersTable(*activation, groups, 2);
    if (second.kind != 0) return "error: reconcile2=" + CodeName(second);
    const auto routed_e2 = MurreProbeInsertOrdersRows(1000, 2 * a.groups);
    activation->FlushAll();
    const std::uint32_t expected = (groups / 2) * 2 + groups * 2;
    WaitForOrders(connection, expected);
    const auto total = CountOrders(connection);
    return "ok routed_e1=" + std::to_string(routed_e1) + " routed_e2=" + std::to_string(routed_e2) +
           " total=" + std::to_string(total) + " expected=" + std::to_string(expected);
}

namespace {

std::string RouteCanonical(const Value& value) {
    return MurreUri(murre::ProbeText(value), true).CanonicalUri();
}

void RouteBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto in = murre::ConstantProbeArgs(kRoute, args, result);
    if (!in) return;
    const auto& v = *in;
    MurreSharedRouteArgs a;
    a.node_id = murre::ProbeText(v[0]);
    a.raft_id = murre::ProbeU64(v[1]);
    a.listen_uri = RouteCanonical(v[2]);
    a.groups = murre::ProbeU64(v[3]);
    a.shard_column = murre::ProbeText(v[4]);
    a.rows = murre::ProbeU64(v[5]);
    a.raft_log_dir = murre::ProbeText(v[6]);
    a.cert_file = murre::ProbeText(v[7]);
    a.key_file = murre::ProbeText(v[8]);
    a.client_ca_file = murre::ProbeText(v[9]);
    murre::SetProbeText(result, MurreSharedRouteProbe(state.GetContext(), a));
}

void ReshardBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto in = murre::ConstantProbeArgs(kReshard, args, result);
    if (!in) return;
    const auto& v = *in;
    MurreSharedRouteArgs a;
    a.node_id = murre::ProbeText(v[0]);
    a.raft_id = murre::ProbeU64(v[1]);
    a.listen_uri = RouteCanonical(v[2]);
    a.groups = murre::ProbeU64(v[3]);
    a.raft_log_dir = murre::ProbeText(v[4]);
    a.cert_file = murre::ProbeText(v[5]);
    a.key_file = murre::ProbeText(v[6]);
    a.client_ca_file = murre::ProbeText(v[7]);
    murre::SetProbeText(result, MurreSharedReshardProbe(state.GetContext(), a));
}

}  // namespace

void MurreInstallSharedRouteProbeBodies() {
    murre::RegisterScalarBody(kRoute, RouteBody);
    murre::RegisterScalarBody(kReshard, ReshardBody);
}

}  // namespace duckdb
