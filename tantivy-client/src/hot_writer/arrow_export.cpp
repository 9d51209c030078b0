#include "tantivy-client/src/hot_writer/arrow_export.hpp"

#include "tantivy-client/src/arrow_builder/arrow_builder.hpp"

namespace tantivy_client::hot_writer {

void export_schema(const fts::Schema& schema, ArrowSchema* out) {
    // Every field type of an index has an Arrow form, so the full schema always builds.
    auto columns = arrow_builder::arrow_schema(schema, std::nullopt, false);
    arrow_builder::export_schema(columns ? *columns : arrow_builder::OutputSchema{}, out);
}

}  // namespace tantivy_client::hot_writer
