#pragma once
// read_tantivy(location [, limit]) and tantivy_search(index, query [, limit]).
#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

class TableCatalogEntry;

void RegisterTantivyScanFunctions(ExtensionLoader& loader);

// The columns of the index at a location, as read_tantivy gives them.
void TantivyIndexColumns(ClientContext& context, const string& location, vector<string>& names,
                         vector<LogicalType>& types);

// The scan of a catalog table over the index at `location`. The table's columns are matched by
// name with the index's fields as they are now, so a rewritten index is read correctly or refused.
TableFunction TantivyTableScan(ClientContext& context, TableCatalogEntry& table, const string& location,
                               unique_ptr<FunctionData>& bind_data);

}  // namespace duckdb
