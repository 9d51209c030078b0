#pragma once
// From the Arrow schema of the incoming batches to the index: the schema of a new index, the
// check of an existing index against the batches, and which column feeds which field.
#include <memory>
#include <string>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_writer.hpp"
#include "tantivy-client/src/hot_writer/arrow_import.hpp"

namespace tantivy_client::hot_writer {

fts::LibResult<std::shared_ptr<const fts::Schema>> schema_from_arrow(const std::vector<ArrowField>& fields,
                                                                     const std::vector<std::string>& text_fields);

fts::LibResult<std::vector<fts::ColumnMapping>> column_field_mapping(const std::vector<ArrowField>& fields,
                                                                     const fts::Schema& schema);

// Adds the existing index's tokenized text fields to `text_fields`, then refuses columns the
// index lacks, raw fields listed as text, and types the index field does not accept.
fts::LibResult<void> check_existing_index(const std::vector<ArrowField>& fields, const fts::Schema& schema,
                                          std::vector<std::string>& text_fields);

// The field's type and options as the library's errors show them.
std::string field_type_debug(const fts::FieldEntry& f);

}  // namespace tantivy_client::hot_writer
