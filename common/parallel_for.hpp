#pragma once
// Runs fn(i) for every i in [0, n) on up to `threads` threads (the caller's among them) and
// returns once all have run. Each index runs once; the order between indexes is not fixed.
// fn must not throw.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

template <class Fn>
void parallel_for(std::size_t n, std::size_t threads, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
    };
    std::vector<std::jthread> helpers;
    const std::size_t extra = std::min(threads, n) > 1 ? std::min(threads, n) - 1 : 0;
    helpers.reserve(extra);
    try {
        for (std::size_t t = 0; t < extra; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the ones running and this one still take every index.
    }
    work();
}

}  // namespace qm
