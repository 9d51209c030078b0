// APPEND on a server that is no cluster node: the chunk goes into the table through the
// session's own connection. A chunk whose columns are exactly the table's goes straight into
// the transaction's storage; any other goes through an INSERT, whose binder casts or refuses it.
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/table/append_state.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"

namespace duckdb {
namespace {

enum class DirectAppend { DONE, MISSING, NEEDS_INSERT };

// An INSERT of 2,048 rows spends most of its time parsing, binding and planning. Where nothing
// needs binding (the table's own storage, no generated columns, every type equal) the rows are
// written as the INSERT would write them, constraints checked, in one transaction.
DirectAppend TryAppendDirect(ClientContext& context, const std::string& catalog, const std::string& schema,
                             const std::string& table, DataChunk& chunk) {
    auto outcome = DirectAppend::NEEDS_INSERT;
    context.RunFunctionInTransaction([&] {
        auto entry =
            Catalog::GetEntry<TableCatalogEntry>(context, catalog, schema, table, OnEntryNotFound::RETURN_NULL);
        if (!entry) {
            outcome = DirectAppend::MISSING;
            return;
        }
        auto& columns = entry->GetColumns();
        if (!entry->IsDuckTable() || entry->ParentCatalog().GetAttached().IsReadOnly() ||
            columns.LogicalColumnCount() != columns.PhysicalColumnCount() ||
            chunk.ColumnCount() != columns.PhysicalColumnCount()) {
            return;
        }
        for (idx_t i = 0; i < chunk.ColumnCount(); ++i) {
            if (chunk.data[i].GetType() != columns.GetColumn(PhysicalIndex(i)).Type()) return;
        }
        MetaTransaction::Get(context).ModifyDatabase(entry->ParentCatalog().GetAttached());
        auto constraints = Binder::CreateBinder(context)->BindConstraints(*entry);
        auto& storage = entry->GetStorage();
        LocalAppendState state;
        storage.InitializeLocalAppend(state, *entry, context, constraints);
        storage.LocalAppend(state, context, chunk, false);
        storage.FinalizeLocalAppend(state);
        outcome = DirectAppend::DONE;
    });
    return outcome;
}

}  // namespace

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
    if (!session.ended_transaction.empty()) {
        return make_uniq<ErrorResponse>(session.ended_transaction + ": run ROLLBACK to go on");
    }
    if (!request.append_chunk || request.append_chunk->chunk.ColumnCount() == 0) {
        return make_uniq<ErrorResponse>("APPEND_REQUEST carries no chunk");
    }
    auto& connection = *session.connection;
    // The session's connection is never a tenant's, so its default database is the catalog
    // name as the client would see it; reading it needs no statement.
    const auto catalog = DatabaseManager::GetDefaultDatabase(*connection.context);
    auto schema = request.schema_name.empty() ? std::string(DEFAULT_SCHEMA) : request.schema_name;
    auto& chunk = request.append_chunk->chunk;
    auto missing = [&] {
        return make_uniq<ErrorResponse>(
            StringUtil::Format("Table %s.%s does not exist", request.schema_name, request.table_name));
    };
    try {
        switch (TryAppendDirect(*connection.context, catalog, schema, request.table_name, chunk)) {
            case DirectAppend::DONE:
                return make_uniq<SuccessResponse>();
            case DirectAppend::MISSING:
                return missing();
            case DirectAppend::NEEDS_INSERT:
                break;
        }
    } catch (std::exception& e) {
        // Worded as the INSERT words its failures: a client reads the same text either way.
        try {
            ErrorData(e).Throw("Failed to append: ");
        } catch (std::exception& worded) {
            return make_uniq<ErrorResponse>(ErrorData(worded));
        }
    }
    auto description = connection.TableInfo(catalog, schema, request.table_name);
    if (!description) return missing();
    try {
        ColumnDataCollection collection(Allocator::DefaultAllocator(), chunk.GetTypes());
        collection.Append(chunk);
        connection.Append(*description, collection);
    } catch (std::exception& e) {
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
    return make_uniq<SuccessResponse>();
}

}  // namespace duckdb
