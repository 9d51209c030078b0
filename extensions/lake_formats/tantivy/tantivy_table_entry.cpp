/*
 * Ties a catalog table to the full-text index at its location: reads go to the index scan, and
 * requests that assume the engine's own storage get an empty answer or an exception.
 */
#include "extensions/lake_formats/tantivy/tantivy_table_entry.hpp"

#include "duckdb/storage/table_storage_info.hpp"
#include "extensions/lake_formats/tantivy/tantivy_scan.hpp"

namespace duckdb {

TantivyTableEntry::TantivyTableEntry(Catalog& catalog, SchemaCatalogEntry& schema, CreateTableInfo& info,
                                     string location_p, vector<string> text_fields_p)
    : TableCatalogEntry(catalog, schema, info),
      location(std::move(location_p)),
      text_fields(std::move(text_fields_p)) {}

DataTable& TantivyTableEntry::GetStorage() {
    // Callers must test IsDuckTable(), false here, before asking for storage.
    throw InternalException("TantivyTableEntry does not have DuckDB storage");
}

unique_ptr<BaseStatistics> TantivyTableEntry::GetStatistics(ClientContext&, column_t) {
    // Null means nothing is known of the column, so the optimizer can't prune by its values.
    return nullptr;
}

TableFunction TantivyTableEntry::GetScanFunction(ClientContext& context, unique_ptr<FunctionData>& bind_data) {
    return TantivyTableScan(context, *this, location, bind_data);
}

TableStorageInfo TantivyTableEntry::GetStorageInfo(ClientContext&) {
    return TableStorageInfo();
}

// Never returns; `statement` ends the message, so "UPDATE" on docs gives: full-text table "docs"
// does not support UPDATE.
void RefuseOnTantivyTable(const TableCatalogEntry& table, const string& statement) {
    throw BinderException("full-text table \"%s\" does not support %s", table.name, statement);
}

}  // namespace duckdb
