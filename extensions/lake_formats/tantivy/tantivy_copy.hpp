#pragma once
// The COPY format "tantivy".
#include "duckdb.hpp"

namespace duckdb {

class ExtensionLoader;
void RegisterTantivyCopyFunction(ExtensionLoader& loader);

}  // namespace duckdb
