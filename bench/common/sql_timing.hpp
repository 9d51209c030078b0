#pragma once
// Statements run and timed through an in-process engine, for the benchmarks over SQL.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"

namespace qm::bench {

// Runs `sql`, printing its error; false on one.
inline bool RunSql(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 120).c_str(), r->GetError().c_str());
    return !r->HasError();
}

// The median of `runs` runs after one warm-up, in milliseconds; -1 when one fails.
inline double MedianMs(duckdb::Connection& con, const std::string& sql, int runs) {
    RunSql(con, sql);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        if (!RunSql(con, sql)) return -1;
        ms.push_back(Ms(Clock::now() - t));
    }
    return Median(ms);
}

}  // namespace qm::bench
