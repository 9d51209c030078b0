#pragma once
// The application's side of the engine's C interface: statements, and query results read
// through the Arrow C data interface and converted to JSON.
#include <string_view>

#include "common/error.hpp"
#include "duckdb-ffi/cpp_api.h"
#include "duckdb-ffi/query_result.hpp"

namespace duckdb_ffi {

class Connection {
   public:
    // Does not take ownership: the owner destroys the handle.
    explicit Connection(CppApiProcessorData* handle) : handle_(handle) {}

    qm::Result<db::QueryResult> query_rows(std::string_view sql);
    qm::Result<void> execute(std::string_view sql);

    CppApiProcessorData* handle() const { return handle_; }

   private:
    CppApiProcessorData* handle_;
};

}  // namespace duckdb_ffi
