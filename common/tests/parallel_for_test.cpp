/*
 * Checks that parallel_for calls its function exactly once per index, using one atomic counter for
 * each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "common/parallel_for.hpp"

namespace {

TEST(ParallelFor, RunsEveryIndexOnceWhateverTheThreadCount) {
    struct Case {
        std::size_t n, threads;
    };
    // Covers no work, more threads than indexes, a single thread, and a thread count of 0, which
    // must still run everything.
    for (Case c : {Case{0, 4}, Case{1, 8}, Case{3, 8}, Case{1000, 1}, Case{1000, 0}, Case{10000, 7}}) {
        SCOPED_TRACE(testing::Message() << c.n << " indexes on " << c.threads << " threads");
        std::vector<std::atomic<int>> runs(c.n);
        qm::parallel_for(c.n, c.threads, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
}

}  // namespace
