#include "duckdb/common/exception.hpp"
#include "duckdb/storage/table_storage_info.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/client/murre_scan.hpp"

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
    for (auto& column : columns.Physical()) {
        bind->column_names.push_back(column.Name());
        bind->column_types.push_back(column.Type());
    }
    bind->connection = murre.GetClientConnection();
    bind->table_entry = this;
    bind->needs_more_fetch = true;
    bind_data = std::move(bind);
    return MurreScanFunction::GetFunction();
}

TableStorageInfo MurreTableCatalogEntry::GetStorageInfo(ClientContext&) {
    return TableStorageInfo();
}

}  // namespace duckdb
