#pragma once
// An in-memory engine of the sidecar's own (the exports stage and derive their tables in it).
// Only the linked extensions load: nothing is fetched at run time.
#include <duckdb.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace sessionferry {

class LocalEngine {
   public:
    // Settings by name ("memory_limit", "threads", ...), applied when the engine opens.
    explicit LocalEngine(const std::vector<std::pair<std::string, std::string>>& settings = {});
    ~LocalEngine();
    LocalEngine(const LocalEngine&) = delete;
    LocalEngine& operator=(const LocalEngine&) = delete;

    bool ok() const { return con_ != nullptr; }
    // Why it did not open.
    const std::string& error() const { return error_; }
    // Runs one or more statements; the first failure ends the run with the engine's text.
    qm::Result<void> exec(const std::string& sql);
    duckdb_connection con() const { return con_; }

   private:
    duckdb_database db_ = nullptr;
    duckdb_connection con_ = nullptr;
    std::string error_;
};

}  // namespace sessionferry
