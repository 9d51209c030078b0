/*
 * Wraps the engine's C-style appender calls so that failures come back as results and the handle
 * is closed once. A row is built by the value calls of the class and finished by end_row, or whole
 * batches go through append_columns; add_column picks the columns for rows that follow. close is
 * the way to learn whether the final flush worked, because the destructor discards that answer.
 * After close the handle is null, so no further rows may be added.
 */
#include "duckdb-ffi/appender.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace duckdb_ffi {
namespace {

// Takes over the malloc-allocated message: it is copied before being freed, and the fallback is
// used when none was set.
qm::Error take(char* error, const char* fallback) {
    std::string text = error ? error : fallback;
    std::free(error);
    return qm::Error(std::move(text));
}

}  // namespace

qm::Result<Appender> Appender::open(Connection& conn, std::string_view catalog, std::string_view table) {
    char* error = nullptr;
    // The string copies supply the terminating zero a string_view lacks, and live until the call
    // returns.
    CppAppender* a = duckdb_cpp_appender_open_cpp_api(conn.handle(), std::string(catalog).c_str(),
                                                      std::string(table).c_str(), &error);
    if (!a) return std::unexpected(take(error, "Failed to open the appender"));
    std::free(error);
    return Appender(a);
}

qm::Result<Appender> Appender::open_direct(Connection& conn, std::string_view catalog, std::string_view table,
                                           std::span<const std::string_view> columns) {
    std::vector<std::string> names(columns.begin(), columns.end());
    // The pointers below refer into these strings, so the vector must stay unchanged until the
    // call is done.
    std::vector<const char*> pointers;
    pointers.reserve(names.size());
    for (const auto& n : names) pointers.push_back(n.c_str());
    char* error = nullptr;
    CppAppender* a =
        duckdb_cpp_appender_open_direct_cpp_api(conn.handle(), std::string(catalog).c_str(), std::string(table).c_str(),
                                                pointers.data(), pointers.size(), &error);
    if (!a) return std::unexpected(take(error, "Failed to open the appender"));
    std::free(error);
    return Appender(a);
}

Appender::~Appender() {
    // Null after a move, close or discard, when there is nothing left to close.
    if (!appender_) return;
    char* error = nullptr;
    (void)duckdb_cpp_appender_close_cpp_api(appender_, &error);
    std::free(error);
}

qm::Result<void> Appender::add_column(std::string_view name) {
    char* error = nullptr;
    if (duckdb_cpp_appender_add_column_cpp_api(appender_, std::string(name).c_str(), &error) != 0)
        return std::unexpected(take(error, "Failed to choose the appender's columns"));
    return {};
}

qm::Result<void> Appender::end_row() {
    char* error = nullptr;
    if (duckdb_cpp_appender_end_row_cpp_api(appender_, &error) != 0)
        return std::unexpected(take(error, "Failed to append a row"));
    return {};
}

qm::Result<void> Appender::append_columns(std::span<const CppColumn> columns, std::uint64_t rows) {
    char* error = nullptr;
    if (duckdb_cpp_appender_append_columns_cpp_api(appender_, columns.data(), columns.size(), rows, &error) != 0)
        return std::unexpected(take(error, "Failed to append the rows"));
    return {};
}

qm::Result<void> Appender::close() {
    char* error = nullptr;
    // The handle is given up before the result is known, so the destructor does not close it a
    // second time even when the flush fails.
    int status = duckdb_cpp_appender_close_cpp_api(std::exchange(appender_, nullptr), &error);
    if (status != 0) return std::unexpected(take(error, "Failed to flush the appender"));
    std::free(error);
    return {};
}

}  // namespace duckdb_ffi
