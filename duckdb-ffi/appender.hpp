#pragma once
// Rows into one table through the engine's appender: no SQL text per value.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"

namespace duckdb_ffi {

class Appender {
   public:
    // `catalog` is "temp" for a temporary table, the database's name otherwise (empty: the
    // connection's default database).
    static qm::Result<Appender> open(Connection& conn, std::string_view catalog, std::string_view table);
    // Straight into the open transaction's storage of the table, for these columns in this
    // order (see duckdb_cpp_appender_open_direct_cpp_api); fails when no transaction is open.
    static qm::Result<Appender> open_direct(Connection& conn, std::string_view catalog, std::string_view table,
                                            std::span<const std::string_view> columns);
    // Rows then fill only the columns added, in this order; the rest take their defaults.
    qm::Result<void> add_column(std::string_view name);
    Appender(Appender&& other) noexcept : appender_(std::exchange(other.appender_, nullptr)) {}
    Appender& operator=(Appender&&) = delete;
    ~Appender();  // closes; a failure then is dropped with the rows not yet flushed

    void null() { duckdb_cpp_append_null_cpp_api(appender_); }
    void boolean(bool v) { duckdb_cpp_append_bool_cpp_api(appender_, v ? 1 : 0); }
    void int32(std::int32_t v) { duckdb_cpp_append_int32_cpp_api(appender_, v); }
    void int64(std::int64_t v) { duckdb_cpp_append_int64_cpp_api(appender_, v); }
    void float64(double v) { duckdb_cpp_append_double_cpp_api(appender_, v); }
    void text(std::string_view v) { duckdb_cpp_append_varchar_cpp_api(appender_, v.data(), v.size()); }
    void timestamp_micros(std::int64_t v) { duckdb_cpp_append_timestamp_cpp_api(appender_, v); }

    // A batch of whole rows, column by column (see duckdb_cpp_appender_append_columns_cpp_api):
    // one call for all of them instead of one per value. Texts need only live until it returns.
    qm::Result<void> append_columns(std::span<const CppColumn> columns, std::uint64_t rows);

    // The first failure of the row's values, or of the row itself.
    qm::Result<void> end_row();
    // Flushes what is left.
    qm::Result<void> close();
    // A direct appender's rows not flushed yet are dropped instead (before a rollback).
    void discard() { duckdb_cpp_appender_discard_cpp_api(std::exchange(appender_, nullptr)); }

   private:
    explicit Appender(CppAppender* appender) : appender_(appender) {}
    CppAppender* appender_;
};

}  // namespace duckdb_ffi
