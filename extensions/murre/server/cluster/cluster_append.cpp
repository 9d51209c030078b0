// APPEND_REQUEST on a cluster node: the chunk becomes one APPEND_CHUNK typed mutation of the
// request's group, or, for a hash-sharded table, its rows are routed by their shard key.
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/table_description.hpp"
#include "extensions/murre/apply/dml/dml_live_switch.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/server/murre_session.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

// Only the first chunk is looked at, and it must hold exactly one row; further columns are
// ignored. A NULL value counts as an empty result. The description appears only in the error
// texts.
std::string MurreClusterNode::QueryScalarText(Connection& connection, const std::string& sql,
                                              const std::string& description) {
    auto result = connection.Query(sql);
    if (!result) throw InvalidInputException("failed to query %s: %s", description, "no result");
    if (result->HasError()) throw InvalidInputException("failed to query %s: %s", description, result->GetError());
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1 || chunk->ColumnCount() == 0 || chunk->GetValue(0, 0).IsNull()) {
        throw InvalidInputException("failed to query %s: empty result", description);
    }
    return chunk->GetValue(0, 0).ToString();
}

// Unknown tables, refused scopes and absent leases give an empty name, but a failed catalog query
// still throws out of here, as there is no handler in this method.
std::string MurreClusterNode::AppendColumnName(MurreSession& session, const AppendRequestMessage& request,
                                               idx_t column) {
    std::string tenant_id, error;
    auto db = database.lock();
    // The order matters: the service is tested before it is used below, and the scope check comes
    // last because it fills the tenant id that the physical schema name is built from.
    if (!db || !raft_service || request.raft_group_id.empty() ||
        !CheckCatalogMutationScope(session, 3, request.catalog_id, request.tenant_id, tenant_id, error)) {
        return "";
    }
    // Taken before the connection is opened, so on return the connection is destroyed first and
    // the lease outlives it.
    auto lease = raft_service->AcquirePhysicalCatalogReadLease(request.raft_group_id);
    if (!lease) return "";
    Connection connection(*db);
    MurreBindLeaseInternalConnection(lease, connection);
    auto catalog = QueryScalarText(connection, "SELECT system.main.current_catalog()", "current catalog");
    auto schema = MurreReplicatedPhysicalSchemaNameForScope(request.catalog_id, tenant_id, request.schema_name);
    auto description = connection.TableInfo(catalog, schema, request.table_name);
    // Columns count from zero: for a table of three, 0 to 2 pass and 3 gives an empty name.
    if (!description || column >= description->columns.size()) return "";
    return description->columns[column].Name();
}

