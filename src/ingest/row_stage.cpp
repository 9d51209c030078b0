/*
 * Writes parsed rows to DuckDB a column at a time, either straight into their table or into a temp
 * staging table from which move_staged_rows later copies them through a key filter. with_record
 * turns the table's name into its record type, and the templates then work from record_columns of
 * that type. Both ways meet in fill, which gathers rows into ColumnBuffers and hands the appender
 * pointers to them. OpenAppenders keeps one appender per table open across calls, so its caller
 * has to end with flush, or with discard to give the rows up.
 */
#include "src/ingest/row_stage.hpp"

#include <deque>
#include <vector>

#include <fmt/format.h>

#include "common/sql_quote.hpp"
#include "common/utf8.hpp"
#include "duckdb-ffi/appender.hpp"
#include "src/ingest/schema.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {
namespace {

// One column of a batch of rows, in the form the appender takes it whole.
struct ColumnBuffer {
    // A column uses just one of the value vectors, picked by its member's type. That vector and
    // valid grow together, one entry per row, so that index i means row i in both.
    std::vector<CppText> texts;
    std::vector<std::int64_t> int64s;
    std::vector<std::int32_t> int32s;
    std::vector<double> doubles;
    // Bytes, because std::vector<bool> packs its bits and has no data() to hand over.
    std::vector<std::uint8_t> flags;
    std::vector<std::uint8_t> valid;
    bool any_null = false;

    void clear() {  // keeps the capacity
        texts.clear();
        int64s.clear();
        int32s.clear();
        doubles.clear();
        flags.clear();
        valid.clear();
        any_null = false;
    }
};

// Fills the appender's columns from a batch of records. Texts are referenced where they are,
// and lose their NUL characters, as the SQL literals that wrote them before did.
struct BatchFiller {
    // A deque leaves its elements in place as it grows. A vector would move them, and a short
    // string keeps its characters inside the object, so earlier references would dangle.
    std::deque<std::string> without_nul;  // stable: the batch references them
    bool invalid_text = false;

    // A text that is not valid UTF-8 gets a null as placeholder, which keeps the column as long as
    // the batch, and sets the flag on which fill gives up. Only a text with a NUL is copied: "a",
    // NUL, "b" goes in as "ab".
    void text(ColumnBuffer& out, std::string_view s) {
        if (!qm::utf8::is_valid(s)) {
            invalid_text = true;
            return null(out, out.texts);
        }
        out.valid.push_back(1);
        if (s.find('\0') != std::string_view::npos) {
            std::string& copy = without_nul.emplace_back(s);
            std::erase(copy, '\0');
            s = copy;
        }
        out.texts.push_back({s.data(), s.size()});
    }
    // A null still adds a default value, or the later values would slide up against the wrong
    // rows.
    template <class T>
    void null(ColumnBuffer& out, std::vector<T>& values) {
        values.emplace_back();
        out.valid.push_back(0);
        out.any_null = true;
    }
    template <class T, class V>
    void value(ColumnBuffer& out, std::vector<T>& values, V v) {
        values.push_back(static_cast<T>(v));
        out.valid.push_back(1);
    }

