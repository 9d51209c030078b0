#pragma once
// Reading field values of documents: from the fast column where it holds the value exactly,
// else from the stored record.
#include <cstdint>
#include <string>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/json_value.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_format.hpp"

namespace tantivy_client::reader {

// Fast columns answer numbers, booleans, untokenized text and dates kept to the nanosecond;
// coarser dates, tokenized text and JSON come from the stored record.
bool read_from_fast(const fts::FieldEntry& f);

// The values of `fields` for one document, null (monostate) where it has none. Dates are
// nanoseconds (int64), JSON fields objects.
class DocValueReader {
   public:
    DocValueReader(const fts::Schema& schema, std::vector<std::uint32_t> fields);
    fts::LibResult<void> read(const fts::SegmentReader& seg, std::uint32_t doc, std::vector<fts::JsonValue>& out) const;
    bool needs_store() const { return needs_store_; }

   private:
    const fts::Schema& schema_;
    std::vector<std::uint32_t> fields_;
    std::vector<bool> fast_;
    bool needs_store_ = false;
};

// JSON text of an object: keys in their stored order, floats in their shortest form with ".0"
// when integral.
std::string json_text(const fts::JsonValue& v);

}  // namespace tantivy_client::reader
