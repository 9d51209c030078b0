#pragma once
// The application's side of the engine's C interface: statements, and query results read
// through the Arrow C data interface and converted to JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/cpp_api.h"
#include "duckdb-ffi/query_result.hpp"

namespace duckdb_ffi {

class Connection {
   public:
    // Does not take ownership: the owner destroys the handle.
    explicit Connection(CppApiProcessorData* handle) : handle_(handle) {}

    // Trusted SQL of the program itself: every statement of the text runs, the last one's rows
    // are the result, held as their JSON text (values are parsed from it when first read).
    qm::Result<QueryResult> query_rows(std::string_view sql);
    // As query_rows, with the values built straight from the engine's arrays: for callers
    // that read every value of a large result.
    qm::Result<QueryResult> query_values(std::string_view sql);
    // As query_rows, as the text that QueryResult::serialize gives, written straight from
    // the engine's Arrow arrays.
    qm::Result<std::string> query_json(std::string_view sql);
    // User SQL: only one read-only query runs (see duckdb_cpp_start_read_only_query_cpp_api),
    // with the parameters bound to $1, $2, ... (NULL where empty).
    using Params = std::vector<std::optional<std::string>>;
    qm::Result<QueryResult> query_read_only(std::string_view sql, const Params& params = {});
    // As query_read_only, as query_json's text.
    qm::Result<std::string> query_read_only_json(std::string_view sql, const Params& params = {});
    qm::Result<void> execute(std::string_view sql);
    // Stops the query that runs on this connection now; callable from another thread.
    void interrupt();

    CppApiProcessorData* handle() const { return handle_; }

   private:
    CppApiProcessorData* handle_;
};

}  // namespace duckdb_ffi