    void put(ColumnBuffer& out, const std::string& s) { text(out, s); }
    void put(ColumnBuffer& out, const OptText& s) { s ? text(out, *s) : null(out, out.texts); }
    void put(ColumnBuffer& out, SourceWord w) { text(out, w.text); }
    void put(ColumnBuffer& out, std::int64_t v) { value(out, out.int64s, v); }
    void put(ColumnBuffer& out, std::int32_t v) { value(out, out.int32s, v); }
    void put(ColumnBuffer& out, const OptInt& v) { v ? value(out, out.int64s, *v) : null(out, out.int64s); }
    void put(ColumnBuffer& out, const OptDouble& v) { v ? value(out, out.doubles, *v) : null(out, out.doubles); }
    void put(ColumnBuffer& out, const OptBool& v) { v ? value(out, out.flags, *v) : null(out, out.flags); }
    // floor rounds towards the past on both sides of the epoch: 1.5 microseconds before it becomes
    // -2, where truncation would give -1.
    void put(ColumnBuffer& out, Timestamp ts) {
        value(out, out.int64s, std::chrono::floor<std::chrono::microseconds>(ts).time_since_epoch().count());
    }
};

// The result borrows the buffer's storage, so the buffer must stay unchanged until the appender
// has taken the batch. Without a null in the batch no validity mask is passed.
CppColumn handed_over(const ColumnBuffer& b, ColumnType type) {
    const std::uint8_t* valid = b.any_null ? b.valid.data() : nullptr;
    // The declared type has to agree with the vector that put filled: a kBigInt column over a
    // 32-bit member would point at the empty int64s.
    switch (type) {
        case kVarchar:
            return {CPP_COLUMN_TEXT, b.texts.data(), valid};
        case kBigInt:
            return {CPP_COLUMN_BIGINT, b.int64s.data(), valid};
        case kInteger:
            return {CPP_COLUMN_INTEGER, b.int32s.data(), valid};
        case kDouble:
            return {CPP_COLUMN_DOUBLE, b.doubles.data(), valid};
        case kBoolean:
            return {CPP_COLUMN_BOOLEAN, b.flags.data(), valid};
        case kTimestampTz:
            return {CPP_COLUMN_TIMESTAMP, b.int64s.data(), valid};
    }
    return {};
}

template <class Row>
std::string staging_definition() {
    // Replaced, not emptied: the rows of a deleted batch would stay in the table's storage.
    std::string out = "CREATE OR REPLACE TEMP TABLE " + staging_table(Row::kTable) + " (";
    bool first = true;
    for (const auto& c : record_columns<Row>) {
        // Index 0 is std::monostate, a column that the record has no member for. fill and
        // filled_columns pass over the same ones, which keeps definition, names and values in
        // step.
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
    // f runs at most once, yet it is compiled for every record type, so its body must be valid for
    // each of them.
    bool found = false;
    for_each_record([&]<class Row>(std::type_identity<Row> t) {
        if (!found && Row::kTable == table) {
            found = true;
            f(t);
        }
    });
    return found;
}

// Rows per hand-over: bounds the column buffers, not the rows, which the caller holds anyway.
constexpr std::size_t kBatchRows = 8192;
// Batches up to this size fill the open appenders' kept buffers.
constexpr std::size_t kReusedBufferRows = 512;

}  // namespace

// Stands outside the unnamed namespace because OpenAppenders holds a pointer to it.
struct FillScratch {
    std::vector<ColumnBuffer> buffers;
    std::vector<CppColumn> columns;
    BatchFiller filler;
};

namespace {

// Hands over the rows in batches, 20000 of them as 8192, 8192 and 3616, and leaves the appender
// open for the caller to close. After an error, earlier batches may already be in the appender.
template <class Row>
qm::Result<void> fill(duckdb_ffi::Appender& appender, std::span<const ParsedRow* const> rows,
                      FillScratch* reused = nullptr) {
    FillScratch own;
    FillScratch& s = reused ? *reused : own;
    auto& [buffers, columns, filler] = s;
    // Reused scratch may still carry the flag of an earlier batch that failed.
    filler.invalid_text = false;
    for (std::size_t first = 0; first < rows.size(); first += kBatchRows) {
        const auto batch = rows.subspan(first, std::min(kBatchRows, rows.size() - first));
        columns.clear();
        // These copies can go only now, when append_columns has returned for the batch that
        // referenced them.
        filler.without_nul.clear();
        std::size_t used = 0;
        for (const auto& c : record_columns<Row>) {
            std::visit(
                [&](auto member) {
                    if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
                        // Growing the list moves the buffers, but a moved vector keeps its heap
                        // storage, so the pointers already in columns stay good. Reused scratch
                        // may hold more buffers than this record has columns; used counts the ones
                        // in play.
                        if (used == buffers.size()) buffers.emplace_back();
                        ColumnBuffer& b = buffers[used++];
                        b.clear();
                        b.valid.reserve(batch.size());
                        // std::get throws on a row of another record type: all rows must belong to
                        // the one table.
                        for (const ParsedRow* row : batch) filler.put(b, std::get<Row>(*row).*member);
                        columns.push_back(handed_over(b, c.type));
                    }
                },
                c.member);
        }
        // Tested before the hand-over, so nothing of a batch with a bad text reaches the appender.
        if (filler.invalid_text) return qm::fail(fmt::format("Invalid unicode in a text of {}", Row::kTable));
        if (auto r = appender.append_columns(columns, batch.size()); !r) return r;
    }
    return {};
}

template <class Row>
qm::Result<void> append_all(duckdb_ffi::Appender& appender, std::span<const ParsedRow* const> rows) {
    if (auto r = fill<Row>(appender, rows); !r) return r;
    return appender.close();
}

template <class Row>
const std::vector<std::string_view>& filled_columns() {
    // Built once per record type, on first use.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& c : record_columns<Row>)
            if (c.member.index() != 0) out.push_back(c.name);
        return out;
    }();
    return names;
}

// Named columns: a table that an older release created gained its later columns at its end.
// Inside a transaction the rows go straight into its storage; outside one, through the
// engine's appender.
template <class Row>
qm::Result<duckdb_ffi::Appender> open_appender(duckdb_ffi::Connection& conn, std::string_view catalog,
                                               std::string_view table) {
    // Any failure to open directly leads to the ordinary appender, and an error the caller sees is
    // that one's.
    if (auto direct = duckdb_ffi::Appender::open_direct(conn, catalog, table, filled_columns<Row>())) return direct;
    auto appender = duckdb_ffi::Appender::open(conn, catalog, table);
    if (!appender) return appender;
    for (std::string_view name : filled_columns<Row>())
        if (auto r = appender->add_column(name); !r) return std::unexpected(r.error());
    return appender;
}

