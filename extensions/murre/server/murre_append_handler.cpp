// APPEND on a server that is no cluster node: the chunk goes into the table through the
// session's own connection, as an INSERT the binder checks.
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/main/database_manager.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"

namespace duckdb {

unique_ptr<MurreMessage> MurreServerCore::HandleAppend(AppendRequestMessage& request, MurreSession& session) {
    auto hooks = MurreReadAdmissionHooks();
    if (!hooks.WellConfigured()) return make_uniq<ErrorResponse>(kMurreAdmissionMisconfigured);
    uint32_t owner = 0;
    auto refusal =
        MurreAuthorizeOperation(hooks.authorizer, session.session_id, 3, request.catalog_id, std::string(), owner);
    if (!refusal.empty()) return make_uniq<ErrorResponse>(refusal);
    if (owner != 0 && !request.tenant_id.empty() && request.tenant_id != std::to_string(owner)) {
        return make_uniq<ErrorResponse>(
            "Catalog capability storage-owner scope does not match APPEND_REQUEST tenant_id");
    }
    return ApplyAppendLocally(request, session);
}

unique_ptr<MurreMessage> MurreServerCore::ApplyAppendLocally(AppendRequestMessage& request, MurreSession& session) {
    std::lock_guard guard(session.lock);
    if (!request.append_chunk || request.append_chunk->chunk.ColumnCount() == 0) {
        return make_uniq<ErrorResponse>("APPEND_REQUEST carries no chunk");
    }
    auto& connection = *session.connection;
    // The session's connection is never a tenant's, so its default database is the catalog
    // name as the client would see it; reading it needs no statement.
    const auto catalog = DatabaseManager::GetDefaultDatabase(*connection.context);
    auto schema = request.schema_name.empty() ? std::string(DEFAULT_SCHEMA) : request.schema_name;
    auto description = connection.TableInfo(catalog, schema, request.table_name);
    if (!description) {
        return make_uniq<ErrorResponse>(
            StringUtil::Format("Table %s.%s does not exist", request.schema_name, request.table_name));
    }
    try {
        auto& chunk = request.append_chunk->chunk;
        ColumnDataCollection collection(Allocator::DefaultAllocator(), chunk.GetTypes());
        collection.Append(chunk);
        connection.Append(*description, collection);
    } catch (std::exception& e) {
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
    return make_uniq<SuccessResponse>();
}

}  // namespace duckdb
