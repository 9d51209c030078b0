/*
 * Gives DuckDB's planner what it needs to read and update a table of an attached Murre catalog. A
 * scan gets bind data holding the table's names, ids, connection and stored columns. Binding an
 * UPDATE widens that scan and the projection above it, so that the complete old row travels along
 * with the new values. Column statistics are refused, and the storage info is a default one.
 */
#include "duckdb/common/exception.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"
#include "duckdb/planner/operator/logical_update.hpp"
#include "duckdb/storage/table_storage_info.hpp"
#include "extensions/murre/catalog/murre_scan.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"

namespace duckdb {

unique_ptr<BaseStatistics> MurreTableCatalogEntry::GetStatistics(ClientContext&, column_t) {
    throw NotImplementedException("GetStatistics not implemented yet");
}

TableFunction MurreTableCatalogEntry::GetScanFunction(ClientContext&, unique_ptr<FunctionData>& bind_data) {
    auto& murre = catalog.Cast<MurreCatalog>();
    auto bind = make_uniq<MurreScanBindData>();
    bind->schema_name = schema.name;
    bind->table_name = name;
    bind->catalog_id = murre.ReplicatedCatalogId();
    bind->tenant_id = murre.ReplicatedTenantId();
    bind->catalog_group = murre.CatalogDefaultGroup();
    bind->physical_catalog_id = murre.RemotePhysicalCatalogId();
    bind->physical_schema_name = murre.PhysicalSchemaNameForLogical(schema.name);
    bind->raft_group_id = murre.ReplicatedGroupId();
    bind->stale_read = murre.ReadConsistencyStale();
    // Physical() leaves out generated columns. Both lists grow together, so one index means the
    // same column in each.
    for (auto& column : columns.Physical()) {
        bind->column_names.push_back(column.Name());
        bind->column_types.push_back(column.Type());
    }
    bind->connection = murre.GetClientConnection();
    // A plain pointer that owns nothing: the entry has to outlive any use of it.
    bind->table_entry = this;
    bind->needs_more_fetch = true;
    bind_data = std::move(bind);
    return MurreScanFunction::GetFunction();
}

TableStorageInfo MurreTableCatalogEntry::GetStorageInfo(ClientContext&) {
    return TableStorageInfo();
}

void MurreTableCatalogEntry::BindUpdateConstraints(Binder& binder, LogicalGet& get, LogicalProjection& proj,
                                                   LogicalUpdate& update, ClientContext& context) {
    if (update.return_chunk) {
        throw NotImplementedException("Clustered Murre UPDATE RETURNING is not yet supported by typed row mutations");
    }
    // The base class runs first because it may add scan columns itself; the search below then
    // finds those instead of adding them twice.
    TableCatalogEntry::BindUpdateConstraints(binder, get, proj, update, context);
    for (auto& column : columns.Physical()) {
        auto logical = column.Logical().index;
        auto& ids = get.GetColumnIds();
        // The list's size stands for "not found". With scan columns [2, 0], column 0 gets position
        // 1; column 1 keeps position 2, which is where AddColumnId then puts it.
        idx_t position = ids.size();
        for (idx_t i = 0; i < ids.size(); ++i) {
            if (!ids[i].IsVirtualColumn() && ids[i].GetPrimaryIndex() == logical) position = i;
        }
        if (position == ids.size()) get.AddColumnId(logical);
        if (position >= get.GetColumnIds().size()) {
            throw InvalidInputException("Clustered Murre UPDATE failed to bind target column");
        }
        proj.expressions.push_back(
            make_uniq<BoundColumnRefExpression>(column.Type(), ColumnBinding(get.table_index, position)));
    }
}

}  // namespace duckdb
