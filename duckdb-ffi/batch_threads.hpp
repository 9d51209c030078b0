#pragma once
// Converting the batches of a large result on several threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace duckdb_ffi {

constexpr size_t kMaxConvertThreads = 8;

// Runs convert(worker, b) for every batch, worker < kMaxConvertThreads being the thread's
// own index. Converting is bound by formatting, so large results are converted a batch per
// thread; each batch writes only its own output, or its worker's.
template <class Convert>
inline void convert_batches(size_t batch_count, size_t total_rows, Convert&& convert) {
    constexpr size_t kParallelRows = 50000;
    auto serial = [&] {
        for (size_t b = 0; b < batch_count; b++) convert(size_t{0}, b);
    };
    if (total_rows < kParallelRows) return serial();
    // Asking for the processor count reads a system file: once per process.
    static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>({batch_count, kMaxConvertThreads, cores});
    if (threads < 2) return serial();
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](size_t worker) {
        try {
            for (size_t b; (b = next.fetch_add(1)) < batch_count;) convert(worker, b);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);  // no allocation failure once a helper runs
    for (size_t t = 1; t < threads; t++) {
        try {
            helpers.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the calling thread takes what is left
        }
    }
    work(0);
    for (auto& h : helpers) h.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace duckdb_ffi
