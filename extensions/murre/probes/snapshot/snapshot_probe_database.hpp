#pragma once
// A private database of a snapshot probe. It holds a few rows, so it runs with one thread: its
// queries run on the probe's own thread instead of waiting for idle workers to take their tasks.
// It loads only the linked extensions its statements use: Parquet for the artifacts, Murre (its
// encryption utility, catalog mutex and close hooks) and the core functions (sum and the other
// aggregates of the checks); the JSON, calendar, HTTP and desktop extensions are left out.
#include "duckdb.hpp"

namespace duckdb {

class MurreSnapshotProbeDatabase : public DuckDB {
   public:
    // nullptr: in memory.
    explicit MurreSnapshotProbeDatabase(const char* path = nullptr);
    explicit MurreSnapshotProbeDatabase(const std::string& path) : MurreSnapshotProbeDatabase(path.c_str()) {}
};

}  // namespace duckdb
