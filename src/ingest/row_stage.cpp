#include "src/ingest/row_stage.hpp"

#include <fmt/format.h>

#include "common/sql_quote.hpp"
#include "common/utf8.hpp"
#include "duckdb-ffi/appender.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {
namespace {

// Hands a record's fields to the appender; texts lose their NUL characters, as the SQL
// literals that wrote them before did.
struct FieldAppender {
    duckdb_ffi::Appender& out;
    std::string scratch;
    bool invalid_text = false;

    void text(std::string_view s) {
        if (!qm::utf8::is_valid(s)) {
            invalid_text = true;
            out.null();
            return;
        }
        if (s.find('\0') == std::string_view::npos) return out.text(s);
        scratch.clear();
        for (char c : s)
            if (c != '\0') scratch.push_back(c);
        out.text(scratch);
    }
    void operator()(const std::string& s) { text(s); }
    void operator()(const OptText& s) { s ? text(*s) : out.null(); }
    void operator()(SourceWord w) { text(w.text); }
    void operator()(std::int64_t v) { out.int64(v); }
    void operator()(std::int32_t v) { out.int32(v); }
    void operator()(const OptInt& v) { v ? out.int64(*v) : out.null(); }
    void operator()(const OptDouble& v) { v ? out.float64(*v) : out.null(); }
    void operator()(const OptBool& v) { v ? out.boolean(*v) : out.null(); }
    void operator()(Timestamp ts) {
        out.timestamp_micros(std::chrono::floor<std::chrono::microseconds>(ts).time_since_epoch().count());
    }
};

template <class Row>
std::string staging_definition() {
    // Replaced, not emptied: the rows of a deleted batch would stay in the table's storage.
    std::string out = "CREATE OR REPLACE TEMP TABLE " + staging_table(Row::kTable) + " (";
    bool first = true;
    for (const auto& c : record_columns<Row>) {
        if (c.member.index() == 0) continue;
        if (!first) out.append(", ");
        first = false;
        out.append(c.name).append(" ").append(schema::type_name(c.type));
    }
    return out + ")";
}

// Calls f(std::type_identity<Row>) for the record of `table`; false for other tables.
template <class F>
bool with_record(std::string_view table, F&& f) {
    bool found = false;
    for_each_record([&]<class Row>(std::type_identity<Row> t) {
        if (!found && Row::kTable == table) {
            found = true;
            f(t);
        }
    });
    return found;
}

template <class Row>
qm::Result<void> append_all(duckdb_ffi::Appender& appender, std::span<const ParsedRow* const> rows) {
    FieldAppender fields{appender, {}, false};
    for (const ParsedRow* row : rows) {
        visit_fields(std::get<Row>(*row), fields);
        if (fields.invalid_text) return qm::fail(fmt::format("Invalid unicode in a text of {}", Row::kTable));
        if (auto r = appender.end_row(); !r) return r;
    }
    return appender.close();
}

template <class Row>
qm::Result<void> append_staged(duckdb_ffi::Connection& conn, std::span<const ParsedRow* const> rows) {
    static const std::string definition = staging_definition<Row>();
    if (auto r = execute_logged(conn, definition); !r) return r;
    auto appender = duckdb_ffi::Appender::open(conn, "temp", staging_table(Row::kTable));
    if (!appender) return std::unexpected(appender.error());
    return append_all<Row>(*appender, rows);
}

// Named columns: a table that an older release created gained its later columns at its end.
template <class Row>
qm::Result<void> append_in_place(duckdb_ffi::Connection& conn, std::span<const ParsedRow* const> rows) {
    auto appender = duckdb_ffi::Appender::open(conn, "", Row::kTable);
    if (!appender) return std::unexpected(appender.error());
    for (const auto& c : record_columns<Row>)
        if (c.member.index() != 0)
            if (auto r = appender->add_column(c.name); !r) return r;
    return append_all<Row>(*appender, rows);
}

template <class Row>
std::string move_statement(std::optional<RowKey> key) {
    const std::string table(Row::kTable);
    std::string sql = fmt::format("INSERT INTO {} ({}) SELECT {} FROM temp.{} s", table, column_list<Row>(),
                                  column_list<Row>("s"), staging_table(table));
    // The filter keeps the staging scan's order; the join it reads builds on the few staged
    // rows, not on the table.
    if (key) {
        auto s = fmt::format(fmt::runtime(key->expression), "s");
        auto k = fmt::format(fmt::runtime(key->expression), "k");
        auto t = fmt::format(fmt::runtime(key->expression), "t");
        sql += fmt::format(" WHERE s.rowid NOT IN (SELECT k.rowid FROM temp.{} k JOIN {} t ON {} = {} WHERE {} <> '')",
                           staging_table(table), table, t, k, k);
    }
    return sql;
}

}  // namespace

std::string staging_table(std::string_view table) {
    return "_staged_" + std::string(table);
}

qm::Result<void> drop_staging_tables(duckdb_ffi::Connection& conn) {
    // One look-up, so that a pass with nothing left over runs no statement for it.
    auto left = conn.query_rows(
        "SELECT table_name FROM duckdb_tables() WHERE database_name = 'temp' AND starts_with(table_name, '_staged_')");
    if (!left) return std::unexpected(left.error());
    for (const auto& row : left->rows) {
        if (row.empty() || !row[0].is_string()) continue;
        const auto& name = row[0].get_ref<const std::string&>();
        if (auto r = execute_logged(conn, "DROP TABLE IF EXISTS temp." + qm::sql::identifier(name)); !r) return r;
    }
    return {};
}

qm::Result<void> stage_rows(duckdb_ffi::Connection& conn, std::string_view table,
                            std::span<const ParsedRow* const> rows) {
    qm::Result<void> result;
    if (!with_record(table, [&]<class Row>(std::type_identity<Row>) { result = append_staged<Row>(conn, rows); }))
        return qm::fail(fmt::format("Unknown table: {}", table));
    return result;
}

qm::Result<void> append_rows(duckdb_ffi::Connection& conn, std::string_view table,
                             std::span<const ParsedRow* const> rows) {
    qm::Result<void> result;
    if (!with_record(table, [&]<class Row>(std::type_identity<Row>) { result = append_in_place<Row>(conn, rows); }))
        return qm::fail(fmt::format("Unknown table: {}", table));
    return result;
}

qm::Result<std::uint64_t> move_staged_rows(duckdb_ffi::Connection& conn, std::string_view table,
                                           std::optional<RowKey> key) {
    std::string move;
    if (!with_record(table, [&]<class Row>(std::type_identity<Row>) { move = move_statement<Row>(key); }))
        return qm::fail(fmt::format("Unknown table: {}", table));
    auto moved = conn.query_rows(move);
    if (!moved) return qm::fail(moved.error().message + " [statement: " + leading_words(move, 12) + "]");
    std::uint64_t n = 0;
    if (!moved->rows.empty() && !moved->rows[0].empty() && moved->rows[0][0].is_number_integer())
        n = moved->rows[0][0].get<std::uint64_t>();
    return n;
}

}  // namespace ingest::orchestrator
