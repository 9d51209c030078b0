/*
 * Fills one value per requested field for a document and renders such values as JSON text. The
 * constructor decides once, through read_from_fast, which fields a segment's fast columns can
 * answer. DocValueReader::read takes those from the columns first and fetches the stored record
 * only if some field needs it, so a request served by columns alone never touches the store.
 * json_text does not depend on the reader and walks a value recursively.
 */
#include "tantivy-client/src/reader/doc_values.hpp"

#include <charconv>
#include <cmath>

#include "common/string_escape.hpp"
#include "common/utf8.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::reader {

bool read_from_fast(const fts::FieldEntry& f) {
    if (!f.fast) return false;
    switch (f.type) {
        case fts::FieldType::Json:
            return false;
        case fts::FieldType::Date:
            return f.date_precision == fts::DatePrecision::Nanoseconds;
        case fts::FieldType::Text:
            // A column with no tokenizer named is taken to hold the whole text, as one named "raw"
            // does; any other tokenizer sends the field to the store.
            return !f.fast_tokenizer || *f.fast_tokenizer == "raw";
        default:
            return true;
    }
}

// Keeps a reference to `schema`, which must outlive the reader. A field number outside the schema
// makes at() throw here, which is why read can index schema_.fields unchecked.
DocValueReader::DocValueReader(const fts::Schema& schema, std::vector<std::uint32_t> fields)
    : schema_(schema), fields_(std::move(fields)) {
    for (auto f : fields_) {
        bool fast = read_from_fast(schema_.fields.at(f));
        fast_.push_back(fast);
        needs_store_ |= !fast;
    }
}

namespace {

// Why a value's text (an object's keys and strings too) is not UTF-8; empty when all of it is.
std::optional<std::string> text_error(const fts::JsonValue& v) {
    if (auto* s = std::get_if<std::string>(&v.v)) return qm::utf8::describe_error(*s);
    if (auto* a = std::get_if<fts::JsonArray>(&v.v))
        for (const auto& e : *a)
            if (auto why = text_error(e)) return why;
    if (auto* o = std::get_if<fts::JsonObject>(&v.v))
        for (const auto& [key, value] : *o) {
            if (auto why = qm::utf8::describe_error(key)) return why;
            if (auto why = text_error(value)) return why;
        }
    return std::nullopt;
}

}  // namespace

fts::LibResult<void> DocValueReader::read(const fts::SegmentReader& seg, std::uint32_t doc,
                                          std::vector<fts::JsonValue>& out) const {
    // Resets every slot to null, so a caller can reuse one vector over many documents without
    // values of the last one showing through.
    out.assign(fields_.size(), fts::JsonValue{});
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!fast_[i]) continue;
        const auto& f = schema_.fields[fields_[i]];
        if (f.type == fts::FieldType::Text) {
            // A word that is not UTF-8 reads as no value.
            if (auto t = seg.fast_text(fields_[i], doc); t && qm::utf8::is_valid(*t)) out[i].v = std::string(*t);
            continue;
        }
        auto v = seg.fast_number(fields_[i], doc);
        if (!v) continue;
        const std::vector<std::uint64_t> n{*v};
        // The column hands out every type as a uint64, so signed numbers, dates, floats and
        // booleans are mapped back to their own type.
        switch (f.type) {
            case fts::FieldType::U64:
                out[i].v = n[0];
                break;
            case fts::FieldType::I64:
            case fts::FieldType::Date:
                out[i].v = fts::sortable_to_i64(n[0]);
                break;
            case fts::FieldType::F64:
                out[i].v = fts::sortable_to_f64(n[0]);
                break;
            case fts::FieldType::Bool:
                out[i].v = n[0] != 0;
                break;
            default:
                break;
        }
    }
    if (!needs_store_) return {};
    auto rec = seg.store().get(doc);
    if (!rec) return std::unexpected(rec.error());
    // The null test lets the first non-null stored value win: for a field requested once and
    // stored as 7 and then 9, the result is 7.
    for (auto& sv : *rec)
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (!fast_[i] && fields_[i] == sv.field && std::holds_alternative<std::monostate>(out[i].v)) {
                // Bad text here fails the whole read, unlike in a fast column, and `out` may by
                // then hold values of other fields.
                if (auto why = text_error(sv.value))
                    return std::unexpected(fts::LibError{fts::LibError::Kind::Data,
                                                         "stored text of field '" + schema_.fields[fields_[i]].name +
                                                             "' in document " + std::to_string(doc) +
                                                             " is not UTF-8: " + *why});
                out[i] = std::move(sv.value);
                break;
            }
    return {};
}

namespace {

void put_string(std::string& out, const std::string& s) {
    qm::string_escape::append_quoted(out, s, qm::string_escape::json);
}

void put(std::string& out, const fts::JsonValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, std::string>) {
                put_string(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for infinity or NaN.
                if (!std::isfinite(x)) {
                    out += "null";
                    return;
                }
                // to_chars without a precision writes the shortest digits that read back as the
                // same double, at most 24 characters, so the buffer cannot run out.
                char buf[40];
                auto r = std::to_chars(buf, buf + sizeof buf, x);
                std::string s(buf, r.ptr);
                // 3.0 comes out as "3" and becomes "3.0", so it still reads as a float; "0.5" and
                // "1e+30" carry a mark already and stay.
                if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
                out += s;
            } else if constexpr (std::is_same_v<T, fts::JsonArray>) {
                out.push_back('[');
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (i) out.push_back(',');
                    put(out, x[i]);
                }
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, fts::JsonObject>) {
                out.push_back('{');
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (i) out.push_back(',');
                    put_string(out, x[i].first);
                    out.push_back(':');
                    put(out, x[i].second);
                }
                out.push_back('}');
            } else {
                // Integers, signed and unsigned, end up here and keep all their digits.
                out += std::to_string(x);
            }
        },
        v.v);
}

}  // namespace

std::string json_text(const fts::JsonValue& v) {
    std::string out;
    put(out, v);
    return out;
}

}  // namespace tantivy_client::reader
