#pragma once
// The COPY format "tantivy".
#include "duckdb.hpp"

namespace duckdb {

class ExtensionLoader;
void RegisterTantivyCopyFunction(ExtensionLoader& loader);

// The hot writer's configuration text: no thresholds, the given arena and tokenized fields.
string TantivyWriterConfig(uint64_t arena_bytes, const vector<string>& text_fields);

}  // namespace duckdb