template <class Row>
qm::Result<void> append_staged(duckdb_ffi::Connection& conn, std::span<const ParsedRow* const> rows) {
    // Only the text is kept between calls; the statement runs each time. Staging a table twice
    // before its move therefore loses the first batch.
    static const std::string definition = staging_definition<Row>();
    if (auto r = execute_logged(conn, definition); !r) return r;
    auto appender = open_appender<Row>(conn, "temp", staging_table(Row::kTable));
    if (!appender) return std::unexpected(appender.error());
    return append_all<Row>(*appender, rows);
}

template <class Row>
qm::Result<void> append_in_place(duckdb_ffi::Connection& conn, std::span<const ParsedRow* const> rows) {
    auto appender = open_appender<Row>(conn, "", Row::kTable);
    if (!appender) return std::unexpected(appender.error());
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
        // The key's {0} stands for the table alias: "{0}.tool_use_id" becomes k.tool_use_id here
        // and t.tool_use_id below.
        auto k = fmt::format(fmt::runtime(key->expression), "k");
        auto t = fmt::format(fmt::runtime(key->expression), "t");
        // The subquery finds the staged rows whose key is already stored. With keys a, b and an
        // empty one staged and a stored, b and the empty one move. A null key joins nothing and
        // moves too. Two staged rows that share a new key would both move, so repeats must be gone
        // before staging.
        sql += fmt::format(" WHERE s.rowid NOT IN (SELECT k.rowid FROM temp.{} k JOIN {} t ON {} = {} WHERE {} <> '')",
                           staging_table(table), table, t, k, k);
    }
    return sql;
}

}  // namespace

std::string staging_table(std::string_view table) {
    // drop_staging_tables finds leftovers by this prefix, so the two must change together.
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
        // The temp qualifier keeps a table of the same name in another database out of reach.
        if (auto r = execute_logged(conn, "DROP TABLE IF EXISTS temp." + qm::sql::identifier(name)); !r) return r;
    }
    return {};
}

// Leaves the rows in the staging table; they reach their own table only through move_staged_rows.
qm::Result<void> stage_rows(duckdb_ffi::Connection& conn, std::string_view table,
                            std::span<const ParsedRow* const> rows) {
    qm::Result<void> result;
    if (!with_record(table, [&]<class Row>(std::type_identity<Row>) { result = append_staged<Row>(conn, rows); }))
        return qm::fail(fmt::format("Unknown table: {}", table));
    return result;
}

// Opens and closes an appender within the call, unlike OpenAppenders::append.
qm::Result<void> append_rows(duckdb_ffi::Connection& conn, std::string_view table,
                             std::span<const ParsedRow* const> rows) {
    qm::Result<void> result;
    if (!with_record(table, [&]<class Row>(std::type_identity<Row>) { result = append_in_place<Row>(conn, rows); }))
        return qm::fail(fmt::format("Unknown table: {}", table));
    return result;
}

qm::Result<void> OpenAppenders::append(duckdb_ffi::Connection& conn, std::string_view table,
                                       std::span<const ParsedRow* const> rows) {
    auto it = open_.find(table);
    qm::Result<void> result;
    bool known = with_record(table, [&]<class Row>(std::type_identity<Row>) {
        if (it == open_.end()) {
            auto direct = duckdb_ffi::Appender::open_direct(conn, "", Row::kTable, filled_columns<Row>());
            // Without an open transaction the rows go through an appender of their own.
            if (!direct) {
                result = append_in_place<Row>(conn, rows);
                return;
            }
            // it is captured by reference, so the fill below uses the new entry and later calls
            // find it.
            it = open_.emplace(std::string(table), std::move(*direct)).first;
        }
        // Only few rows reuse the buffers: kept at a large batch's size they would add to the
        // pass's peak memory for nothing.
        result = fill<Row>(it->second, rows, rows.size() <= kReusedBufferRows ? scratch_.get() : nullptr);
    });
    if (!known) return qm::fail(fmt::format("Unknown table: {}", table));
    return result;
}

// Defined where FillScratch is complete, which std::unique_ptr needs to delete it.
OpenAppenders::OpenAppenders() : scratch_(std::make_unique<FillScratch>()) {}

OpenAppenders::~OpenAppenders() {
    // Leaving early without a flush gives up the pending rows instead of writing them.
    discard();
}

// Closes every appender even after one fails, and reports the first error. The map is emptied
// either way, so the next append opens a new one.
qm::Result<void> OpenAppenders::flush() {
    qm::Result<void> result;
    for (auto& [table, appender] : open_)
        if (auto r = appender.close(); !r && result) result = std::unexpected(r.error());
    open_.clear();
    return result;
}

void OpenAppenders::discard() {
    for (auto& [table, appender] : open_) appender.discard();
    open_.clear();
}

// The count comes from the single cell that DuckDB returns for an INSERT. The staging table stays
// behind, to be replaced by the next stage_rows or dropped by drop_staging_tables.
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
