/*
 * Keeps query rows either as JSON values or as a finished document with the byte range of its rows
 * array, and gives a result back as text. Rows held as text are parsed on the first call of
 * values() and kept in parsed_ for later calls. Serialising such a result hands out the document
 * itself, without parsing; otherwise the text is built cell by cell.
 */
#include "duckdb-ffi/query_result.hpp"

#include <cstdint>
#include <limits>

namespace duckdb_ffi {

namespace {

void append(std::string& out, const nlohmann::json& value) {
    // Text from the engine is valid UTF-8; anything else is repaired rather than refused.
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The parser reads every integer that is not negative as unsigned.
void make_signed(nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 5 becomes signed, while 9223372036854775808, one above the signed maximum, stays
        // unsigned because it would not fit.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) v = static_cast<std::int64_t>(u);
    } else if (v.is_structured()) {
        for (auto& item : v) make_signed(item);
    }
}

const std::vector<JsonRows::Row>& no_rows() {
    // Static, so that the reference handed out stays valid after the call.
    static const std::vector<JsonRows::Row> none;
    return none;
}

}  // namespace

JsonRows::JsonRows(std::vector<Row> values) : parsed_(std::make_unique<Parsed>()) {
    parsed_->rows = std::move(values);
}

JsonRows JsonRows::from_text(std::string document, std::size_t rows_begin, std::size_t rows_end, std::size_t count,
                             std::vector<bool> unsigned_columns) {
    JsonRows rows;
    rows.from_text_ = true;
    rows.document_ = std::move(document);
    rows.rows_begin_ = rows_begin;
    rows.rows_end_ = rows_end;
    rows.count_ = count;
    rows.unsigned_columns_ = std::move(unsigned_columns);
    rows.parsed_ = std::make_unique<Parsed>();
    return rows;
}

JsonRows::JsonRows(const JsonRows& other)
    : from_text_(other.from_text_),
      document_(other.document_),
      rows_begin_(other.rows_begin_),
      rows_end_(other.rows_end_),
      count_(other.count_),
      unsigned_columns_(other.unsigned_columns_) {
    if (!other.parsed_) return;
    // A once_flag cannot be copied, so each copy gets its own Parsed and its own first parse.
    parsed_ = std::make_unique<Parsed>();
    if (!from_text_) parsed_->rows = other.parsed_->rows;  // text is parsed again when read
}

JsonRows& JsonRows::operator=(const JsonRows& other) {
    // The copy is complete before anything here is replaced, so a failed allocation leaves the old
    // rows intact.
    if (this != &other) *this = JsonRows(other);
    return *this;
}

std::string JsonRows::take_document() {
    // Taken out before the reset below, which discards document_ and the offsets into it.
    std::string text = std::move(document_);
    *this = JsonRows();
    return text;
}

const std::vector<JsonRows::Row>& JsonRows::values() const {
    if (!parsed_) return no_rows();
    if (!from_text_) return parsed_->rows;
    // Concurrent first readers wait for one parse. If the parser throws, the flag stays unset and
    // the next call tries again.
    std::call_once(parsed_->once, [this] {
        auto doc = nlohmann::json::parse(document_.begin() + static_cast<std::ptrdiff_t>(rows_begin_),
                                         document_.begin() + static_cast<std::ptrdiff_t>(rows_end_));
        auto& rows = parsed_->rows;
        rows.reserve(count_);
        for (auto& row : doc.get_ref<nlohmann::json::array_t&>()) {
            auto& cells = row.get_ref<nlohmann::json::array_t&>();
            // Columns past the end of unsigned_columns_ count as signed: with {false, true}, only
            // the second cell of [1,2,3] stays unsigned.
            for (std::size_t c = 0; c < cells.size(); c++)
                if (c >= unsigned_columns_.size() || !unsigned_columns_[c]) make_signed(cells[c]);
            rows.push_back(std::move(cells));
        }
    });
    return parsed_->rows;
}

std::string QueryResult::serialize() const& {
    if (const auto* text = rows.document()) return *text;
    std::string out = "{\"columns\":";
    append(out, nlohmann::json(columns));
    out += ",\"rows\":[";
    for (size_t r = 0; r < rows.size(); r++) {
        if (r) out.push_back(',');
        out.push_back('[');
        for (size_t c = 0; c < rows[r].size(); c++) {
            if (c) out.push_back(',');
            append(out, rows[r][c]);
        }
        out.push_back(']');
    }
    out += "]}";
    return out;
}

std::string QueryResult::serialize() && {
    if (rows.document()) return rows.take_document();
    // The cast selects the const& overload; without it this call would recurse.
    return static_cast<const QueryResult&>(*this).serialize();
}

}  // namespace duckdb_ffi
