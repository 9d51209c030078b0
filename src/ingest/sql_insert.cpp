/*
 * Builds INSERT statements with the values written into the text. build cuts the rows into
 * batches, checks each row against the table and appends its value group through
 * append_row_values, where ValueWriter writes one text per field. Column names come from
 * column_list and values from visit_fields; both must give the fields in the same order, since the
 * INSERT pairs them by position.
 */
#include "src/ingest/sql_insert.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace ingest::sql_insert {
namespace {

using qm::sql::Nul;

// The static string, one per row type, keeps the text alive for the views held in kTables.
template <class Row>
std::string_view column_names() {
    static const std::string names = column_list<Row>();
    return names;
}

// The pointer only lets the compiler deduce the row types and is never dereferenced. Entries
// follow the order of the variant's alternatives, which lets table_of use row.index() as the
// subscript.
template <class... Rows>
auto table_columns(std::variant<Rows...>*) {
    return std::array<std::pair<std::string_view, std::string_view>, sizeof...(Rows)>{
        std::pair{Rows::kTable, column_names<Rows>()}...};
}
const auto kTables = table_columns(static_cast<ParsedRow*>(nullptr));

void append_int(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_timestamp(std::string& out, Timestamp ts) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time of day is never negative: one
    // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
    auto us = floor<microseconds>(ts);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    fmt::format_to(std::back_inserter(out), "'{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00'::TIMESTAMPTZ",
                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   hms.hours().count(), hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

void append_double(std::string& out, double v) {
    // Fixed notation writes every zero out: 1e300 takes 301 characters and 5e-324 takes 326.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

// Appends one value text per field, separated by ", ".
struct ValueWriter {
    std::string& out;
    // Belongs to one value group, so each row needs a fresh writer; a reused one would start the
    // next group with a comma.
    bool first = true;

    void sep() {
        if (!first) out.append(", ");
        first = false;
    }
    void operator()(const std::string& s) { sep(), qm::sql::append_literal(out, s, Nul::drop); }
    // Adds no separator, because its callers have already run sep().
    void null() { out.append("NULL"); }
    void operator()(const OptText& s) { sep(), s ? qm::sql::append_literal(out, *s, Nul::drop) : null(); }
    void operator()(SourceWord w) { sep(), qm::sql::append_literal(out, w.text, Nul::drop); }
    void operator()(std::int64_t v) { sep(), append_int(out, v); }
    void operator()(std::int32_t v) { sep(), append_int(out, v); }
    void operator()(const OptInt& v) { sep(), v ? append_int(out, *v) : null(); }
    void operator()(const OptDouble& v) { sep(), v ? append_double(out, *v) : null(); }
    void operator()(const OptBool& v) { sep(), out.append(!v ? "NULL" : *v ? "TRUE" : "FALSE"); }
    void operator()(Timestamp ts) { sep(), append_timestamp(out, ts); }
};

}  // namespace

std::string sql_optional_text(const OptText& text) {
    return text ? qm::sql::literal(*text, qm::sql::Nul::drop) : std::string("NULL");
}

std::string sql_timestamp(Timestamp ts) {
    std::string out;
    append_timestamp(out, ts);
    return out;
}

std::string sql_double(double v) {
    std::string out;
    append_double(out, v);
    return out;
}

void append_row_values(std::string& out, const ParsedRow& row) {
    out.push_back('(');
    std::visit(
        [&](const auto& r) {
            ValueWriter w{out};
            visit_fields(r, w);
        },
        row);
    out.push_back(')');
}

std::string format_row_values(const ParsedRow& row) {
    std::string out;
    append_row_values(out, row);
    return out;
}

std::string_view table_of(const ParsedRow& row) {
    return kTables[row.index()].first;
}

std::string_view columns_of(std::string_view table) {
    for (const auto& [name, columns] : kTables)
        if (name == table) return columns;
    throw std::logic_error(fmt::format("Unknown table: {}", table));
}

namespace {

// These two overloads let build take rows or pointers to rows; a pointer must not be null.
const ParsedRow& deref(const ParsedRow& r) {
    return r;
}
const ParsedRow& deref(const ParsedRow* r) {
    return *r;
}

template <class Row>
std::vector<std::string> build(std::string_view table, std::span<const Row> rows) {
    // Looked up before the loop, so an unknown table throws even when there are no rows.
    std::string_view columns = columns_of(table);
    std::vector<std::string> statements;
    // 450 rows give statements of 200, 200 and 50 rows; no rows give no statement.
    for (std::size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
        std::size_t end = std::min(rows.size(), start + kRowsPerInsert);
        std::string sql;
        sql.reserve(64 + columns.size() + (end - start) * 512);
        sql.append("INSERT INTO ").append(table).append(" (").append(columns).append(") VALUES ");
        for (std::size_t i = start; i < end; ++i) {
            const ParsedRow& row = deref(rows[i]);
            // A row of another kind would put its values under the wrong columns, so it stops the
            // whole build.
            if (table_of(row) != table) throw std::logic_error(fmt::format("Unknown table: {}", table));
            if (i > start) sql.append(", ");
            append_row_values(sql, row);
        }
        sql.push_back(';');
        statements.push_back(std::move(sql));
    }
    return statements;
}

}  // namespace

std::vector<std::string> build_insert_statements(std::string_view table, std::span<const ParsedRow> rows) {
    return build(table, rows);
}

std::vector<std::string> build_insert_statements(std::string_view table, std::span<const ParsedRow* const> rows) {
    return build(table, rows);
}

}  // namespace ingest::sql_insert
