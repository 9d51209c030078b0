/*
 * Reports this process's peak and current memory and its CPU time, from getrusage and
 * /proc/self/statm.
 */
#include "extensions/murre/server/cluster/process_usage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace duckdb {

MurreProcessUsage MurreReadProcessUsage() {
    MurreProcessUsage usage;
    struct rusage ru {};
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        usage.available = true;
        // Linux reports the peak in KiB.
        usage.maxrss_bytes = ru.ru_maxrss > 0 ? static_cast<uint64_t>(ru.ru_maxrss) * 1024 : 0;
        // Seconds and microseconds are joined: 2 s and 500000 us give 2500000.
        usage.user_cpu_micros = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
        usage.system_cpu_micros = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
    }
    if (FILE* f = fopen("/proc/self/statm", "re")) {
        unsigned long long size = 0, resident = 0;
        long page = sysconf(_SC_PAGESIZE);
        // Both fields count pages; the first is read only to reach the resident count.
        if (fscanf(f, "%llu %llu", &size, &resident) == 2 && page > 0) {
            usage.current_rss_bytes = resident * static_cast<uint64_t>(page);
        }
        fclose(f);
    }
    // If getrusage failed, a resident size read from statm is dropped too, so an unavailable
    // result carries only default values.
    if (!usage.available) usage = MurreProcessUsage();
    return usage;
}

}  // namespace duckdb
