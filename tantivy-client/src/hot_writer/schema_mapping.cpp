/*
 * Turns Arrow column descriptions into index fields and checks them against an index that already
 * exists. A new schema comes from schema_from_arrow; an existing one is compared by
 * check_existing_index, which also extends the caller's list of text fields. column_field_mapping
 * takes either schema and pairs each column with a field and a value kind. Whether a text field is
 * raw or tokenized is read back from its tokenizer name, so that name carries the choice made when
 * the index was created. Fields are looked up by name, and the first column that fails ends the
 * call.
 */
#include "tantivy-client/src/hot_writer/schema_mapping.hpp"

#include <algorithm>
#include <set>

namespace tantivy_client::hot_writer {

namespace {

using fts::FieldEntry;
using fts::FieldType;

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Options shared by number, boolean and date fields. All four flags are on, so a caller adds only
// what is particular to its type, as the Timestamp case does with the precision.
FieldEntry numeric(const std::string& name, FieldType type) {
    FieldEntry f;
    f.name = name;
    f.type = type;
    f.indexed = true;
    f.fieldnorms = true;
    f.fast = true;
    f.stored = true;
    return f;
}

// A text field without indexing options counts as raw too. Both the column kind and the check of
// an existing index rest on this test, so they cannot disagree about a field.
bool is_raw_text(const FieldEntry& f) {
    return f.type == FieldType::Text && (!f.text_indexing || f.text_indexing->tokenizer == "raw");
}

// These spellings end up in error texts and differ from the enumerators in places, such as Str for
// Text. The last return is reached only by a value outside the enumerators.
const char* type_name(FieldType t) {
    switch (t) {
        case FieldType::Text:
            return "Str";
        case FieldType::U64:
            return "U64";
        case FieldType::I64:
            return "I64";
        case FieldType::F64:
            return "F64";
        case FieldType::Bool:
            return "Bool";
        case FieldType::Date:
            return "Date";
        case FieldType::Json:
            return "JsonObject";
    }
    return "?";
}

}  // namespace

// A raw string field made by schema_from_arrow, for example, reads: Str(TextOptions { indexing:
// Some(TextFieldIndexing { tokenizer: "raw", record: Basic, fieldnorms: true }), stored: true,
// fast: true }).
std::string field_type_debug(const FieldEntry& f) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string out = type_name(f.type);
    if (f.type == FieldType::Text || f.type == FieldType::Json) {
        out += "(TextOptions { indexing: ";
        if (f.text_indexing) {
            const char* rec = f.text_indexing->record == fts::IndexRecord::Basic       ? "Basic"
                              : f.text_indexing->record == fts::IndexRecord::WithFreqs ? "WithFreqs"
                                                                                       : "WithFreqsAndPositions";
            out += std::string("Some(TextFieldIndexing { tokenizer: \"") + f.text_indexing->tokenizer +
                   "\", record: " + rec + ", fieldnorms: " + b(f.text_indexing->fieldnorms) + " })";
        } else {
            out += "None";
        }
        return out + ", stored: " + b(f.stored) + ", fast: " + b(f.fast) + " })";
    }
    return out + "(NumericOptions { indexed: " + b(f.indexed) + ", fieldnorms: " + b(f.fieldnorms) +
           ", fast: " + b(f.fast) + ", stored: " + b(f.stored) + " })";
}

// Fields are appended in column order, so column 0 becomes field 0. An error returns no part of
// the schema built so far.
fts::LibResult<std::shared_ptr<const fts::Schema>> schema_from_arrow(const std::vector<ArrowField>& fields,
                                                                     const std::vector<std::string>& text_fields) {
    auto schema = std::make_shared<fts::Schema>();
    std::set<std::string> names;
    for (const auto& a : fields) {
        FieldEntry f;
        switch (arrow_column_kind(a)) {
            case NormalType::Boolean:
                f = numeric(a.name, FieldType::Bool);
                break;
            case NormalType::Int64:
                f = numeric(a.name, FieldType::I64);
                break;
            case NormalType::UInt64:
                f = numeric(a.name, FieldType::U64);
                break;
            case NormalType::Float64:
                f = numeric(a.name, FieldType::F64);
                break;
            case NormalType::Timestamp:
                // Nanoseconds, so that fast values and statistics keep what the store keeps.
                f = numeric(a.name, FieldType::Date);
                f.date_precision = fts::DatePrecision::Nanoseconds;
                break;
            case NormalType::Utf8:
            case NormalType::LargeUtf8:
                f.name = a.name;
                f.type = FieldType::Text;
                f.stored = true;
                // With text_fields holding only "body", body is split into terms with frequencies
                // and positions, which phrase queries need, while a string column "title" is
                // indexed as one whole term and made fast.
                if (listed(text_fields, a.name)) {
                    f.text_indexing = fts::TextIndexing{"default", fts::IndexRecord::WithFreqsAndPositions, true};
                } else {
                    f.text_indexing = fts::TextIndexing{"raw", fts::IndexRecord::Basic, true};
                    f.fast = true;
                }
                break;
            case NormalType::Struct:
            case NormalType::Map:
                f.name = a.name;
                f.type = FieldType::Json;
                f.text_indexing = fts::TextIndexing{"default", fts::IndexRecord::WithFreqsAndPositions, true};
                f.stored = true;
                f.fast = true;
                // Keys containing dots are treated as nested paths, so the key "a.b" is indexed
                // like b inside a.
                f.expand_dots = true;
                break;
            case NormalType::Unsupported:
                return fts::invalid_argument("unsupported Arrow type for tantivy hot writer: " + type_display(a) +
                                             " (field '" + a.name + "')");
        }
        // Comes after the type switch, so an unsupported column with a bad name is reported for
        // its type. The empty test must stay first, as it guards the look at the first character.
        if (a.name.empty() || a.name[0] == '-')
            return std::unexpected(fts::LibError::internal("Field name '" + a.name + "' is invalid"));
        // Later lookups go by name, so a second field of the same name could not be told from the
        // first.
        if (!names.insert(a.name).second)
            return std::unexpected(fts::LibError::internal("Field '" + a.name + "' appears twice in the schema"));
        schema->fields.push_back(std::move(f));
    }
    return schema;
}