// Checks run from node state to request to table grouping, then the chunk takes one of two paths:
// routed by shard key, or proposed whole to the group the request names. Refusals are returned as
// error replies.
unique_ptr<MurreMessage> MurreClusterNode::HandleClusterAppend(DatabaseInstance& db, AppendRequestMessage& request,
                                                               MurreSession& session) {
    // Read once, so both tests below judge the same role even if a promotion is committed in
    // between.
    const auto role = Role();
    if (role == "learner") return MurreErrorReply("Murre cluster learner nodes are read-only");
    if (role != "voter") return MurreErrorReply("Murre cluster node role must be voter or learner");
    if (!raft_service || !raft_service->IsStarted()) return MurreErrorReply("Murre cluster Raft is not started");
    auto request_id = request.request_id;
    // An id sent by the client is kept as it is. Otherwise one is built from the session's
    // counter: session "s1", table "main.t" and counter 4 give "s1:append:main.t:4", and the next
    // one ends in 5.
    if (request_id.empty()) {
        uint64_t counter;
        {
            // The lock covers the counter alone, so concurrent requests of one session draw
            // different numbers while the formatting stays outside.
            std::lock_guard guard(session.lock);
            counter = session.dml_request_counter++;
        }
        request_id = StringUtil::Format("%s:append:%s.%s:%llu", session.session_id, request.schema_name,
                                        request.table_name, counter);
    }
    try {
        std::string tenant_id, error;
        if (!CheckCatalogMutationScope(session, 3, request.catalog_id, request.tenant_id, tenant_id, error)) {
            return MurreErrorReply(error);
        }
        if (request.raft_group_id.empty()) return MurreErrorReply("Murre append requires explicit raft_group_id");
        if (!request.append_chunk || request.append_chunk->chunk.ColumnCount() == 0) {
            return MurreErrorReply("APPEND_REQUEST carries no chunk");
        }
        auto& chunk = request.append_chunk->chunk;
        auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
        // Must precede the lookup: a table the registry does not find takes the single-group path
        // below, so a miss in a degraded registry could send a sharded table's rows to one group.
        if (registry.ProjectionDegraded()) {
            return MurreErrorReply(
                "sql_group_registry_projection_degraded: append routing is unavailable until durable reconciliation");
        }
        const auto qualified =
            request.schema_name.empty() ? request.table_name : request.schema_name + "." + request.table_name;
        MurreSqlTableGrouping grouping;
        const bool found = registry.Lookup(tenant_id, request.catalog_id, qualified, grouping);
        // Relies on the enum's order: modes up to NAMED_GROUP, like tables not found, use the
        // request's own group. A mode added after NAMED_GROUP enters this branch and is refused
        // unless it is HASH_SHARDED.
        if (found && grouping.mode > MurreSqlGroupMode::NAMED_GROUP) {
            if (!MurreMultiRaftDmlLiveExecutionActive()) {
                return MurreErrorReply(StringUtil::Format(
                    "Murre cluster append into '%s' refused: the table is declared with a Murre group/shard, but "
                    "multi-group execution is not active on this server, so the write cannot be routed to its "
                    "group(s).",
                    qualified));
            }
            if (grouping.mode != MurreSqlGroupMode::HASH_SHARDED) {
                return MurreErrorReply(
                    StringUtil::Format("Murre cluster append into '%s' refused: unsupported grouping mode", qualified));
            }
            // Needed to look up the shard key's position; it stays held until the routing below
            // has returned.
            auto lease = raft_service->AcquirePhysicalCatalogReadLease(request.raft_group_id);
            if (!lease) {
                return MurreErrorReply(StringUtil::Format(
                    "Murre cluster append into '%s' refused: physical catalog for group '%s' is not resident",
                    qualified, request.raft_group_id));
            }
            // Keeps this value both when the table is not found and when it lacks the column, so
            // the two cases share one refusal.
            idx_t shard_key = DConstants::INVALID_INDEX;
            {
                // The inner block closes this connection before any rows are routed.
                Connection connection(db);
                MurreBindLeaseInternalConnection(lease, connection);
                auto catalog = QueryScalarText(connection, "SELECT system.main.current_catalog()", "current catalog");
                auto schema =
                    MurreReplicatedPhysicalSchemaNameForScope(request.catalog_id, tenant_id, request.schema_name);
                auto description = connection.TableInfo(catalog, schema, request.table_name);
                if (description) {
                    for (idx_t i = 0; i < description->columns.size(); ++i) {
                        // The names must match exactly, including case. With columns (id, region)
                        // and shard key "region" the index is 1, which the router then applies to
                        // the chunk, so chunk columns must follow table order.
                        if (description->columns[i].Name() == grouping.shard_key) shard_key = i;
                    }
                }
            }
            if (shard_key == DConstants::INVALID_INDEX) {
                return MurreErrorReply(StringUtil::Format(
                    "Murre cluster append into '%s' refused: sharded table is missing shard key column '%s'", qualified,
                    grouping.shard_key));
            }
            std::string message;
            if (MurreTryRouteMultiRaftAppendChunk(tenant_id, request.catalog_id, request.schema_name,
                                                  request.table_name, chunk, shard_key, request_id, message)) {
                return make_uniq<SuccessResponse>();
            }
            return MurreErrorReply(StringUtil::Format("Murre cluster append into '%s' could not be routed: %s",
                                                      qualified,
                                                      message.empty() ? "multi-group routing rejected" : message));
        }
        // The payload carries the schema and table names as the request gave them, not the
        // physical schema name used for lookups above.
        auto payload = MurreEncodeAppendChunkPayload(request.schema_name, request.table_name, chunk);
        // The 3 here is the payload type, while the 3 in the scope check above is the operation
        // class; they are separate parameters.
        auto outcome = ProposeOrForwardTypedMutation(request.catalog_id, tenant_id, session.session_id, 3, request_id,
                                                     payload, request.raft_group_id, request.catalog_group);
        // Outcomes are plain text, and success is judged by the prefix, so anything may follow
        // "ok".
        if (StringUtil::StartsWith(outcome, "ok")) return make_uniq<SuccessResponse>();
        // A structured rejection goes back unchanged, without the prefix that other failures get
        // below.
        if (MurreExtractRejection(outcome).present) return MurreErrorReply(outcome);
        return MurreErrorReply("Murre cluster append Raft proposal failed: " + outcome);
    } catch (std::exception& e) {
        // Turns exceptions from the lookup queries, the encoding or the proposal into an error
        // response, so they do not reach the caller.
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
}

}  // namespace duckdb
