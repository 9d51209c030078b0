#pragma once
// Rows reach their tables in two steps: the engine's appender writes them into a temporary
// staging table per record, and one statement per table moves them into place, leaving out
// rows whose key the table already holds. Both run inside the caller's transaction.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/appender.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

// The key that de-duplicates a table: an SQL expression over one row, written with `{0}`
// for the row's alias. Rows whose key is empty are always written.
struct RowKey {
    std::string_view expression;
};

// "_staged_<table>", in the temporary catalog.
std::string staging_table(std::string_view table);

// Drops the staging tables that an earlier pass on this connection left behind.
qm::Result<void> drop_staging_tables(duckdb_ffi::Connection& conn);

// Appends the rows, all of `table`, to a fresh staging table.
qm::Result<void> stage_rows(duckdb_ffi::Connection& conn, std::string_view table,
                            std::span<const ParsedRow* const> rows);

// Appends the rows, all of `table`, straight to it: for rows known not to be stored yet.
qm::Result<void> append_rows(duckdb_ffi::Connection& conn, std::string_view table,
                             std::span<const ParsedRow* const> rows);

// Appenders straight into the tables of the open transaction, kept open across the sources
// that a pass writes in it: opening and flushing one costs more than most sources' rows.
// Statements that read those tables see the rows once flush() returns; discard() drops them,
// and must come before the transaction rolls back.
struct FillScratch;

class OpenAppenders {
   public:
    OpenAppenders();
    OpenAppenders(const OpenAppenders&) = delete;
    OpenAppenders& operator=(const OpenAppenders&) = delete;
    ~OpenAppenders();

    // As append_rows, the rows buffered until the flush.
    qm::Result<void> append(duckdb_ffi::Connection& conn, std::string_view table,
                            std::span<const ParsedRow* const> rows);
    qm::Result<void> flush();
    void discard();

   private:
    std::map<std::string, duckdb_ffi::Appender, std::less<>> open_;
    // The column buffers of the hand-overs, kept for the next source's few rows.
    std::unique_ptr<FillScratch> scratch_;
};

// Moves the staged rows of `table` into it in staging order, without those whose non-empty
// key the table holds. The number of rows written.
qm::Result<std::uint64_t> move_staged_rows(duckdb_ffi::Connection& conn, std::string_view table,
                                           std::optional<RowKey> key);

}  // namespace ingest::orchestrator
