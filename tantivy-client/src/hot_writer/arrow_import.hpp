#pragma once
// Arrow C data interface input of the hot writer: the schema as fields, and record batches
// turned into column views of their normalised types. Columns that need a cast get buffers of
// their own; the others are read in place.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tantivy-client/fts/column_view.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace tantivy_client::hot_writer {

struct ArrowField {
    std::string name;
    std::string format;  // the C data interface format string
    std::map<std::string, std::string> metadata;
    std::vector<ArrowField> children;
};

// The column type the writer feeds into the index.
enum class NormalType { Boolean, Int64, UInt64, Float64, Timestamp, Utf8, LargeUtf8, Struct, Map, Unsupported };

NormalType arrow_column_kind(const ArrowField& field);
// Arrow's notation of the field's type: "Int8", "Timestamp(Millisecond, Some(\"UTC\"))",
// "Decimal128(18, 3)", "Dictionary(Int32, Utf8)".
std::string type_display(const ArrowField& field);
// The type the field takes once normalised, in the same notation.
std::string normal_type_display(const ArrowField& field);

// The fields of a struct schema, as a record batch's columns. Texts are Arrow errors.
std::expected<std::vector<ArrowField>, std::string> import_schema(const ArrowSchema& schema);

// A batch of the stream: its array (released with the batch) and its columns normalised.
class ImportedBatch {
   public:
    ImportedBatch() = default;
    ImportedBatch(ImportedBatch&&) noexcept;
    ImportedBatch& operator=(ImportedBatch&&) noexcept;
    ~ImportedBatch();

    const fts::RecordBatchView& view() const { return view_; }
    std::int64_t num_rows() const { return view_.num_rows; }

   private:
    friend std::expected<ImportedBatch, std::string> import_batch(const std::vector<ArrowField>&, ArrowArray&);
    ArrowArray array_{};
    fts::RecordBatchView view_;
    std::vector<std::shared_ptr<void>> owned_;
};

// Takes over `array` (the caller's copy is marked released) and checks it against `fields`:
// buffer counts, child lengths, and no null rows at the top level.
std::expected<ImportedBatch, std::string> import_batch(const std::vector<ArrowField>& fields, ArrowArray& array);

}  // namespace tantivy_client::hot_writer
