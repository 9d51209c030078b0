#pragma once
// The Arrow schema a scan of an index returns, as an owned C data interface schema.
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace tantivy_client::hot_writer {

// Fills `out` (released by the caller): text and JSON as Utf8, numbers and booleans as
// themselves, dates as nanosecond timestamps without zone; every column nullable.
void export_schema(const fts::Schema& schema, ArrowSchema* out);

}  // namespace tantivy_client::hot_writer
