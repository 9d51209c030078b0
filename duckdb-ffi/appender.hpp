#pragma once
// Rows into one table through the engine's appender: no SQL text per value.
#include <cstdint>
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

    // The first failure of the row's values, or of the row itself.
    qm::Result<void> end_row();
    // Flushes what is left.
    qm::Result<void> close();

   private:
    explicit Appender(CppAppender* appender) : appender_(appender) {}
    CppAppender* appender_;
};

}  // namespace duckdb_ffi