// Gives one entry per column, in column order. The kind follows the index field and not the Arrow
// type, so whether the two fit is for check_existing_index to settle. Index fields without a
// column get no entry.
fts::LibResult<std::vector<fts::ColumnMapping>> column_field_mapping(const std::vector<ArrowField>& fields,
                                                                     const fts::Schema& schema) {
    std::vector<fts::ColumnMapping> out;
    for (std::size_t j = 0; j < fields.size(); ++j) {
        auto id = schema.find(fields[j].name);
        if (!id) return fts::invalid_argument("field '" + fields[j].name + "' not in tantivy schema");
        const auto& f = schema.fields[*id];
        fts::ColumnKind kind{};
        switch (f.type) {
            case FieldType::Date:
                kind = fts::ColumnKind::DateNanos;
                break;
            case FieldType::U64:
                kind = fts::ColumnKind::U64;
                break;
            case FieldType::I64:
                kind = fts::ColumnKind::I64;
                break;
            case FieldType::F64:
                kind = fts::ColumnKind::F64;
                break;
            case FieldType::Bool:
                kind = fts::ColumnKind::Bool;
                break;
            case FieldType::Text:
                kind = is_raw_text(f) ? fts::ColumnKind::StringIndexed : fts::ColumnKind::TextTokenized;
                break;
            case FieldType::Json:
                kind = fts::ColumnKind::Json;
                break;
        }
        out.push_back({j, *id, kind});
    }
    return out;
}

fts::LibResult<void> check_existing_index(const std::vector<ArrowField>& fields, const fts::Schema& schema,
                                          std::vector<std::string>& text_fields) {
    // The names as the caller gave them, before the loop below adds the index's own; the
    // raw-versus-text check tests against this copy.
    const auto given = text_fields;
    // Runs before any column is checked, so a refused call may already have extended the list.
    for (const auto& f : schema.fields)
        if (f.type == FieldType::Text && !is_raw_text(f) && !listed(text_fields, f.name)) text_fields.push_back(f.name);
    for (const auto& a : fields) {
        auto id = schema.find(a.name);
        // Only this direction is checked: an index field that no column feeds is accepted.
        if (!id)
            return fts::invalid_argument("Arrow column '" + a.name + "' not found in existing tantivy index schema");
        const auto& f = schema.fields[*id];
        auto t = arrow_column_kind(a);
        bool text = t == NormalType::Utf8 || t == NormalType::LargeUtf8;
        if (f.type == FieldType::Text && text && is_raw_text(f) && listed(given, a.name))
            return fts::invalid_argument(
                "Field '" + a.name + "' is STRING (raw) in existing index but listed as TEXT in text_fields. Remove '" +
                a.name + "' from text_fields to match the existing index.");
        // Number types must match exactly, with no widening: a U64 field refuses an Int64 column.
        bool ok = false;
        switch (f.type) {
            case FieldType::Text:
                ok = text;
                break;
            case FieldType::U64:
                ok = t == NormalType::UInt64;
                break;
            case FieldType::I64:
                ok = t == NormalType::Int64;
                break;
            case FieldType::F64:
                ok = t == NormalType::Float64;
                break;
            case FieldType::Bool:
                ok = t == NormalType::Boolean;
                break;
            case FieldType::Date:
                ok = t == NormalType::Timestamp;
                break;
            case FieldType::Json:
                // schema_from_arrow never makes a JSON field from a string column, so Utf8 matters
                // here only for an index created with another column type.
                ok = t == NormalType::Utf8 || t == NormalType::Struct || t == NormalType::Map;
                break;
        }
        if (!ok)
            return fts::invalid_argument("Type mismatch for field '" + a.name + "': tantivy index has " +
                                         field_type_debug(f) + ", Arrow has " + normal_type_display(a));
    }
    return {};
}

}  // namespace tantivy_client::hot_writer
