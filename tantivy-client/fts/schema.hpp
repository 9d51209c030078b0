#pragma once
// The index schema: numbered fields with their type and indexing options.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tantivy_client::fts {

enum class FieldType { Text, U64, I64, F64, Bool, Date, Json };

// What postings record per term and document.
enum class IndexRecord { Basic, WithFreqs, WithFreqsAndPositions };

enum class DatePrecision { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct TextIndexing {
    std::string tokenizer = "default";
    IndexRecord record = IndexRecord::WithFreqsAndPositions;
    bool fieldnorms = true;
};

struct FieldEntry {
    std::string name;
    FieldType type = FieldType::Text;
    // Text and JSON: indexing present or not; the numeric `indexed` flag is unused for them.
    std::optional<TextIndexing> text_indexing;
    bool indexed = false;
    bool fieldnorms = false;  // numbers, dates, booleans
    bool fast = false;
    std::optional<std::string> fast_tokenizer;  // text and JSON fast option naming a tokenizer
    bool stored = false;
    DatePrecision date_precision = DatePrecision::Nanoseconds;
    bool expand_dots = false;

    bool is_indexed() const {
        return (type == FieldType::Text || type == FieldType::Json) ? text_indexing.has_value() : indexed;
    }
    bool has_fieldnorms() const {
        if (type == FieldType::Json) return false;
        if (type == FieldType::Text) return text_indexing && text_indexing->fieldnorms;
        return indexed && fieldnorms;
    }
    IndexRecord record() const { return text_indexing ? text_indexing->record : IndexRecord::Basic; }
};

struct Schema {
    std::vector<FieldEntry> fields;
    std::optional<std::uint32_t> find(const std::string& name) const {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == name) return static_cast<std::uint32_t>(i);
        return std::nullopt;
    }
};

}  // namespace tantivy_client::fts
