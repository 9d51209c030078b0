#pragma once
// read_tantivy(location [, limit]) and tantivy_search(index, query [, limit]).
#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

void RegisterTantivyScanFunctions(ExtensionLoader& loader);

}  // namespace duckdb
