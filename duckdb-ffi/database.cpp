/*
 * Wraps each engine handle in one owning object: a null handle becomes a failed Result, a move
 * passes the handle on, and close() destroys it.
 */
#include "duckdb-ffi/database.hpp"

#include "duckdb-ffi/cpp_connection.h"

#include <cstdlib>
#include <utility>

namespace duckdb_ffi {

qm::Result<Database> Database::open(const std::string& path) {
    char* err = nullptr;
    CppApiProcessorData* h = duckdb_cpp_create_connection_with_path_and_error_cpp_api(path.c_str(), &err);
    // Copied before the buffer is freed; only a null handle means failure, so text beside a valid
    // one is dropped.
    std::string error = err ? err : "";
    std::free(err);
    if (!h) return qm::fail(std::move(error));
    return Database(h);
}

qm::Result<Database> Database::connect_further() {
    char* err = nullptr;
    CppApiProcessorData* h = duckdb_cpp_create_further_connection_cpp_api(handle_, &err);
    std::string error = err ? err : "";
    std::free(err);
    if (!h) return qm::fail(std::move(error));
    return Database(h);
}

// conn_ reads handle_, which must therefore stay declared first in the class.
Database::Database(Database&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), conn_(handle_) {
    o.conn_ = Connection(nullptr);
}

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = std::exchange(o.handle_, nullptr);
        conn_ = Connection(handle_);
        o.conn_ = Connection(nullptr);
    }
    return *this;
}

Database::~Database() {
    close();
}

void Database::close() {
    if (handle_) duckdb_cpp_destroy_connection_cpp_api(handle_);
    // Null makes a repeated close() do nothing.
    handle_ = nullptr;
}

}  // namespace duckdb_ffi
