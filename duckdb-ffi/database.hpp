#pragma once
// An open database of the engine's C interface with its connection; closed when it goes.
#include <string>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/cpp_api.h"

namespace duckdb_ffi {

class Database {
   public:
    // Opens the file at `path` (":memory:" for a private database); the error is the
    // engine's own text, empty when it gave none.
    static qm::Result<Database> open(const std::string& path);

    Database(Database&& o) noexcept;
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    Connection& conn() { return conn_; }
    // Another connection to the same database: its queries run beside this one's. The
    // database stays open until this object and every further one are gone.
    qm::Result<Database> connect_further();

   private:
    explicit Database(CppApiProcessorData* handle) : handle_(handle), conn_(handle) {}
    void close();
    CppApiProcessorData* handle_;
    Connection conn_;
};

}  // namespace duckdb_ffi
