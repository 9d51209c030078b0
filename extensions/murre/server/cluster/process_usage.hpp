#pragma once
// The process's own resource figures for the status rows (getrusage and /proc/self/statm).
#include <cstdint>

namespace duckdb {

struct MurreProcessUsage {
    bool available = false;  // getrusage answered
    uint64_t maxrss_bytes = 0;
    uint64_t current_rss_bytes = 0;  // 0 when the resident size cannot be read
    uint64_t user_cpu_micros = 0;
    uint64_t system_cpu_micros = 0;
};

MurreProcessUsage MurreReadProcessUsage();

}  // namespace duckdb
